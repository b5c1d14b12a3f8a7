#!/usr/bin/env bash
# The same tests under ThreadSanitizer.
set -euo pipefail
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$ZEL_JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$ZEL_JOBS"
