#!/usr/bin/env bash
# The Windows installer under Wine: ZelService.msi from the mingw preset
# (wixl), installed with `msiexec /i ... /qn` in a fresh prefix, the service
# found RUNNING with its registration and listening on the registry's "Port",
# upgraded in place by a newer version of the same UpgradeCode, and removed
# with `msiexec /x`, leaving neither service, registry keys nor files.
#
# It runs in a network namespace of its own, so the installed port cannot
# clash with another listener. Every wait has a time-out; every process
# started here is ended on exit. Set ZEL_MSI_KEEP=1 to keep the work folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${ZEL_JOBS:-$(nproc)}
started=$SECONDS

source scripts/lib/stage.sh msi
source scripts/lib/require.sh
require msi wixl msiinfo wine wineserver wineboot winepath Xvfb ss unshare ip || exit 1

# --- build -----------------------------------------------------------------------
if [ -z "${ZEL_MSI_IN_NAMESPACE:-}" ]; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$jobs" --target msi
  exec unshare -n env ZEL_MSI_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
bin=$root/build/mingw
msi=$bin/ZelService.msi
[ -f "$msi" ] || {
  echo "msi: $msi was not built"
  exit 1
}
tables=$(msiinfo export "$msi" ServiceInstall 2>/dev/null | tail -n 1)
say "ServiceInstall row: $(tr '\t' ' ' <<<"$tables")"

# --- environment -----------------------------------------------------------------
work=$(mktemp -d /tmp/zel-msi.XXXXXX)
pids=()
cleanup() {
  local status=$?
  set +e
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout 20 wineserver -k 2>/dev/null
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if ((status != 0)) || ((failures != 0)); then
    for log in "$work"/*.log; do
      [ -s "$log" ] || continue
      echo "--- ${log##*/} (last lines)"
      tail -n 25 "$log" | tr -d '\r'
    done
  fi
  if [ "${ZEL_MSI_KEEP:-0}" = 1 ]; then
    say "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A newer version of the same product, for the in-place upgrade.
sed 's/ Version="[0-9.]*"/ Version="99.0.0"/' "$bin/ZelService.wxs" >"$bin/ZelService-upgrade.wxs"
(cd "$bin" && wixl -a x64 -o "$work/ZelService-upgrade.msi" ZelService-upgrade.wxs) >"$work/wixl.log" 2>&1 ||
  fail "wixl could not build the upgrade package"

Xvfb -displayfd 5 -screen 0 640x480x24 -nolisten tcp 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/display" || {
  echo "msi: Xvfb did not start"
  exit 1
}
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
say "making a fresh Wine prefix"
timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 || {
  echo "msi: wineboot did not make the prefix within 300 s"
  exit 1
}
timeout 60 wineserver -w || true
# A persistent server, so that the service outlives the last ordinary process.
wineserver -p -f >"$work/wineserver.log" 2>&1 &
pids+=($!)
say "prefix ready after $((SECONDS - started)) s"

install_dir="$WINEPREFIX/drive_c/Program Files/ZelService"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\ZelService'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZelService'
win_path() { winepath -w "$1" 2>/dev/null; }
query() { timeout 30 wine "$@" 2>/dev/null | tr -d '\r' || true; }
msiexec() {
  local log=$1
  shift
  timeout 180 wine msiexec "$@" /qn /l*v "$(win_path "$work/$log")" >>"$work/msiexec.out" 2>&1
}
running() { grep -q 'STATE *: *4 *RUNNING' <<<"$(query sc query ZelService)"; }
listening() { ss -Hltn "sport = :$1" | grep -q .; }
registered_products() { query reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | grep -c 'DisplayName.*ZelService' || true; }

# check_installed WHAT: files, service, event source, parameters, RUNNING, port.
check_installed() {
  local what=$1 config source port_hex port
  if [ -f "$install_dir/ZelService.exe" ] && [ -f "$install_dir/zelctl.exe" ]; then
    pass "$what: ZelService.exe and zelctl.exe in Program Files\\ZelService"
  else
    fail "$what: the programs are not in $install_dir: $(ls "$install_dir" 2>&1 | tr '\n' ' ')"
  fi
  if cmp -s "$install_dir/LICENSE.txt" LICENSE; then
    pass "$what: the licence (Apache-2.0) as Program Files\\ZelService\\LICENSE.txt"
  else
    fail "$what: no LICENSE.txt matching LICENSE in $install_dir"
  fi
  # Wine's sc has no qc: the service's own key holds its configuration.
  config=$(query reg query "$service_key")
  if grep -q 'Type *REG_DWORD *0x110$' <<<"$config" && grep -q 'Start *REG_DWORD *0x2$' <<<"$config" &&
    grep -qi 'ImagePath.*Program Files\\ZelService\\ZelService.exe' <<<"$config"; then
    pass "$what: service type 0x110, auto start, $(sed -n 's/.*ImagePath *REG_[A-Z_]* *//p' <<<"$config")"
  else
    fail "$what: service configuration: $(echo $config)"
  fi
  if ! grep -q 'ImagePath *REG_[A-Z_]* *"' <<<"$config"; then
    gap "$what: Wine's msiexec writes ImagePath without quotes around the path"
  fi
  source=$(query reg query "$source_key")
  if grep -qi 'EventMessageFile.*Program Files\\ZelService\\ZelService.exe' <<<"$source" &&
    grep -q 'TypesSupported.*REG_DWORD.*0x7' <<<"$source"; then
    pass "$what: event source with the exe as message file, TypesSupported 7"
  else
    fail "$what: event source: $(echo $source)"
  fi
  port_hex=$(query reg query "$service_key\\Parameter" /v Port | sed -n 's/.*Port *REG_DWORD *0x\([0-9a-fA-F]*\).*/\1/p')
  if [ -z "$port_hex" ]; then
    fail "$what: no REG_DWORD Port under Parameter"
    return
  fi
  port=$((16#$port_hex))
  # As many as the parameter file sets (its commented-out values stay absent).
  local defaults
  defaults=$(grep -c '^"[A-Za-z0-9]*"=dword:' "$root/packaging/windows/ZelService-parameters.reg")
  if [ "$(query reg query "$service_key\\Parameter" | grep -c REG_DWORD)" -eq "$defaults" ]; then
    pass "$what: the $defaults default parameters are REG_DWORD values under Parameter (Port $port)"
  else
    fail "$what: parameters: $(query reg query "$service_key\\Parameter" | tr '\n' ' ')"
  fi
  if wait_for 30 running; then
    pass "$what: the service is RUNNING"
  else
    fail "$what: the service is not RUNNING: $(query sc query ZelService | tr '\n' ' ')"
  fi
  if wait_for 20 listening "$port"; then
    pass "$what: the service listens on the registry's port $port"
  else
    fail "$what: nothing listens on port $port"
  fi
}

# --- install, upgrade, remove ------------------------------------------------------
msiexec install.log /i "$(win_path "$msi")" || fail "msiexec /i failed (status $?)"
check_installed "install"

msiexec upgrade.log /i "$(win_path "$work/ZelService-upgrade.msi")" || fail "msiexec /i of the newer version failed"
check_installed "upgrade"
products=$(registered_products)
if [ "$products" = 1 ]; then
  pass "upgrade: the newer version replaced the older one in place (one product registered)"
else
  fail "upgrade: $products products named ZelService are registered"
fi

msiexec uninstall.log /x "$(win_path "$work/ZelService-upgrade.msi")" || fail "msiexec /x failed (status $?)"
if timeout 30 wine sc query ZelService >/dev/null 2>&1; then
  fail "uninstall: the service is still installed"
else
  pass "uninstall: the service is gone"
fi
left=$(find "$WINEPREFIX/drive_c" -iname '*zelservice*' -o -iname 'zelctl*' 2>/dev/null | grep -v -i '/windows/installer/' || true)
if [ -z "$left" ]; then
  pass "uninstall: no files left (Program Files\\ZelService is gone)"
else
  fail "uninstall: files left: $left"
fi
for key in "$service_key" "$source_key"; do
  if timeout 30 wine reg query "$key" >/dev/null 2>&1; then
    fail "uninstall: $key is still there"
  else
    pass "uninstall: $key is gone"
  fi
done
if [ "$(registered_products)" = 0 ]; then
  pass "uninstall: no product registered"
else
  fail "uninstall: the product is still registered"
fi

say "stage took $((SECONDS - started)) s"
((failures == 0)) || exit 1
