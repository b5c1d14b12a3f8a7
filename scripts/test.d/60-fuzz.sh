#!/usr/bin/env bash
# Fuzz targets (libFuzzer, clang, with ASan and UBSan): first every seed and
# regression input once, then each target for a bounded time. A crash fails
# the stage; its input is left in build/fuzz/artifacts/ and belongs, once
# fixed, in fuzz/regressions/TARGET/. New corpus entries stay in the build
# folder, so the checked-in corpus stays small.
set -euo pipefail
seconds="${ZEL_FUZZ_SECONDS:-45}"
jobs="${ZEL_JOBS:-2}"
build=build/fuzz
targets=(frame_decode peer_stream reg_file reg_file_edit control_request agent_wire)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_FUZZ=ON -DZEL_SANITIZE=address >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build/fuzz" -L fuzz --output-on-failure -j "$jobs"

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local t=$1 work="$build/corpus/$1"
  mkdir -p "$work"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
       "$work" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$build/logs/$t.log" | tail -1)"
  else
    echo "fuzz $t: FAILED, see $build/logs/$t.log and $build/artifacts/"
    tail -40 "$build/logs/$t.log"
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
