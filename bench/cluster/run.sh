#!/usr/bin/env bash
# Measures relays of one room (--cluster, through one NATS server) beside one
# relay alone, on the same loads in one run: the loads of
# bench/cluster/loads.txt. Everything runs on a test network
# (scripts/test-network.sh) inside private namespaces of this script's own:
# the relays on hosts relay1 to relay4 (198.18.1.1 to .4), Debian's
# nats-server on nats1 (198.18.1.5), the load on the tester's side of the
# bridge. No byte leaves those namespaces, and when the PID namespace's first
# process ends, the kernel ends every process left in it.
#
#   bench/cluster/run.sh [OPTION...]
#
#   --only LIST        only these loads: groups or runs of loads.txt, comma-separated
#   --build-dir DIR    the Linux build to measure (default:
#                      ${QUORVEL_BUILD_ROOT:-build}/linux)
#   --no-build         use what is built already
#   --label NAME       results go to cluster-runs-NAME.txt and so on
#
# Writes to bench/results/: cluster-runs.txt (every figure each load
# reported), cluster-latest.txt (the table and the goals, from
# bench/cluster/report.sh), cluster-latency.dat and cluster-latency.png; the
# relays' and the NATS server's output go to bench/results/logs/cluster/.
set -euo pipefail
cd "$(dirname "$0")/../.."

Loads=bench/cluster/loads.txt
Results=bench/results
Network=bench
RelayHosts=(relay1 relay2 relay3 relay4)
NatsHost=nats1

only="" label="" build=1 buildDir="${QUORVEL_BUILD_ROOT:-build}/linux"
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2:?--only needs a list}; shift 2 ;;
    --build-dir) buildDir=${2:?--build-dir needs a directory}; shift 2 ;;
    --no-build) build=0; shift ;;
    --label) label=${2:?--label needs a name}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [ -n "$label" ] && [[ ! "$label" =~ ^[A-Za-z0-9_.-]+$ ]]; then
  echo "--label takes letters, digits, '.', '_' and '-'" >&2
  exit 2
fi
buildDir=$(realpath -m "$buildDir")
suffix=${label:+-$label}
logs="$Results/logs/cluster${label:+-$label}"
Relay="$buildDir/server/quorvel"
Load="$buildDir/bench/cluster/quorvel_cluster_load"

say() { echo "cluster bench: $*" >&"${progress:-2}"; }

# loads: the load lines of the table, as RUN GROUP RELAYS ROUNDS ARGUMENTS,
# tab-separated.
loads() {
  awk -F'|' '
    function trim(t) { sub(/^[ \t]+/, "", t); sub(/[ \t]+$/, "", t); return t }
    /^[ \t]*load[ \t]*\|/ {
      options = trim($7); if (options == "") options = "-"
      print trim($2) "\t" trim($3) "\t" trim($4) "\t" trim($5) "\t" trim($6) "\t" options }
  ' "$Loads"
}

chosen() {
  [ -z "$only" ] && return 0
  [[ ",$only," == *",$1,"* || ",$only," == *",$2,"* ]]
}

# ---------------------------------------------------------------------------
# Outside the namespaces: what the run needs, and the build.

if [ -z "${QUORVEL_CLUSTER_BENCH_INSIDE:-}" ]; then
  scripts/install-deps.sh build host room bench
  mkdir -p "$logs"
  rm -f "$logs"/*.log
  if [ "$build" -eq 1 ]; then
    say "building quorvel and quorvel_cluster_load in $buildDir"
    # The benchmark programs are built only when asked for.
    { cmake --preset linux -B "$buildDir" -DQUORVEL_BENCH=ON &&
      cmake --build "$buildDir" --target quorvel quorvel_cluster_load; } >"$logs/build.log" 2>&1 ||
      { tail -20 "$logs/build.log" >&2; say "the build failed"; exit 1; }
  fi
  again=(--no-build --build-dir "$buildDir")
  [ -n "$only" ] && again+=(--only "$only")
  [ -n "$label" ] && again+=(--label "$label")
  export QUORVEL_CLUSTER_BENCH_INSIDE=1
  # A PID namespace around a private host (network, host name and mounts of
  # its own), in which the test network is made. Bounded as a whole.
  exec timeout --kill-after=20 1200 unshare --pid --fork --mount-proc --kill-child --propagation private \
    scripts/private-host.sh bash bench/cluster/run.sh "${again[@]}"
fi

# ---------------------------------------------------------------------------
# Inside: the test network, and the loads on it.

work=$(mktemp -d /tmp/quorvel-cluster-bench-XXXXXX)
raw="$work/raw"
mkdir -p "$raw" "$logs"
exec {progress}>&2 2>"$logs/run.log"

pids=()
finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then say "failed ($status); the end of $logs/run.log:"; tail -5 "$logs/run.log" >&"$progress"; fi
  stopAll
  scripts/test-network.sh down "$Network" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

stopAll() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

addressOf() {
  scripts/test-network.sh hosts "$Network" | awk -v host="$1" '$1 == host { print $2 }'
}

# awaitLine LOG TEXT: until the file has a line starting with TEXT (30 s).
awaitLine() {
  local tries
  for tries in $(seq 1 300); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  say "no line '$2' in $1"
  return 1
}

startNats() {
  local log="$logs/nats.$1.log"
  # Started directly, not through a function, so that $! is the program
  # itself (the network script execs it) and killing it ends it.
  scripts/test-network.sh run "$Network" "$NatsHost" nats-server -a "$(addressOf "$NatsHost")" -p 4222 >"$log" 2>&1 &
  pids+=($!)
  awaitLine "$log" ".*Server is ready"
}

# startRelays RUN COUNT OPTIONS: relays on the first COUNT hosts, each with
# the load's relay options ("-": none); with more than one, of one room
# through nats1. Sets relayPids and relayAddresses.
startRelays() {
  local run=$1 count=$2 options=$3 i host log arguments=()
  relayPids="" relayAddresses=""
  # shellcheck disable=SC2206  # the options are words
  [ "$options" = - ] || arguments=($options)
  [ "$count" -gt 1 ] && arguments+=(--cluster "nats://$(addressOf "$NatsHost"):4222")
  for ((i = 0; i < count; ++i)); do
    host=${RelayHosts[$i]}
    log="$logs/$run.$host.log"
    scripts/test-network.sh run "$Network" "$host" "$Relay" "${arguments[@]}" >"$log" 2>&1 &
    pids+=($!)
    relayPids+="${relayPids:+,}$!"
    relayAddresses+="${relayAddresses:+,}$(addressOf "$host")"
  done
  for ((i = 0; i < count; ++i)); do
    log="$logs/$run.${RelayHosts[$i]}.log"
    awaitLine "$log" "Listening for connections" || return 1
    if [ "$count" -gt 1 ]; then awaitLine "$log" "Cluster link up: " || return 1; fi
  done
}

# once RUN RELAYS OPTIONS ARGUMENTS...: fresh relays (and NATS server), one
# load, stopped.
once() {
  local run=$1 relays=$2 options=$3
  shift 3
  say "$run"
  if [ "$relays" -gt 1 ]; then startNats "$run" || { stopAll; return 0; }; fi
  if startRelays "$run" "$relays" "$options"; then
    timeout --kill-after=5 200 "$Load" --relays "$relayAddresses" --server-pid "$relayPids" "$@" \
      >"$raw/$run.txt" 2>"$raw/$run.err" || say "$run: the load ended with $?"
  else
    say "$run: the relays did not start"
  fi
  stopAll
}

# mergeRounds RUN ROUNDS: each figure the median over the rounds; served and
# keptUp the least, so that a round that failed shows.
mergeRounds() {
  local run=$1 rounds=$2 round files=()
  for round in $(seq 1 "$rounds"); do files+=("$raw/$run.r$round.txt"); done
  awk -v rounds="$rounds" '
    { if (!($1 in seen)) { order[++keys] = $1; seen[$1] = 1 }
      values[$1, ++count[$1]] = $2 }
    END {
      for (k = 1; k <= keys; ++k) {
        key = order[k]; n = count[key]
        numeric = n == rounds
        for (i = 1; i <= n; ++i) numeric = numeric && values[key, i] ~ /^-?[0-9.]+$/
        if (!numeric) { print key, values[key, 1]; continue }
        for (i = 1; i <= n; ++i) sorted[i] = values[key, i] + 0
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
          t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
        print key, (key == "served" || key == "keptUp") ? sorted[1] : sorted[int((n + 1) / 2)]
      }
      print "rounds", rounds
    }' "${files[@]}" >"$raw/$run.txt" 2>/dev/null || true
}

hostList=("${RelayHosts[@]}" "$NatsHost")
scripts/test-network.sh up "$Network" "${hostList[@]}" >"$logs/network.log"
# The tester's own side holds every receiver: widen its ephemeral ports.
sysctl -q -w net.ipv4.ip_local_port_range="10000 65000" || true

started=$(date +%s)
groups=$(loads | cut -f2 | awk '!seen[$0]++')
for group in $groups; do
  members=$(loads | awk -F'\t' -v group="$group" '$2 == group')
  rounds=$(echo "$members" | head -1 | cut -f4)
  runsOfGroup=()
  while IFS=$'\t' read -r run _ relays _ arguments options; do
    chosen "$run" "$group" && runsOfGroup+=("$run	$relays	$options	$arguments")
  done <<<"$members"
  [ ${#runsOfGroup[@]} -gt 0 ] || continue
  for round in $(seq 1 "$rounds"); do
    for entry in "${runsOfGroup[@]}"; do
      IFS=$'\t' read -r run relays options arguments <<<"$entry"
      name=$run
      [ "$rounds" -gt 1 ] && name="$run.r$round"
      # shellcheck disable=SC2086  # the arguments are words
      once "$name" "$relays" "$options" $arguments
    done
  done
  if [ "$rounds" -gt 1 ]; then
    for entry in "${runsOfGroup[@]}"; do mergeRounds "${entry%%	*}" "$rounds"; done
  fi
done
seconds=$(($(date +%s) - started))

runs="$Results/cluster-runs$suffix.txt"
{
  echo "== meta"
  echo "label $label"
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine $(nproc) cores, $(uname -r), $(nats-server --version 2>&1 | head -1)"
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  if git diff --quiet HEAD -- server relay console platform link 2>/dev/null; then
    echo "source relay at commit $commit"
  else
    echo "source relay at commit $commit with uncommitted changes"
  fi
  echo "only $only"
  echo "seconds $seconds"
  for file in "$raw"/*.txt; do
    [ -e "$file" ] || continue
    case "$file" in *.r[0-9].txt) continue ;; esac
    echo "== $(basename "$file" .txt)"
    cat "$file"
  done
} >"$runs"

report="$Results/cluster-latest$suffix.txt"
bench/cluster/report.sh "$runs" --plot "$Results/cluster-latency$suffix" >"$report"
cat "$report" >&"$progress"
say "raw results in $runs; bench/cluster/report.sh $runs draws the report again"
