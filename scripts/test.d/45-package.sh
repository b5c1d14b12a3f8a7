#!/usr/bin/env bash
# The Debian packages zelservice and zelservice-tools (the test programs):
# built by CPack from the release preset, checked by lintian, by man and by
# bash completion, and by systemd-analyze's exposure score of the unit; the
# maintainer scripts run as on an install, an upgrade and a removal, with
# and without systemd running; installed with
# dpkg -i, the installed daemon run as the unit runs it (system user
# zelservice, only CAP_NET_RAW, the unit's limits) on zel-pendant-sim's
# devices in a network namespace of its own, then removed and purged, leaving
# nothing behind. No systemd runs here: the binary is run directly.
# The session agent's files (user unit, autostart entry, KWin's application
# entry) are checked as systemd, its autostart generator, deb-systemd-helper
# and desktop-file-validate read them, and the agent socket as the installed
# daemon makes it: reachable by every user, the control socket beside it not.
#
# Every wait has a time-out; every process started here is ended on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${ZEL_JOBS:-$(nproc)}
started=$SECONDS
# The highest overall exposure systemd-analyze may give the unit.
max_exposure=3.5

source scripts/lib/stage.sh package 0.1

[ "$(id -u)" -eq 0 ] || {
  echo "package: dpkg -i needs root"
  exit 1
}
source scripts/lib/require.sh
require package dpkg-shlibdeps lintian systemd-analyze setpriv prlimit unshare nsenter ip ping ps sysctl \
  desktop-file-validate man || exit 1
if dpkg-query -W -f='${Status}' zelservice zelservice-tools 2>/dev/null | grep -q installed ||
  getent passwd zelservice >/dev/null; then
  echo "package: zelservice is installed on this machine already: purge it first (dpkg -P zelservice zelservice-tools)"
  exit 1
fi

# --- build and static checks ---------------------------------------------------
# The release preset, in its own folder unless ZEL_PACKAGE_BUILD names another.
build=${ZEL_PACKAGE_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target package
deb=$(ls "$build"/zelservice_*.deb)
tools_deb=$(ls "$build"/zelservice-tools_*.deb)
say "built ${deb##*/} and ${tools_deb##*/} after $((SECONDS - started)) s"

# lintian at its most demanding: no error, no warning, no pedantic tag; a tag
# kept has its reason in the package's lintian overrides.
lint=$(lintian --pedantic --info --tag-display-limit 0 "$deb" "$tools_deb" 2>&1 | grep -v 'running with root privileges' || true)
if grep -q -E '^(E|W|P):' <<<"$lint"; then
  fail "lintian --pedantic reports errors, warnings or pedantic tags:"
  grep -E '^(E|W|P):' <<<"$lint"
else
  pass "lintian --pedantic: no error, warning or pedantic tag ($(grep -c '^I:' <<<"$lint" || true) informational)"
fi
# The hardening flags (stack protector, fortify, PIE, RELRO with BIND_NOW)
# as lintian reads them from each binary.
if grep ' hardening-' <<<"$lint"; then
  fail "lintian: binaries built without hardening (above)"
else
  pass "lintian: no hardening tag (stack protector, fortify, PIE, RELRO, BIND_NOW in every binary)"
fi

unit=$build/packaging/zelservice.service
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ]; then
  fail "systemd-analyze gave no exposure level for the unit"
elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
  pass "systemd-analyze security --offline=yes: exposure $exposure (at most $max_exposure)"
else
  fail "systemd-analyze security --offline=yes: exposure $exposure is above $max_exposure"
  systemd-analyze security --offline=yes "$unit" 2>&1 | grep '✗' || true
fi

# --- install -------------------------------------------------------------------
work=$(mktemp -d /tmp/zel-package.XXXXXX)
# The daemon's runtime folder as the unit makes it (RuntimeDirectoryMode):
# its own, open for search by every user.
run=$(mktemp -d /tmp/zel-package-run.XXXXXX)
pids=()
installed=0
cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ((installed)) && dpkg -P zelservice zelservice-tools >/dev/null 2>&1
  if ((status != 0)) || ((failures != 0)); then
    for log in "$work"/*.log; do
      [ -s "$log" ] || continue
      echo "--- ${log##*/} (last lines)"
      tail -n 25 "$log"
    done
  fi
  rm -rf "$work" "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the session agent's files, as packaged ------------------------------------
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
# The test programs are in zelservice-tools only (unpacked beside the rest,
# so that the checks of pages and completion below see both packages).
held=$(dpkg-deb -c "$deb" | grep -E -o '/usr/bin/zel-(pendant-sim|peer)$' | paste -sd' ' - || true)
tools_held=$(dpkg-deb -c "$tools_deb" | grep -E -o '/usr/bin/[^ /]+$' | sort | paste -sd' ' - || true)
if [ -z "$held" ] && [ "$tools_held" = "/usr/bin/zel-peer /usr/bin/zel-pendant-sim" ]; then
  pass "zel-pendant-sim and zel-peer are in zelservice-tools only"
else
  fail "test programs: zelservice holds \"$held\", zelservice-tools \"$tools_held\""
fi
dpkg-deb -x "$tools_deb" "$tree"
user_unit=/usr/lib/systemd/user/zelservice-agent.service
autostart=/etc/xdg/autostart/zelservice-agent.desktop
kde_entry=/usr/share/applications/zelservice-agent-kde.desktop
missing=0
for file in "$user_unit" "$autostart" "$kde_entry"; do
  [ -f "$tree$file" ] || {
    fail "the package lacks $file"
    missing=1
  }
done
((missing)) || pass "the package holds the user unit, the autostart entry and KWin's application entry"
# entry_value FILE KEY: the first value of KEY in a unit or desktop entry.
entry_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
for entry in "$autostart" "$kde_entry"; do
  [ -f "$tree$entry" ] || continue
  if checked=$(desktop-file-validate "$tree$entry" 2>&1) && ! grep -q -e 'error:' -e 'warning:' <<<"$checked"; then
    pass "desktop-file-validate: $entry is a valid desktop entry"
  else
    fail "desktop-file-validate $entry: $checked"
  fi
done
# What each one starts must be the packaged program, with the agent's options
# (KWin grants its fake input to the executable the entry names).
for pair in "$user_unit ExecStart --session-agent" "$autostart Exec --session-agent --autostart" \
  "$kde_entry Exec --session-agent"; do
  read -r file key options <<<"$pair"
  [ -f "$tree$file" ] || continue
  read -r program arguments <<<"$(entry_value "$tree$file" "$key")"
  if [ -x "$tree$program" ] && [ "$arguments" = "$options" ]; then
    pass "$file starts $program $arguments"
  else
    fail "$file: $key=$program $arguments, not the packaged program with $options"
  fi
done
if [ ! -f "$tree$kde_entry" ]; then
  :
elif entry_value "$tree$kde_entry" X-KDE-Wayland-Interfaces | tr ',;' '\n\n' | grep -qx org_kde_kwin_fake_input; then
  pass "$kde_entry asks KWin for org_kde_kwin_fake_input"
else
  fail "$kde_entry does not ask KWin for org_kde_kwin_fake_input"
fi
# The manual pages: one for each program, every page named by a unit's
# Documentation= is there, and man renders each without a warning.
pages=$(cd "$tree" && find usr/share/man -name '*.gz' | sort)
for program in "$tree"/usr/bin/*; do
  grep -q "/${program##*/}\.[18]\.gz\$" <<<"$pages" || fail "no manual page for /usr/bin/${program##*/}"
done
for unit in "$tree/lib/systemd/system/zelservice.service" "$tree$user_unit"; do
  for doc in $(entry_value "$unit" Documentation); do
    [[ $doc =~ ^man:([^\(]+)\(([0-9])\)$ ]] && [ -f "$tree/usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz" ] ||
      fail "${unit##*/}: Documentation=$doc names no page of the package"
  done
done
for page in $pages; do
  warnings=$(MANWIDTH=80 man --warnings -l "$tree/$page" 2>&1 >/dev/null || echo "man failed with status $?")
  if [ -n "$warnings" ]; then
    fail "man --warnings -l $page: $warnings"
  else
    pass "man renders /$page without a warning"
  fi
done

# bash completion as packaged, run on the packaged programs: a table of
# words typed so far (the last one being completed) and the words offered.
completions=$tree/usr/share/bash-completion/completions
complete_words() {
  PATH="$tree/usr/bin:$PATH" bash -c 'source "$1/$2" || exit 1; shift 2; COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "_${COMP_WORDS[0]}"; printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" " -' \
    sh "$completions" "$@" 2>&1
}
while IFS='|' read -r typed offered; do
  read -r -a words <<<"$typed"
  [[ $typed == *' ' ]] && words+=("")
  got=$(complete_words "${words[0]}" "${words[@]}")
  if [ "$got" = "$offered" ]; then
    pass "bash completion: \"$typed\" offers: $got"
  else
    fail "bash completion: \"$typed\" offers \"$got\", not \"$offered\""
  fi
done <<'TABLE'
zelctl co|contrast control
zelctl --timeout 5 power |resume suspend
zelctl brightness 1|1 10 11 12 13 14 15
zelservice --agent-|--agent-backend --agent-socket --agent-user
zelservice --session-agent --agent-backend |gnome kde uinput wayland xtest
zelservice --log j|journal
zelctl set MouseSp|MouseSpeed0 MouseSpeed1 MouseSpeed2 MouseSpeed3 MouseSpeed4
TABLE

# The maintainer scripts with the real deb-systemd-helper in the unpacked tree
# (DPKG_ROOT, with systemctl there, as on a Debian system: the first install
# goes through systemctl preset), no systemd running: the first install
# enables the unit and, for every user, the agent's user unit, and says once
# that it starts nothing; an upgrade keeps the administrator's disable; the
# purge takes back every link and its state. Commands acting on this machine
# (accounts, udev, starting units) are recorded, never carried out.
mkdir -p "$tree/bin" "$work/tree-stubs"
ln -s "$(command -v systemctl)" "$tree/bin/systemctl"
for command in addgroup adduser deluser delgroup udevadm modprobe systemd-tmpfiles deb-systemd-invoke; do
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s/tree-calls.log"\n' "$work" >"$work/tree-stubs/$command"
  chmod 755 "$work/tree-stubs/$command"
done
: >"$work/tree-calls.log"
dpkg-deb -e "$deb" "$work/control"
in_tree() { PATH="$work/tree-stubs:$PATH" DPKG_ROOT=$tree DPKG_MAINTSCRIPT_PACKAGE=zelservice "$@"; }
system_wants=$tree/etc/systemd/system/multi-user.target.wants/zelservice.service
user_wants=$tree/etc/systemd/user/graphical-session.target.wants/zelservice-agent.service
in_tree "$work/control/postinst" configure >"$work/tree-install.log" 2>&1 || fail "postinst configure failed in the tree"
said=$(grep -c 'systemd is not running here' "$work/tree-install.log" || true)
if [ "$(readlink "$system_wants")" = /lib/systemd/system/zelservice.service ] &&
  [ "$(readlink "$user_wants")" = "$user_unit" ] && [ "$said" = 1 ] && ! grep -q '^deb-systemd-invoke' "$work/tree-calls.log"; then
  pass "first install without systemd: the unit and the agent's user unit enabled, nothing started, said once: $(grep -m1 'systemd is not running' "$work/tree-install.log")"
else
  fail "first install without systemd: links $(readlink "$system_wants") / $(readlink "$user_wants"), said $said times, calls: $(paste -sd';' "$work/tree-calls.log")"
fi
systemctl --root="$tree" disable zelservice.service >"$work/tree-disable.log" 2>&1 || fail "systemctl --root disable failed: $(cat "$work/tree-disable.log")"
in_tree "$work/control/postinst" configure 1.0.0 >"$work/tree-upgrade.log" 2>&1 || fail "postinst configure (upgrade) failed in the tree"
if [ ! -e "$system_wants" ] && [ -L "$user_wants" ]; then
  pass "an upgrade keeps the administrator's systemctl disable (and the agent's user unit enabled)"
else
  fail "after the upgrade: $(find "$tree/etc/systemd" -type l | paste -sd' ' -)"
fi
in_tree "$work/control/postrm" remove >"$work/tree-remove.log" 2>&1 &&
  in_tree "$work/control/postrm" purge >>"$work/tree-remove.log" 2>&1 || fail "postrm remove, purge failed in the tree"
left=$(find "$tree/etc/systemd" "$tree/var" -mindepth 1 -not -type d 2>/dev/null | paste -sd' ' -)
if [ -z "$left" ]; then
  pass "remove and purge take back every link, mask and state of deb-systemd-helper"
else
  fail "after postrm remove and purge: $left"
fi

# What the package may leave behind: compared before install and after purge.
footprint() {
  {
    find /etc /lib /usr/bin /usr/lib /usr/share/doc /usr/share/applications /run \
      \( -path /run/user -o -path /proc \) -prune -o -iname '*zelservice*' -print 2>/dev/null
    getent passwd zelservice
    getent group zelservice
    dpkg-query -W -f='${Package} ${Status}\n' zelservice zelservice-tools 2>/dev/null
  } | sort || true
}
footprint >"$work/before"

# Stand-ins for the commands that act on systemd, the kernel and udev: the
# maintainer scripts' calls are recorded, never carried out.
stubs=$work/stubs
mkdir -p "$stubs"
for command in systemctl deb-systemd-helper deb-systemd-invoke systemd-tmpfiles modprobe udevadm; do
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s/calls.log"\n' "$work" >"$stubs/$command"
  chmod 755 "$stubs/$command"
done
# deb-systemd-helper's was-enabled: true until the "administrator" disables
# the unit (the file $work/disabled).
printf '#!/bin/sh\necho "${0##*/} $*" >>"%s/calls.log"\ncase "$*" in *was-enabled*) [ ! -e "%s/disabled" ] ;; esac\n' \
  "$work" "$work" >"$stubs/deb-systemd-helper"
: >"$work/calls.log"
systemd_calls() { grep -v '^udevadm ' "$work/calls.log" || true; }
# What acts on the running system: systemctl, starting and stopping, and
# deb-systemd-helper's enabling; one line, ';' between calls.
acting_calls() {
  grep -E '^(systemctl|deb-systemd-invoke|modprobe|systemd-tmpfiles) |^deb-systemd-helper (--user )?(enable|update-state) ' \
    "$work/calls.log" | paste -sd';' - || true
}

installed=1
PATH="$stubs:$PATH" dpkg -i "$deb" "$tools_deb" >"$work/dpkg-install.log" 2>&1 || {
  fail "dpkg -i failed"
  exit 1
}
pass "dpkg -i installed ${deb##*/} and ${tools_deb##*/}"
for file in /usr/bin/zelservice /usr/bin/zelctl /usr/bin/zel-pendant-sim /usr/bin/zel-peer \
  /lib/systemd/system/zelservice.service /lib/systemd/system-sleep/zelservice \
  /lib/udev/rules.d/60-zelservice.rules /usr/lib/modules-load.d/zelservice.conf \
  /usr/lib/tmpfiles.d/zelservice.conf /etc/zelservice/zelservice.reg "$user_unit" "$autostart" "$kde_entry"; do
  [ -e "$file" ] || fail "the package did not install $file"
done
for file in /etc/zelservice/zelservice.reg "$autostart"; do
  if dpkg-query -W -f='${Conffiles}' zelservice | grep -q "^ $file "; then
    pass "$file is a conffile"
  else
    fail "$file is not a conffile"
  fi
done
account=$(getent passwd zelservice || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
if [ -n "$account" ] && ((uid < 1000)) && [ "$home" = /nonexistent ] && [[ $shell == */nologin ]]; then
  pass "system user zelservice (uid $uid, gid $gid, no home, no login shell)"
else
  fail "no system user zelservice: $account"
fi
# The installed units as systemd would load them: no unknown key, no bad
# value, no missing program (a user manager needs a runtime folder).
if verify=$(systemd-analyze verify /lib/systemd/system/zelservice.service 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify: the installed unit loads without a complaint"
else
  fail "systemd-analyze verify: $verify"
fi
mkdir -m 0700 "$work/user-runtime"
if verify=$(XDG_RUNTIME_DIR=$work/user-runtime systemd-analyze --user verify "$user_unit" 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze --user verify: the installed user unit loads without a complaint"
else
  fail "systemd-analyze --user verify $user_unit: $verify"
fi
# Sessions run by systemd start the user unit; there the autostart entry must
# not start a second agent. systemd's autostart generator makes no unit of
# the installed entry, yet makes one of the same entry without its
# X-systemd-skip (so it did read it).
generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
# generated CONFIG_DIR: the units the generator makes of CONFIG_DIR/autostart.
generated() {
  local out
  out=$(mktemp -d "$work/generated.XXXXXX")
  XDG_CONFIG_DIRS=$1 XDG_CONFIG_HOME=$work/no-config-home "$generator" "$out" "$out" "$out" >/dev/null 2>&1 || true
  find "$out" -name '*zelservice*' -type f -printf '%f\n'
}
mkdir -p "$work/unskipped/autostart"
grep -v '^X-systemd-skip=' "$autostart" >"$work/unskipped/autostart/${autostart##*/}"
if [ ! -x "$generator" ]; then
  fail "no $generator (package systemd): the autostart entry cannot be checked against it"
elif [ -n "$(generated /etc/xdg)" ]; then
  fail "systemd's autostart generator makes a unit of $autostart: $(generated /etc/xdg)"
elif [ -z "$(generated "$work/unskipped")" ]; then
  fail "systemd's autostart generator makes no unit even of the entry without X-systemd-skip: the check shows nothing"
else
  pass "systemd's autostart generator leaves $autostart to the user unit (without X-systemd-skip: $(generated "$work/unskipped"))"
fi
# Without a running systemd the maintainer scripts start nothing and say so once.
if [ ! -d /run/systemd/system ]; then
  said=$(grep -c 'systemd is not running here' "$work/dpkg-install.log" || true)
  if grep -q -E '^(systemctl|deb-systemd-invoke|modprobe|systemd-tmpfiles) ' "$work/calls.log" || [ "$said" != 1 ]; then
    fail "systemd does not run here, yet: $(acting_calls); said $said times that nothing starts"
  else
    pass "no systemd running: dpkg -i started nothing and said so once"
  fi
fi
# Where systemd runs (a private /run/systemd/system in a mount namespace of
# its own, seen by these scripts only): each maintainer script call, with the
# administrator's disable or not, and what it does to systemd.
as_if_systemd() {
  PATH="$stubs:$PATH" unshare -m sh -c 'mount -t tmpfs zel-systemd /run/systemd 2>/dev/null ||
      { mkdir -p /run/systemd && mount -t tmpfs zel-systemd /run/systemd; }
    mkdir /run/systemd/system && exec "$@"' sh "$@"
}
reload="systemctl --system daemon-reload"
prepare="modprobe uinput;systemd-tmpfiles --create /usr/lib/tmpfiles.d/zelservice.conf;$reload"
enable="deb-systemd-helper enable zelservice.service;deb-systemd-helper --user enable zelservice-agent.service"
keep="deb-systemd-helper update-state zelservice.service;deb-systemd-helper --user update-state zelservice-agent.service"
while IFS='|' read -r what disabled script expected; do
  : >"$work/calls.log"
  rm -f "$work/disabled"
  [ "$disabled" = disabled ] && touch "$work/disabled"
  read -r -a call <<<"$script"
  as_if_systemd "/var/lib/dpkg/info/zelservice.${call[0]}" "${call[@]:1}" >"$work/systemd-run.log" 2>&1 ||
    fail "systemd running, $what: ${call[*]} failed: $(cat "$work/systemd-run.log")"
  expected=$(eval "echo \"$expected\"")
  if [ "$(acting_calls)" = "$expected" ]; then
    pass "systemd running, $what: ${call[*]} calls: ${expected:-nothing}"
  else
    fail "systemd running, $what: ${call[*]} calls \"$(acting_calls)\", not \"$expected\""
  fi
done <<'TABLE'
first install|enabled|postinst configure|$enable;$prepare;deb-systemd-invoke start zelservice.service
upgrade|enabled|postinst configure 0.9.0|$enable;$prepare;deb-systemd-invoke try-restart zelservice.service
upgrade after a disable|disabled|postinst configure 0.9.0|$keep;$prepare;deb-systemd-invoke try-restart zelservice.service
upgrade, the old package going|enabled|prerm upgrade 1.0.0|
removal|enabled|prerm remove|deb-systemd-invoke stop zelservice.service
removal, after the files|enabled|postrm remove|$reload
TABLE

# --- the installed daemon, as the unit runs it -----------------------------------
# A network namespace of its own: the installed "Port" cannot clash with any
# other listener, and ping reaches nothing but its loopback.
unshare -n sleep 600 &
ns_pid=$!
pids+=("$ns_pid")
own_namespace() { [ "$(readlink "/proc/$ns_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
wait_for 5 own_namespace || {
  fail "no network namespace"
  exit 1
}
# Commands are arrays, not functions, so that a process started in the
# background is the program itself (its pid is the one to end).
in_ns=(nsenter -t "$ns_pid" -n --)
"${in_ns[@]}" ip link set lo up

# The unit's grant: user and group zelservice, no new privileges, CAP_NET_RAW
# only (bounding, inheritable and ambient sets), its limits, niceness and umask.
unit_value() { sed -n "s/^$1=//p" /lib/systemd/system/zelservice.service; }
rtprio=$(unit_value LimitRTPRIO)
nice_floor=$(unit_value LimitNICE)
nice=$(unit_value Nice)
caps=$(unit_value AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g')
[ "$(unit_value CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed 's/cap_//g')" = "$caps" ] ||
  fail "the unit's bounding set differs from its ambient set"
# Raising the hard limits needs CAP_SYS_RESOURCE, which some containers lack:
# there the daemon runs within the limits it is given (niceness only).
limits=(prlimit --rtprio="$rtprio" --rttime=500000:1000000 --nice=$((20 - nice_floor)))
real_time=1
if ! "${limits[@]}" true 2>/dev/null; then
  say "gap: this machine cannot raise RLIMIT_RTPRIO/RLIMIT_NICE (no CAP_SYS_RESOURCE): no real-time check"
  limits=()
  real_time=0
fi
as_unit=("${in_ns[@]}" "${limits[@]}" nice -n "$nice" setpriv --reuid=zelservice --regid=zelservice
  --init-groups --no-new-privs --inh-caps=-all,+"$caps" --ambient-caps=-all,+"$caps" --bounding-set=-all,+"$caps"
  sh -c 'umask 0077; exec "$@"' sh)
as_plain_user=("${in_ns[@]}" setpriv --reuid=zelservice --regid=zelservice --init-groups --no-new-privs
  --inh-caps=-all --bounding-set=-all)

# The unit runs as zelservice: ping must work with the unit's grant, and the
# grant must be what it needs (datagram ICMP sockets are not open to it here).
if "${as_unit[@]}" ping -c 1 -W 1 127.0.0.1 >/dev/null 2>&1; then
  pass "ping works as zelservice with the unit's CAP_NET_RAW"
else
  fail "ping fails as zelservice with the unit's grant"
fi
if "${as_plain_user[@]}" ping -c 1 -W 1 127.0.0.1 >/dev/null 2>&1; then
  say "note: ping works as zelservice without any capability here (ping_group_range $(sysctl -n net.ipv4.ping_group_range | tr '\t' ' '))"
else
  pass "without CAP_NET_RAW, ping fails as zelservice (ping_group_range $(sysctl -n net.ipv4.ping_group_range | tr '\t' ' ')): the capability is needed"
fi

chown zelservice:zelservice "$work" "$run"
chmod 0700 "$work"
chmod 0755 "$run"
mkdir -p "$work/devices"
chown zelservice:zelservice "$work/devices"
sim_in=$work/sim.in
mkfifo "$sim_in"
chown zelservice:zelservice "$sim_in"
exec 7<>"$sim_in"
sim() { echo "$*" >&7; }
daemon_pid=""
# start_daemon SETTINGS [OPTION...]: the simulator (as zelservice, as a driver giving the
# service's user its entries) and the installed daemon.
start_daemon() {
  : >"$work/sim.log"
  "${as_plain_user[@]}" /usr/bin/zel-pendant-sim --devices "$work/devices" <"$sim_in" >>"$work/sim.log" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q '^ready' "$work/sim.log" || fail "zel-pendant-sim did not come up"
  : >"$work/input.log"
  chown zelservice:zelservice "$work/input.log"
  "${as_unit[@]}" /usr/bin/zelservice --settings "$1" --devices "$work/devices" \
    --input "record:$work/input.log" --log stderr --control "$run/control" --agent-socket "$run/agent" "${@:2}" \
    >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
}
stop_daemon() {
  if /usr/bin/zelctl --control "$run/control" stop >"$work/zelctl.log" 2>&1 &&
    wait_for 15 sh -c "! kill -0 $daemon_pid 2>/dev/null"; then
    wait "$daemon_pid" 2>/dev/null && pass "zelctl stop ended the daemon with status 0" ||
      fail "the daemon ended with a non-zero status"
  else
    fail "zelctl stop did not end the daemon"
  fi
  sim quit
  wait_for 10 sh -c "! kill -0 $sim_pid 2>/dev/null" || fail "zel-pendant-sim did not quit"
}
logged() { grep -q -- "$1" "$work/daemon.log"; }
expect_log() {
  if wait_for "$2" logged "$1"; then pass "daemon: $(grep -m1 -- "$1" "$work/daemon.log")"; else fail "no daemon line \"$1\""; fi
}

# Run 1: the installed settings, as installed.
port=$(sed -n 's/^"Port"=dword:\([0-9a-fA-F]*\)/\1/p' /etc/zelservice/zelservice.reg)
port=$((16#$port))
# No logind runs here: --agent-user names the one user whose agent may type,
# as the drop-in of the README does.
start_daemon /etc/zelservice/zelservice.reg --agent-user root
expect_log "listening to port $port\$" 10
expect_log "ZEL init" 10
owner=$(stat -c '%U %a' "$run/control" 2>/dev/null || true)
if [ "$owner" = "zelservice 600" ]; then
  pass "the control socket belongs to zelservice, mode 0600"
else
  fail "control socket: $owner"
fi
# The agent socket beside it: any user may connect, and the daemon decides by
# the peer's credentials. Here no logind runs and --agent-user names root, so
# any other user is refused, in one line.
expect_log "session agents: listening on $run/agent\$" 10
owner=$(stat -c '%U %a' "$run/agent" 2>/dev/null || true)
if [ "$owner" = "zelservice 666" ]; then
  pass "the agent socket belongs to zelservice, mode 0666 (made under the unit's UMask=0077)"
else
  fail "agent socket: $owner"
fi
# connect_as_nobody SOCKET TYPE: what user nobody meets connecting to SOCKET.
connect_as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs timeout 5 perl -MSocket -e '
    my ($path, $type) = @ARGV;
    socket(my $s, AF_UNIX, $type eq "stream" ? SOCK_STREAM : SOCK_SEQPACKET, 0) or die "socket: $!\n";
    connect($s, pack_sockaddr_un($path)) or do { print "not connected: $!\n"; exit 0 };
    my $n = sysread($s, my $answer, 64);
    print defined $n ? "connected, then $n bytes and the end\n" : "connected, then $!\n";' "$@" 2>&1 || true
}
met=$(connect_as_nobody "$run/control" stream)
if [[ $met == "not connected: Permission denied" ]]; then
  pass "user nobody cannot reach the control socket ($met)"
else
  fail "user nobody at the control socket: $met"
fi
met=$(connect_as_nobody "$run/agent" seqpacket)
if [[ $met == connected* ]] && wait_for 10 logged 'session agents: refused nobody (65534)' &&
  [ "$(grep -c 'session agents: refused nobody' "$work/daemon.log")" = 1 ]; then
  pass "user nobody reaches the agent socket and is refused in one line: $(grep -m1 -o 'session agents: refused nobody.*' "$work/daemon.log")"
else
  fail "user nobody at the agent socket: $met; daemon: $(grep 'session agents:' "$work/daemon.log" | paste -sd';' -)"
fi
threads=$(ps -L -o cls=,rtprio=,ni= --ppid "$daemon_pid" -p "$daemon_pid" 2>/dev/null | sort -u | tr -s ' ' | paste -sd, - || true)
if ((!real_time)); then
  say "threads: $threads"
elif grep -q 'RR' <<<"$threads"; then
  pass "as zelservice a thread runs round-robin within LimitRTPRIO ($threads)"
else
  fail "no round-robin thread as zelservice: $threads"
fi
# Pendant key 63 is 'a', the peer's key 64 's'.
sim key 63
sim release 63
if wait_for 10 grep -q 'vk=0x41' "$work/input.log"; then pass "pendant key 63 typed vk 0x41"; else fail "the pendant key was not typed"; fi
if ! "${in_ns[@]}" /usr/bin/zel-peer "127.0.0.1:$port" send 1040 10c0 --gap 50 --wait 300 >"$work/peer.log" 2>&1; then
  fail "zel-peer could not deliver its keys: $(tail -n 1 "$work/peer.log")"
fi
if wait_for 10 grep -q 'vk=0x53' "$work/input.log"; then pass "peer key 64 typed vk 0x53"; else fail "the peer key was not typed"; fi
ctl=$(/usr/bin/zelctl --control "$run/control" contrast 7 2>&1 || true)
if wait_for 10 grep -q -i 'written 02 00 00 06 01 07' "$work/sim.log"; then
  pass "zelctl contrast 7 reached the pendant ($ctl)"
else
  fail "zelctl contrast 7: no contrast frame at the pendant ($ctl)"
fi
# The setting names bash completion offers for "zelctl set" are the ones the
# running daemon reports.
reported=$(/usr/bin/zelctl --control "$run/control" settings 2>&1 | sed -n 's/^ *\([A-Za-z0-9]*\) = .*/\1/p' | sort | paste -sd' ' -)
offered=$(complete_words zelctl zelctl set "")
if [ -n "$reported" ] && [ "$offered" = "$reported" ]; then
  pass "bash completion of \"zelctl set\" offers the settings zelctl settings reports: $offered"
else
  fail "bash completion of \"zelctl set\" offers \"$offered\", zelctl settings reports \"$reported\""
fi
stop_daemon

# Run 2: the address pass, once a second, with ping as the unit lets it run.
settings=$work/pass.reg
cp /etc/zelservice/zelservice.reg "$settings"
printf '"AddressPassInterval"=dword:00000001\n' >>"$settings"
chown zelservice:zelservice "$settings"
rm -f "$run/agent"
start_daemon "$settings"
# Without logind and without --agent-user no agent may type: no agent socket.
if wait_for 10 logged 'no logind and no --agent-user: no session agent may connect' && [ ! -e "$run/agent" ]; then
  pass "no logind, no --agent-user: no agent socket, said in one line"
else
  fail "no logind, no --agent-user: $(ls -l "$run" | paste -sd' ' -); daemon: $(grep 'session agents:' "$work/daemon.log" | paste -sd';' -)"
fi
sim addresses 1:1:127.0.0.1
if wait_for 15 grep -q '^state-report 1 0$' "$work/sim.log"; then
  pass "address pass as zelservice: ping reached 127.0.0.1, the driver got state 0"
else
  fail "address pass as zelservice: no state report 1 0"
fi
stop_daemon
if grep -q -i -E 'error|denied|not permitted' "$work/daemon.log"; then
  say "daemon lines worth a look: $(grep -i -E 'error|denied|not permitted' "$work/daemon.log" | head -3)"
fi

# --- remove and purge ----------------------------------------------------------
dpkg -r zelservice zelservice-tools >"$work/dpkg-remove.log" 2>&1 || fail "dpkg -r failed"
if [ -f /etc/zelservice/zelservice.reg ] && [ -f "$autostart" ] && [ ! -e /usr/bin/zelservice ]; then
  pass "dpkg -r removed the programs and kept the conffiles"
else
  fail "after dpkg -r: programs or conffiles not as expected"
fi
# The kept autostart entry starts nothing once the program is gone (TryExec):
# not even the copy without X-systemd-skip makes a unit now.
grep -v '^X-systemd-skip=' "$autostart" >"$work/unskipped/autostart/${autostart##*/}"
if [ -x "$generator" ] && [ -z "$(generated "$work/unskipped")" ]; then
  pass "after dpkg -r the kept autostart entry starts nothing (its TryExec program is gone)"
else
  fail "after dpkg -r systemd's autostart generator still makes $(generated "$work/unskipped")"
fi
dpkg -P zelservice zelservice-tools >"$work/dpkg-purge.log" 2>&1 || fail "dpkg -P failed"
installed=0
footprint >"$work/after"
if diff "$work/before" "$work/after" >"$work/left.log"; then
  pass "after the purge nothing is left: no files, no user, no group, no package state"
else
  fail "the purge left something behind:"
  cat "$work/left.log"
fi

say "stage took $((SECONDS - started)) s"
((failures == 0)) || exit 1
