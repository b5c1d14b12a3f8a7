# Sourced by the stages: `require STAGE COMMAND...` fails (returns 1) when a
# command is missing, naming the Debian package that provides it (from
# scripts/tools.txt) so the message says what to install.

# tool_package COMMAND: the package scripts/tools.txt names for COMMAND.
tool_package() {
  awk -v c="$1" '$1 == c { print $2; exit }' "$(dirname "${BASH_SOURCE[0]}")/../tools.txt"
}

require() {
  local stage=$1 tool package missing=0
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    package=$(tool_package "$tool")
    echo "$stage: $tool is missing (package ${package:-unknown: add it to scripts/tools.txt}; scripts/deps.sh installs it)"
    missing=1
  done
  return "$missing"
}
