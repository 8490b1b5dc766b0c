#!/usr/bin/env bash
# Renders the cluster benchmark's report from raw results that
# bench/cluster/run.sh wrote, without running anything again: the table and
# the goals, and with --plot the latency against receivers.
#
#   bench/cluster/report.sh RUNS [--plot BASE]   --plot also writes BASE.dat and BASE.png
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

runs="" plot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --plot) plot=${2:?--plot needs a file name}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) runs=$1; shift ;;
  esac
done
[ -f "$runs" ] || { echo "report.sh: no such file: $runs" >&2; exit 2; }

awk -v plot="${plot:+$plot.dat}" -f "$here/report.awk" "$here/loads.txt" "$runs"
[ -n "$plot" ] && [ -f "$plot.dat" ] || exit 0
gnuplot <<GNUPLOT || echo "report.sh: gnuplot failed" >&2
set terminal pngcairo size 960,600 font 'Sans,11'
set output '$plot.png'
set title "Latency until the last receiver: one relay alone, and the same receivers\nspread over relays of one room (2 relays at 10 and 100 receivers, 4 at 10,000 and 40,000)"
set datafile missing '?'
set logscale xy
set xrange [6:60000]
set xtics ('10' 10, '100' 100, '1,000' 1000, '10,000' 10000, '40,000' 40000)
set xlabel 'receivers'
set ylabel 'latency, ms'
set grid
set key top left
plot '$plot.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'one relay p50', \
     '' using 1:3 with linespoints lw 2 dt 2 pt 7 lc rgb '#1f77b4' title 'one relay p99', \
     '' using 1:4 with linespoints lw 2 pt 5 lc rgb '#ff7f0e' title 'relays of one room p50', \
     '' using 1:5 with linespoints lw 2 dt 2 pt 5 lc rgb '#ff7f0e' title 'relays of one room p99'
GNUPLOT
