#!/usr/bin/env bash
# Sets up and runs every test: installs what is missing, builds from nothing,
# then runs each stage under scripts/test.d/ in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

export ZEL_JOBS="${ZEL_JOBS:-$(nproc)}"
# Warnings are errors in these builds (ZEL_WERROR=0 allows them).
export ZEL_WERROR="${ZEL_WERROR:-1}"
failed=()
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for stage in scripts/test.d/*.sh; do
  echo "=== ${stage##*/}"
  if ! bash "$stage" 2>&1 | tee -a "$summary"; then
    failed+=("${stage##*/}")
  fi
done

# One closing line over every stage: ctest's and the load binary's counts.
read -r passed failures < <(awk '
  /tests passed, [0-9]+ tests? failed out of [0-9]+/ {
    for (i = 1; i <= NF; i++) if ($i == "out" && $(i+1) == "of") total = $(i+2)
    for (i = 1; i <= NF; i++) if ($(i+1) == "tests" && $(i+2) == "failed") bad = $i
    p += total - bad; f += bad
  }
  /^\[  PASSED  \] [0-9]+ tests?\./ { p += $4 }
  /^\[  FAILED  \] [0-9]+ tests?, listed below/ { f += $4 }
  END { print p + 0, f + 0 }' "$summary")
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  echo "${passed} passed, $((failures > 0 ? failures : 1)) failed"
  exit 1
fi
echo "all test stages passed"
echo "${passed} passed, ${failures} failed"
