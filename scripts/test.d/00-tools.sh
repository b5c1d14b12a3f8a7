#!/usr/bin/env bash
# Every external command the stages and the tests call must come from a Debian
# package that scripts/deps.sh installs (or from one every Debian system has:
# Essential or Priority required). A green run on a machine where someone once
# installed a package by hand must not hide a missing entry, so this looks at
# what is called, not at what happens to be installed:
#   1. each command of scripts/tools.txt is on PATH and owned by the package
#      named there (or by one that package depends on), and that package is
#      named by scripts/deps.sh;
#   2. the commands found in command position in the shell scripts, and the
#      programs the test sources start by name, are all in scripts/tools.txt
#      unless a base package provides them.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools=scripts/tools.txt
failures=0
fail() {
  echo "tools: FAIL $*"
  failures=$((failures + 1))
}

# Both of its lists: build_packages=( ... ) and test_packages=( ... ).
mapfile -t named < <(sed -n '/^[a-z_]*packages=(/,/^)/p' scripts/deps.sh | sed 's/#.*//' |
  tr -s ' \t()' '\n\n\n\n' | grep -v -e '^[a-z_]*packages=$' -e '^$')
is_named() {
  local p
  for p in "${named[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}
declare -A base_packages=()
while read -r package essential priority; do
  [[ $essential == yes || $priority == required ]] && base_packages[$package]=1
done < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n')
is_base() { [ -n "${base_packages[$1]:-}" ]; }

# owners FILE: the installed packages that hold FILE, under any of its names
# (the link itself, its target, and the /bin <-> /usr/bin forms of merged /usr).
owners() {
  local path candidates=() real
  real=$(readlink -f "$1")
  for path in "$1" "$real"; do
    candidates+=("$path")
    case $path in
      /usr/bin/* | /usr/sbin/*) candidates+=("${path#/usr}") ;;
      /bin/* | /sbin/*) candidates+=("/usr$path") ;;
    esac
  done
  { grep -l -x -F -f <(printf '%s\n' "${candidates[@]}") /var/lib/dpkg/info/*.list 2>/dev/null || true; } |
    sed 's|.*/||; s|\.list$||; s|:[a-z0-9]*$||' | sort -u
}

# closure PACKAGE: the package and every installed package it depends on.
declare -A closures=()
closure() {
  if [ -z "${closures[$1]:-}" ]; then
    closures[$1]=$(apt-cache depends --recurse --installed --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "$1" 2>/dev/null |
      grep -v -e '^ ' -e '^<' | sed 's/:[a-z0-9]*$//' | sort -u)
  fi
  printf '%s\n%s\n' "$1" "${closures[$1]}"
}

# 1. The table itself.
declare -A listed=()
while read -r command package _; do
  [[ -z $command || $command == \#* ]] && continue
  listed[$command]=$package
  if ! is_named "$package" && ! is_base "$package"; then
    fail "$command: its package $package is not named in scripts/deps.sh"
  fi
  file=$(command -v "$command" || true)
  if [ -z "$file" ]; then
    fail "$command is missing (package $package)"
    continue
  fi
  mapfile -t held < <(owners "$file")
  if ((${#held[@]} == 0)); then
    fail "$command ($file) belongs to no package: installed by hand? (scripts/tools.txt says $package)"
  elif ! printf '%s\n' "${held[@]}" | grep -qxF "$package" &&
    ! grep -qxF -f <(printf '%s\n' "${held[@]}") <(closure "$package"); then
    fail "$command ($file) comes from ${held[*]}, not from $package or what it depends on"
  fi
done <"$tools"

# 2. What the scripts and the tests call.
shell_files=(.ci/run scripts/*.sh scripts/lib/*.sh scripts/test.d/*.sh)
while IFS= read -r f; do shell_files+=("$f"); done < <(find tests bench tools packaging -name '*.sh' 2>/dev/null)
source_files=()
while IFS= read -r f; do source_files+=("$f"); done < <(find tests bench tools platform/posix \
  \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null)

functions=$(grep -h -o -E '^[[:space:]]*(function[[:space:]]+)?[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(\)' \
  "${shell_files[@]}" | tr -d ' \t()' | sed 's/^function//' | sort -u)
builtins=$(compgen -b -k | sort -u)

# unquote FILE...: the scripts without comments and quoted text (a quote
# becomes Q), keeping the commands of $(...) inside double quotes; quotes may
# span lines.
unquote() {
  awk '
    BEGIN { RS = "\001" }
    {
      out = ""; n = length($0); depth = 0; state = "code"; stackn = 0
      for (i = 1; i <= n; i++) {
        c = substr($0, i, 1); prev = (i > 1) ? substr($0, i - 1, 1) : "\n"
        if (state == "code") {
          if (c == "\\") { out = out substr($0, i, 2); i++; continue }
          if (c == "#" && prev ~ /[ \t\n;(]/) { while (i <= n && substr($0, i, 1) != "\n") i++; out = out "\n"; continue }
          if (c == "\047") { state = "single"; out = out " Q "; continue }
          if (c == "\"") { state = "double"; out = out " Q "; continue }
          if (c == "(") depth++
          if (c == ")") {
            if (stackn > 0 && depth == stack[stackn]) { stackn--; state = "double"; out = out "\n"; continue }
            depth--
          }
          out = out c
        } else if (state == "single") {
          if (c == "\047") state = "code"
          else if (c == "\n") out = out "\n"
        } else {
          if (c == "\\") { i++; continue }
          if (c == "\"") { state = "code"; continue }
          if (c == "$" && substr($0, i + 1, 1) == "(" && substr($0, i + 2, 1) != "(") {
            stack[++stackn] = depth; state = "code"; out = out "\n"; i++; continue
          }
          if (c == "\n") out = out "\n"
        }
      }
      printf "%s\n", out
    }' "$@"
}

# Words in command position: the first word of each simple command, after
# assignments and wrappers such as timeout, exec and env; every word after
# `require STAGE`.
shell_commands() {
  unquote "$@" |
    sed -E 's/\$\(|`|\|\||&&|[|;&(){}!]|\b(then|do|else|elif|if|while|until|time)\b/\n/g' |
    awk '
      {
        n = split($0, w, /[[:space:]]+/); i = 1
        while (i <= n && w[i] == "") i++
        while (i <= n && (w[i] ~ /^[A-Za-z_][A-Za-z0-9_]*=/ || w[i] ~ /^(exec|command|env|nice|sudo|\$SUDO)$/)) i++
        if (w[i] == "timeout") { i++; while (i <= n && (w[i] ~ /^-/ || w[i] ~ /^[0-9.]+[smh]?$/)) i++ }
        if (w[i] == "taskset") { i += 3 }
        if (w[i] == "wait_for") { i += 2 }
        if (w[i] == "require") { for (j = i + 2; j <= n; j++) print w[j]; next }
        if (i <= n) print w[i]
      }' | grep -E '^[A-Za-z][A-Za-z0-9_.+-]*$' || true
}
# Programs the test sources start by name: the first string of an argument
# list, a name handed to posix_spawnp, or a path in /bin or /usr/bin.
source_commands() {
  grep -h -o -E '\{"[A-Za-z][A-Za-z0-9_.+-]*", "|posix_spawnp\([^,]*, *"[A-Za-z][A-Za-z0-9_.+-]*"|"(/usr)?/s?bin/[A-Za-z0-9_.+-]+"' "$@" |
    sed -E 's/^\{"([^"]*)".*/\1/; s/.*"([^"]*)"$/\1/' | sed 's|^.*/||' || true
}

checked=0
while read -r command; do
  [ -n "${listed[$command]:-}" ] && continue
  grep -qxF "$command" <<<"$functions" && continue
  grep -qxF "$command" <<<"$builtins" && continue
  file=$(command -v "$command" 2>/dev/null || true)
  [[ $file == /* ]] || continue
  checked=$((checked + 1))
  mapfile -t held < <(owners "$file")
  base=0
  for p in "${held[@]}"; do is_base "$p" && base=1; done
  ((base)) && continue
  fail "$command ($file, package ${held[*]:-none}) is called but not in scripts/tools.txt with a package scripts/deps.sh names"
done < <({
  shell_commands "${shell_files[@]}"
  source_commands "${source_files[@]}"
} | sort -u)

if ((failures)); then
  echo "tools: $failures problem(s); each command's package must be in scripts/deps.sh and scripts/tools.txt"
  exit 1
fi
echo "tools: ${#listed[@]} listed commands come from packages scripts/deps.sh names; $checked other commands called come from base packages"
