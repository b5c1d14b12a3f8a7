#!/usr/bin/env bash
# Unit and integration tests in the debug build.
set -euo pipefail
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$ZEL_JOBS"
ctest --preset debug -j "$ZEL_JOBS"
