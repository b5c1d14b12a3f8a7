#!/usr/bin/env bash
# Source layout: every C++ file as clang-format (.clang-format) writes it.
# scripts/format.sh rewrites the tree in place.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/require.sh
require clang-format || exit 1

mapfile -t files < <(git ls-files '*.cpp' '*.h')
bad=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then bad+=("$file"); fi
done
if ((${#bad[@]})); then
  echo "format: ${#bad[@]} of ${#files[@]} files are not as clang-format writes them (scripts/format.sh fixes them):"
  printf 'format:   %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ok   all ${#files[@]} C++ files as clang-format writes them"

# Commit subjects after the formatting commit: at most 72 characters (the
# reason goes in the body). A clone without that commit skips the check.
since=ade765f
if git cat-file -e "$since^{commit}" 2>/dev/null; then
  long=$(git log --format='%h %s' "$since..HEAD" | awk '{ s = $0; sub(/^[^ ]+ /, "", s); if (length(s) > 72) print }')
  if [ -n "$long" ]; then
    echo "format: commit subjects longer than 72 characters:"
    sed 's/^/format:   /' <<<"$long"
    exit 1
  fi
  echo "format: ok   every commit subject since $since is at most 72 characters"
else
  echo "format: gap  commit $since is not in this clone: subjects not checked"
fi
