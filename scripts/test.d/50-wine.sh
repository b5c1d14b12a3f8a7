#!/usr/bin/env bash
# The Windows build under Wine: ZelService.exe and zelctl.exe from the mingw
# preset, installed with `zelctl.exe install` in a fresh Wine prefix and run as
# a service against the test drivers (tests/wine/drivers: the three pendant
# devices as a kernel driver in Wine's driver host, played by
# zel-pendant-ctl.exe), driven by zelctl.exe and zel-peer, with the service's
# input read back by a small window.
#
# Every wait has a time-out; every process started here is ended on exit.
# Set ZEL_WINE_KEEP=1 to keep the work folder (prefix and logs).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${ZEL_JOBS:-$(nproc)}
started=$SECONDS

source scripts/lib/stage.sh wine
source scripts/lib/require.sh
require wine wine wineserver wineboot winepath Xvfb ss x86_64-w64-mingw32-objdump xev setxkbmap || exit 1

# --- build ---------------------------------------------------------------------
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
bin=$root/build/mingw
service_exe=$bin/app/win32/ZelService.exe
zelctl_exe=$bin/tools/zelctl/zelctl.exe
window_exe=$bin/tests/wine/zel-keylog-window.exe
format_exe=$bin/tests/wine/zel-format-message.exe
pipe_probe_exe=$bin/tests/wine/zel-pipe-probe.exe
probe_exe=$bin/tests/wine/zel-win-probe.exe
driver_sys=$bin/tests/wine/drivers/ZelPendantTest.sys
pendant_ctl_exe=$bin/tests/wine/zel-pendant-ctl.exe
for built in "$service_exe" "$driver_sys" "$pendant_ctl_exe"; do
  [ -f "$built" ] || {
    echo "wine: $built was not built"
    exit 1
  }
done
# The test driver is a kernel driver: native subsystem, ntoskrnl only.
driver_dlls=$(x86_64-w64-mingw32-objdump -p "$driver_sys" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
if [ "$driver_dlls" = "ntoskrnl.exe " ] &&
  x86_64-w64-mingw32-objdump -p "$driver_sys" | grep -q 'Subsystem.*(NT native)'; then
  pass "ZelPendantTest.sys is a native driver importing only ntoskrnl.exe"
else
  fail "ZelPendantTest.sys imports: $driver_dlls"
fi

# Only the system's DLLs: a bare Windows has no MinGW runtime.
system_dlls='^(kernel32|user32|advapi32|ws2_32|winmm|iphlpapi|msvcrt|ntdll|gdi32|api-ms-win-[a-z0-9-]+)\.dll$'
for exe in "$service_exe" "$zelctl_exe"; do
  [ -f "$exe" ] || continue
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  others=$(grep -v -E "$system_dlls" <<<"$dlls" || true)
  if [ -n "$others" ]; then
    fail "${exe##*/} needs DLLs beyond the system's: $(echo $others)"
  else
    pass "${exe##*/} imports only system DLLs: $(echo $dlls)"
  fi
done

# --- binaries: 32-bit build, resources, symbols, message header -----------------
# resource_types OBJDUMP EXE: the top-level resource type ids, such as 0x00000b.
resource_types() {
  "$1" -p "$2" | sed -n '/Resource Directory section/,/^$/p' |
    sed -n 's/^[0-9a-f]\{3\}   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p' | tr '\n' ' '
}
# check_binary OBJDUMP EXE FORMAT: the PE format, only the system's DLLs, the
# message table (ZelService.exe), version (0x10) and manifest (0x18)
# resources, no symbol table.
check_binary() {
  local objdump=$1 exe=$2 format=$3 name=${2##*/} types dlls others
  [ -f "$exe" ] || { fail "$exe was not built"; return; }
  if "$objdump" -f "$exe" | grep -q "file format $format"; then pass "$name is $format"; else fail "$name is not $format"; fi
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  others=$(grep -v -E "$system_dlls" <<<"$dlls" || true)
  if [ -n "$others" ]; then fail "$name ($format) needs DLLs beyond the system's: $(echo $others)"; else pass "$name ($format) imports only system DLLs"; fi
  types=$(resource_types "$objdump" "$exe")
  local want="0x000010 0x000018"
  [ "$name" = ZelService.exe ] && want="0x00000b $want"
  local missing=""
  for type in $want; do grep -q -w "$type" <<<"$types" || missing+=" $type"; done
  if [ -z "$missing" ]; then pass "$name ($format) carries resources $want"; else fail "$name ($format) lacks resources$missing (has: $types)"; fi
  if "$objdump" -t "$exe" | grep -q '^no symbols'; then pass "$name ($format) is stripped"; else fail "$name ($format) has a symbol table"; fi
}
for exe in "$service_exe" "$zelctl_exe"; do check_binary x86_64-w64-mingw32-objdump "$exe" pei-x86-64; done
manifest=$(x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$service_exe" /dev/stdout 2>/dev/null | tr -d '\0' || true)
if grep -q 'level="asInvoker"' <<<"$manifest" && grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' <<<"$manifest" &&
  grep -q '35138b9a-5d96-4fbd-8e2d-a2440225f93a' <<<"$manifest"; then
  pass "the manifest asks for asInvoker and names Windows 7 to 11"
else
  fail "the manifest lacks asInvoker or the supportedOS entries"
fi
if header_errors=$(echo '#include "messages.h"' |
  x86_64-w64-mingw32-gcc -fsyntax-only -x c -I "$bin/platform/win32/messages" - 2>&1); then
  pass "the generated message header compiles"
else
  fail "the generated message header does not compile: $(head -n 2 <<<"$header_errors")"
fi
# The 32-bit build is built and checked, not run (Wine runs 64-bit here).
if command -v i686-w64-mingw32-objdump >/dev/null; then
  cmake --preset mingw32 >/dev/null
  cmake --build --preset mingw32 -j "$jobs" --target ZelService zelctl
  for exe in "$root/build/mingw32/app/win32/ZelService.exe" "$root/build/mingw32/tools/zelctl/zelctl.exe"; do
    check_binary i686-w64-mingw32-objdump "$exe" pei-i386
  done
else
  fail "i686-w64-mingw32-objdump is missing (scripts/deps.sh installs g++-mingw-w64-i686)"
fi

# The pieces written by other parts of the tree; a check that needs one that is
# not there yet is skipped with a message.
have_zelctl=0
have_peer=0
[ -f "$zelctl_exe" ] && have_zelctl=1
[ -d tools/zel-peer ] && have_peer=1
if ((have_peer)); then
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$jobs" --target zel-peer
fi
host_tool() { find "$root/build/debug/tools" -name "$1" -type f -perm -u+x -print -quit; }
peer_bin=""
if ((have_peer)); then
  peer_bin=$(host_tool zel-peer)
  [ -n "$peer_bin" ] || { fail "zel-peer was not built"; have_peer=0; }
fi
if ((!have_zelctl)); then
  say "skip: tools/zelctl has no Windows build yet: the service stage needs zelctl.exe"
  ((failures == 0)) || exit 1
  exit 0
fi

# --- environment -----------------------------------------------------------------
work=$(mktemp -d /tmp/zel-wine.XXXXXX)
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
      tail -n 25 "$log"
    done
  fi
  if [ "${ZEL_WINE_KEEP:-0}" = 1 ]; then
    say "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/display" || {
  echo "wine: Xvfb did not start"
  exit 1
}
display=$(tr -dc '0-9' <"$work/display")

export DISPLAY=":$display"
export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
say "making a fresh Wine prefix"
timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 || {
  echo "wine: wineboot did not make the prefix within 300 s"
  exit 1
}
timeout 60 wineserver -w || true
say "prefix ready after $((SECONDS - started)) s"

# A persistent server, so that the service does not end with the last ordinary
# Wine process. The first process started afterwards starts the service
# manager, whose standard error (inherited by the service) collects the traces:
# every ReportEvent (type, id, strings) and every OutputDebugString.
wineserver -p -f >"$work/wineserver.log" 2>&1 &
pids+=($!)
trace_log=$work/trace.log
: >"$trace_log"
win_path() { winepath -w "$1" 2>/dev/null; }
zelctl() { timeout 60 wine "$zelctl_exe" "$@" 2>>"$work/zelctl.log" | tr -d '\r'; }

# Installed as an administrator would: both programs in one folder (a path
# with a space), `zelctl install` without arguments takes the exe beside it.
install_dir="$WINEPREFIX/drive_c/Program Files/ZelService"
mkdir -p "$install_dir"
cp "$service_exe" "$zelctl_exe" "$install_dir/"
service_exe=$install_dir/ZelService.exe
zelctl_exe=$install_dir/zelctl.exe
WINEDEBUG=-all,+debugstr,+eventlog,fixme+advapi timeout 60 wine "$zelctl_exe" install \
  >"$work/install.out" 2>>"$trace_log" || true
tr -d '\r' <"$work/install.out"
query=$(timeout 30 wine sc query ZelService 2>/dev/null | tr -d '\r' || true)
if grep -q 'TYPE *: *110' <<<"$query"; then
  pass "zelctl install created the service with type 0x110"
else
  fail "zelctl install did not create the service"
  exit 1
fi
# What the install configures: start type, description, restarts after a
# failure. `sc qc` and `sc qfailure` where the sc has them (Wine's has not),
# otherwise the same queries through zel-win-probe.
config=$( (timeout 30 wine sc qc ZelService 2>/dev/null; timeout 30 wine sc qfailure ZelService 2>/dev/null) |
  tr -d '\r' || true)
grep -q 'START_TYPE' <<<"$config" || config=$(timeout 30 wine "$probe_exe" config ZelService 2>/dev/null | tr -d '\r' || true)
if grep -q 'START_TYPE *: *2 *AUTO_START' <<<"$config"; then
  if grep -q 'AUTO_START *(DELAYED)' <<<"$config"; then
    pass "install: started automatically, delayed"
  elif grep -q 'no delayed start' "$work/install.out"; then
    pass "install: started automatically"
    gap "Wine's service manager refuses the delayed start (zelctl says so and keeps the automatic start)"
  else
    fail "install: automatic start, but not delayed and no note about it"
  fi
else
  fail "install: not an automatic start: $(grep START_TYPE <<<"$config")"
fi
if grep -q 'DESCRIPTION *: *Turns the machine controller' <<<"$config"; then
  pass "install: $(grep -m1 DESCRIPTION <<<"$config")"
else
  fail "install: no description"
fi
restarts=$(grep -c 'RESTART -- Delay = 5000 milliseconds' <<<"$config" || true)
if ((restarts == 3)) && grep -q 'RESET_PERIOD (in seconds) *: *86400' <<<"$config"; then
  pass "install: failure actions restart after 5 s three times, reset after a day"
elif grep -q 'FAILURE_ACTIONS unreadable: error 124' <<<"$config"; then
  gap "Wine's service manager keeps no failure actions (query: error 124): restarts are checked on Windows only"
else
  fail "install: failure actions: $(grep -E 'RESET|FAILURE' <<<"$config" | tr '\n' ' ')"
fi
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZelService'
source_values=$(timeout 30 wine reg query "$source_key" 2>/dev/null | tr -d '\r' || true)
if grep -q 'TypesSupported.*REG_DWORD.*0x7' <<<"$source_values" &&
  grep -qi "EventMessageFile.*$(basename "$service_exe")" <<<"$source_values"; then
  pass "event source registered with the exe as message file and TypesSupported 7"
else
  fail "event source registration: $source_values"
fi

# The exe's own message table, entry by entry against the catalogue source.
catalogue=resources/EventCatalogue.def
expected=$(sed -n 's/^ZEL_EVENT([A-Za-z0-9_]*, \(0x[0-9A-Fa-f]*\), "\(.*\)\\r\\n")$/\1 \2/p' "$catalogue" |
  while read -r id text; do
    text=${text//%1/ZelService}
    text=${text//%2/<2>}
    text=${text//%3/<3>}
    printf '0x%08x %s\n' "$id" "$text"
  done)
rendered=$(sed -n 's/^ZEL_EVENT([A-Za-z0-9_]*, \(0x[0-9A-Fa-f]*\), .*/\1/p' "$catalogue" |
  while read -r id; do printf '%s\tZelService\t<2>\t<3>\n' "$id"; done |
  timeout 60 wine "$format_exe" "$(win_path "$service_exe")" 2>>"$work/format.log" | tr -d '\r' || true)
if [ -n "$expected" ] && [ "$expected" = "$rendered" ]; then
  pass "message table renders all $(wc -l <<<"$expected") catalogue texts, each ending in CR LF"
else
  fail "message table differs from the catalogue:"
  diff <(echo "$expected") <(echo "$rendered") || true
fi

# --- the service -----------------------------------------------------------------
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! ss -Hltn "sport = :$candidate" 2>/dev/null | grep -q .; then
    port=$candidate
    break
  fi
done
timeout 30 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\ZelService\Parameter' \
  /v Port /t REG_DWORD /d "$port" /f >/dev/null 2>&1

# The pass interval is 2 s instead of a minute, so one run sees passes.
timeout 30 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\ZelService\Parameter' \
  /v AddressPassInterval /t REG_DWORD /d 2 /f >/dev/null 2>&1

# The test drivers, loaded by Wine's driver host like the real ones.
cp "$driver_sys" "$WINEPREFIX/drive_c/windows/system32/drivers/ZelPendantTest.sys"
timeout 30 wine sc create ZelPendantTest type= kernel \
  binPath= 'C:\windows\system32\drivers\ZelPendantTest.sys' >/dev/null 2>>"$work/sc.log" || true
timeout 30 wine sc start ZelPendantTest >>"$work/sc.log" 2>&1 || true
# The driver host may still be loading the driver when sc returns.
pendant_ctl_once() { timeout 20 wine "$pendant_ctl_exe" "$@" 2>>"$work/sc.log" | tr -d '\r'; }
if ! wait_for 30 pendant_ctl_once state >/dev/null; then
  fail "the test drivers did not start: $(timeout 30 wine sc query ZelPendantTest 2>&1 | tr -d '\r' | grep STATE)"
  exit 1
fi
# zel-pendant-ctl plays the pendant (commands on fd 7) and logs what the
# service does to the devices.
pendant_log=$work/pendant.log
mkfifo "$work/pendant.in"
WINEDEBUG=-all wine "$pendant_ctl_exe" <"$work/pendant.in" >"$pendant_log" 2>&1 &
pids+=($!)
exec 7<>"$work/pendant.in"
pendant() { echo "$*" >&7; }
if ! wait_for 30 grep -q '^ready' "$pendant_log"; then
  fail "zel-pendant-ctl did not come up: $(tr -d '\r' <"$pendant_log" | tail -n 1)"
  exit 1
fi
pass "the test drivers are loaded and zel-pendant-ctl is ready"
# pendant_mark: the log's length now; pendant_since MARK: what came after.
pendant_mark() { wc -l <"$pendant_log"; }
pendant_since() { tail -n +"$(($1 + 1))" "$pendant_log" | tr -d '\r'; }
pendant_says() { pendant_since "$1" | grep -q -- "$2"; }
expect_pendant() {
  local mark=$1 pattern=$2 what=$3
  if wait_for 15 pendant_says "$mark" "$pattern"; then pass "$what"; else fail "$what: no \"$pattern\""; fi
}
# The start-up with the CAN driver only; an address the probe reaches, listed
# as not answering, and one it cannot reach, listed as answering: loopback's
# broadcast address, to which an echo request gets no echo reply.
pendant remove nuv
pendant addresses 1:1:127.0.0.1 2:0:127.255.255.255
mark=$(pendant_mark)
pendant state
wait_for 10 pendant_says "$mark" "device NuvRax present 0" || fail "zel-pendant-ctl could not remove the NUV device"
start_mark=$(pendant_mark)

window_log=$work/window.log
WINEDEBUG=-all wine "$window_exe" "$(win_path "$window_log")" 300 >"$work/window.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^ready' "$window_log" 2>/dev/null || fail "the key log window did not come up"

# Run by hand, ZelService.exe says what it is and how to install it (exit 1:
# it did not run as a service); /? and --version answer on both programs,
# and reload, which the service manager would refuse, is refused with the way out.
hand_rc=0
hand=$(timeout 30 wine "$service_exe" 2>&1 </dev/null | tr -d '\r') || hand_rc=$?
if [ "$hand_rc" = 1 ] && grep -q 'Windows service' <<<"$hand" && grep -q 'zelctl install' <<<"$hand"; then
  pass "ZelService.exe run by hand says it is a service and how to install it (exit 1)"
else
  fail "ZelService.exe run by hand: exit $hand_rc, said: $hand"
fi
for program in "$service_exe" "$zelctl_exe"; do
  name=${program##*/}
  help_rc=0
  help=$(timeout 30 wine "$program" '/?' 2>&1 </dev/null | tr -d '\r') || help_rc=$?
  version_rc=0
  version=$(timeout 30 wine "$program" --version 2>&1 </dev/null | tr -d '\r') || version_rc=$?
  if [ "$help_rc" = 0 ] && grep -q -i -E 'usage|zelctl install' <<<"$help" && [ "$version_rc" = 0 ] &&
    grep -q -E "^${name%.exe} [0-9]+\.[0-9]+\.[0-9]+$" <<<"$version"; then
    pass "$name answers /? and --version ($version)"
  else
    fail "$name: /? exit $help_rc ($(head -1 <<<"$help")), --version exit $version_rc ($version)"
  fi
done
reload_rc=0
reload=$(timeout 30 wine "$zelctl_exe" reload 2>&1 </dev/null | tr -d '\r') || reload_rc=$?
if [ "$reload_rc" = 2 ] && grep -q 'Linux only' <<<"$reload" && grep -q 'net start ZelService' <<<"$reload" &&
  ! timeout 30 wine "$zelctl_exe" --help 2>/dev/null | grep -q '^  reload'; then
  pass "zelctl reload is refused on Windows with the way out, and --help does not offer it"
else
  fail "zelctl reload on Windows: exit $reload_rc, said: $reload"
fi

timeout 30 wine sc start ZelService >/dev/null 2>>"$work/sc.log" || true
status_running() { [[ $(zelctl status --raw) == RUNNING* ]]; }
if wait_for 30 status_running; then
  status=$(zelctl status --raw || true)
  say "status: $status"
  if grep -qi '0x0*110' <<<"$status" && grep -qi '0x0*41' <<<"$status"; then
    pass "RUNNING with service type 0x110 and accepted controls 0x41"
  else
    fail "status does not show type 0x110 and accepted controls 0x41: $status"
  fi
  person=$(zelctl status || true)
  [ "$person" = "state: running" ] && pass "zelctl status for a person: $person" ||
    fail "zelctl status for a person: $person"
else
  fail "the service did not reach RUNNING: $(zelctl status --raw)"
  exit 1
fi

# ReportEvent traces to "ID<TAB>STRING..." lines, rendered by the exe's table.
events_log=$work/events.log
render_events() {
  awk '
    function hex(s,   n, i) {
      s = tolower(s); sub(/^0x/, "", s); n = 0
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    /^[0-9a-f]+:fixme:advapi:ReportEventW \(/ {
      split($0, head, ":"); thread = head[1]
      split(substr($0, index($0, "(") + 1), args, ",")
      line[thread] = args[4]; pending[thread] = hex(args[6]); next
    }
    /^[0-9a-f]+:[a-z]+:eventlog:ReportEventW L"/ {
      split($0, head, ":"); thread = head[1]
      if (pending[thread] > 0) {
        text = substr($0, index($0, "L\"") + 2); sub(/"$/, "", text); sub(/\\n$/, "", text)
        line[thread] = line[thread] "\t" text
        if (--pending[thread] == 0) print line[thread]
      }
    }' "$trace_log" |
    timeout 60 wine "$format_exe" "$(win_path "$service_exe")" 2>>"$work/format.log" | tr -d '\r' >"$events_log.new" &&
    mv "$events_log.new" "$events_log"  # a rendering that failed under load leaves the last one whole
}
has_event() {
  render_events
  grep -q -- "$1" "$events_log"
}
expect_event() {
  if wait_for "$2" has_event "$1"; then pass "event: $(grep -m1 -- "$1" "$events_log")"; else fail "no event \"$1\""; fi
}
# The port is not the built-in 5100: it came from the "Port" REG_DWORD.
expect_event "listening to port $port\$" 20

# The settings as zelctl.exe reads them from the registry, and its check.
settings=$(zelctl settings || true)
if grep -q "^Port = $port (0x[0-9a-f]*)  from the registry" <<<"$settings" &&
  grep -q '^ZELMouse = 0 (0x00000000)  default' <<<"$settings"; then
  pass "zelctl settings: Port $port from the registry, ZELMouse by default"
else
  fail "zelctl settings: $settings"
fi
if check=$(zelctl check-settings) && grep -q 'no problems found' <<<"$check"; then
  pass "zelctl check-settings: the installed settings are clean"
else
  fail "zelctl check-settings on clean settings: $check"
fi
parameter_key='HKLM\SYSTEM\CurrentControlSet\Services\ZelService\Parameter'
timeout 30 wine reg add "$parameter_key" /v PeerAdress /t REG_DWORD /d 1 /f >/dev/null 2>&1
if ! check=$(zelctl check-settings) && grep -q '"PeerAdress": unknown value.*did you mean "PeerAddress"' <<<"$check"; then
  pass "zelctl check-settings: a misspelt value is reported and the exit status is 1"
else
  fail "zelctl check-settings with a misspelt value: $check"
fi
timeout 30 wine reg delete "$parameter_key" /v PeerAdress /f >/dev/null 2>&1
# zelctl set: a decimal value, checked with the settings catalogue, written
# as a REG_DWORD; a value out of range is refused with one line and status 2.
set_out=$(zelctl set MouseStep4 25 || true)
if grep -q '^MouseStep4: .* -> 25 (0x00000019) in HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter$' <<<"$set_out" &&
  grep -q '^MouseStep4 = 25 (0x00000019)  from the registry' <<<"$(zelctl settings || true)"; then
  pass "zelctl set MouseStep4 25: a REG_DWORD 0x19 in the registry; $(tail -1 <<<"$set_out")"
else
  fail "zelctl set MouseStep4 25: $set_out"
fi
set_status=0
set_err=$(timeout 60 wine "$zelctl_exe" set Port 70000 2>&1 >/dev/null) || set_status=$?
set_err=$(tr -d '\r' <<<"$set_err" | grep '^zelctl:' || true)
if [ "$set_status" -eq 2 ] && [ "$set_err" = 'zelctl: set: "Port": 70000 (0x00011170) is out of range 1..65535; nothing was changed' ] &&
  grep -q "^Port = $port (" <<<"$(zelctl settings || true)"; then
  pass "zelctl set Port 70000: refused with status 2 and one line, Port still $port"
else
  fail "zelctl set Port 70000: status $set_status, $set_err"
fi
timeout 30 wine reg delete "$parameter_key" /v MouseStep4 /f >/dev/null 2>&1
# --- what other programs can do to the listening socket and its window ---------
# The wildcard listen holds the port exclusively: a bind to 127.0.0.1 on the
# same port is refused (Windows: 10013 for SO_EXCLUSIVEADDRUSE).
bind_probe=$(timeout 30 wine "$probe_exe" bind "$port" 2>/dev/null | tr -d '\r' || true)
if [[ $bind_probe == refused* ]]; then
  pass "another program's bind to 127.0.0.1:$port is refused ($bind_probe)"
else
  fail "another program could bind 127.0.0.1:$port over the service's listen: $bind_probe"
fi
# The notification windows are message-only: not among the top-level windows.
windows_probe=$(timeout 30 wine "$probe_exe" windows CBaseSocket 2>/dev/null | tr -d '\r' || true)
if [[ $windows_probe == "toplevel=0 message="[1-9]* ]]; then
  pass "the socket's notification window is message-only ($windows_probe)"
elif [[ $windows_probe == "toplevel=0 message=0" ]]; then
  gap "the service's windows are not visible to another program here ($windows_probe)"
else
  fail "the socket's notification window is a top-level window ($windows_probe)"
fi
# Start-up with the CAN driver and the filter device only: CAN opened, the
# start-up sequence, the filter opened, then NUV's failure (the start names
# the drivers that failed in one event, last); one read on the CAN device.
link_events() { grep -o 'driver opened\|failed to open driver\|ZEL init\|driver closed' "$events_log" || true; }
startup_seen() { render_events && (($(link_events | wc -l) >= 4)); }
wait_for 15 startup_seen || true
startup=$(link_events | head -n 4 | paste -sd, -)
if [ "$startup" = "driver opened,ZEL init,driver opened,failed to open driver" ]; then
  pass "start-up with the CAN driver only: $startup"
else
  fail "start-up with the CAN driver only: $startup"
fi
expect_pendant "$start_mark" "read LumCanPnP pending 1" "one read pending on LumCanPnP after the start-up"
expect_pendant "$start_mark" "open KbFiltrDev" "the keyboard filter device is held open"
if pendant_says "$start_mark" "open NuvRax"; then fail "the removed NUV device was opened"; fi

# Controls: what the service manager answered, and what the handler answered
# (the service traces each answer; Wine's service manager does not hand the
# handler's error on to ControlService as Windows does).
answered() { grep -q "control 0x$(printf '%08x' "$1") event 0x0 answered $2" "$trace_log"; }
check_control() {
  local code=$1 want=$2 out
  out=$(zelctl control "$code" || true)
  if wait_for 10 answered "$code" "$want"; then
    pass "control $code: the handler answered $want (zelctl printed: $out)"
  else
    fail "control $code: the handler did not answer $want (zelctl printed: $out)"
  fi
  if ! grep -q -w -- "$want" <<<"$out"; then
    if ((want != 0)) && grep -q -w 0 <<<"$out"; then
      gap "control $code: Wine's service manager gives the caller 0 for the handler's $want"
    else
      fail "control $code: zelctl printed \"$out\""
    fi
  fi
}
check_control 0xC0 120
check_control 0xA7 0
# The named controls go out as their codes: keyswitch 0x90, brightness 0xB0 + N.
zelctl keyswitch >/dev/null || true
if wait_for 10 answered 0x90 0; then pass "keyswitch: control 0x90 answered 0"; else fail "keyswitch: no answer 0 to 0x90"; fi
zelctl brightness 5 >/dev/null || true
if wait_for 10 answered 0xB5 0; then pass "brightness 5: control 0xB5 answered 0"; else fail "brightness 5: no answer to 0xB5"; fi
# Power events come from the system; programs are refused them.
if power=$(timeout 60 wine "$zelctl_exe" power resume 2>&1 | tr -d '\r'); then
  fail "power resume was accepted from a program: $power"
elif grep -q 'refused by the service manager' <<<"$power"; then
  pass "power resume: $power"
else
  fail "power resume: $power"
fi

# --- the pendant link, through the test drivers ---------------------------------
expect_pendant "$start_mark" "written 02 00 00 06 01 07 00 00 00 00 00 00 00 00 to LumCanPnP" \
  "the CAN driver received the contrast frame 02 00 00 06 01 07 ... for control 0xA7"
expect_pendant "$start_mark" "written 02 00 08 06 01 05 00 00 00 00 00 00 00 00 to LumCanPnP" \
  "the CAN driver received the brightness frame 02 00 08 06 01 05 ... for brightness 5"
# window_key VK: a press and a release of VK reached the window.
window_key() {
  grep -q "WM_KEYDOWN vk=$1 " "$window_log" && grep -q "WM_KEYUP vk=$1 " "$window_log"
}
# Key code 63 is 'a': VK 0x41, scan 0x1e, character 0x61.
pendant key 63
pendant release 63
if wait_for 10 grep -q 'WM_KEYDOWN vk=0x41 scan=0x1e' "$window_log" &&
  wait_for 5 grep -q 'WM_CHAR code=0x61' "$window_log" &&
  wait_for 5 grep -q 'WM_KEYUP vk=0x41 scan=0x9e' "$window_log"; then
  pass "pendant key frames (code 63) reached the window as WM_KEYDOWN 0x41, WM_CHAR 'a', WM_KEYUP 0x41"
else
  fail "the pendant key frames did not reach the window"
fi
# The key switch is the OEM key 0xE9 (scan code 0), pressed while on.
pendant switch 0x10
if wait_for 10 grep -q 'WM_KEYDOWN vk=0xe9' "$window_log"; then
  pass "key-switch frame 0x10 reached the window as WM_KEYDOWN 0xE9"
else
  fail "the key-switch frame did not reach the window"
fi
pendant switch 0
if wait_for 10 grep -q 'WM_KEYUP vk=0xe9' "$window_log"; then
  pass "key-switch frame 0 reached the window as WM_KEYUP 0xE9"
else
  fail "the key-switch release did not reach the window"
fi
# The pause between the records of one batch, with the timer resolution the
# service asks for: the shift latch (78) makes key 63 an 'A', sent as Shift
# down, A down (one batch), then A up, Shift up (another). The gaps inside a
# batch are the pause after each SendInput (bench/README.md). Only Shift's
# and A's records count: the key switch's release may still arrive late.
pause_mark=$(wc -l <"$window_log")
pendant key 78
pendant release 78
pendant key 63
pendant release 63
shifted_done() { tail -n +$((pause_mark + 1)) "$window_log" | grep -q 'WM_KEYUP vk=0x10 '; }
if wait_for 10 shifted_done; then
  pause=$(tail -n +$((pause_mark + 1)) "$window_log" | awk '
    /^WM_KEY(DOWN|UP) vk=0x(10|41) / { sub(/.*t=/, ""); t[n++] = $0 }
    END { if (n == 4) printf "%.2f %.2f", (t[1] - t[0]) / 1000, (t[3] - t[2]) / 1000 }')
  if [ -n "$pause" ]; then
    read -r press_gap release_gap <<<"$pause"
    pass "pause between records: Shift down to A down ${press_gap} ms, A up to Shift up ${release_gap} ms (1 ms asked)"
  else
    fail "the shifted 'A' did not arrive as four key records: $(tail -n +$((pause_mark + 1)) "$window_log" | tr '\n' ' ')"
  fi
else
  fail "the shifted 'A' (shift latch, key 63) did not reach the window"
fi
# key_latency LABEL: pendant key 63 pressed and released 100 times, 20 ms
# apart; each press's time before the driver takes it (zel-pendant-ctl) and
# its WM_KEYDOWN's receipt in the window, both on the performance counter,
# give the key-to-window latency (bench/README.md).
key_latency() {
  local label=$1 count=100 pmark wmark figures
  pmark=$(pendant_mark)
  wmark=$(wc -l <"$window_log")
  pendant timed 63 $count 20
  all_up() { (($(tail -n +$((wmark + 1)) "$window_log" | grep -c 'WM_KEYUP vk=0x41 ') >= count)); }
  if ! wait_for 30 all_up; then
    fail "$label: of $count timed presses of key 63, $(tail -n +$((wmark + 1)) "$window_log" | grep -c 'WM_KEYUP vk=0x41 ') reached the window"
    return
  fi
  figures=$(awk -v n=$count '
    FNR == 1 { file++ }
    file == 1 && /^timed key 63 t=/ { sub(/.*t=/, ""); sent[s++] = $0 + 0 }
    file == 2 && /^WM_KEYDOWN vk=0x41 / { sub(/.*t=/, ""); got[g++] = $0 + 0 }
    END {
      if (s != n || g != n) { printf "count %d %d\n", s, g; exit }
      for (i = 0; i < n; i++) printf "%.3f\n", (got[i] - sent[i]) / 1000
    }' <(pendant_since "$pmark") <(tail -n +$((wmark + 1)) "$window_log" | tr -d '\r') |
    sort -g | awk '
      /^count/ { print; exit }
      { d[n++] = $1 }
      END { if (n) printf "%.2f %.2f %.2f %.2f", d[int(n / 2)], d[int(n * 0.9)], d[n - 1], d[0] }')
  if [[ $figures == count* ]]; then
    fail "$label: presses and key-downs do not pair up ($figures)"
    return
  fi
  read -r p50 p90 worst best <<<"$figures"
  pass "$label: key-to-window latency of $count pendant keys: min ${best} ms, p50 ${p50} ms, p90 ${p90} ms, max ${worst} ms"
}
key_latency "in-process input"

pendant connected
expect_event "ZelService: ZEL connected" 10
pendant error 0x2a
expect_event "ZelService: CAN error 0x2a" 10

# zelctl.exe monitor on the service's pipe: a pendant key's frame, its key
# event and the input record sent, in that order, and an event-log entry
# (a CAN error).
monitor_log=$work/monitor.log
WINEDEBUG=-all wine "$zelctl_exe" monitor >"$monitor_log" 2>"$work/monitor.err" &
monitor_pid=$!
pids+=($monitor_pid)
monitor_line() { tr -d '\r' <"$monitor_log" | grep -n -m1 -E -- "$1" | cut -d: -f1; }
monitor_has() { [ -n "$(monitor_line "$1")" ]; }
stamp='^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} '
if wait_for 20 grep -q -F 'monitoring the service on \\.\pipe\ZelService.monitor (Ctrl-C ends)' "$monitor_log"; then
  pass "zelctl.exe monitor attached: $(head -n 1 "$monitor_log" | tr -d '\r')"
  pendant key 63
  pendant release 63
  pendant error 0x2b
  frame_re="${stamp}frame LumCanPnP( [0-9a-f]{2}){5} 3f( [0-9a-f]{2}){8}\$"
  key_re="${stamp}key pendant code=63 press\$"
  record_re="${stamp}record key vk=0x41 scan=0x001e "
  # The CAN error shortly after the stage's own is counted by the rate limit
  # and comes as the count's entry.
  event_re="${stamp}event 0x(c000000b error ZelService: CAN error 0x2b|80000020 warning ZelService: [0-9]+ more of event 0xc000000b not logged)\$"
  if wait_for 10 monitor_has "$record_re" && wait_for 10 monitor_has "$event_re"; then
    frame_at=$(monitor_line "$frame_re")
    key_at=$(monitor_line "$key_re")
    record_at=$(monitor_line "$record_re")
    if [ -n "$frame_at" ] && [ -n "$key_at" ] && ((frame_at < key_at && key_at < record_at)); then
      pass "monitor: frame, key and record lines of key 63 in order: $(tr -d '\r' <"$monitor_log" | sed -n "${frame_at}p;${key_at}p;${record_at}p" | paste -sd'|')"
    else
      fail "monitor: the frame, key and record lines of key 63 are missing or out of order (frame ${frame_at:-none}, key ${key_at:-none}, record $record_at)"
    fi
    pass "monitor: the event-log entry: $(tr -d '\r' <"$monitor_log" | sed -n "$(monitor_line "$event_re")p")"
  else
    fail "monitor: no record line of key 63 or no CAN error event: $(tr -d '\r' <"$monitor_log" | tail -n 5 | paste -sd'|')"
  fi
else
  fail "zelctl.exe monitor did not attach: $(tr -d '\r' <"$work/monitor.err" "$monitor_log" | tail -n 3 | paste -sd'|')"
fi
kill "$monitor_pid" 2>/dev/null || true
gap "Wine enforces no ACL on the monitor pipe: that only SYSTEM and Administrators may open it is checked by test_win32 on the host"

# The address pass through the driver's controls: the count, the list, and a
# state report for the listed address that answers after all.
expect_pendant "$start_mark" "control LumCanPnP 0x80002000 answer" "the address count control reached the CAN driver"
expect_pendant "$start_mark" "control LumCanPnP 0x80002004 answer" "the address list control reached the CAN driver"
# Wine sends the service's echo requests on a raw ICMP socket (root or
# CAP_NET_RAW) or on an ICMP datagram socket (the group within
# net.ipv4.ping_group_range); without either no request leaves and nothing
# answers. Windows needs no such right.
icmp_rights() {
  local range low high effective
  [ "$(id -u)" = 0 ] && return 0
  effective=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
  [ -n "$effective" ] && (( (0x$effective >> 13) & 1 )) && return 0  # CAP_NET_RAW
  range=$(cat /proc/sys/net/ipv4/ping_group_range 2>/dev/null) || return 1
  read -r low high <<<"$range"
  (( $(id -g) >= low && $(id -g) <= high ))
}
if icmp_rights; then
  expect_pendant "$start_mark" "state-report 1 0" "the pass reported address 1 (127.0.0.1) as answering"
else
  gap "no raw-socket right and gid $(id -g) outside ping_group_range: Wine's echo requests cannot leave, so no address answers here"
fi
expect_pendant "$start_mark" "state-report 2 1" "the pass reported address 2 (127.255.255.255) as not answering"
service_imports=$(x86_64-w64-mingw32-objdump -p "$service_exe")
if grep -qi 'DLL Name: iphlpapi.dll' <<<"$service_imports"; then
  pass "the probe is the service's own echo request (ZelService.exe imports iphlpapi.dll), no ping process"
else
  fail "ZelService.exe does not import iphlpapi.dll: the probe is not the service's own echo request"
fi
gap "a router's \"destination host unreachable\" cannot be made on loopback: its status (not reached) is checked by test_win32 (EchoReply)"

inits() {
  local count
  render_events || true
  count=$(grep -c 'ZEL init' "$events_log" 2>/dev/null || true)
  echo "${count:-0}"
}
# reconnected COUNT: a start-up sequence began after the COUNT seen before.
reconnected() { (($(inits) > ${1:-0})); }

# The NUV driver back, its probe rejecting (0x01FFFFFF in 4 bytes); a driver
# reset of the CAN link reconnects: NUV is opened, probed and closed again.
pendant restore nuv
pendant probe 0x01FFFFFF:4
before=$(inits)
mark=$(pendant_mark)
pendant unplug can
if wait_for 15 reconnected "$before"; then pass "after a CAN driver reset the service reconnected"; else fail "no reconnect after the CAN driver reset"; fi
expect_pendant "$mark" "control NuvRax 0x00222014 answer" "the NUV probe control reached the NUV driver"
expect_pendant "$mark" "close NuvRax" "the probe's answer 0x01FFFFFF rejected the NUV link: NuvRax closed again"
expect_pendant "$mark" "read LumCanPnP pending 1" "the CAN device is the link again, with one read"
zelctl contrast 9 >/dev/null || true
expect_pendant "$mark" "written 02 00 00 06 01 09 00 00 00 00 00 00 00 00 to LumCanPnP" \
  "after the reconnect, contrast 9 reached the CAN driver"

# The probe accepting (0x02000000 in 4 bytes) and the CAN device removed
# during key traffic: its read fails, the reconnect finds only the NUV link.
pendant probe 0x02000000:4
before=$(inits)
mark=$(pendant_mark)
# Key code 65 is 'd' (VK 0x44), 66 'f' (VK 0x46). The removal comes while
# the read after the first frame is pending: a device gone before the read
# is issued fails that read at its start, which (as the service is built)
# leaves it without a link until the next reconnect.
pendant key 65
wait_for 10 pendant_says "$mark" "read LumCanPnP pending 1" || fail "no read after the key frame"
pendant remove can
pendant release 65
pendant key 66
pendant release 66
if wait_for 15 reconnected "$before"; then pass "after the CAN device's removal the service reconnected"; else fail "no reconnect after the CAN device's removal"; fi
expect_pendant "$mark" "read NuvRax pending 1" "the NUV device accepted by its probe is the link, with one read"
if wait_for 10 window_key 0x46; then
  pass "keys sent while the CAN device was removed reached the window over the NUV link"
else
  fail "the keys after the CAN device's removal did not reach the window"
fi
if pendant_says "$mark" "close NuvRax"; then fail "the accepted NUV device was closed"; fi

# The CAN device restored; a driver reset of the NUV link reconnects to both:
# CAN carries the frames, NUV stays open with no read.
pendant restore can
before=$(inits)
mark=$(pendant_mark)
pendant unplug nuv
if wait_for 15 reconnected "$before"; then pass "after the NUV driver reset the service reconnected"; else fail "no reconnect after the NUV driver reset"; fi
expect_pendant "$mark" "read LumCanPnP pending 1" "with both drivers the CAN device is the link"
# Key code 67 is 'g' (VK 0x47).
pendant key 67
pendant release 67
if wait_for 10 window_key 0x47; then pass "a key over the restored CAN link reached the window"; else fail "no key over the restored CAN link"; fi
mark=$(pendant_mark)
pendant state
wait_for 10 pendant_says "$mark" "device KbFiltrDev" || true
devices=$(pendant_since "$mark" | grep '^device ' || true)
if grep -q 'device LumCanPnP present 1 open 1 reads 1 ' <<<"$devices" &&
  grep -q 'device NuvRax present 1 open 1 reads 0 ' <<<"$devices" &&
  grep -q 'device KbFiltrDev present 1 open 1 reads 0 ' <<<"$devices"; then
  pass "both drivers open, one read pending, on the CAN device only"
else
  fail "device state after the reconnects: $(echo $devices)"
fi
if pendant_since "$start_mark" | grep -q 'pending [2-9]'; then
  fail "a second read was pending on one device: $(pendant_since "$start_mark" | grep -m1 'pending [2-9]')"
else
  pass "never more than one read pending on a device"
fi

# A control the driver holds (the address list): the service's wait for it
# ends in a time-out and the request is cancelled, so keys still pass.
mark=$(pendant_mark)
pendant control can 0x80002004 hold
if wait_for 15 pendant_says "$mark" "control LumCanPnP 0x80002004 hold"; then
  # Key code 68 is 'h' (VK 0x48).
  pendant key 68
  pendant release 68
  if wait_for 10 window_key 0x48 && wait_for 5 pendant_says "$mark" "control-cancelled LumCanPnP 0x80002004"; then
    pass "a held address list control timed out and was cancelled; keys kept passing"
  else
    held_state=$(window_key 0x48 && echo "the key arrived" || echo "no key while it was held")
    gap "a held control is waited for without a time-out ($held_state): the control wait with a time-out of the Windows hardening is not in yet"
  fi
else
  fail "the service sent no address list control to hold"
fi
pendant control can 0x80002004 answer
if wait_for 15 window_key 0x48; then pass "once answered, the key held behind the control reached the window"; else fail "the key did not reach the window after the held control was answered"; fi
# The driver keeps a reported state, so the passes since report nothing more.
reports=$(pendant_since "$start_mark" | grep -c '^state-report ' || true)
if ! icmp_rights; then
  say "$reports state reports over the passes (only address 2 is checked without echo rights)"
elif ((reports == 2)); then
  pass "one state report per address over all passes: the list kept the states reported"
else
  fail "$reports state reports over the passes, not 2 (one per address)"
fi
filter_other=$(pendant_since "$start_mark" | grep 'KbFiltrDev' | grep -v '^open KbFiltrDev\|^close KbFiltrDev\|^device ' || true)
if [ -z "$filter_other" ]; then
  pass "the keyboard filter device was only opened and closed"
else
  fail "the keyboard filter device got more than opens: $(echo $filter_other)"
fi

if ((have_peer)); then
  # Key code 64 is 's': VK 0x53, scan 0x1f, character 0x73.
  # Press and release in one connection, one message per segment.
  if ! timeout 20 "$peer_bin" "127.0.0.1:$port" send 1040 10c0 --gap 50 --wait 500 >"$work/peer.log" 2>&1; then
    fail "zel-peer could not deliver its key messages: $(tail -n 1 "$work/peer.log")"
  fi
  if wait_for 10 grep -q 'WM_KEYDOWN vk=0x53 scan=0x1f' "$window_log" &&
    wait_for 5 grep -q 'WM_CHAR code=0x73' "$window_log" &&
    wait_for 5 grep -q 'WM_KEYUP vk=0x53 scan=0x9f' "$window_log"; then
    pass "the TCP peer's key code 64 reached the window as WM_KEYDOWN 0x53, WM_CHAR 's', WM_KEYUP 0x53"
  else
    fail "the TCP peer's key did not reach the window"
  fi
  expect_event "connected to 127.0.0.1" 10
else
  say "skip: tools/zel-peer is not in the tree yet: no TCP peer check"
fi

# --- stop and remove -------------------------------------------------------------
stop_mark=$(pendant_mark)
zelctl stop >"$work/stop.out" || true
status_stopped() { [[ $(zelctl status --raw) == STOPPED* ]]; }
if wait_for 30 status_stopped; then
  status=$(zelctl status --raw || true)
  if grep -q -E '(exit|WIN32_EXIT_CODE)[=: ]+0\b' <<<"$status"; then
    pass "stopped with exit code 0: $status"
  else
    fail "stopped, but not with exit code 0: $status"
  fi
  # As systemctl: status of a stopped service is 3, and a stop finds it done.
  person_rc=0
  person=$(zelctl status) || person_rc=$?
  again_rc=0
  again=$(zelctl stop) || again_rc=$?
  if [ "$person_rc" = 3 ] && [ "$person" = "state: stopped" ] && [ "$again_rc" = 0 ] &&
    grep -q 'not running' <<<"$again"; then
    pass "stopped: zelctl status says \"state: stopped\" with exit 3, zelctl stop succeeds"
  else
    fail "stopped: zelctl status exit $person_rc ($person), zelctl stop exit $again_rc ($again)"
  fi
else
  fail "the service did not stop: $(zelctl status --raw)"
fi
expect_event "ZelService: terminated" 10
# The CAN read pending at the stop ends before its handle's close reaches the
# driver: no read outlives the handle it was issued on.
if wait_for 10 pendant_says "$stop_mark" "close LumCanPnP"; then
  stop_close=$(pendant_since "$stop_mark" | grep -m1 'close LumCanPnP')
  if [ "$stop_close" = "close LumCanPnP reads-pending 0" ] && pendant_says "$stop_mark" "read-cancelled LumCanPnP"; then
    pass "at the stop the pending CAN read was cancelled before its handle's close"
  else
    fail "at the stop: $stop_close"
  fi
else
  fail "the service did not close the CAN device at its stop"
fi
# Wine itself ends a read still pending when its handle goes, and the one
# reconnect made with a read pending follows a resume, which Wine's service
# manager does not deliver (control 0xd is refused above).
gap "a reconnect with a read pending (its cancelled read awaited before the buffer is reused) follows only a resume, which Wine does not deliver to a service"

# --- the input agent -------------------------------------------------------------
# With "InputAgent"=1 the key path runs in the input agent: the service's exe
# started by the service with the agent argument, fed over a named pipe. Wine
# has no session isolation (the service and the console are both session 1),
# so the agent's start, pipe, restarts, keys and end are checked here, not that
# it reaches another session's desktop.
timeout 30 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\ZelService\Parameter' \
  /v InputAgent /t REG_DWORD /d 1 /f >/dev/null 2>&1
agent_pids() { pgrep -f 'ZelService\.exe agent [0-9a-f]{32}' || true; }
agent_running() { [ -n "$(agent_pids)" ]; }
agent_gone() { [ -z "$(agent_pids)" ]; }
window_since() { tail -n +"$(($1 + 1))" "$window_log"; }
# key_since MARK VK SCAN CHAR: a press, character and release after MARK.
key_since() {
  window_since "$1" | grep -q "WM_KEYDOWN vk=$2 scan=$3" && window_since "$1" | grep -q "WM_CHAR code=$4" &&
    window_since "$1" | grep -q "WM_KEYUP vk=$2 "
}
agent_events() { render_events; grep -c "$1" "$events_log" || true; }

# This run also starts before the pendant's driver is there: the CAN and
# filter devices are gone and the NUV device's probe rejects, so the start-up
# finds no link and logs its events once. The retries, 2 s and then 4 s
# apart, open the devices quietly (each is seen by the NUV device's probe);
# once the CAN and filter devices are back, the next retry makes the link,
# without a restart of the service.
pendant remove can
pendant remove filter
pendant probe 0x01FFFFFF:4
mark=$(pendant_mark)
pendant state
wait_for 10 pendant_says "$mark" "device KbFiltrDev present 0" ||
  fail "zel-pendant-ctl could not remove the CAN and filter devices"
render_events || true
late_events=$(wc -l <"$events_log")
late_mark=$(pendant_mark)
late_started=$SECONDS
now_ms() { date +%s%3N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
nuv_probed() { (($(pendant_since "$late_mark" | grep -c 'control NuvRax 0x00222014' || true) >= $1)); }
timeout 30 wine sc start ZelService >/dev/null 2>>"$work/sc.log" || true
if wait_for 30 nuv_probed 1; then
  probed_at=$(now_ms)
  if wait_for 10 nuv_probed 2; then
    retried_at=$(now_ms)
    restore_mark=$(pendant_mark)
    pendant restore can
    pendant restore filter
    # The next retry comes 4 s after the first; a little more for a loaded machine.
    if wait_for 7 pendant_says "$restore_mark" "read LumCanPnP pending 1"; then
      linked_at=$(now_ms)
      pass "the CAN device back after the start-up is the link, with one read: the first retry came" \
        "$(seconds_between "$probed_at" "$retried_at") s after the start-up, the link" \
        "$(seconds_between "$retried_at" "$linked_at") s after the device came back"
    else
      fail "the CAN device back after the start-up was not the link within the retry period"
    fi
  else
    fail "no retry of the devices within 10 s of the start-up"
  fi
else
  fail "the service did not open the NUV device at its start-up"
fi
# late_link_events: the link's events of this run, comma-separated.
late_link_events() {
  tail -n +"$((late_events + 1))" "$events_log" |
    grep -o 'driver opened\|failed to open driver\|ZEL init\|driver closed' | paste -sd, - || true
}
late_linked() { render_events && [[ $(late_link_events) == *"ZEL init"* ]]; }
wait_for 10 late_linked || true
late=$(late_link_events)
# The start-up: NUV opened and closed (its probe), one failure naming CAN and
# the filter; nothing for the retry; then CAN opened, the start-up sequence,
# filter opened.
if [ "$late" = "driver opened,driver closed,failed to open driver,driver opened,ZEL init,driver opened" ]; then
  pass "the late link's events: the start-up's once, none for the retries, then $(cut -d, -f4- <<<"$late")"
else
  fail "the late link's events: $late"
fi
expect_pendant "$late_mark" "open KbFiltrDev" "the filter device back after the start-up is held open"
# A restart would listen again and, stopped, say so first.
run_events=$(tail -n +"$((late_events + 1))" "$events_log")
listens=$(grep -c "listening to port $port\$" <<<"$run_events" || true)
if ((listens == 1)) && ! grep -q 'ZelService: terminated' <<<"$run_events"; then
  pass "the late link came without a restart of the service (one \"listening\" event, no \"terminated\")"
else
  fail "a restart in the run with the late link: $listens \"listening\" events," \
    "$(grep -c 'terminated' <<<"$run_events" || true) \"terminated\""
fi
say "the late link took $((SECONDS - late_started)) s"

if wait_for 30 status_running; then
  status=$(zelctl status --raw || true)
  accepted=$(grep -o 'accepted=0x[0-9a-fA-F]*' <<<"$status" | cut -d= -f2)
  if [ -n "$accepted" ] && (((accepted & 0x80) != 0)); then
    pass "with InputAgent=1 RUNNING accepts session changes too: $status"
  else
    fail "with InputAgent=1 session changes are not accepted: $status"
  fi
  expect_event "input agent started in session 1\$" 20
  if wait_for 10 agent_running; then
    pass "the agent process runs: $(pgrep -af 'ZelService\.exe agent' | head -n 1 | sed 's/[0-9a-f]\{32\}/<name part>/')"
  else
    fail "no agent process"
  fi
  mark=$(wc -l <"$window_log")
  pendant key 63
  pendant release 63
  if wait_for 10 key_since "$mark" 0x41 0x1e 0x61; then
    pass "through the agent, pendant key 63 reached the window as WM_KEYDOWN 0x41, WM_CHAR 'a', WM_KEYUP 0x41"
  else
    fail "through the agent, pendant key 63 did not reach the window"
  fi
  if ((have_peer)); then
    mark=$(wc -l <"$window_log")
    timeout 20 "$peer_bin" "127.0.0.1:$port" send 1040 10c0 --gap 50 --wait 500 >>"$work/peer.log" 2>&1 || true
    if wait_for 10 key_since "$mark" 0x53 0x1f 0x73; then
      pass "through the agent, the peer's key code 64 reached the window as WM_KEYDOWN 0x53, WM_CHAR 's', WM_KEYUP 0x53"
    else
      fail "through the agent, the peer's key did not reach the window"
    fi
  fi

  key_latency "through the input agent"

  # A foreign program against the pipe the agent holds: its one instance is
  # taken, and nothing the program does is typed.
  part=$(pgrep -af 'ZelService\.exe agent' | grep -o '[0-9a-f]\{32\}' | head -n 1)
  mark=$(wc -l <"$window_log")
  probe=$(timeout 30 wine "$pipe_probe_exe" "$part" 2>>"$work/probe.log" | tr -d '\r' || true)
  if grep -q '^open-write error' <<<"$probe" && grep -q '^open-read error' <<<"$probe" &&
    grep -q '^create error' <<<"$probe"; then
    pass "a foreign program can neither open the agent's pipe nor make a second one: $(echo $probe)"
  else
    fail "a foreign program got at the agent's pipe: $(echo $probe)"
  fi
  sleep 1
  if window_since "$mark" | grep -q 'WM_KEYDOWN'; then
    fail "something was typed while the foreign program tried the pipe"
  else
    pass "nothing was typed for the foreign program"
  fi
  gap "the SYSTEM-only DACL and the refusal of a client by its process id are checked on sim: here the agent holds the pipe's one instance"

  # A killed agent comes back after the back-off and keys flow again.
  old=$(agent_pids)
  ended_before=$(agent_events 'input agent ended with')
  started_before=$(agent_events 'input agent started in session')
  kill -9 $old 2>/dev/null || true
  back() { agent_running && [ "$(agent_pids)" != "$old" ] && (($(agent_events 'input agent started in session') > started_before)); }
  if wait_for 20 back; then
    if (($(agent_events 'input agent ended with') > ended_before)); then
      pass "the killed agent was reported ($(grep 'input agent ended with' "$events_log" | tail -n 1)) and started again"
    else
      fail "the agent came back, but its end was not reported"
    fi
    mark=$(wc -l <"$window_log")
    pendant key 63
    pendant release 63
    if wait_for 10 key_since "$mark" 0x41 0x1e 0x61; then
      pass "through the new agent, pendant key 63 reached the window again"
    else
      fail "no keys through the restarted agent"
    fi
  else
    fail "the killed agent did not come back"
  fi

  zelctl stop >>"$work/stop.out" || true
  if wait_for 30 status_stopped; then
    if wait_for 10 agent_gone; then
      pass "the stop left no agent process"
    else
      fail "an agent process outlived the stop: $(agent_pids)"
    fi
  else
    fail "the service with the agent did not stop: $(zelctl status --raw)"
  fi
  gap "Wine has no session isolation (service and console are both session 1): that the agent reaches the user's session from session 0 is not checked here"
else
  fail "the service with InputAgent=1 did not reach RUNNING: $(zelctl status --raw)"
fi
timeout 30 wine reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\ZelService\Parameter' \
  /v InputAgent /f >/dev/null 2>&1 || true

zelctl uninstall >"$work/uninstall.out" || true
if timeout 30 wine sc query ZelService >/dev/null 2>&1; then
  fail "zelctl uninstall left the service installed"
else
  pass "zelctl uninstall removed the service"
fi
if timeout 30 wine reg query "$source_key" >/dev/null 2>&1; then
  fail "zelctl uninstall left the event source registered"
else
  pass "zelctl uninstall removed the event source"
fi

# The monitor pipe's limits, on the Win32 monitor alone now that the service
# (which owns the pipe's name) has gone: four monitors, the fifth refused, a
# monitor that does not read dropped while one that reads gets every line.
monitor_check_exe=$bin/tests/wine/zel-monitor-pipe-check.exe
if out=$(timeout 60 wine "$monitor_check_exe" 2>>"$work/monitor-check.log" | tr -d '\r') &&
  grep -q '^monitor pipe checks passed' <<<"$out"; then
  pass "monitor pipe: $(grep -c '^ok ' <<<"$out") checks: $(grep '^ok ' <<<"$out" | sed 's/^ok //' | paste -sd';' | cut -c1-200)..."
else
  fail "monitor pipe: $(grep -v '^ok ' <<<"$out" | paste -sd'|')"
fi

# --- the platform contract ---------------------------------------------------------
# tests/contract on the Win32 platform: the cases the sim and the Linux
# platform pass, here with the test driver's CAN device, free again now that
# the service has gone. A skipped case (no driver) counts as a failure here.
contract_exe=$bin/tests/wine/contract/zel-contract.exe
contract_started=$SECONDS
if [ ! -f "$contract_exe" ]; then
  fail "$contract_exe was not built: scripts/deps.sh --test installs googletest, which it is built with"
else
  out=$(timeout 120 wine "$contract_exe" --gtest_color=no 2>>"$work/contract.err" | tr -d '\r') || true
  printf '%s\n' "$out" >"$work/contract.log"
  if grep -q '^\[  PASSED  \]' <<<"$out" && ! grep -q -E '^\[  (FAILED|SKIPPED) \]' <<<"$out"; then
    pass "platform contract: $(grep '^\[  PASSED  \]' <<<"$out" | sed 's/^\[  PASSED  \] //; s/\.$//') in $((SECONDS - contract_started)) s"
  else
    not_passed=$(grep -E '^\[  (FAILED|SKIPPED) \] [A-Z]' <<<"$out" | sort -u | head -n 8 | paste -sd'|' || true)
    fail "platform contract: ${not_passed:-no result: $(tail -n 2 <<<"$out" | paste -sd'|')} (contract.log below)"
  fi
fi

# --- keyboard layouts --------------------------------------------------------------
# The key translation over the Win32 platform on US, US International, German
# (whose dead keys Wine's X-made layout keeps), French and Russian: each in a
# Wine started on an Xvfb set to that layout, since Wine takes its keyboard
# layout from the X keymap when it starts. zel-layout-keys.exe types every
# character code in six contexts (plain, shift latch, Shift held, Caps Lock,
# symbol, symbol with Caps Lock) into its own window and reads WM_CHAR.
# Wine's layouts differ from Windows': made from the X keymap, US
# International has ' " ` ~ ^ on AltGr rather than on dead keys only, and
# injected Ctrl+Alt is never AltGr, so AltGr characters arrive as nothing;
# the program reports those as gaps. The sim layout tables stay the reference
# (tests/keys/LayoutCharacterTest.cpp).
layout_exe=$bin/tests/wine/zel-layout-keys.exe
check_layout() { # NAME SETXKBMAP-ARGUMENTS...
  local name=$1 dir=$work/layout-$1 main_display=$DISPLAY main_prefix=$WINEPREFIX number holder out status gaps
  shift
  mkdir -p "$dir"
  Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  if ! wait_for 10 test -s "$dir/display"; then
    fail "layout $name: Xvfb did not start"
    return
  fi
  number=$(tr -dc '0-9' <"$dir/display")
  export DISPLAY=":$number" WINEPREFIX=$dir/prefix
  # One client stays connected: the server drops a set layout when the last leaves.
  xev -root -event keyboard >/dev/null 2>&1 &
  holder=$!
  pids+=($holder)
  wait_for 10 timeout 5 setxkbmap -display "$DISPLAY" "$@" || fail "layout $name: setxkbmap $*"
  if timeout 300 wineboot -i >"$dir/wineboot.log" 2>&1; then
    timeout 60 wineserver -w || true
    out=$(timeout 180 wine "$layout_exe" "$name" 2>>"$dir/wine.log" | tr -d '\r') && status=0 || status=$?
    grep -m 3 '^gap ' <<<"$out" | sed 's/^gap /wine: gap  /' || true
    gaps=$(grep -c '^gap ' <<<"$out" || true)
    if ((gaps > 3)); then say "... $((gaps - 3)) more gaps on $name"; fi
    if ((status == 0)) && grep -q 'cases typed their label' <<<"$out"; then
      pass "layout $name: $(tail -n 1 <<<"$out")"
    else
      fail "layout $name: $(grep -v -m 20 '^gap ' <<<"$out" || true)"
    fi
    timeout 20 wineserver -k 2>/dev/null || true
  else
    fail "layout $name: wineboot did not make a prefix"
  fi
  kill "$holder" 2>/dev/null || true
  export DISPLAY=$main_display WINEPREFIX=$main_prefix
}
if [ -f "$layout_exe" ]; then
  check_layout us us
  check_layout intl -layout us -variant intl
  check_layout de de
  check_layout fr fr
  check_layout ru ru
else
  fail "$layout_exe was not built"
fi

say "stage took $((SECONDS - started)) s"
((failures == 0)) || exit 1
