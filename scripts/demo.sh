#!/usr/bin/env bash
# Builds the daemon and the pendant simulator, starts both on their defaults
# and lets you type on the simulated pendant. Ctrl-D (or "quit") stops both.
#
#   scripts/demo.sh               what the daemon would type appears here as
#                                 recorded input lines; nothing reaches the desktop
#   scripts/demo.sh --real-input  the daemon types on the desktop (uinput, or
#                                 XTest when DISPLAY is set); keys typed here
#                                 are held until this window loses the focus,
#                                 so they are typed into the window you click,
#                                 never back into this one
#
# Typed at a terminal, keys are pendant keys (letters, digits, Enter, cursor
# keys, F2..F12); ':' reads one simulator command line (e.g. ": switch 0x20").
# With standard input not a terminal, each line is a simulator command:
#   printf 'key 63\nrelease 63\n' | scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

input=(--input record:-)
simulator_options=()
case "${1:-}" in
  "") ;;
  --real-input)
    input=()
    simulator_options=(--while-unfocused)
    ;;
  *)
    echo "demo: unknown option '$1'; use no option (recorded input here) or --real-input (typed on the desktop)" >&2
    exit 2
    ;;
esac

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zelservice zelctl zel-pendant-sim >/dev/null

bin=build/release
service=$bin/app/posix/zelservice
zelctl=$bin/tools/zelctl/zelctl
simulator=$bin/tools/zel-pendant-sim/zel-pendant-sim

work=$(mktemp -d /tmp/zelservice-demo.XXXXXX)
control=$work/control
mkdir -p "$work/devices"

daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    "$zelctl" --control "$control" stop >/dev/null 2>&1 || kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon starts once the simulator's device entries exist.
(
  for _ in $(seq 100); do
    [ -e "$work/devices/LumCanPnP" ] && break
    sleep 0.1
  done
  exec "$service" --settings packaging/zelservice.reg --devices "$work/devices" --control "$control" --log stderr "${input[@]}"
) &
daemon_pid=$!

wait_for_running() {
  for _ in $(seq 100); do
    "$zelctl" --control "$control" status --raw 2>/dev/null | grep -q RUNNING && { sleep 0.5; return 0; }
    sleep 0.1
  done
  echo "demo: the daemon did not start" >&2
  return 1
}

echo "demo: type on the simulated pendant; Ctrl-D ends" >&2
if [ -t 0 ]; then
  "$simulator" --devices "$work/devices" "${simulator_options[@]}"
else
  # Commands from a pipe go to the simulator once the daemon runs.
  { wait_for_running; cat; sleep 0.5; echo quit; } | "$simulator" --devices "$work/devices"
fi
