#!/usr/bin/env bash
# The benchmarks and the latency harness: built (Release, as bench/README.md
# runs them) and run once, briefly, so that they keep building and keep
# driving the daemon. Figures are printed and nothing fails on a time; what
# fails the stage is a harness that cannot run its series to the end, an
# event that never came out, or a sink whose per-key allocation count cannot
# be taken.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZEL_JOBS:-$(nproc)}
source scripts/lib/stage.sh bench

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
out=build/bench/stage
mkdir -p "$out"

if build/bench/bench/zel_bench --benchmark_min_time=0.01 >"$out/zel_bench.txt" 2>&1; then
  pass "zel_bench ran its $(grep -c ' ns ' "$out/zel_bench.txt") benchmarks"
else
  fail "zel_bench, see $out/zel_bench.txt"
fi

# run NAME ARGS...: one zel-latency run, its output kept in $out/NAME.txt.
run() {
  local name=$1
  shift
  if ! build/bench/bench/latency/zel-latency --work "$out/work-$name" "$@" >"$out/$name.txt" 2>&1; then
    fail "zel-latency $*: exit status, see $out/$name.txt"
    return
  fi
  if grep -qE 'round [0-9]+, |events without a record' "$out/$name.txt"; then
    fail "zel-latency $*: events lost, see $out/$name.txt"
    return
  fi
  pass "zel-latency $*"
}
run series --events 200 --rounds 2 --idle-seconds 1 --no-load --hops
run compare --events 200 --rounds 2 --idle-seconds 0 --no-load --no-simulator --compare build/bench
run uinput --input uinput:us --uinput-standin --events 200
grep -h 'heap allocations per pendant key' "$out/uinput.txt" | sed 's/^/bench: /' || true
# The session agent's hop: XTest through the agent and the daemon's own, each
# into a private Xvfb (about 3 s).
if command -v Xvfb >/dev/null; then
  run agent-hop --agent-hop xtest --events 200 --rounds 2 --no-load --count-allocations
  grep -h 'agent / direct' "$out/agent-hop.txt" | sed 's/^ */bench: agent hop: /' || true
  grep -h 'heap allocations / key event' "$out/agent-hop.txt" | sed 's/^ */bench: agent hop: /' || true
else
  gap "the session agent's hop: Xvfb is not installed (scripts/deps.sh --test)"
fi
((failures == 0))
