#!/usr/bin/env bash
# Load and fault tests of the real daemon with the pendant simulator, on
# loopback, against the debug build of the unit stage. Bounded: every wait in
# them has a limit, and the whole run one more.
set -euo pipefail
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$ZEL_JOBS" --target test_load
timeout "${ZEL_LOAD_TIMEOUT:-900}" build/debug/tests/load/test_load --gtest_color=no
