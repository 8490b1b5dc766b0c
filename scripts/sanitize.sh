#!/usr/bin/env bash
# AddressSanitizer with UndefinedBehaviorSanitizer over every suite, and
# ThreadSanitizer over the suites that run the server's two threads at once
# (the accept loop appending while the relay passes). Any finding fails.
# No suppressions.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d /tmp/quorvel-sanitizers-XXXXXX)
build() {
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_SANITIZE="$2" >/dev/null
  cmake --build "build/$1"
}

build asan address,undefined
ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan --output-on-failure -j 4

build tsan thread
TSAN_OPTIONS="log_path=$logs/tsan:second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j 2 -R 'e2e|soak|unit'

if compgen -G "$logs/*" >/dev/null; then
  cat "$logs"/*
  echo "sanitizer findings: see above" >&2
  exit 1
fi
echo "sanitizers: no findings"
