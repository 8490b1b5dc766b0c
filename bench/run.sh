#!/usr/bin/env bash
# Measures Quorvel beside Debian's ncat in broker mode, on the same loads, one
# after the other in one run, then quorvel.exe under Wine on a shorter set.
# Everything runs in a private network, UTS, mount and PID namespace that this
# script makes for itself: the host is relay.quorvel.test at 127.0.0.7 and
# 127.0.0.20, so Quorvel listens on 127.0.0.20:8088, and every byte stays on
# that namespace's loopback. When the namespace's first process ends, the
# kernel ends every process left in it.
#
#   bench/run.sh             the whole run (a few minutes)
#   bench/run.sh --no-wine   without the Wine part
#
# Writes bench/results/latest.txt (the tables and the goals), runs.txt (what
# each load reported), latency.dat and latency.png (latency against the
# number of receivers). The servers' console output goes to files in
# bench/results/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

Port=8088
SparseRounds=3
ServerAddress=127.0.0.20
Results=bench/results
Loadgen=build/linux/bench/quorvel_loadgen
LinuxServer=build/linux/server/quorvel
WindowsServer=build/windows/server/quorvel.exe

withWine=1
for argument in "$@"; do
  case "$argument" in
    --no-wine) withWine=0 ;;
    *) echo "unknown option: $argument" >&2; exit 2 ;;
  esac
done

say() { echo "bench: $*" >&"${progress:-2}"; }

# ---------------------------------------------------------------------------
# Outside the namespace: what the run needs, and the builds.

# The project's own scripts install what is missing and build both servers
# and the load generator.
buildAll() {
  local log="$Results/logs/build.log"
  say "building build/linux and build/windows; output in $log"
  scripts/build.sh >"$log" 2>&1 || { tail -20 "$log" >&2; say "the build failed"; exit 1; }
}

if [ -z "${QUORVEL_BENCH_OUTER_NET:-}" ]; then
  scripts/install-deps.sh
  mkdir -p "$Results/logs"
  rm -f "$Results"/logs/*.log
  buildAll
  userns=()
  if [ "$(id -u)" -ne 0 ]; then userns=(--user --map-root-user); fi
  export QUORVEL_BENCH_OUTER_NET
  QUORVEL_BENCH_OUTER_NET=$(readlink /proc/self/ns/net)
  # The whole run is bounded: past this the namespace and all in it are killed.
  exec timeout --kill-after=20 1200 unshare "${userns[@]}" --net --uts --mount --pid --fork --mount-proc \
    --kill-child --propagation private scripts/private-host.sh bash bench/run.sh "$@"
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
logs="$Results/logs"
mkdir -p "$raw" "$logs"

# Progress goes to the terminal; everything else this shell says, such as its
# notice that ncat aborted itself past 1,024 descriptors, to a log.
exec {progress}>&2 2>"$logs/run.log"

serverPid=""
serverPids=""
# Set only once this run has its own Wine prefix: a prefix from the caller's
# environment is none of this run's business.
unset WINEPREFIX
wineReady=0

finish() {
  local status=$?
  if [ "$status" -ne 0 ]; then say "failed ($status); the end of $logs/run.log:"; tail -5 "$logs/run.log" >&"$progress"; fi
  if [ -n "$serverPid" ]; then kill "$serverPid" 2>/dev/null || true; fi
  if [ "$wineReady" -eq 1 ]; then timeout 30 wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT


listening() {
  ss -Hltn "sport = :$Port" 2>/dev/null | grep -q "$ServerAddress:$Port"
}

awaitListening() {
  local tries
  for tries in $(seq 1 300); do
    listening && return 0
    kill -0 "$serverPid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The port is free again once the last server's sockets are closed; under Wine
# its wineserver closes them a moment after the program ends.
awaitPortFree() {
  local tries
  for tries in $(seq 1 100); do
    listening || return 0
    sleep 0.1
  done
  say "port $Port still taken"
  return 1
}

startQuorvel() {
  "$LinuxServer" >"$logs/quorvel.$1.log" 2>&1 &
  serverPid=$!
  serverPids=$serverPid
  awaitListening
}

startNcat() {
  local mostClients=$2
  # ncat keeps a descriptor per client; its select() cannot take more than 1024.
  (ulimit -n "$(ulimit -Hn)"; exec ncat -l "$ServerAddress" "$Port" --broker --max-conns "$mostClients") \
    >"$logs/ncat.$1.log" 2>&1 &
  serverPid=$!
  serverPids=$serverPid
  awaitListening
}

# The server under Wine is the program's process and its wineserver, which
# holds every socket: both count for CPU and memory.
startWine() {
  wine "$WindowsServer" >"$logs/wine.$1.log" 2>&1 &
  serverPid=$!
  awaitListening || return 1
  local holder
  holder=$(pgrep '^wineserver' | head -1)  # wineserver32 or wineserver64
  serverPids=$serverPid${holder:+,$holder}
}

stopServer() {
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

# once SERVER RUN NCAT_MOST_CLIENTS ARGS...: a fresh server, one load, stopped.
once() {
  local server=$1 run=$2 mostClients=$3 started=1
  shift 3
  say "$run: $server"
  case "$server" in
    quorvel) startQuorvel "$run" || started=0 ;;
    ncat) startNcat "$run" "$mostClients" || started=0 ;;
    wine) startWine "$run" || started=0 ;;
  esac
  if [ "$started" -eq 1 ]; then load "$server" "$run" "$@"; else say "$server did not start"; fi
  stopServer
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

# pair NAME ROUNDS NCAT_MOST_CLIENTS ARGS...: the same load against Quorvel and
# against ncat, one after the other, each on a fresh server; with several
# rounds they alternate, so that a change in the machine's load meets both.
pair() {
  local name=$1 rounds=$2 mostClients=$3 round
  shift 3
  if [ "$rounds" -eq 1 ]; then
    once quorvel "$name" - "$@"
    once ncat "$name" "$mostClients" "$@"
    return
  fi
  for round in $(seq 1 "$rounds"); do
    once quorvel "$name.r$round" - "$@"
    once ncat "$name.r$round" "$mostClients" "$@"
  done
  mergeRounds quorvel "$name" "$rounds"
  mergeRounds ncat "$name" "$rounds"
}

# A first start shows the namespace does what it should: Quorvel must find
# 127.0.0.20 as its host's second address.
startQuorvel check || { say "quorvel did not start"; exit 1; }
grep -q "Server (local) IP: $ServerAddress Port: $Port" "$logs/quorvel.check.log" || {
  say "quorvel chose another address:"; cat "$logs/quorvel.check.log" >&"$progress"; exit 1
}
stopServer

started=$(date +%s)
pair idle-1000 1 1010 --scenario idle --clients 1000 --seconds 5
pair idle-10000 1 10010 --scenario idle --clients 10000 --seconds 5
# Sub-millisecond latencies move with the machine's load: three rounds each.
for receivers in 10 100 1000; do
  pair "sparse-$receivers" "$SparseRounds" $((receivers + 10)) --scenario sparse --receivers "$receivers" --texts 300 --interval-ms 5
done
pair sparse-10000 1 10010 --scenario sparse --receivers 10000 --texts 300 --interval-ms 5
pair chatter 1 110 --scenario chatter --clients 100 --interval-ms 20 --seconds 4
pair stuck 1 40 --scenario stuck --stuck-readers 1 --receivers 10 --senders 8 --interval-ms 10 --seconds 3
pair unstuck 1 40 --scenario stuck --stuck-readers 0 --receivers 10 --senders 8 --interval-ms 10 --seconds 3
pair throughput 1 20 --scenario throughput --receivers 10 --seconds 4
# The pause alone, as the server makes it, apart from the work of a pass.
{ build/linux/bench/quorvel_pause_probe && echo "served 1"; } >"$raw/quorvel.pause.txt"
linuxSeconds=$(($(date +%s) - started))

wineSeconds=0
if [ "$withWine" -eq 1 ]; then
  started=$(date +%s)
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineReady=1
  say "making a fresh Wine prefix"
  if timeout 300 wineboot -i >"$logs/wineboot.log" 2>&1; then
    timeout 60 wineserver -w || true
    once wine throughput - --scenario throughput --receivers 10 --seconds 4
    once wine sparse-10 - --scenario sparse --receivers 10 --texts 300 --interval-ms 5
    once wine sparse-100 - --scenario sparse --receivers 100 --texts 300 --interval-ms 5
    once wine idle-1000 - --scenario idle --clients 1000 --seconds 5
    { timeout 120 wine build/windows/bench/quorvel_pause_probe.exe && echo "served 1"; } >"$raw/wine.pause.txt" 2>>"$logs/run.log" || true
  else
    say "wineboot failed; see $logs/wineboot.log"
  fi
  timeout 30 wineserver -k 2>/dev/null || true
  wineSeconds=$(($(date +%s) - started))
fi

# ---------------------------------------------------------------------------
# The tables.

# value SERVER NAME KEY: what that load reported, or nothing.
value() {
  local file="$raw/$1.$2.txt"
  [ -f "$file" ] && awk -v key="$3" '$1 == key { print $2; exit }' "$file"
  return 0
}

served() {
  [ "$(value "$1" "$2" served)" = "1" ] && [ "$(value "$1" "$2" serverAlive)" != "0" ]
}

# shown SERVER NAME KEY DECIMALS: the value for the table.
shown() {
  if ! served "$1" "$2"; then echo "not served"; return; fi
  local number
  number=$(value "$1" "$2" "$3")
  if [ -z "$number" ] || [ "$number" = "-1.0000" ]; then echo "-"; return; fi
  if [ "$number" = never ]; then echo never; return; fi
  awk -v n="$number" -v d="$4" 'BEGIN { printf "%.*f\n", d, n }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^-?[0-9.]+$/ || b !~ /^-?[0-9.]+$/ || b + 0 == 0) { print "-"; exit }
    r = a / b
    printf (r < 0.1 && r > -0.1) ? "%.4f\n" : "%.2f\n", r }'
}

table=""
line() { table+=$(printf '| %-16s | %-44s | %14s | %14s | %8s |' "$@")$'\n'; }
header() {
  table=""
  line scenario measure "$1" ncat "ratio"
  table+="|------------------|----------------------------------------------|---------------:|---------------:|---------:|"$'\n'
}

# row SCENARIO MEASURE NAME KEY DECIMALS [SERVER]: a measure for SERVER (quorvel
# unless given) and for ncat on the same load, and their ratio.
row() {
  local ours=${6:-quorvel}
  local mine theirs
  mine=$(shown "$ours" "$3" "$4" "$5")
  theirs=$(shown ncat "$3" "$4" "$5")
  line "$1" "$2" "$mine" "$theirs" "$(ratio "$mine" "$theirs")"
}

# ownRow: a measure that only means something for Quorvel.
ownRow() {
  local ours=${6:-quorvel}
  line "$1" "$2" "$(shown "$ours" "$3" "$4" "$5")" "-" "-"
}

grouped() { echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'; }

servedRow() {
  local mine theirs
  mine=$(served quorvel "$2" && echo yes || echo "not served")
  theirs=$(served ncat "$2" && echo yes || echo "not served")
  line "$1" "served (every client got a check text)" "$mine" "$theirs" "-"
}

stuckRatio() {
  ratio "$(shown "$1" stuck probeP99Ms 3)" "$(shown "$1" unstuck probeP99Ms 3)"
}

header quorvel
for clients in 1000 10000; do
  label="idle $(grouped "$clients")"
  servedRow "$label" "idle-$clients"
  row "$label" "server CPU, % of one core" "idle-$clients" serverCpuPercent 2
  row "$label" "resident memory per client, bytes" "idle-$clients" rssPerClientBytes 0
done
for receivers in 10 100 1000 10000; do
  label="sparse $(grouped "$receivers")"
  row "$label" "latency p50, ms (until the last receiver)" "sparse-$receivers" textP50Ms 3
  row "$label" "latency p99, ms" "sparse-$receivers" textP99Ms 3
  row "$label" "texts that reached every receiver (of 300)" "sparse-$receivers" textReachedAll 0
done
row "chatter 100" "delivered, %" chatter deliveredPercent 2
row "chatter 100" "server CPU, % of one core" chatter serverCpuPercent 1
row "chatter 100" "server CPU ms per 1,000 deliveries" chatter serverCpuMsPer1000Deliveries 3
row "chatter 100" "latency p50, ms (until the last of 99)" chatter textP50Ms 2
row "chatter 100" "latency p99, ms" chatter textP99Ms 2
for name in stuck unstuck; do
  label=$([ "$name" = stuck ] && echo "stuck reader" || echo "no stuck reader")
  row "$label" "blast bytes every healthy receiver got, %" "$name" blastSharePercent 2
  row "$label" "blast bytes sent (8 senders, 3 s)" "$name" blastBytesSent 0
  row "$label" "probe latency p50, ms" "$name" probeP50Ms 3
  row "$label" "probe latency p99, ms" "$name" probeP99Ms 3
  row "$label" "probes that reached every receiver (of 300)" "$name" probeReachedAll 0
done
line "stuck reader" "probe p99 with / without stuck reader, x" "$(stuckRatio quorvel)" "$(stuckRatio ncat)" "-"
row throughput "received bytes/s per receiver, 1 sender" throughput bytesPerSecondPerReceiver 0
ownRow throughput "% of the 512,000 B/s ceiling" throughput ceilingPercent 1
ownRow throughput "pass period, ms (512 B / bytes per second)" throughput passPeriodMs 3
row throughput "server CPU, % of one core" throughput serverCpuPercent 1
ownRow pause "the relay's 1 ms pause alone, p50, ms" pause pauseP50Ms 3
ownRow pause "the relay's 1 ms pause alone, p99, ms" pause pauseP99Ms 3
linuxTable=$table

wineTable=""
if [ "$withWine" -eq 1 ]; then
  header "quorvel.exe"
  row throughput "received bytes/s per receiver, 1 sender" throughput bytesPerSecondPerReceiver 0 wine
  ownRow throughput "% of the 512,000 B/s ceiling" throughput ceilingPercent 1 wine
  ownRow throughput "pass period, ms (512 B / bytes per second)" throughput passPeriodMs 3 wine
  ownRow pause "the relay's 1 ms pause alone, p50, ms" pause pauseP50Ms 3 wine
  ownRow pause "the relay's 1 ms pause alone, p99, ms" pause pauseP99Ms 3 wine
  for receivers in 10 100; do
    row "sparse $receivers" "latency p50, ms (until the last receiver)" "sparse-$receivers" textP50Ms 3 wine
    row "sparse $receivers" "latency p99, ms" "sparse-$receivers" textP99Ms 3 wine
  done
  row "idle 1,000" "server CPU, % of one core" idle-1000 serverCpuPercent 2 wine
  row "idle 1,000" "resident memory per client, bytes" idle-1000 rssPerClientBytes 0 wine
  wineTable=$table
fi

# ---------------------------------------------------------------------------
# The goals, each met or not, with its figure.

number() { local v; v=$(shown "$@"); [[ "$v" =~ ^-?[0-9.]+$ ]] && echo "$v" || echo ""; }

# verdict TEXT FIGURE CONDITION: CONDITION is an awk expression over the figure's numbers.
goals=""
verdict() {
  local text=$1 figure=$2 condition=$3
  local met
  met=$(awk "BEGIN { print (($condition) ? \"met\" : \"not met\") }" 2>/dev/null || echo "not met")
  goals+="- $text: $met ($figure)"$'\n'
}

idleCpu=$(number quorvel idle-10000 serverCpuPercent 2)
idleMemory=$(number quorvel idle-10000 rssPerClientBytes 0)
verdict "idle: at most 0.5% of one core with 10,000 idle clients" "${idleCpu:-?}%" "\"$idleCpu\" != \"\" && $idleCpu+0 <= 0.5"
verdict "idle: at most 4 KiB resident memory per idle client" "${idleMemory:-?} bytes per client at 10,000" \
  "\"$idleMemory\" != \"\" && $idleMemory+0 <= 4096"
for receivers in 10 100 1000; do
  mine=$(number quorvel "sparse-$receivers" textP50Ms 3)
  theirs=$(number ncat "sparse-$receivers" textP50Ms 3)
  if [ "$receivers" -eq 10 ]; then
    verdict "sparse p50 at 10 receivers at most 1.2x ncat's" "${mine:-?} ms vs ${theirs:-?} ms, $(ratio "$mine" "$theirs")x" \
      "\"$mine\" != \"\" && \"$theirs\" != \"\" && $mine+0 <= 1.2 * $theirs"
  else
    verdict "sparse p50 at $(grouped "$receivers") receivers below ncat's" "${mine:-?} ms vs ${theirs:-?} ms, $(ratio "$mine" "$theirs")x" \
      "\"$mine\" != \"\" && (\"$theirs\" == \"\" || $mine+0 < $theirs+0)"
  fi
done
manyServed=$(served quorvel sparse-10000 && [ "$(value quorvel sparse-10000 textReachedAllPercent)" = "100.0000" ] && echo 1 || echo 0)
verdict "sparse: 10,000 receivers served" \
  "$(shown quorvel sparse-10000 textReachedAllPercent 1)% of texts reached all, p50 $(shown quorvel sparse-10000 textP50Ms 3) ms" \
  "$manyServed == 1"
delivered=$(number quorvel chatter deliveredPercent 2)
mine=$(number quorvel chatter serverCpuMsPer1000Deliveries 3)
theirs=$(number ncat chatter serverCpuMsPer1000Deliveries 3)
verdict "chatter: 100% delivered" "${delivered:-?}%" "\"$delivered\" != \"\" && $delivered+0 >= 100"
verdict "chatter: at most half of ncat's server CPU for the same deliveries" \
  "${mine:-?} vs ${theirs:-?} CPU ms per 1,000 deliveries, $(ratio "$mine" "$theirs")x" \
  "\"$mine\" != \"\" && \"$theirs\" != \"\" && $mine+0 <= 0.5 * $theirs"
share=$(number quorvel stuck blastSharePercent 2)
withStuck=$(number quorvel stuck probeP99Ms 3)
withoutStuck=$(number quorvel unstuck probeP99Ms 3)
verdict "stuck reader: healthy receivers get every byte" "${share:-?}% of the blast bytes" \
  "\"$share\" != \"\" && $share+0 >= 100"
verdict "stuck reader: probe p99 within 1.5x of the run without one" \
  "${withStuck:-?} ms vs ${withoutStuck:-?} ms, $(ratio "$withStuck" "$withoutStuck")x" \
  "\"$withStuck\" != \"\" && \"$withoutStuck\" != \"\" && $withStuck+0 <= 1.5 * $withoutStuck"
ceiling=$(number quorvel throughput ceilingPercent 1)
verdict "throughput: at least 90% of the 512,000 B/s ceiling" \
  "${ceiling:-?}%, $(shown quorvel throughput bytesPerSecondPerReceiver 0) B/s" "\"$ceiling\" != \"\" && $ceiling+0 >= 90"
if [ "$withWine" -eq 1 ]; then
  winePause=$(number wine pause pauseP50Ms 3)
  verdict "Wine: the relay's pause close to 1 ms (p50 at most 1.25 ms)" \
    "p50 ${winePause:-?} ms, p99 $(shown wine pause pauseP99Ms 3) ms" "\"$winePause\" != \"\" && $winePause+0 <= 1.25"
fi

# ---------------------------------------------------------------------------
# The latency plot: p50 and p99 against the number of receivers.

{
  echo "# receivers quorvel_p50 quorvel_p99 ncat_p50 ncat_p99 wine_p50 wine_p99 (ms; ? = not served or not run)"
  for receivers in 10 100 1000 10000; do
    fields="$receivers"
    for server in quorvel ncat wine; do
      for key in textP50Ms textP99Ms; do
        v=$(number "$server" "sparse-$receivers" "$key" 4)
        fields+=" ${v:-?}"
      done
    done
    echo "$fields"
  done
} >"$Results/latency.dat"

wineCurves=""
if [ "$withWine" -eq 1 ]; then
  wineCurves=", '' using 1:6 with linespoints lw 2 pt 8 lc rgb '#2ca02c' title 'quorvel.exe under Wine p50', \
'' using 1:7 with linespoints lw 2 dt 2 pt 8 lc rgb '#2ca02c' title 'quorvel.exe under Wine p99'"
fi
ncatLabel=""
if [ -z "$(number ncat sparse-10000 textP50Ms 4)" ]; then
  ncatLabel="set label 'ncat: not served' at 10000,0.2 right textcolor rgb '#d62728'"
fi
gnuplot <<EOF 2>"$work/gnuplot.err" || say "gnuplot failed: $(cat "$work/gnuplot.err")"
set terminal pngcairo size 960,600 font 'Sans,11'
set output '$Results/latency.png'
set title 'One sender, a 64-byte text every 5 ms: time until the last receiver has it'
set datafile missing '?'
set logscale xy
set xrange [6:16000]
set xtics ('10' 10, '100' 100, '1,000' 1000, '10,000' 10000)
set xlabel 'receivers'
set ylabel 'latency, ms'
set grid
set key top left
$ncatLabel
plot '$Results/latency.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'Quorvel p50', \
  '' using 1:3 with linespoints lw 2 dt 2 pt 7 lc rgb '#1f77b4' title 'Quorvel p99', \
  '' using 1:4 with linespoints lw 2 pt 5 lc rgb '#d62728' title 'ncat --broker p50', \
  '' using 1:5 with linespoints lw 2 dt 2 pt 5 lc rgb '#d62728' title 'ncat --broker p99'$wineCurves
EOF

# ---------------------------------------------------------------------------
# The report.

# Which server was measured: the commit, and whether its code had changes
# not committed yet.
serverSource() {
  local commit
  commit=$(git rev-parse --short HEAD 2>/dev/null) || { echo "server source unknown"; return; }
  if git diff --quiet HEAD -- server relay console platform 2>/dev/null; then
    echo "server at commit $commit"
  else
    echo "server at commit $commit with uncommitted changes"
  fi
}

{
  echo "Quorvel beside ncat --broker, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "$(nproc) cores, $(uname -r), $(ncat --version 2>&1 | head -1 | sed 's/ *( .*//'), $(serverSource)"
  echo "Linux loads ${linuxSeconds}s, Wine loads ${wineSeconds}s. One run on a shared machine: medians and ratios count."
  echo "Sparse at 10, 100 and 1,000 receivers: the median of $SparseRounds rounds that alternate the servers."
  tickMs=$((1000 / $(getconf CLK_TCK)))
  echo "Server CPU comes from /proc in ticks of $tickMs ms: over the 5 s of idle, steps of $(awk -v t="$tickMs" 'BEGIN { print t / 50 }')% of a core."
  echo "\"never\": a p50 or p99 that falls on texts that never reached every receiver."
  echo
  echo "$linuxTable"
  if [ "$withWine" -eq 1 ]; then
    echo "Under Wine (quorvel.exe, CPU and memory of the program and its wineserver; ncat from the run above):"
    echo
    echo "$wineTable"
  fi
  echo "Goals:"
  echo
  echo -n "$goals"
} >"$Results/latest.txt"

for file in "$raw"/*.txt; do
  echo "== $(basename "$file" .txt)"
  cat "$file"
done >"$Results/runs.txt"

cat "$Results/latest.txt"
