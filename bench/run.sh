#!/usr/bin/env bash
# Measures Quorvel beside Debian's ncat in broker mode, on the same loads, one
# after the other in one run, then quorvel.exe under Wine on a shorter set.
# Loads of browsers hold Quorvel's own WebSocket members beside Debian's
# websockify bridging browsers to Quorvel's TCP port; with --baseline, another
# build of Quorvel runs every load beside this one.
# The loads are those of bench/scenarios.txt; in those whose clients speak
# TLS (the load generator's --tls), both servers serve TLS with a
# self-signed certificate that the run makes for itself: Quorvel with
# --tls-cert and --tls-key, ncat with --ssl. Everything runs on a private
# host (scripts/private-host.sh: a network, UTS and mount namespace of its
# own) inside a PID namespace that this script makes for itself: the host
# is relay.quorvel.test at 127.0.0.7 and 127.0.0.20, so Quorvel
# listens on 127.0.0.20:8088, and every byte stays on that namespace's
# loopback. When the namespace's first process ends, the kernel ends every
# process left in it.
#
#   bench/run.sh [OPTION...]
#
#   --only LIST         only these loads: groups or runs of bench/scenarios.txt,
#                       comma-separated (e.g. stuck,arrivals or sparse-10)
#   --quorvel PATH      the Linux server to measure (default: this checkout's)
#   --quorvel-exe PATH  the quorvel.exe to measure under Wine (default: this
#                       checkout's)
#   --baseline PATH     another Linux server (an older build, say) to run
#                       every native load Quorvel runs, with the same options,
#                       alternating with it round by round; its figures are
#                       "baseline" in the raw results, and the report holds
#                       the two side by side
#   --rounds N          every load N rounds, and round by round across the
#                       loads: the first round of each, then the second, so
#                       that a change in the machine's load meets every load
#                       and server alike (without it, the table's rounds, one
#                       load after the other)
#   --no-ncat           without ncat
#   --no-wine           without the Wine part
#   --label NAME        a run of its own name: its results go to
#                       runs-NAME.txt and latest-NAME.txt, its logs to
#                       logs/NAME/, so that several runs stay apart
#   --no-build          use what is built already
#
# Builds in ${QUORVEL_BUILD_ROOT:-build}/linux and .../windows. Writes to
# bench/results/: runs.txt (every figure each load reported: the raw results,
# from which bench/report.sh draws the report again), latest.txt (the tables
# and the goals), latency.dat and latency.png (latency against the number of
# receivers). The servers' console output goes to bench/results/logs/; of a
# flood of handshakes, the lines it made there are counted into the results.
# In each round the servers take turns: the table's order in odd rounds, the
# other way round in even ones, so that neither always runs first.
set -euo pipefail
cd "$(dirname "$0")/.."

Port=8088
ServerAddress=127.0.0.20
# Browsers' port: Quorvel's own (--websocket, in a load's SERVER OPTIONS), or
# websockify's in front of Quorvel's TCP port.
WebSocketPort=8090
Results=bench/results
Scenarios=bench/scenarios.txt
Root=${QUORVEL_BUILD_ROOT:-build}

only="" label="" withNcat=1 withWine=1 build=1 roundsForAll=0 BaselineServer=
LinuxServer="$Root/linux/server/quorvel"
WindowsServer="$Root/windows/server/quorvel.exe"
givenServers=""
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2:?--only needs a list}; shift 2 ;;
    --quorvel) LinuxServer=$(realpath "${2:?--quorvel needs a path}"); givenServers+=" linux"; shift 2 ;;
    --quorvel-exe) WindowsServer=$(realpath "${2:?--quorvel-exe needs a path}"); givenServers+=" windows"; shift 2 ;;
    --baseline) BaselineServer=$(realpath "${2:?--baseline needs a path}"); shift 2 ;;
    --rounds) roundsForAll=${2:?--rounds needs a number}; shift 2 ;;
    --no-ncat) withNcat=0; shift ;;
    --no-wine) withWine=0; shift ;;
    --label) label=${2:?--label needs a name}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
if [[ ! "$roundsForAll" =~ ^[0-9]+$ ]] || [ "$roundsForAll" -gt 20 ]; then
  echo "--rounds takes a number up to 20" >&2
  exit 2
fi
if [ -n "$BaselineServer" ] && [ ! -x "$BaselineServer" ]; then
  echo "--baseline: no program at $BaselineServer" >&2
  exit 2
fi
if [ -n "$label" ] && [[ ! "$label" =~ ^[A-Za-z0-9_.-]+$ ]]; then
  echo "--label takes letters, digits, '.', '_' and '-'" >&2
  exit 2
fi
suffix=${label:+-$label}
logs="$Results/logs${label:+/$label}"
Loadgen="$Root/linux/bench/quorvel_loadgen"
PauseProbe="$Root/linux/bench/quorvel_pause_probe"
PauseProbeExe="$Root/windows/bench/quorvel_pause_probe.exe"
WinsockCostsExe="$Root/windows/bench/quorvel_winsock_costs.exe"

say() { echo "bench: $*" >&"${progress:-2}"; }

# loads: the load lines of the table, as RUN GROUP SERVERS ROUNDS NCAT-MOST
# SERVER-OPTIONS ARGUMENTS, tab-separated; SERVER-OPTIONS "-" for none.
loads() {
  awk -F'|' '
    function trim(t) { sub(/^[ \t]+/, "", t); sub(/[ \t]+$/, "", t); return t }
    /^[ \t]*load[ \t]*\|/ {
      options = trim($9); if (options == "") options = "-"
      print trim($2) "\t" trim($3) "\t" trim($4) "\t" trim($5) "\t" trim($6) "\t" options "\t" trim($8) }
  ' "$Scenarios"
}

# chosen RUN GROUP: whether --only asks for this load.
chosen() {
  [ -z "$only" ] && return 0
  [[ ",$only," == *",$1,"* || ",$only," == *",$2,"* ]]
}

# ---------------------------------------------------------------------------
# Outside the namespace: what the run needs, and the builds.

# The project's own scripts install what is missing and build both servers
# and the bench's programs. When the whole build fails (another part of the
# tree in the middle of a change), the bench's own targets may still build.
buildAll() {
  local log="$logs/build.log"
  say "building $Root/linux and $Root/windows; output in $log"
  if QUORVEL_BUILD_ROOT=$Root scripts/build.sh >"$log" 2>&1; then return 0; fi
  say "the whole build failed; building only the servers and the bench's programs"
  { cmake --build "$Root/windows" --target quorvel quorvel_pause_probe quorvel_winsock_costs &&
    cmake --build "$Root/linux" --target quorvel quorvel_loadgen quorvel_pause_probe; } >>"$log" 2>&1 ||
    { tail -20 "$log" >&2; say "the build failed"; exit 1; }
}

if [ -z "${QUORVEL_BENCH_OUTER_NET:-}" ]; then
  unknown=$(loads | cut -f1,2 | tr '\t' '\n' | sort -u | awk -v only="$only" '
    BEGIN { n = split(only, wanted, ",") } { known[$0] = 1 }
    END { for (i = 1; i <= n; ++i) if (!(wanted[i] in known)) printf "%s ", wanted[i] }')
  [ -z "$unknown" ] || { echo "--only: no such load or group in $Scenarios: $unknown" >&2; exit 2; }
  scripts/install-deps.sh
  mkdir -p "$logs"
  rm -f "$logs"/*.log
  if [ "$build" -eq 1 ]; then buildAll; fi
  userns=()
  if [ "$(id -u)" -ne 0 ]; then userns=(--user --map-root-user); fi
  export QUORVEL_BENCH_OUTER_NET
  QUORVEL_BENCH_OUTER_NET=$(readlink /proc/self/ns/net)
  # The options again, with the servers' paths made absolute.
  again=(--no-build)
  [ -n "$only" ] && again+=(--only "$only")
  [ -n "$label" ] && again+=(--label "$label")
  [ "$withNcat" -eq 0 ] && again+=(--no-ncat)
  [ "$withWine" -eq 0 ] && again+=(--no-wine)
  [[ "$givenServers" == *linux* ]] && again+=(--quorvel "$LinuxServer")
  [[ "$givenServers" == *windows* ]] && again+=(--quorvel-exe "$WindowsServer")
  [ -n "$BaselineServer" ] && again+=(--baseline "$BaselineServer")
  [ "$roundsForAll" -gt 0 ] && again+=(--rounds "$roundsForAll")
  # A PID namespace, so that nothing outlives the run, around a private host
  # (its own network, host name and mounts). The whole run is bounded: past
  # this the namespace and all in it are killed.
  exec timeout --kill-after=20 1800 unshare "${userns[@]}" --pid --fork --mount-proc --kill-child \
    --propagation private scripts/private-host.sh bash bench/run.sh "${again[@]}"
fi

# ---------------------------------------------------------------------------
# Inside the namespace.

# Servers run only here: a network of our own with nothing but loopback.
if [ "$(readlink /proc/self/ns/net)" = "$QUORVEL_BENCH_OUTER_NET" ] || [ "$(ip -o link show | wc -l)" -ne 1 ]; then
  echo "bench: not inside a private network namespace; refusing to start servers" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
raw="$work/raw"
mkdir -p "$raw" "$logs"
# The run's own certificate, for the loads whose clients speak TLS: made
# here, inside the namespace, and gone with the run's folder.
Certificate="$work/tls-cert.pem"
Key="$work/tls-key.pem"

# Progress goes to the terminal; everything else this shell says, such as its
# notice that ncat aborted itself past 1,024 descriptors, to a log.
exec {progress}>&2 2>"$logs/run.log"

serverPid=""
serverPids=""
bridgePid=""
# Set only once this run has its Wine environment (scripts/wine-env.sh): a
# prefix from the caller's environment is none of this run's business.
unset WINEPREFIX
wineReady=0

finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then say "failed ($status); the end of $logs/run.log:"; tail -5 "$logs/run.log" >&"$progress"; fi
  if [ -n "$bridgePid" ]; then kill -KILL -- "-$bridgePid" 2>/dev/null || true; fi
  if [ -n "$serverPid" ]; then kill "$serverPid" 2>/dev/null || true; fi
  if [ "$wineReady" -eq 1 ]; then quorvelWineEnd; fi
  rm -rf "$work"
}
trap finish EXIT

# A self-signed certificate (an EC key on P-256) that no client checks.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=relay.quorvel.test" -keyout "$Key" -out "$Certificate" 2>>"$logs/run.log" ||
  { say "openssl made no certificate; see $logs/run.log"; exit 1; }

# listening [PORT]: whether something listens there (default: the relay's port).
listening() {
  local port=${1:-$Port}
  ss -Hltn "sport = :$port" 2>/dev/null | grep -q "$ServerAddress:$port"
}

# awaitListening [PORT [PID]]: until the process listens there, or has ended.
awaitListening() {
  local port=${1:-$Port} pid=${2:-$serverPid} tries
  for tries in $(seq 1 300); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The ports are free again once the last server's sockets are closed; under
# Wine its wineserver closes them a moment after the program ends.
awaitPortFree() {
  local tries
  for tries in $(seq 1 100); do
    listening || listening "$WebSocketPort" || return 0
    sleep 0.1
  done
  say "port $Port or $WebSocketPort still taken"
  return 1
}

# The options the load gives Quorvel (and quorvel.exe): none, or the load
# table's SERVER OPTIONS, and the certificate for a TLS load; and ncat's
# for a TLS load (useOptions).
serverOptions=()
ncatOptions=()

# startQuorvel RUN [PROGRAM NAME]: this checkout's server, or another under
# its own name (the baseline); a load of browsers waits for their port too.
startQuorvel() {
  local program=${2:-$LinuxServer} name=${3:-quorvel}
  "$program" "${serverOptions[@]}" >"$logs/$name.$1.log" 2>&1 &
  serverPid=$!
  serverPids=$serverPid
  awaitListening || return 1
  if [[ " ${serverOptions[*]} " == *" --websocket "* ]]; then awaitListening "$WebSocketPort"; fi
}

# Browsers through Debian's websockify, as one bridges them to a relay
# without --websocket: Quorvel on its TCP port, without the load's
# --websocket, and websockify on the browsers' port in front of it, which
# makes a process for each browser. The server's figures count websockify
# and every process it made (the load generator's "PID+"). It runs in a
# process group of its own, which stopServer ends as a whole.
startWebsockify() {
  local options=() i
  for ((i = 0; i < ${#serverOptions[@]}; ++i)); do
    if [ "${serverOptions[i]}" = --websocket ]; then i=$((i + 1)); continue; fi
    options+=("${serverOptions[i]}")
  done
  "$LinuxServer" "${options[@]}" >"$logs/websockify.$1.log" 2>&1 &
  serverPid=$!
  awaitListening || return 1
  setsid websockify "$ServerAddress:$WebSocketPort" "$ServerAddress:$Port" >"$logs/websockify-bridge.$1.log" 2>&1 &
  bridgePid=$!
  awaitListening "$WebSocketPort" "$bridgePid" || return 1
  serverPids="$serverPid,$bridgePid+"
}

startNcat() {
  local mostClients=$2
  # ncat keeps a descriptor per client; its select() cannot take more than 1024.
  (ulimit -n "$(ulimit -Hn)"; exec ncat -l "$ServerAddress" "$Port" --broker --max-conns "$mostClients" "${ncatOptions[@]}") \
    >"$logs/ncat.$1.log" 2>&1 &
  serverPid=$!
  serverPids=$serverPid
  awaitListening
}

# The server under Wine is the program's process and its wineserver, which
# holds every socket: both count for CPU and memory.
startWine() {
  wine "$WindowsServer" "${serverOptions[@]}" >"$logs/wine.$1.log" 2>&1 &
  serverPid=$!
  awaitListening || return 1
  local holder
  holder=$(pgrep '^wineserver' | head -1)  # wineserver32 or wineserver64
  serverPids=$serverPid${holder:+,$holder}
}

# websockify ends the processes it made as it ends, but a SIGTERM that comes
# while Python runs a finalizer is lost, and it goes on: past 5 s its
# process group is killed.
stopBridge() {
  kill -TERM -- "-$bridgePid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    # Ended, or ended and not yet waited for.
    case "$(cut -d' ' -f3 "/proc/$bridgePid/stat" 2>/dev/null)" in ''|Z) break ;; esac
    sleep 0.1
  done
  kill -KILL -- "-$bridgePid" 2>/dev/null || true
  wait "$bridgePid" 2>/dev/null || true
  bridgePid=""
}

stopServer() {
  if [ -n "$bridgePid" ]; then stopBridge; fi
  if [ -n "$serverPid" ]; then
    kill "$serverPid" 2>/dev/null || true
    wait "$serverPid" 2>/dev/null || true
  fi
  # Every Wine load gets a wineserver of its own, as every Linux load gets a
  # fresh server: one that outlived an earlier quorvel.exe has been seen to
  # spin at a whole core under the next one's idle clients.
  if [ "$wineReady" -eq 1 ]; then
    timeout 30 wineserver -k 2>/dev/null || true
    timeout 30 wineserver -w 2>/dev/null || true
  fi
  serverPid=""
  serverPids=""
  awaitPortFree
}

# A server that reports a failed send per text it drops writes gigabytes
# beside thousands of stuck readers: its log keeps its first and last MiB.
trimLog() {
  local log=$1 size
  size=$(stat -c %s "$log" 2>/dev/null || echo 0)
  [ "$size" -gt $((4 * 1024 * 1024)) ] || return 0
  { head -c 1048576 "$log"; printf '\n[... %s bytes left out ...]\n' $((size - 2097152)); tail -c 1048576 "$log"; } \
    >"$log.trimmed"
  mv "$log.trimmed" "$log"
}

# load SERVER RUN ARGS...: one scenario against the running server; what it
# reports goes to $raw/SERVER.RUN.txt.
load() {
  local server=$1 run=$2
  shift 2
  timeout --kill-after=5 150 "$Loadgen" --host "$ServerAddress" --port "$Port" --server-pid "$serverPids" "$@" \
    >"$raw/$server.$run.txt" 2>"$raw/$server.$run.err" || say "$server $run: the load ended with $?"
  if ! kill -0 "$serverPid" 2>/dev/null; then
    say "$server $run: the server ended during the load: $(tail -c 160 "$logs/$server.$run.log" | tr '\n' ' ')"
  fi
}

# consoleCounts SERVER RUN ARGS...: for a flood of handshakes, the lines of
# Quorvel's console that the flood made, counted once the server has
# stopped, into the load's results: a failed or late handshake's, a
# refusal's and a failed accept's, each with its count of the lines left
# out, and all lines; and from those counts, how many handshakes failed and
# how many connections were refused in all. ncat says nothing of its
# clients.
consoleCounts() {
  local server=$1 run=$2 log
  shift 2
  [[ " $* " == *" --scenario tls-flood "* && "$server" != ncat ]] || return 0
  log="$logs/$server.$run.log"
  awk '
    /^TLS handshake (failed|took too long|failures not shown)/ { ++handshake }
    /^TLS handshake (failed|took too long): / { ++failed }
    /^TLS handshake failures not shown: / { failed += $NF }
    /^Client (refused|refusals not shown)/ { ++refusal }
    /^Client refused, / { ++refused }
    /^Client refusals not shown: / { refused += $NF }
    /^Accept (failed|failures not shown)/ { ++accept }
    END {
      printf "handshakeLines %d\nrefusalLines %d\nacceptLines %d\nconsoleLines %d\n", handshake, refusal, accept, NR
      printf "handshakesFailed %d\nconnectionsRefused %d\n", failed, refused
    }
  ' "$log" >>"$raw/$server.$run.txt"
}

# once SERVER RUN NCAT_MOST_CLIENTS ARGS...: a fresh server, one load, stopped.
once() {
  local server=$1 run=$2 mostClients=$3 started=1
  shift 3
  say "$run: $server"
  case "$server" in
    quorvel) startQuorvel "$run" || started=0 ;;
    baseline) startQuorvel "$run" "$BaselineServer" baseline || started=0 ;;
    websockify) startWebsockify "$run" || started=0 ;;
    ncat) startNcat "$run" "$mostClients" || started=0 ;;
    wine) startWine "$run" || started=0 ;;
  esac
  if [ "$started" -eq 1 ]; then load "$server" "$run" "$@"; else say "$server did not start"; fi
  stopServer
  [ "$started" -eq 1 ] && consoleCounts "$server" "$run" "$@"
  trimLog "$logs/$server.$run.log"
}

# mergeRounds SERVER NAME ROUNDS: one report from several rounds: each number
# the median over the rounds; served and serverAlive the least, so that a
# round that was not served shows.
mergeRounds() {
  local server=$1 name=$2 rounds=$3 round files=()
  for round in $(seq 1 "$rounds"); do files+=("$raw/$server.$name.r$round.txt"); done
  awk -v rounds="$rounds" -v Never=1e300 -v OFMT='%.4f' '
    { if (!($1 in seen)) { order[++keys] = $1; seen[$1] = 1 }
      values[$1, ++count[$1]] = $2 }
    END {
      for (k = 1; k <= keys; ++k) {
        key = order[k]; n = count[key]
        numeric = n == rounds
        for (i = 1; i <= n; ++i) numeric = numeric && values[key, i] ~ /^(-?[0-9.]+|never)$/
        if (!numeric) { print key, values[key, 1]; continue }
        # "never" (a text that some receiver never got) is later than any time.
        for (i = 1; i <= n; ++i) sorted[i] = values[key, i] == "never" ? Never : values[key, i] + 0
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
          t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
        chosen = (key == "served" || key == "serverAlive") ? sorted[1] : sorted[int((n + 1) / 2)]
        print key, chosen == Never ? "never" : chosen
      }
      print "rounds", rounds
    }' "${files[@]}" >"$raw/$server.$name.txt" 2>/dev/null || true
}

# nativeServers SERVERS: those of the load's servers that this run measures natively.
nativeServers() {
  local server chosenServers=""
  for server in $1; do
    case "$server" in
      quorvel) chosenServers+=" quorvel"; [ -n "$BaselineServer" ] && chosenServers+=" baseline" ;;
      ncat) [ "$withNcat" -eq 1 ] && chosenServers+=" ncat" ;;
      websockify) chosenServers+=" websockify" ;;
    esac
  done
  echo "$chosenServers"
}

# nativeRound RUN SERVERS ROUND ROUNDS NCAT_MOST ARGS...: one round of the
# load against each of its servers, each on a fresh server: in the table's
# order in odd rounds, the other way round in even ones. With one round the
# results are RUN's, else RUN.rROUND's.
nativeRound() {
  local name=$1 servers round=$3 rounds=$4 mostClients=$5 server
  servers=$(nativeServers "$2")
  shift 5
  # shellcheck disable=SC2086  # the servers are words
  if [ $((round % 2)) -eq 0 ]; then servers=$(printf '%s\n' $servers | tac | tr '\n' ' '); fi
  for server in $servers; do
    if [ "$rounds" -le 1 ]; then once "$server" "$name" "$mostClients" "$@"
    else once "$server" "$name.r$round" "$mostClients" "$@"; fi
  done
}

# mergeLoad RUN SERVERS ROUNDS: each server's rounds of the load, merged.
mergeLoad() {
  local server
  [ "$3" -gt 1 ] || return 0
  for server in $(nativeServers "$2"); do mergeRounds "$server" "$1" "$3"; done
}

# native RUN SERVERS ROUNDS NCAT_MOST ARGS...: the load's rounds, one after
# the other, so that a change in the machine's load meets every server.
native() {
  local name=$1 servers=$2 rounds=$3 mostClients=$4 round
  shift 4
  for round in $(seq 1 "$rounds"); do nativeRound "$name" "$servers" "$round" "$rounds" "$mostClients" "$@"; done
  mergeLoad "$name" "$servers" "$rounds"
}

# The pause alone, as the server makes it, apart from the work of a pass.
pauseProbe() {
  local server=$1
  if [ "$server" = wine ]; then
    { timeout 120 wine "$PauseProbeExe" && echo "served 1"; } >"$raw/wine.pause.txt" 2>>"$logs/run.log" || true
  else
    { timeout 60 "$PauseProbe" && echo "served 1"; } >"$raw/quorvel.pause.txt" || true
  fi
}

# winsockCosts RUN ARGS...: what Winsock calls cost under Wine, apart from any
# server (bench/winsockCosts.cpp, with its own arguments).
winsockCosts() {
  local run=$1
  shift
  timeout 240 wine "$WinsockCostsExe" "$@" >"$raw/wine.$run.txt" 2>>"$logs/run.log" || true
}

# A first start shows the namespace does what it should: Quorvel must find
# 127.0.0.20 as its host's second address.
serverOptions=()
startQuorvel check || { say "quorvel did not start"; exit 1; }
grep -q "Server (local) IP: $ServerAddress Port: $Port" "$logs/quorvel.check.log" || {
  say "quorvel chose another address:"; cat "$logs/quorvel.check.log" >&"$progress"; exit 1
}
stopServer

# useOptions OPTIONS ARGUMENTS: the load's server options, "-" for none; a
# load whose clients speak TLS (the load generator's --tls among its
# ARGUMENTS) has both servers serve TLS with the run's certificate.
useOptions() {
  serverOptions=()
  ncatOptions=()
  # shellcheck disable=SC2206  # the options are words
  [ "$1" = - ] || serverOptions=($1)
  if [[ " $2 " == *" --tls "* ]]; then
    serverOptions+=(--tls-cert "$Certificate" --tls-key "$Key")
    ncatOptions=(--ssl --ssl-cert "$Certificate" --ssl-key "$Key")
  fi
}

# The chosen loads that run natively, as loads() gives them.
nativeLoads() {
  local run group servers rest
  while IFS=$'\t' read -r run group servers rest; do
    chosen "$run" "$group" || continue
    [[ " $servers " == *" quorvel "* || " $servers " == *" ncat "* ]] || continue
    printf '%s\t%s\t%s\t%s\n' "$run" "$group" "$servers" "$rest"
  done < <(loads)
}

started=$(date +%s)
if [ "$roundsForAll" -eq 0 ]; then
  while IFS=$'\t' read -r -u 3 run group servers rounds mostClients options arguments; do
    useOptions "$options" "$arguments"
    if [ "$arguments" = pause-probe ]; then
      [[ " $servers " == *" quorvel "* ]] && pauseProbe quorvel
      continue
    fi
    # shellcheck disable=SC2086  # the arguments are words
    native "$run" "$servers" "$rounds" "$mostClients" $arguments
  done 3< <(nativeLoads)
else
  for round in $(seq 1 "$roundsForAll"); do
    say "round $round of $roundsForAll"
    while IFS=$'\t' read -r -u 3 run group servers rounds mostClients options arguments; do
      useOptions "$options" "$arguments"
      if [ "$arguments" = pause-probe ]; then
        [[ " $servers " == *" quorvel "* && "$round" -eq 1 ]] && pauseProbe quorvel
        continue
      fi
      # shellcheck disable=SC2086  # the arguments are words
      nativeRound "$run" "$servers" "$round" "$roundsForAll" "$mostClients" $arguments
    done 3< <(nativeLoads)
  done
  while IFS=$'\t' read -r -u 3 run group servers rounds rest; do
    mergeLoad "$run" "$servers" "$roundsForAll"
  done 3< <(nativeLoads)
fi
linuxSeconds=$(($(date +%s) - started))

wineLoads=$(loads | awk -F'\t' '(" " $3 " ") ~ / wine / { print $1 "\t" $2 }' | while IFS=$'\t' read -r run group; do
  chosen "$run" "$group" && echo "$run"; done || true)
wineSeconds=0
if [ "$withWine" -eq 1 ] && [ -n "$wineLoads" ]; then
  started=$(date +%s)
  # shellcheck source=scripts/wine-env.sh
  source scripts/wine-env.sh
  say "Wine: the project's Wine environment (scripts/wine-env.sh; its first use makes a prefix, a minute)"
  if quorvelWineBegin; then
    wineReady=1
    while IFS=$'\t' read -r -u 3 run group servers rounds mostClients options arguments; do
      [[ " $servers " == *" wine "* ]] || continue
      chosen "$run" "$group" || continue
      useOptions "$options" "$arguments"
      if [ "$arguments" = pause-probe ]; then pauseProbe wine; continue; fi
      if [[ "$arguments" == winsock-costs* ]]; then
        say "$run: wine"
        # shellcheck disable=SC2086  # the arguments are words
        winsockCosts $run ${arguments#winsock-costs}
        continue
      fi
      # shellcheck disable=SC2086
      once wine "$run" - $arguments
    done 3< <(loads)
    quorvelWineEnd
    wineReady=0
  else
    say "no Wine environment; see $logs/run.log"
  fi
  wineSeconds=$(($(date +%s) - started))
fi

# ---------------------------------------------------------------------------
# The raw results, and the report drawn from them.

# Which server was measured: the given binary, or this checkout's commit and
# whether its code had changes not committed yet.
serverSource() {
  local name=$1 given=$2 path=$3 commit
  if [ "$given" -eq 1 ]; then echo "$name $path"; return; fi
  commit=$(git rev-parse --short HEAD 2>/dev/null) || { echo "$name source unknown"; return; }
  if git diff --quiet HEAD -- server relay console platform 2>/dev/null; then
    echo "$name at commit $commit"
  else
    echo "$name at commit $commit with uncommitted changes"
  fi
}

runs="$Results/runs$suffix.txt"
{
  echo "== meta"
  echo "label $label"
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine $(nproc) cores, $(uname -r), $(ncat --version 2>&1 | head -1 | sed 's/ *( .*//'), $(openssl version | cut -d' ' -f1,2)"
  echo "source $(serverSource server "$([[ "$givenServers" == *linux* ]] && echo 1 || echo 0)" "$LinuxServer")"
  echo "sourceExe $(serverSource quorvel.exe "$([[ "$givenServers" == *windows* ]] && echo 1 || echo 0)" "$WindowsServer")"
  [ -n "$BaselineServer" ] && echo "baseline $BaselineServer"
  [ "$roundsForAll" -gt 0 ] && echo "roundsForAll $roundsForAll"
  echo "only $only"
  echo "linuxSeconds $linuxSeconds"
  echo "wineSeconds $wineSeconds"
  echo "tickMs $((1000 / $(getconf CLK_TCK)))"
  for file in "$raw"/*.txt; do
    [ -e "$file" ] || continue
    echo "== $(basename "$file" .txt)"
    cat "$file"
  done
} >"$runs"

report="$Results/latest$suffix.txt"
bench/report.sh "$runs" --plot "$Results/latency$suffix" >"$report"
cat "$report"
say "raw results in $runs; bench/report.sh $runs draws the report again"
