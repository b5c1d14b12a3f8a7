#!/usr/bin/env bash
# The Windows build under Wine: ZelService.exe and zelctl.exe from the mingw
# preset, installed with `zelctl.exe install` in a fresh Wine prefix and run as
# a service, driven by zelctl.exe, zel-pendant-sim's pty (as the CAN pendant
# driver) and zel-peer, with the service's input read back by a small window.
#
# Every wait has a time-out; every process started here is ended on exit.
# Set ZEL_WINE_KEEP=1 to keep the work folder (prefix and logs).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${ZEL_JOBS:-$(nproc)}
started=$SECONDS

failures=0
say() { echo "wine: $*"; }
pass() { echo "wine: ok   $*"; }
fail() {
  echo "wine: FAIL $*"
  failures=$((failures + 1))
}
# Wine lacks a facility: the check cannot be made here and says so.
gap() { echo "wine: gap  $*"; }

trap 'echo "wine: FAIL at line $LINENO: $BASH_COMMAND"' ERR

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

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
[ -f "$service_exe" ] || {
  echo "wine: $service_exe was not built"
  exit 1
}

# Only the system's DLLs: a bare Windows has no MinGW runtime.
system_dlls='^(kernel32|user32|advapi32|ws2_32|msvcrt|ntdll|gdi32|api-ms-win-[a-z0-9-]+)\.dll$'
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

# The pieces written by other parts of the tree; a check that needs one that is
# not there yet is skipped with a message.
have_zelctl=0
have_sim=0
have_peer=0
[ -f "$zelctl_exe" ] && have_zelctl=1
[ -d tools/zel-pendant-sim ] && have_sim=1
[ -d tools/zel-peer ] && have_peer=1
if ((have_sim || have_peer)); then
  cmake --preset debug >/dev/null
  targets=()
  ((have_sim)) && targets+=(zel-pendant-sim)
  ((have_peer)) && targets+=(zel-peer)
  cmake --build --preset debug -j "$jobs" --target "${targets[@]}"
fi
host_tool() { find "$root/build/debug/tools" -name "$1" -type f -perm -u+x -print -quit; }
sim_bin=""
peer_bin=""
if ((have_sim)); then
  sim_bin=$(host_tool zel-pendant-sim)
  [ -n "$sim_bin" ] || { fail "zel-pendant-sim was not built"; have_sim=0; }
fi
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

sim_out=$work/sim.log
if ((have_sim)); then
  # The three drivers as ptys; Wine finds \\.\NAME as dosdevices/name.
  mkdir -p "$work/devices"
  mkfifo "$work/sim.in"
  "$sim_bin" --devices "$work/devices" --pty <"$work/sim.in" >"$sim_out" 2>&1 &
  pids+=($!)
  exec 7<>"$work/sim.in"
  wait_for 10 grep -q '^ready' "$sim_out" || fail "zel-pendant-sim did not come up"
  for entry in LumCanPnP NuvRax KbFiltrDev; do
    lower=$(tr 'A-Z' 'a-z' <<<"$entry")
    ln -sfn "$work/devices/$entry" "$WINEPREFIX/dosdevices/$lower"
  done
  sim() { echo "$*" >&7; }
else
  say "skip: tools/zel-pendant-sim is not in the tree yet: no pendant link, no frame checks"
fi

window_log=$work/window.log
WINEDEBUG=-all wine "$window_exe" "$(win_path "$window_log")" 120 >"$work/window.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^ready' "$window_log" 2>/dev/null || fail "the key log window did not come up"

timeout 30 wine sc start ZelService >/dev/null 2>>"$work/sc.log" || true
status_running() { [[ $(zelctl status) == RUNNING* ]]; }
if wait_for 30 status_running; then
  status=$(zelctl status || true)
  say "status: $status"
  if grep -qi '0x0*110' <<<"$status" && grep -qi '0x0*41' <<<"$status"; then
    pass "RUNNING with service type 0x110 and accepted controls 0x41"
  else
    fail "status does not show type 0x110 and accepted controls 0x41: $status"
  fi
else
  fail "the service did not reach RUNNING: $(zelctl status)"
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
    timeout 60 wine "$format_exe" "$(win_path "$service_exe")" 2>>"$work/format.log" | tr -d '\r' >"$events_log"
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
if ((have_sim)); then
  expect_event "ZelService: driver opened" 10
  expect_event "ZelService: ZEL init" 10
  # CAN, NUV and filter device open; the NUV probe's DeviceIoControl fails
  # under Wine, so the NUV device is closed again.
  opened=$(grep -c 'ZelService: driver opened' "$events_log" || true)
  if ((opened == 3)) && grep -q 'ZelService: driver closed' "$events_log"; then
    pass "all three devices opened; the NUV device closed again after its probe failed"
  else
    fail "device events: $(grep -c . "$events_log") events, $opened \"driver opened\""
  fi
fi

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

if ((have_sim)); then
  if wait_for 10 grep -q -i '02 00 00 06 01 07' "$sim_out"; then
    pass "the pendant received the contrast frame 02 00 00 06 01 07 ... for control 0xA7"
  else
    fail "no contrast frame 02 00 00 06 01 07 at the pendant"
  fi
  if wait_for 10 grep -q -i '02 00 08 06 01 05' "$sim_out"; then
    pass "the pendant received the brightness frame 02 00 08 06 01 05 ... for brightness 5"
  else
    fail "no brightness frame 02 00 08 06 01 05 at the pendant"
  fi
  # Key code 63 is 'a': VK 0x41, scan 0x1e, character 0x61.
  sim key 63
  sim release 63
  if wait_for 10 grep -q 'WM_KEYDOWN vk=0x41 scan=0x1e' "$window_log" &&
    wait_for 5 grep -q 'WM_CHAR code=0x61' "$window_log" &&
    wait_for 5 grep -q 'WM_KEYUP vk=0x41 scan=0x9e' "$window_log"; then
    pass "pendant key frames (code 63) reached the window as WM_KEYDOWN 0x41, WM_CHAR 'a', WM_KEYUP 0x41"
  else
    fail "the pendant key frames did not reach the window"
  fi
  # The key switch is the OEM key 0xE9 (scan code 0), pressed while on.
  sim switch 0x10
  if wait_for 10 grep -q 'WM_KEYDOWN vk=0xe9' "$window_log"; then
    pass "key-switch frame 0x10 reached the window as WM_KEYDOWN 0xE9"
  else
    fail "the key-switch frame did not reach the window"
  fi
  sim switch 0
  if wait_for 10 grep -q 'WM_KEYUP vk=0xe9' "$window_log"; then
    pass "key-switch frame 0 reached the window as WM_KEYUP 0xE9"
  else
    fail "the key-switch release did not reach the window"
  fi
  sim connected
  expect_event "ZelService: ZEL connected" 10
  sim error 0x2a
  expect_event "ZelService: CAN error 0x2a" 10
  # A driver reset: the pending read fails, the service reconnects.
  inits=$(grep -c 'ZEL init' "$events_log" || true)
  sim unplug can
  reconnected() { has_event "ZEL init" && (($(grep -c 'ZEL init' "$events_log") > inits)); }
  if wait_for 15 reconnected; then
    pass "after a CAN driver reset the service reconnected (ZEL init again)"
  else
    fail "no reconnect after the CAN driver reset"
  fi
  zelctl contrast 9 >/dev/null || true
  if wait_for 10 grep -q -i '02 00 00 06 01 09' "$sim_out"; then
    pass "after the reconnect, contrast 9 reached the pendant as 02 00 00 06 01 09"
  else
    fail "no contrast frame on the reconnected link"
  fi
  gap "DeviceIoControl on the pty fails (no kernel drivers): the NUV probe and the address list stay with the sim tests"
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
zelctl stop >"$work/stop.out" || true
status_stopped() { [[ $(zelctl status) == STOPPED* ]]; }
if wait_for 30 status_stopped; then
  status=$(zelctl status || true)
  if grep -q -E '(exit|WIN32_EXIT_CODE)[=: ]+0\b' <<<"$status"; then
    pass "stopped with exit code 0: $status"
  else
    fail "stopped, but not with exit code 0: $status"
  fi
else
  fail "the service did not stop: $(zelctl status)"
fi
expect_event "ZelService: terminated" 10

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

# --- keyboard layouts --------------------------------------------------------------
# The key translation over the Win32 platform on US International and Russian
# (German for a layout whose dead keys Wine's X-made layout keeps): each in a
# Wine started on an Xvfb set to that layout, since Wine takes its keyboard
# layout from the X keymap when it starts. zel-layout-keys.exe types every
# character code in five contexts into its own window and reads WM_CHAR.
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
  check_layout intl -layout us -variant intl
  check_layout ru ru
  check_layout de de
else
  fail "$layout_exe was not built"
fi

say "stage took $((SECONDS - started)) s"
((failures == 0)) || exit 1
