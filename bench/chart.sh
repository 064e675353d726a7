#!/usr/bin/env bash
# Draws a results file of bench/relay.sh as a chart: per scenario, the median items/s and
# the median CPU time per item of each proxy, side by side.
#
#   bench/chart.sh <results.tsv> [<chart.png>]      (default: the results file with .png)
set -euo pipefail
results=${1:?usage: $0 <results.tsv> [<chart.png>]}
chart=${2:-${results%.tsv}.png}
command -v gnuplot >/dev/null || { echo "missing gnuplot: run scripts/install-deps.sh bench" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One row per scenario, in the order they ran: scenario, then for each proxy (in the order
# they ran) its median items/s and its median CPU us/item.
awk -F'\t' '
  NR == 1 || $3 == "direct" { next }   # the load alone: no proxy, no CPU figure
  !($1 in seenS) { seenS[$1] = 1; scen[++ns] = $1 }
  !($3 in seenP) { seenP[$3] = 1; prox[++np] = $3 }
  { k = $1 SUBSEP $3; n[k]++; rps[k, n[k]] = $4; cpu[k, n[k]] = $7 }
  function median(arr, k, count,   i, j, t, v) {
    for (i = 1; i <= count; i++) v[i] = arr[k, i] + 0
    for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return count ? v[int((count + 1) / 2)] : 0
  }
  END {
    printf "scenario"
    for (p = 1; p <= np; p++) printf "\t%s\t%s", prox[p], prox[p]
    print ""
    for (s = 1; s <= ns; s++) {
      printf "%s", scen[s]
      for (p = 1; p <= np; p++) {
        k = scen[s] SUBSEP prox[p]
        printf "\t%s\t%s", median(rps, k, n[k]), median(cpu, k, n[k])
      }
      print ""
    }
  }
' "$results" >"$tmp/data.tsv"
proxies=$(head -1 "$tmp/data.tsv" | awk -F'\t' '{ for (i = 2; i <= NF; i += 2) printf "%s ", $i }')
count=$(wc -w <<<"$proxies")

gnuplot <<EOF
set terminal pngcairo size 1100,460 font "sans,10"
set output "$chart"
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set grid ytics
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set multiplot layout 1,2 title "Relayed items on loopback, median per scenario (bench/relay.sh)"
set title "items per second (higher is better)"
plot for [i=1:$count] "$tmp/data.tsv" using (column(2*i)):xtic(1) title columnhead(2*i)
set title "CPU microseconds per item (lower is better)"
plot for [i=1:$count] "$tmp/data.tsv" using (column(2*i+1)):xtic(1) title columnhead(2*i)
unset multiplot
EOF
echo "chart: $chart"
