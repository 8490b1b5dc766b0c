#!/usr/bin/env bash
# Runs the chat page's tests (chat.test.mjs) in a headless Chromium on a
# private host of their own (scripts/private-host.sh). First it installs
# what is missing: Chromium through scripts/install-deps.sh browser, and the
# npm packages of package-lock.json into tests/browser/node_modules (npm ci,
# only when that folder does not hold them already, so that a second run
# needs no network).
#
#   tests/browser/run.sh [OPTION...]
#
#   --server PROGRAM   the quorvel to run the tests against, which serves the
#                      page itself (--websocket; default: BUILD/linux/server/quorvel)
#   --wine             PROGRAM is quorvel.exe: run it under Wine, with a Wine
#                      environment of the private host's own
#   --server-arg ARG   one more argument for that server, as often as needed
#   --out DIR          where the phone-width screenshot goes
#                      (default: BUILD/linux/tests/browser)
#   --docs             also take the screenshots of docs/
#   --chromium PATH    the browser (default: QUORVEL_CHROMIUM, or chromium
#                      on PATH)
#   -h, --help         this text
#
# BUILD is QUORVEL_BUILD_ROOT (default: build). Exits with 77 when Chromium
# or Node.js cannot be had here, so that ctest counts the test as skipped.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
checkout=$(cd "$here/../.." && pwd)
root=${QUORVEL_BUILD_ROOT:-build}
[[ "$root" = /* ]] || root="$checkout/$root"
skipCode=77

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$here/run.sh"; }

# Everything that reaches out to the network happens here, before the private
# host, which has none.
if [ "${QUORVEL_PRIVATE_HOST:-}" != "$$" ]; then
  testArguments=() hostArguments=() out="$root/linux/tests/browser" server="$root/linux/server/quorvel"
  chromium=${QUORVEL_CHROMIUM:-}
  while [ $# -gt 0 ]; do
    case "$1" in
      --server|--server-arg|--out|--chromium)
        [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
        case "$1" in
          --server) server=$2 ;;
          --out) out=$2 ;;
          --chromium) chromium=$2 ;;
          --server-arg) testArguments+=("--server-arg=$2") ;;
        esac
        shift 2 ;;
      --docs) testArguments+=("--docs=$checkout/docs"); shift ;;
      --wine) testArguments+=("--wine"); hostArguments+=(--wine); shift ;;
      -h|--help) usage; exit 0 ;;
      *) echo "run.sh: unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
  done

  if [ -z "$chromium" ]; then
    "$checkout/scripts/install-deps.sh" browser ||
      echo "run.sh: what install-deps.sh browser lists could not be installed; going on with what is here" >&2
    chromium=$(command -v chromium) ||
      { echo "browser: no chromium on PATH (nor QUORVEL_CHROMIUM): skipped"; exit "$skipCode"; }
  fi
  for command in node npm; do
    command -v "$command" >/dev/null ||
      { echo "browser: no $command here (Node.js 18 or later with npm): skipped"; exit "$skipCode"; }
  done
  # What npm ci put in node_modules, by the lock file it came from. Runs
  # that start together (ctest runs the Linux and the Wine one at once) take
  # turns on this folder, so that one installs and the other finds it done.
  lockSum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
  stamp="$here/node_modules/.quorvel-lock-sha256"
  exec {installing}<"$here"
  flock "$installing"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$lockSum" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) ||
      { echo "browser: npm ci failed: skipped"; exit "$skipCode"; }
    echo "$lockSum" >"$stamp"
  fi
  exec {installing}<&-

  [ -f "$server" ] || { echo "run.sh: no server at $server (build first: scripts/build.sh)" >&2; exit 1; }
  testArguments+=("--server=$(realpath "$server")")
  testArguments+=("--out=$(realpath -m "$out")" "--chromium=$chromium")
  exec "$checkout/scripts/private-host.sh" "${hostArguments[@]}" "$here/run.sh" "${testArguments[@]}"
fi

# On the private host, with the arguments the first pass made.
cd "$here"
exec node --test-reporter=spec chat.test.mjs "$@"
