#!/usr/bin/env bash
# Relayed items per second through orvane, nginx and haproxy, side by side in one run,
# each a plain pass-through proxy to the same stand-in endpoint (bench_endpoint), all on
# loopback. Every proxy and endpoint is started here and stopped by its pid.
#
#   bench/relay.sh [fast|slow|h2|all]      (default: all)
#
#   fast  endpoint answers at once, plain HTTP/1.1; 64 keep-alive clients, 1 KB item
#   slow  endpoint answers after 50 ms, plain HTTP/1.1; 1,000 concurrent clients;
#         also the peak resident memory of each proxy (VmHWM, summed over its processes)
#   h2    endpoint on TLS offering HTTP/2 (100 streams per connection) and HTTP/1.1;
#         512 concurrent clients; also the connections each proxy opened to the endpoint
#
# Environment: ROUNDS (3), DURATION seconds per measurement (8), WARMUP seconds (2),
# PROXIES (orvane nginx haproxy), BUILD (build), RESULTS (bench/results).
# Prints one line per measurement and writes them to $RESULTS/relay-<time>.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-3}
duration=${DURATION:-8}
warmup=${WARMUP:-2}
proxies=${PROXIES:-orvane nginx haproxy}
build=${BUILD:-build}
results=${RESULTS:-bench/results}
what=${1:-all}

relay=$build/orvane
endpoint=$build/bench/bench_endpoint
item=bench/data/small-message.json   # a 960-byte item, as a Python notifier writes it
for f in "$relay" "$endpoint"; do
  [ -x "$f" ] || { echo "missing $f: run make build first" >&2; exit 1; }
done
for t in nginx haproxy wrk openssl; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "missing $t: run make deps" >&2; exit 1; }
done
PATH=$PATH:/usr/sbin

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$results"
out=$results/relay-$(date +%Y%m%d-%H%M%S).tsv
printf 'scenario\tround\tproxy\titems_per_s\terrors\tcpu_us_per_item\tpeak_rss_kib\tupstream_connections\n' >"$out"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A throwaway CA and a certificate for 127.0.0.1, for the TLS endpoint.
make_certs() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext"
  openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
    -extfile "$tmp/ext" -out "$tmp/server.pem" 2>/dev/null
}

cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = assert(io.open("$item", "rb"))
wrk.body = f:read("*a")
f:close()
EOF

# start_endpoint <args...>: sets endpoint_port and endpoint_pid.
start_endpoint() {
  endpoint_port=$(free_port)
  "$endpoint" --port "$endpoint_port" "$@" >"$tmp/endpoint.out" 2>&1 &
  endpoint_pid=$!
  pids+=("$endpoint_pid")
  wait_port "$endpoint_port"
}

# Stops the endpoint and sets endpoint_connections from its report.
stop_endpoint() {
  kill -TERM "$endpoint_pid"
  wait "$endpoint_pid" 2>/dev/null || true
  endpoint_connections=$(sed -n 's/^connections=\([0-9]*\).*/\1/p' "$tmp/endpoint.out")
}

# start_proxy <name> <scheme> <max clients>: sets proxy_port and proxy_pid.
start_proxy() {
  local name=$1 scheme=$2 clients=$3
  proxy_port=$(free_port)
  local upstream=$scheme://127.0.0.1:$endpoint_port
  case "$name" in
    orvane)
      SSL_CERT_FILE=$tmp/ca.pem "$relay" -key bench-key -endpoint "$upstream/api/1/item/" \
        -listen "127.0.0.1:$proxy_port" >/dev/null 2>"$tmp/orvane.err" &
      proxy_pid=$!
      ;;
    nginx)
      local tls=""
      if [ "$scheme" = https ]; then
        tls="proxy_ssl_verify on; proxy_ssl_trusted_certificate $tmp/ca.pem; proxy_ssl_name 127.0.0.1;"
      fi
      cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err warn;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-proxy;
  upstream item { server 127.0.0.1:$endpoint_port; keepalive $clients; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass $scheme://item/api/1/item/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      $tls
    }
  }
}
EOF
      nginx -p "$tmp" -c "$tmp/nginx.conf" &
      proxy_pid=$!
      ;;
    haproxy)
      local tls=""
      if [ "$scheme" = https ]; then tls="ssl verify required ca-file $tmp/ca.pem alpn h2,http/1.1"; fi
      cat >"$tmp/haproxy.cfg" <<EOF
global
  maxconn 6000
defaults
  mode http
  timeout connect 30s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend relay
  bind 127.0.0.1:$proxy_port
  default_backend item
backend item
  http-request set-path /api/1/item/
  server endpoint 127.0.0.1:$endpoint_port $tls
EOF
      haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.err" 2>&1 &
      proxy_pid=$!
      ;;
  esac
  pids+=("$proxy_pid")
  wait_port "$proxy_port"
}

# The peak resident set of a process and its children, in KiB.
peak_rss() {
  local total=0 pid hwm
  for pid in "$1" $(pgrep -P "$1" || true); do
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${hwm:-0}))
  done
  echo "$total"
}

# CPU time used so far by a process and its children, in clock ticks.
cpu_ticks() {
  local total=0 pid t
  for pid in "$1" $(pgrep -P "$1" || true); do
    # utime and stime: fields 14 and 15, counted after the ")" that ends the command name
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

stop_proxy() {
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
}

# run_wrk <clients> <seconds>: prints "items_per_s errors items".
run_wrk() {
  local clients=$1 seconds=$2 threads=2
  wrk -t "$threads" -c "$clients" -d "${seconds}s" --timeout 10s -s "$tmp/post.lua" \
    "http://127.0.0.1:$proxy_port/api/1/item/" >"$tmp/wrk.out" 2>&1 || true
  awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    / requests in / { items = $1 }
    END { printf "%.0f %d %d\n", rps, errors, items }
  ' "$tmp/wrk.out"
}

# scenario <name> <scheme> <clients> <endpoint args...>
scenario() {
  local name=$1 scheme=$2 clients=$3
  shift 3
  for round in $(seq 1 "$rounds"); do
    for proxy in $proxies; do
      start_endpoint "$@"
      start_proxy "$proxy" "$scheme" "$clients"
      run_wrk "$clients" "$warmup" >/dev/null
      local before after rss cpu
      before=$(cpu_ticks "$proxy_pid")
      read -r rps errors items < <(run_wrk "$clients" "$duration")
      after=$(cpu_ticks "$proxy_pid")
      # CPU time per relayed item: unlike items/s, hardly moved by other load on the machine.
      cpu=$(awk -v t=$((after - before)) -v n="$items" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "-" }')
      rss=$(peak_rss "$proxy_pid")
      stop_proxy
      stop_endpoint
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$proxy" "$rps" "$errors" "$cpu" "$rss" \
        "$endpoint_connections" | tee -a "$out"
    done
  done
}

case "$what" in
  fast | slow | h2 | all) ;;
  *) echo "usage: $0 [fast|slow|h2|all]" >&2; exit 2 ;;
esac
ulimit -n 16384 2>/dev/null || true
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
make_certs
printf 'scenario\tround\tproxy\titems_per_s\terrors\tcpu_us_per_item\tpeak_rss_kib\tupstream_connections\n'
if [ "$what" = fast ] || [ "$what" = all ]; then scenario fast http 64 --threads 1; fi
if [ "$what" = slow ] || [ "$what" = all ]; then scenario slow http 1000 --threads 1 --delay-ms 50; fi
if [ "$what" = h2 ] || [ "$what" = all ]; then
  scenario h2 https 512 --threads 1 --max-streams 100 --tls "$tmp/server.pem" "$tmp/server.key"
fi

# Medians per scenario and proxy.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
echo
echo "median over $rounds rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
for key in $(awk -F'\t' 'NR > 1 { print $1 "/" $3 }' "$out" | sort -u); do
  rows=$(awk -F'\t' -v k="$key" 'NR > 1 && $1 "/" $3 == k' "$out")
  col() { cut -f"$1" <<<"$rows" | median; }
  printf '%-16s items/s %6s  errors %s  CPU us/item %4s  peak RSS KiB %6s  upstream connections %s\n' \
    "$key" "$(col 4)" "$(col 5)" "$(col 6)" "$(col 7)" "$(col 8)"
done
echo "results: $out"
