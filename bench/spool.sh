#!/usr/bin/env bash
# The spool under load, on loopback; every process is started here and stopped by its pid.
#
#   bench/spool.sh [ingest|large|recovery|all]      (default: all)
#
#   ingest    the endpoint refuses connections; 512 keep-alive clients post items, the relay
#             runs on 2 CPUs (taskset): items/s acknowledged into the spool (each after its
#             fdatasync), wrk's latency percentiles, fdatasync calls per item
#   large     a spool of 1,000,000 items (posted as in ingest): the relay's resident memory
#             with them, then after a restart, and how long the restart took until the relay
#             answered
#   recovery  100,000 items spooled, then the endpoint comes back while 16 clients keep
#             posting new items: the time until the spool is empty, and the items the endpoint
#             received beyond those the relay took (above 0: some item went twice)
#
# Environment: BUILD (build), DURATION seconds of ingest (10), CPUS for the relay (0,1),
# OUTAGE seconds the endpoint stays down in recovery once the items are spooled (0; at 120
# the sender's backoff has reached its 60 s ceiling), SPOOL_PARENT (a directory on the disk to measure; default: a temporary one).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

build=${BUILD:-build}
duration=${DURATION:-10}
cpus=${CPUS:-0,1}
what=${1:-all}
relay=$build/orvane
endpoint=$build/bench/bench_endpoint
item=bench/data/small-message.json
for f in "$relay" "$endpoint"; do
  [ -x "$f" ] || { echo "missing $f: run make build first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "missing wrk: run make deps" >&2; exit 1; }

tmp=$(mktemp -d ${SPOOL_PARENT:+-p "$SPOOL_PARENT"})
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$item", "rb")
wrk.body = f:read("*a")
f:close()
EOF

endpoint_port=$(free_port)  # nothing listens there until the endpoint comes back
metrics_port=
relay_port=

# start_relay <spool directory>: sets relay_pid, relay_port, metrics_port
start_relay() {
  relay_port=$(free_port)
  metrics_port=$(free_port)
  ORVANE_SPOOL_DIR=$1 ORVANE_SPOOL_MAX_BYTES=4G ORVANE_METRICS_LISTEN=127.0.0.1:$metrics_port \
    taskset -c "$cpus" "$relay" -key bench-key -endpoint "http://127.0.0.1:$endpoint_port/api/1/item/" \
    -listen "127.0.0.1:$relay_port" >/dev/null 2>"$tmp/relay.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$relay_port"
}

stop_relay() {
  kill -TERM "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
}

# metric <series>: its value on the relay's metrics page
metric() {
  python3 - "$metrics_port" "$1" <<'PY'
import sys, urllib.request
page = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10).read().decode()
for line in page.splitlines():
    if line.startswith(sys.argv[2] + " "):
        print(line.split(" ")[1])
        break
else:
    print("-")
PY
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# post_for <clients> <seconds>: wrk's summary with latencies
post_for() {
  wrk -t 4 -c "$1" -d "$2"s --latency -s "$tmp/post.lua" "http://127.0.0.1:$relay_port/api/1/item/" 2>&1
}

ingest() {
  echo "== ingest: endpoint refusing connections, 512 clients, relay on CPUs $cpus"
  start_relay "$tmp/ingest"
  post_for 512 2 >/dev/null  # warm-up; from the first failure on, items go behind the spool
  local spooled0 commits0
  spooled0=$(metric orvane_spool_spooled_total)
  commits0=$(metric orvane_spool_commits_total)
  local out
  out=$(post_for 512 "$duration")
  echo "$out" | grep -E 'Requests/sec|Non-2xx|Socket errors|^ +(50|75|90|99)%'
  local spooled commits
  spooled=$(metric orvane_spool_spooled_total)
  commits=$(metric orvane_spool_commits_total)
  awk -v s=$((spooled - spooled0)) -v c=$((commits - commits0)) -v d="$duration" 'BEGIN {
    printf "items spooled %d (%.0f/s), fdatasync calls %d: %.4f per item, %.0f items per commit\n",
      s, s / d, c, c / s, s / c }'
  stop_relay
}

large() {
  echo "== large: a spool of 1,000,000 items"
  start_relay "$tmp/large"
  while :; do
    post_for 512 5 >/dev/null
    local n
    n=$(metric orvane_spool_items)
    [ "$n" -ge 1000000 ] && break
  done
  echo "items $(metric orvane_spool_items), spool bytes $(metric orvane_spool_bytes), relay RSS $(rss_kib "$relay_pid") KiB"
  stop_relay
  local t0 t1
  t0=$(date +%s%N)
  start_relay "$tmp/large"
  t1=$(date +%s%N)
  echo "restart with $(metric orvane_spool_items) items: answering after $(( (t1 - t0) / 1000000 )) ms, RSS $(rss_kib "$relay_pid") KiB"
  stop_relay
}

recovery() {
  echo "== recovery: 100,000 items spooled, then the endpoint comes back while new items arrive"
  start_relay "$tmp/recovery"
  while [ "$(metric orvane_spool_items)" -lt 100000 ]; do post_for 512 2 >/dev/null; done
  sleep "${OUTAGE:-0}"
  local waiting
  waiting=$(metric orvane_spool_items)
  "$endpoint" --port "$endpoint_port" --threads 2 >"$tmp/endpoint.out" 2>&1 &
  local endpoint_pid=$!
  pids+=("$endpoint_pid")
  wait_port "$endpoint_port"
  local t0 t1 tfirst= atfirst=
  t0=$(date +%s%N)
  wrk -t 2 -c 16 -d 120s -s "$tmp/post.lua" "http://127.0.0.1:$relay_port/api/1/item/" >"$tmp/wrk.out" 2>&1 &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  # The sender is backing off when the endpoint comes back; its bare connection, once a
  # second, finds the endpoint back and ends that wait. The spool drains from then on.
  while [ "$(metric orvane_spool_items)" -gt 0 ]; do
    if [ -z "$tfirst" ] && [ "$(metric orvane_spool_delivered_total)" != 0 ]; then
      tfirst=$(date +%s%N)
      atfirst=$(metric orvane_spool_items)
    fi
    sleep 0.1
    [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt 120 ] || break
  done
  t1=$(date +%s%N)
  [ -n "$tfirst" ] || { tfirst=$t1; atfirst=0; }
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  # What the relay took (spooled, or answered by the endpoint directly) against what the
  # endpoint received, once the last items have gone.
  sleep 1
  while [ "$(metric orvane_spool_items)" -gt 0 ]; do sleep 0.2; done
  local spooled direct delivered received
  spooled=$(metric orvane_spool_spooled_total)
  delivered=$(metric orvane_spool_delivered_total)
  direct=$(metric 'orvane_items_total{code="2xx"}')
  kill -USR1 "$endpoint_pid"
  sleep 0.5
  received=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' "$tmp/endpoint.out" | tail -1)
  echo "endpoint back with $waiting items waiting: first delivery after $(( (tfirst - t0) / 1000000 )) ms, \
when $atfirst items waited; those drained $(( (t1 - tfirst) / 1000000 )) ms later"
  echo "spooled $spooled, delivered from the spool $delivered, relayed directly $direct, endpoint received $received: duplicates $((received - spooled - direct))"
  stop_relay
  kill "$endpoint_pid"
}

case "$what" in
  ingest) ingest ;;
  large) large ;;
  recovery) recovery ;;
  all) ingest; large; recovery ;;
  *) echo "usage: $0 [ingest|large|recovery|all]" >&2; exit 2 ;;
esac
