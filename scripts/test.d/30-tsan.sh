#!/usr/bin/env bash
# The same tests under ThreadSanitizer, each test binary run whole in one
# process; then each binary's count of passed cases. Line tables (-g1) are
# all a report needs.
set -euo pipefail
cmake --preset tsan -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build --preset tsan -j "$ZEL_JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$ZEL_JOBS"
grep -E '^\[  PASSED  \] [0-9]+ tests?\.' build/tsan/Testing/Temporary/LastTest.log || true
