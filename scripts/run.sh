#!/usr/bin/env bash
# Builds the server and runs it, installing first what that needs and this
# machine lacks (scripts/install-deps.sh). Ctrl-C stops it.
#
#   scripts/run.sh [--windows] [--private] [-- SERVER OPTION...]
#   scripts/run.sh --join
#
#   (no option)   the Linux server, on this host's second address, port 8088
#   --windows     quorvel.exe under Wine instead
#   --private     on a private host of its own (scripts/private-host.sh),
#                 where the host is relay.quorvel.test at 127.0.0.7 and
#                 127.0.0.20, so the server listens on 127.0.0.20:8088 and
#                 nothing reaches a real network
#   --join        a shell on the newest private host of yours, for line
#                 clients (ncat 127.0.0.20 8088); one per terminal
#   -h, --help    this text
#   -- ...        what follows goes to the server (see man packaging/quorvel.1)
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
# the run; it holds the pid through which its host is entered.
runs=${XDG_RUNTIME_DIR:-/tmp/quorvel-$(id -u)}/quorvel-runs
mkdir -p -m 700 "$runs"
if [ ! -O "$runs" ] || [ -L "$runs" ]; then
  echo "run.sh: $runs is not yours; refusing to use it" >&2
  exit 1
fi

# liveHost FILE: the pid in FILE if its run and its host still live; says so
# and removes the file when it is stale.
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
  rm -f "$file"
  return 1
}

if [ "$join" -eq 1 ]; then
  newest=""
  for file in $(ls -t "$runs"/private-*.pid 2>/dev/null); do
    holder=$(liveHost "$file") || continue
    if [ -z "$newest" ]; then newest=$holder; else echo "run.sh: another private host is running too (pid $holder)" >&2; fi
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
  echo "run.sh: on the private host relay.quorvel.test (pid $newest): ncat 127.0.0.20 8088; exit to leave" >&2
  exec nsenter --target "$newest" "${enter[@]}" -- "${SHELL:-bash}"
fi

# Tidies what killed runs left behind.
for file in "$runs"/private-*.pid; do [ -e "$file" ] && { liveHost "$file" >/dev/null || true; }; done

purposes=(build)
if [ "$windows" -eq 1 ]; then purposes=(windows wine host); fi
if [ "$private" -eq 1 ]; then purposes+=(host); fi
scripts/install-deps.sh "${purposes[@]}"

root=${QUORVEL_BUILD_ROOT:-build}
if [ "$windows" -eq 1 ]; then
  cmake --preset windows -B "$root/windows" >/dev/null
  cmake --build "$root/windows" --target quorvel >/dev/null
  server=(wine "$(realpath "$root/windows/server/quorvel.exe")")
else
  cmake --preset linux -B "$root/linux" >/dev/null
  cmake --build "$root/linux" --target quorvel >/dev/null
  server=("$(realpath "$root/linux/server/quorvel")")
fi
server+=("${serverOptions[@]}")

if [ "$private" -eq 0 ] && [ "$windows" -eq 0 ]; then
  exec "${server[@]}"
fi
if [ "$private" -eq 0 ]; then
  # On this host's network, but with a /tmp and so a wineserver of its own.
  exec scripts/private-host.sh --host-network --wine -- "${server[@]}"
fi

wineOption=()
if [ "$windows" -eq 1 ]; then wineOption=(--wine); fi
pidFile="$runs/private-$$.pid"
trap 'rm -f "$pidFile"' EXIT
echo "run.sh: a private host; join it from another terminal with scripts/run.sh --join" >&2
scripts/private-host.sh "${wineOption[@]}" --pid-file "$pidFile" -- "${server[@]}"
