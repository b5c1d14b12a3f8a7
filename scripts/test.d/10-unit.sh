#!/usr/bin/env bash
# Unit and integration tests in the debug build, each case in a process of
# its own. Line tables (-g1) instead of full debug information: the build is
# a quarter faster; configure with -DCMAKE_CXX_FLAGS_DEBUG=-g for a debugger.
set -euo pipefail
cmake --preset debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build --preset debug -j "$ZEL_JOBS"
ctest --preset debug -j "$ZEL_JOBS"
