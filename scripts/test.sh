#!/usr/bin/env bash
# Installs what is missing, builds both servers and runs every test: unit and
# seam tests, the end-to-end and soak suites against the Linux binary, the
# end-to-end suite against quorvel.exe under Wine (each in a private network
# namespace of its own), then the sanitizer builds over the suites and each
# fuzz target for a minute.
#
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   without the sanitizer and fuzz runs
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build/linux --output-on-failure -j 4
if [ "${1:-}" != "--quick" ]; then
  scripts/sanitize.sh
  scripts/fuzz.sh 60
fi
