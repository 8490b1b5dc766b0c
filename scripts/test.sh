#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh), builds both servers and
# runs every test: pure, seam and kernel tests, the end-to-end, soak and cluster
# suites against the Linux binary, the end-to-end and cluster suites against
# quorvel.exe under Wine (each on a private host of its own), then the
# links of the guide and docs/ (scripts/check-docs.sh) and the packages'
# check (scripts/check-packages.sh: lintian on the .deb, systemd-analyze on
# the unit, where they are here), then the sanitizer
# builds over the suites and each fuzz target for a minute. On a machine of
# more than two cores the suites run a second time held to two of them, as
# a small machine would run them: races that many cores hide show there.
#
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   without the sanitizer and fuzz runs
#   scripts/test.sh --help    this text
#
# QUORVEL_BUILD_ROOT chooses where the builds go (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; }

quick=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test.sh: unknown option: $argument (see --help)" >&2; exit 2 ;;
  esac
done
root=${QUORVEL_BUILD_ROOT:-build}

# The first two cores this process may run on, comma-separated; nothing
# when it has two or fewer.
twoCores() {
  local allowed
  allowed=$(taskset -cp $$ 2>/dev/null | sed 's/.*: //') || return 0
  python3 - "$allowed" <<'PY' 2>/dev/null || true
import sys
cores = []
for part in sys.argv[1].split(','):
    first, _, last = part.partition('-')
    cores += range(int(first), int(last or first) + 1)
if len(cores) > 2:
    print(f"{cores[0]},{cores[1]}")
PY
}

scripts/install-deps.sh
scripts/build.sh
ctest --preset linux --test-dir "$root/linux"
cores=$(twoCores)
if [ -n "$cores" ]; then
  echo "test.sh: the suites again, on two cores ($cores)"
  taskset -c "$cores" ctest --preset linux --test-dir "$root/linux"
fi
scripts/check-docs.sh
scripts/check-packages.sh
if [ "$quick" -eq 0 ]; then
  scripts/sanitize.sh
  scripts/fuzz.sh 60
fi
