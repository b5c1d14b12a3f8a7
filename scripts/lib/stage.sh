# Sourced by the stages that report check by check:
#   source scripts/lib/stage.sh NAME [POLL]
# gives say, pass, fail and gap, whose lines start with "NAME:", the count of
# failures (failures, which the stage's exit status comes from), a trap that
# names the line of a command that failed, and wait_for, which polls every
# POLL seconds (0.2 unless given).
stage_name=$1
stage_poll=${2:-0.2}

failures=0
say() { echo "$stage_name: $*"; }
pass() { echo "$stage_name: ok   $*"; }
fail() {
  echo "$stage_name: FAIL $*"
  failures=$((failures + 1))
}
# Wine lacks a facility: the check cannot be made here and says so.
gap() { echo "$stage_name: gap  $*"; }

trap 'echo "$stage_name: FAIL at line $LINENO: $BASH_COMMAND"' ERR

# wait_for SECONDS COMMAND...: runs COMMAND every POLL seconds until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep "$stage_poll"
  done
}
