#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (seconds, default 60) over the
# corpus kept in tests/fuzz/corpus. New inputs go to a scratch directory; a
# crash fails the run and leaves its input in build/fuzz/findings, to be
# fixed and added to the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=address,undefined -DBUILD_TESTING=OFF >/dev/null
cmake --build build/fuzz

findings=build/fuzz/findings
mkdir -p "$findings"
for target in displayText relay; do
  binary=build/fuzz/tests/fuzz/quorvel_fuzz_$(echo "$target" | sed 's/T/_t/')
  scratch=$(mktemp -d /tmp/quorvel-fuzz-XXXXXX)
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch" "tests/fuzz/corpus/$target" 2>"$scratch.log" || { tail -40 "$scratch.log"; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch.log")
  echo "fuzz $target: $runs inputs in ${seconds}s, no findings"
  rm -rf "$scratch" "$scratch.log"
done
