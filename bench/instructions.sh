#!/usr/bin/env bash
# Instructions per relayed item, user space, under valgrind's callgrind: exact from run to
# run for the same binary and load, unlike CPU times on a shared machine, so that a change
# to the hot path can be judged in one pair of runs.
#
#   bench/instructions.sh [fast|h2] BINARY...
#
# For each binary: the relay under callgrind in front of bench_endpoint (plain HTTP/1.1 for
# fast; TLS offering HTTP/2 with 100 streams per connection for h2), WARM + ITEMS items
# (WARM: twice CLIENTS; ITEMS: 2000) posted by CLIENTS keep-alive clients (32) at once, and a
# second run with WARM items only; the difference over ITEMS is printed. Both runs open the
# same connections (and make the same TLS handshakes) with their first items, so that the
# figure is what an item costs on connections already open. KEEP_PROFILE=PREFIX keeps each
# run's callgrind output as PREFIX.<items>, for callgrind_annotate. Needs valgrind
# (apt-get install valgrind).
#
# CPUS=LIST (taskset syntax) runs the relay on those CPUs only, so that it picks as many event
# loops as LIST holds: CPUS=2 gives it one loop, whose turns then carry many items each, as
# under a load that keeps the relay busy. Without it the relay runs wherever the system puts it.
#
# DELAY_MS=N has the endpoint answer each item after N ms: with few CLIENTS (20) a loop turn then
# carries one item, as in relay.sh's slow scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
what=${1:?usage: bench/instructions.sh [fast|h2] BINARY...}
shift
[ $# -gt 0 ] || { echo "usage: bench/instructions.sh [fast|h2] BINARY..." >&2; exit 2; }
items=${ITEMS:-2000}
clients=${CLIENTS:-32}
warm=${WARM:-$((2 * clients))}
pin=()
if [ -n "${CPUS:-}" ]; then
  command -v taskset >/dev/null || { echo "missing taskset (CPUS): apt-get install util-linux" >&2; exit 1; }
  pin=(taskset -c "$CPUS")
fi
endpoint=${BUILD:-build}/bench/bench_endpoint
item=bench/data/small-message.json
command -v valgrind >/dev/null || { echo "missing valgrind: apt-get install valgrind" >&2; exit 1; }
[ -x "$endpoint" ] || { echo "missing $endpoint: run make build first" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

scheme=http
endpoint_args=(--threads 2)
if [ -n "${DELAY_MS:-}" ]; then endpoint_args+=(--delay-ms "$DELAY_MS"); fi
if [ "$what" = h2 ]; then
  scheme=https
  make_certs "$tmp"
  endpoint_args+=(--max-streams 100 --tls "$tmp/server.pem" "$tmp/server.key")
elif [ "$what" != fast ]; then
  echo "unknown scenario $what" >&2
  exit 2
fi

# post <port> <count>: <count> items over $clients keep-alive connections; fails on any non-200.
post() {
  python3 - "$1" "$2" "$clients" "$item" <<'PY'
import http.client, sys, threading
port, count, clients, item = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
body = open(item, "rb").read()
failures = []
def run(n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for _ in range(n):
        c.request("POST", "/api/1/item/", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failures.append(r.status)
threads = [threading.Thread(target=run, args=(count // clients + (i < count % clients),)) for i in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
sys.exit(1 if failures else 0)
PY
}

# instructions <binary> <items>: the relay's user-space instructions over its whole run.
instructions() {
  local endpoint_port relay_port endpoint_pid relay_pid
  endpoint_port=$(free_port)
  "$endpoint" --port "$endpoint_port" "${endpoint_args[@]}" >/dev/null 2>&1 &
  endpoint_pid=$!
  pids+=("$endpoint_pid")
  wait_port "$endpoint_port"
  relay_port=$(free_port)
  SSL_CERT_FILE=$tmp/ca.pem "${pin[@]}" valgrind --tool=callgrind --callgrind-out-file="$tmp/out.%p" \
    "$1" -key bench-key -endpoint "$scheme://127.0.0.1:$endpoint_port/api/1/item/" \
    -listen "127.0.0.1:$relay_port" >/dev/null 2>"$tmp/relay.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$relay_port"
  if [ "$2" -gt 0 ]; then post "$relay_port" "$2"; fi
  kill -TERM "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  kill -TERM "$endpoint_pid"
  wait "$endpoint_pid" 2>/dev/null || true
  sed -n 's/^summary: //p' "$tmp/out.$relay_pid"
  if [ -n "${KEEP_PROFILE:-}" ]; then cp "$tmp/out.$relay_pid" "$KEEP_PROFILE.$2"; fi
  rm -f "$tmp"/out.*
}

for binary in "$@"; do
  loaded=$(instructions "$binary" $((warm + items)))
  idle=$(instructions "$binary" "$warm")
  awk -v b="$binary" -v s="$what" -v l="$loaded" -v i="$idle" -v n="$items" \
    'BEGIN { printf "%s\t%s\tinstructions/item %.0f\n", s, b, (l - i) / n }'
done
