#!/usr/bin/env bash
# Builds the server and runs it, installing first what that needs and this
# machine lacks (scripts/install-deps.sh). Ctrl-C stops it.
#
#   scripts/run.sh [--windows] [--private] [-- SERVER OPTION...]
#   scripts/run.sh --join
#
#   (no option)   the Linux server, on this host's second address, port 8088
#                 (it says so first when that address is loopback-only, so
#                 that no other computer reaches it)
#   --windows     quorvel.exe under Wine instead
#   --private     on a private host of its own (scripts/private-host.sh),
#                 where the host is relay.quorvel.test at 127.0.0.7 and
#                 127.0.0.20, so the server listens on 127.0.0.20:8088 and
#                 nothing reaches a real network
#   --join        a shell on the newest private host of yours, in this
#                 checkout, for line clients (ncat 127.0.0.20 8088, or the
#                 port that server was given); one per terminal
#   -h, --help    this text
#   -- ...        what follows goes to the server (man -l build/linux/packaging/quorvel.1)
#
# QUORVEL_BUILD_ROOT chooses where the builds go (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; }

windows=0 private=0 join=0
serverOptions=()
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) windows=1 ;;
    --private) private=1 ;;
    --join) join=1 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; serverOptions=("$@"); break ;;
    *) echo "run.sh: unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$join" -eq 1 ] && { [ "$windows" -eq 1 ] || [ "$private" -eq 1 ] || [ ${#serverOptions[@]} -gt 0 ]; }; then
  echo "run.sh: --join takes no other option" >&2
  exit 2
fi

# Each private run of each user has a pid file of its own here, named after
# the run; it holds the server's pid, through which its host is entered too.
runs=${XDG_RUNTIME_DIR:-/tmp/quorvel-$(id -u)}/quorvel-runs
mkdir -p -m 700 "$runs"
if [ ! -O "$runs" ] || [ -L "$runs" ]; then
  echo "run.sh: $runs is not yours; refusing to use it" >&2
  exit 1
fi

# Beside each pid file, private-RUN.client says where a client reaches that
# run's server: "ADDRESS PORT".

# liveHost FILE: the pid in FILE if its run and its host still live; says so
# and removes the file (and its .client) when it is stale.
liveHost() {
  local file=$1 run holder
  run=${file##*/private-}
  run=${run%.pid}
  holder=$(cat "$file" 2>/dev/null || true)
  if [ -z "$holder" ] && kill -0 "$run" 2>/dev/null; then return 1; fi  # still starting
  if [ -n "$holder" ] && kill -0 "$run" 2>/dev/null && kill -0 "$holder" 2>/dev/null &&
     [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]; then
    echo "$holder"
    return 0
  fi
  echo "run.sh: stale pid file $file (run $run has ended); removed" >&2
  rm -f "$file" "${file%.pid}.client"
  return 1
}

if [ "$join" -eq 1 ]; then
  newest="" newestFile=""
  for file in $(ls -t "$runs"/private-*.pid 2>/dev/null); do
    holder=$(liveHost "$file") || continue
    if [ -z "$newest" ]; then newest=$holder newestFile=$file
    else echo "run.sh: another private host is running too (its server: pid $holder)" >&2; fi
  done
  [ -n "$newest" ] || { echo "run.sh: no private server of yours is running (start one with --private)" >&2; exit 1; }
  scripts/install-deps.sh host
  enter=(--net --uts --mount)
  # Without root the host has a user namespace of its own, entered first.
  # Its map allows no change of groups: keep our own credentials, which it
  # shows as its root.
  if [ "$(readlink "/proc/$newest/ns/user")" != "$(readlink /proc/self/ns/user)" ]; then
    enter=(--user --preserve-credentials "${enter[@]}")
  fi
  client="127.0.0.20 8088"
  [ -r "${newestFile%.pid}.client" ] && client=$(cat "${newestFile%.pid}.client")
  echo "run.sh: on the private host relay.quorvel.test (its server: pid $newest): ncat $client; exit to leave" >&2
  # Entering a mount namespace puts the shell at its root: back to the checkout.
  exec nsenter --target "$newest" "${enter[@]}" -- env --chdir="$PWD" "${SHELL:-bash}"
fi

# Tidies what killed runs left behind.
for file in "$runs"/private-*.pid; do [ -e "$file" ] && { liveHost "$file" >/dev/null || true; }; done

purposes=(build)
if [ "$windows" -eq 1 ]; then purposes=(windows wine host); fi
if [ "$private" -eq 1 ]; then purposes+=(host); fi
scripts/install-deps.sh "${purposes[@]}"

# buildServer PRESET: configures the build of that preset (the server alone:
# no suites, no benchmarks) and builds the server, showing the build's
# progress; a first build takes some 30 s.
root=${QUORVEL_BUILD_ROOT:-build}
buildServer() {
  local libraries=()
  # quorvel.exe links the OpenSSL and NATS C client that this script builds.
  if [ "$1" = windows ]; then libraries=(-DQUORVEL_WINDOWS_LIBRARIES="$(scripts/windows-libraries.sh --prefix)"); fi
  echo "run.sh: configuring $root/$1 (cmake --preset $1)" >&2
  cmake --preset "$1" -B "$root/$1" "${libraries[@]}" >/dev/null
  echo "run.sh: building the server in $root/$1" >&2
  cmake --build "$root/$1" --target quorvel >&2
  echo "run.sh: built; starting it" >&2
}
if [ "$windows" -eq 1 ]; then
  buildServer windows
  server=(wine "$(realpath "$root/windows/server/quorvel.exe")")
else
  buildServer linux
  server=("$(realpath "$root/linux/server/quorvel")")
fi
server+=("${serverOptions[@]}")

# givenOption NAME: the value given to the server's option NAME (--NAME V or
# --NAME=V); fails when it was not given.
givenOption() {
  local i
  for ((i = 0; i < ${#serverOptions[@]}; ++i)); do
    case "${serverOptions[i]}" in
      "$1") echo "${serverOptions[i + 1]:-}"; return 0 ;;
      "$1"=*) echo "${serverOptions[i]#*=}"; return 0 ;;
    esac
  done
  return 1
}

# hostAddresses NAME: the IPv4 addresses NAME resolves to, one a line, in the
# order the server sees them (gethostbyname, which perl calls as the server
# does; getaddrinfo's order, which getent shows, may differ).
hostAddresses() {
  if command -v perl >/dev/null; then
    perl -e 'my @a = (gethostbyname($ARGV[0]))[4 .. 99]; print join(".", unpack("C4", $_)), "\n" for grep { defined && length == 4 } @a' "$1"
  else
    getent ahostsv4 "$1" | awk '!seen[$1]++ { print $1 }'
  fi
}

# warnIfLoopback: without --bind the Linux server takes the second address
# its host's name resolves to (the only one when there is one, 127.0.0.1
# when there is none); on many machines that is a loopback address such as
# Debian's 127.0.1.1, which no other computer reaches. Says so before the
# server starts. (quorvel.exe under Wine is left out: Wine answers for this
# host's own name with addresses of its own choosing.)
warnIfLoopback() {
  local name address option
  local -a addresses=()
  for option in --bind --help -h --version; do givenOption "$option" >/dev/null && return 0; done
  name=$(hostname 2>/dev/null || true)
  [ -n "$name" ] && mapfile -t addresses < <(hostAddresses "$name" 2>/dev/null || true)
  case ${#addresses[@]} in
    0) address=127.0.0.1 ;;
    1) address=${addresses[0]} ;;
    *) address=${addresses[1]} ;;
  esac
  [[ "$address" == 127.* ]] || return 0
  echo "run.sh: without --bind the server takes $address, a loopback address: only this computer can reach it." >&2
  echo "run.sh: for other computers, give it one of this host's addresses (ip -4 addr) or every interface:" >&2
  echo "run.sh:   scripts/run.sh -- --bind 0.0.0.0" >&2
}

if [ "$private" -eq 0 ] && [ "$windows" -eq 0 ]; then
  warnIfLoopback
  exec "${server[@]}"
fi
if [ "$private" -eq 0 ]; then
  # On this host's network, but with a /tmp and so a wineserver of its own.
  exec scripts/private-host.sh --host-network --wine -- "${server[@]}"
fi

wineOption=()
if [ "$windows" -eq 1 ]; then wineOption=(--wine); fi
pidFile="$runs/private-$$.pid"
# Where --join's clients reach this server: the address it was given (every
# interface, 0.0.0.0 or ::, is reached at the host's own), and its port.
clientAddress=$(givenOption --bind || true)
case "$clientAddress" in ""|0.0.0.0|::|"[::]") clientAddress=127.0.0.20 ;; esac
clientPort=$(givenOption --port || true)
echo "$clientAddress ${clientPort:-8088}" >"${pidFile%.pid}.client"
trap 'rm -f "$pidFile" "${pidFile%.pid}.client"' EXIT
echo "run.sh: a private host; join it from another terminal with scripts/run.sh --join" >&2
scripts/private-host.sh "${wineOption[@]}" --pid-file "$pidFile" -- "${server[@]}"
