#!/usr/bin/env bash
# Renders the benchmark's report from raw results that bench/run.sh wrote,
# without running anything again: the tables and the goals of one run, with
# the plot of latency against receivers; or two runs side by side.
#
#   bench/report.sh RUNS [--plot BASE]   one run, on standard output; --plot
#                                        also writes BASE.dat and BASE.png
#                                        (when the run has sparse loads)
#   bench/report.sh BEFORE AFTER         two runs (say, an old server and a
#                                        new one): each measure of ours from
#                                        both, and the second over the first
#
# e.g. bench/report.sh bench/results/runs.txt
#      bench/report.sh bench/results/runs-before.txt bench/results/runs-after.txt
#
# What the tables hold and how they are labelled comes from
# bench/scenarios.txt, the same table that says what bench/run.sh runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; }

files=() plot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --plot) [ $# -ge 2 ] || { echo "report.sh: --plot needs a file name" >&2; exit 2; }
            plot=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "report.sh: unknown option: $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
if [ ${#files[@]} -lt 1 ] || [ ${#files[@]} -gt 2 ] || { [ ${#files[@]} -eq 2 ] && [ -n "$plot" ]; }; then
  usage >&2
  exit 2
fi
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "report.sh: no such file: $file" >&2; exit 2; }
done

if [ ${#files[@]} -eq 2 ]; then
  exec awk -f "$here/report.awk" "$here/scenarios.txt" "${files[@]}"
fi

data=""
if [ -n "$plot" ]; then
  data="$plot.dat"
  rm -f "$data.new"
fi
awk -v plot="${data:+$data.new}" -f "$here/report.awk" "$here/scenarios.txt" "${files[0]}"
[ -n "$data" ] && [ -f "$data.new" ] || exit 0
mv "$data.new" "$data"

# The plot: p50 and p99 against the number of receivers, for each server
# that has figures; a server that served none at the most receivers says so.
title=$(sed -n '1s/^# //p' "$data")
curves=("'$data' using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'Quorvel p50'"
  "'' using 1:3 with linespoints lw 2 dt 2 pt 7 lc rgb '#1f77b4' title 'Quorvel p99'")
if awk '!/^#/ && $4 != "?" { found = 1 } END { exit !found }' "$data"; then
  curves+=("'' using 1:4 with linespoints lw 2 pt 5 lc rgb '#d62728' title 'ncat --broker p50'"
    "'' using 1:5 with linespoints lw 2 dt 2 pt 5 lc rgb '#d62728' title 'ncat --broker p99'")
fi
if awk '!/^#/ && $6 != "?" { found = 1 } END { exit !found }' "$data"; then
  curves+=("'' using 1:6 with linespoints lw 2 pt 8 lc rgb '#2ca02c' title 'quorvel.exe under Wine p50'"
    "'' using 1:7 with linespoints lw 2 dt 2 pt 8 lc rgb '#2ca02c' title 'quorvel.exe under Wine p99'")
fi
most=$(awk '!/^#/ { if ($1 + 0 > most + 0) { most = $1; ncat = $4 } } END { print most, ncat }' "$data")
ncatLabel=""
if [ "${most#* }" = "?" ]; then
  ncatLabel="set label 'ncat: not served' at ${most% *},0.2 right textcolor rgb '#d62728'"
fi
plotList=$(printf '%s, ' "${curves[@]}")
gnuplot <<EOF || echo "report.sh: gnuplot failed" >&2
set terminal pngcairo size 960,600 font 'Sans,11'
set output '$plot.png'
set title '$title'
set datafile missing '?'
set logscale xy
set xrange [6:16000]
set xtics ('10' 10, '100' 100, '1,000' 1000, '10,000' 10000)
set xlabel 'receivers'
set ylabel 'latency, ms'
set grid
set key top left
$ncatLabel
plot ${plotList%, }
EOF
