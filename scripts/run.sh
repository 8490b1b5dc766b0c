#!/usr/bin/env bash
# Builds the server and runs it.
#
#   scripts/run.sh             the Linux server, on this host's second address
#   scripts/run.sh --windows   quorvel.exe under Wine
#   scripts/run.sh --private   in a private network namespace of its own, where
#                              the host is relay.quorvel.test at 127.0.0.7 and
#                              127.0.0.20; clients join it with --join
#   scripts/run.sh --join      a shell inside that namespace, for line clients
#                              (ncat 127.0.0.20 8088)
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0 private=0 join=0
for argument in "$@"; do
  case "$argument" in
    --windows) windows=1 ;;
    --private) private=1 ;;
    --join) join=1 ;;
    *) echo "unknown option: $argument" >&2; exit 2 ;;
  esac
done

holder=/tmp/quorvel-private.pid
if [ "$join" -eq 1 ]; then
  [ -f "$holder" ] || { echo "no private server running (start one with --private)" >&2; exit 1; }
  exec nsenter --target "$(cat "$holder")" --net --uts --mount bash
fi

if [ "$windows" -eq 1 ]; then
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake >/dev/null
  cmake --build build/windows >/dev/null
  server=(wine "$PWD/build/windows/server/quorvel.exe")
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
else
  cmake -S . -B build/linux -G Ninja >/dev/null
  cmake --build build/linux --target quorvel >/dev/null
  server=("$PWD/build/linux/server/quorvel")
fi

if [ "$private" -eq 0 ]; then
  exec "${server[@]}"
fi

if [ "$windows" -eq 1 ]; then export WINEPREFIX=$(mktemp -d /tmp/quorvel-private-wine-XXXXXX); fi
userns=()
if [ "$(id -u)" -ne 0 ]; then userns=(--user --map-root-user); fi
exec unshare "${userns[@]}" --net --uts --mount --propagation private scripts/private-host.sh \
  bash -c 'echo $$ >'"$holder"'; exec "$@"' quorvel "${server[@]}"
