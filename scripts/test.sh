#!/usr/bin/env bash
# Sets up and runs every test: installs what is missing, builds from nothing,
# then runs each stage under scripts/test.d/ in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

export ZEL_JOBS="${ZEL_JOBS:-$(nproc)}"
failed=()
for stage in scripts/test.d/*.sh; do
  echo "=== ${stage##*/}"
  if ! bash "$stage"; then
    failed+=("${stage##*/}")
  fi
done
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"
