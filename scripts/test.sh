#!/usr/bin/env bash
# Installs what is missing, builds both servers and runs every test: unit and
# seam tests, then the end-to-end suites against the Linux binary and against
# quorvel.exe under Wine, each in a private network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build/linux --output-on-failure -j 4
