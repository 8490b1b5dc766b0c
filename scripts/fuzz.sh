#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (seconds, default 60) over the
# corpus kept in tests/fuzz/corpus. New inputs go to a scratch directory; a
# crash fails the run and leaves its input in build/fuzz/findings (under
# QUORVEL_BUILD_ROOT when that is set), to be fixed and added to the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
fuzz=${QUORVEL_BUILD_ROOT:-build}/fuzz

# How the fuzz build is made: the preset fuzz of CMakePresets.json.
cmake --preset fuzz -B "$fuzz" >/dev/null
cmake --build "$fuzz"

findings=$fuzz/findings
mkdir -p "$findings"
for target in displayText relay websocket; do
  binary=$fuzz/tests/fuzz/quorvel_fuzz_$(echo "$target" | sed 's/T/_t/')
  scratch=$(mktemp -d /tmp/quorvel-fuzz-XXXXXX)
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch" "tests/fuzz/corpus/$target" 2>"$scratch.log" || { tail -40 "$scratch.log"; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch.log")
  echo "fuzz $target: $runs inputs in ${seconds}s, no findings"
  rm -rf "$scratch" "$scratch.log"
done
