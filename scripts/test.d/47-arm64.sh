#!/usr/bin/env bash
# The arm64 build: cross-built with Debian's aarch64 toolchain against the
# arm64 libraries of multiarch (the "arm64" preset), its unit and layout tests
# run under qemu-user, its Debian packages built and checked by lintian, and
# the packaged daemon, simulator and peer run under qemu-user: pendant keys
# and peer keys typed, a control to the pendant, a clean stop.
#
# The integration, session and posix test binaries are left out here: they
# start programs of the build by path, which on this machine would need
# qemu registered with the kernel's binfmt_misc (a setting of the whole
# machine); the end-to-end run below starts each program through qemu instead.
#
# Every wait has a time-out; every process started here is ended on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZEL_JOBS:-$(nproc)}
# The time before the stage entered its network namespace counts too.
started=$((SECONDS - ${ZEL_ARM64_ELAPSED:-0}))

source scripts/lib/stage.sh arm64 0.1
source scripts/lib/require.sh
require arm64 aarch64-linux-gnu-g++ qemu-aarch64 dpkg-shlibdeps lintian unshare ip || exit 1
qemu=$(command -v qemu-aarch64)

# The unit test binaries that start no program of the build, each run whole
# (one process under qemu each), and the layout check.
unit_tests='^(test_(common|keys|link|service|sim|win32|zelctl|contract_sim|contract_posix)\.whole|core_layers)$'

build=${ZEL_ARM64_BUILD:-build/arm64}
# --- build, unit tests and packages (in a network namespace of its own) --------
if [ -z "${ZEL_ARM64_IN_NAMESPACE:-}" ]; then
  cmake --preset arm64 -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
  # dpkg-shlibdeps looks for the arm64 libraries' dependency information.
  DEB_HOST_ARCH=arm64 cmake --build "$build" -j "$jobs" --target package
  exec unshare -n env ZEL_ARM64_IN_NAMESPACE=1 ZEL_ARM64_ELAPSED=$((SECONDS - started)) bash "$0" "$@"
fi
ip link set lo up
say "built after $((SECONDS - started)) s"

if (cd "$build" && ctest -R "$unit_tests" -j "$jobs" --timeout 600 --output-on-failure); then
  pass "unit and layout tests under qemu-user ($(cd "$build" && ctest -N -R "$unit_tests" | tail -n 1))"
else
  fail "unit or layout tests under qemu-user"
fi
say "tests done after $((SECONDS - started)) s"

work=$(mktemp -d /tmp/zel-arm64.XXXXXX)
pids=()
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if ((status != 0)) || ((failures != 0)); then
    for log in "$work"/*.log; do
      [ -s "$log" ] || continue
      echo "--- ${log##*/} (last lines)"
      tail -n 25 "$log"
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the packages ----------------------------------------------------------------
tree=$work/tree
for name in zelservice zelservice-tools; do
  deb=$(ls "$build/${name}_"*_arm64.deb 2>/dev/null || true)
  if [ -z "$deb" ]; then
    fail "no ${name}_VERSION_arm64.deb in $build"
    continue
  fi
  dpkg-deb -x "$deb" "$tree"
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = arm64 ] && pass "${deb##*/}: Architecture arm64" || fail "${deb##*/}: Architecture $arch"
done
# Every program is an AArch64 executable (ELF e_machine 0xb7).
for program in "$tree"/usr/bin/*; do
  machine=$(od -An -tx1 -j18 -N2 "$program" | tr -d ' ')
  [ "$machine" = b700 ] || fail "${program##*/} is not an AArch64 program (e_machine $machine)"
done
lint=$(lintian --pedantic --info --tag-display-limit 0 "$build"/*_arm64.deb 2>&1 | grep -v 'running with root privileges' || true)
if grep -q -E '^(E|W|P):' <<<"$lint"; then
  fail "lintian --pedantic on the arm64 packages:"
  grep -E '^(E|W|P):' <<<"$lint"
elif grep ' hardening-' <<<"$lint"; then
  fail "lintian: arm64 binaries built without hardening (above)"
else
  pass "lintian --pedantic on the arm64 packages: no error, warning, pedantic or hardening tag"
fi

# --- the packaged programs under qemu-user ------------------------------------------
if checked=$("$qemu" "$tree/usr/bin/zelservice" --check-settings "$tree/etc/zelservice/zelservice.reg" 2>&1); then
  pass "zelservice --check-settings on the packaged settings: $checked"
else
  fail "zelservice --check-settings on the packaged settings: $checked"
fi
mkdir -p "$work/devices"
sim_in=$work/sim.in
mkfifo "$sim_in"
exec 7<>"$sim_in"
"$qemu" "$tree/usr/bin/zel-pendant-sim" --devices "$work/devices" <"$sim_in" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^ready' "$work/sim.log" || fail "zel-pendant-sim did not come up under qemu"
port=$(sed -n 's/^"Port"=dword:\([0-9a-fA-F]*\)/\1/p' "$tree/etc/zelservice/zelservice.reg")
port=$((16#$port))
"$qemu" "$tree/usr/bin/zelservice" --settings "$tree/etc/zelservice/zelservice.reg" --devices "$work/devices" \
  --input "record:$work/input.log" --log stderr --control "$work/control" --agent-socket "$work/agent" \
  >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
if wait_for 30 grep -q "listening to port $port\$" "$work/daemon.log" && wait_for 30 grep -q 'ZEL init' "$work/daemon.log"; then
  pass "the arm64 daemon under qemu opened the simulator's drivers and listens to port $port"
else
  fail "the arm64 daemon under qemu did not come up"
fi
echo "key 63" >&7
echo "release 63" >&7
if wait_for 20 grep -q 'vk=0x41' "$work/input.log"; then pass "pendant key 63 typed vk 0x41"; else fail "pendant key 63 was not typed"; fi
if ! "$qemu" "$tree/usr/bin/zel-peer" "127.0.0.1:$port" send 1040 10c0 --gap 50 --wait 300 >"$work/peer.log" 2>&1; then
  fail "zel-peer (arm64) could not deliver its keys: $(tail -n 1 "$work/peer.log")"
fi
if wait_for 20 grep -q 'vk=0x53' "$work/input.log"; then pass "peer key 64 typed vk 0x53"; else fail "the peer key was not typed"; fi
ctl=$("$qemu" "$tree/usr/bin/zelctl" --control "$work/control" contrast 7 2>&1 || true)
if wait_for 20 grep -q -i 'written 02 00 00 06 01 07' "$work/sim.log"; then
  pass "zelctl contrast 7 reached the pendant ($ctl)"
else
  fail "zelctl contrast 7: no contrast frame at the pendant ($ctl)"
fi
if "$qemu" "$tree/usr/bin/zelctl" --control "$work/control" --timeout 30 stop >"$work/zelctl.log" 2>&1 &&
  wait_for 30 sh -c "! kill -0 $daemon_pid 2>/dev/null"; then
  if wait "$daemon_pid"; then pass "zelctl stop ended the daemon with status 0"; else fail "the daemon ended with a non-zero status"; fi
else
  fail "zelctl stop did not end the daemon"
fi
echo quit >&7

say "stage took $((SECONDS - started)) s"
((failures == 0)) || exit 1
