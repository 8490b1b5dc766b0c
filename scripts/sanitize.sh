#!/usr/bin/env bash
# AddressSanitizer with UndefinedBehaviorSanitizer over every suite, and
# ThreadSanitizer over the suites that run the server's threads at once (the
# accept loop handing clients over while the relay passes, the console's
# writer, the cluster's link and the NATS client's threads). Any finding
# fails. No suppressions.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${QUORVEL_BUILD_ROOT:-build}

logs=$(mktemp -d /tmp/quorvel-sanitizers-XXXXXX)
# The presets asan and tsan (CMakePresets.json) say how each is built and
# run; only where the findings go is this script's.
build() {
  cmake --preset "$1" -B "$root/$1" >/dev/null
  cmake --build "$root/$1"
}

build asan
ASAN_OPTIONS="log_path=$logs/asan" UBSAN_OPTIONS="log_path=$logs/ubsan" \
  ctest --preset asan --test-dir "$root/asan"

build tsan
TSAN_OPTIONS="log_path=$logs/tsan" ctest --preset tsan --test-dir "$root/tsan"

# Unoptimised, so that no access two threads make is optimised away: the
# server alone, under the churn load.
cmake --preset tsan-debug -B "$root/tsan-debug" >/dev/null
cmake --build "$root/tsan-debug" --target quorvel quorvel_churn_tests
TSAN_OPTIONS="log_path=$logs/tsan-debug" ctest --preset tsan-debug --test-dir "$root/tsan-debug"

if compgen -G "$logs/*" >/dev/null; then
  cat "$logs"/*
  echo "sanitizer findings: see above" >&2
  exit 1
fi
echo "sanitizers: no findings"
