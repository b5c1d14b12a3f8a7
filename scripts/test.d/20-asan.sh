#!/usr/bin/env bash
# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, each
# test binary run whole in one process (a process start under the sanitizers
# costs more than most cases); then each binary's count of passed cases.
# Line tables (-g1) are all a report needs, and build a good deal faster.
set -euo pipefail
cmake --preset asan -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build --preset asan -j "$ZEL_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$ZEL_JOBS"
grep -E '^\[  PASSED  \] [0-9]+ tests?\.' build/asan/Testing/Temporary/LastTest.log || true
