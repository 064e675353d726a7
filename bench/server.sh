#!/usr/bin/env bash
# The server's figures in bench/README.md, reproduced on this machine:
#  1. resident memory per idle keep-alive connection, with 10,000 of them held open;
#  2. a trivial GET with keep-alive (wrk, 64 connections) answered by the server with a
#     handler that writes "hello\n" as text/plain, beside nginx returning the same text
#     and type, in one run: requests per second and CPU time per request (user + system,
#     from /proc); also the same handler without a type, so that the server sniffs one.
# Everything on loopback; nginx runs with a configuration of its own in a temporary
# directory; every process started here is stopped by its pid.
#
#   bench/server.sh          ROUNDS=5 DURATION=5 CONNECTIONS=10000 by default (about two minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
duration=${DURATION:-5}
connections=${CONNECTIONS:-10000}
build=${BUILD:-build}
bin=$build/bench/server_bench
[ -x "$bin" ] || { echo "missing $bin: run make build first" >&2; exit 1; }
PATH=$PATH:/usr/sbin
for t in nginx wrk python3; do command -v "$t" >/dev/null || { echo "missing $t: run make deps" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)"  # 10,000 sockets on each side of the loopback

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() {
  python3 - "$1" <<'PY'
import socket, sys, time
for _ in range(500):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close(); sys.exit(0)
    except OSError:
        time.sleep(0.02)
sys.exit("not listening")
PY
}
# CPU time (clock ticks) of the given processes.
ticks() {
  local t=0 f
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat"
    t=$((t + f[13] + f[14]))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

port=$(free_port)
"$bin" --serve "127.0.0.1:$port" 2>"$tmp/orvane.err" &
orvane_pid=$!
pids+=("$orvane_pid")
wait_listening "$port"

echo "== idle keep-alive connections"
wrk -t1 -c8 -d1s "http://127.0.0.1:$port/" >/dev/null  # warm up: thread arenas, first answers
python3 bench/hold_connections.py --port "$port" --pid "$orvane_pid" --count "$connections"

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
error_log $tmp/nginx/logs/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello\n"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_listening "$nginx_port"
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

echo "== trivial GET, keep-alive, wrk -t2 -c64 -d${duration}s, $rounds rounds interleaved"
# One measurement: requests/s and CPU microseconds per request of the given processes.
measure() {
  local url=$1
  shift
  local t0 t1 out
  t0=$(ticks "$@")
  out=$(wrk -t2 -c64 -d"${duration}s" "$url")
  t1=$(ticks "$@")
  awk -v t=$((t1 - t0)) -v hz="$hz" '/requests in/ {n=$1} /Requests\/sec/ {r=$2}
    END {printf "%.0f %.1f\n", r, t / hz * 1e6 / n}' <<<"$out"
}
: >"$tmp/results"
for round in $(seq "$rounds"); do
  read -r nr nc < <(measure "http://127.0.0.1:$nginx_port/" $nginx_workers)
  read -r orr oc < <(measure "http://127.0.0.1:$port/" "$orvane_pid")
  read -r sr sc < <(measure "http://127.0.0.1:$port/sniffed" "$orvane_pid")
  echo "round $round: nginx $nr req/s, $nc µs CPU/req; orvane $orr req/s, $oc µs CPU/req;" \
    "orvane sniffing $sr req/s, $sc µs CPU/req"
  echo "$nr $nc $orr $oc $sr $sc" >>"$tmp/results"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$1" "$tmp/results" | median; }
echo "median: nginx $(col 1) req/s, $(col 2) µs CPU/req; orvane $(col 3) req/s, $(col 4) µs CPU/req;" \
  "orvane sniffing $(col 5) req/s, $(col 6) µs CPU/req"

echo "== the answers"
python3 - "$nginx_port" "$port" <<'PY'
import socket, sys
for name, port, path in (("nginx", sys.argv[1], "/"), ("orvane", sys.argv[2], "/"), ("orvane sniffing", sys.argv[2], "/sniffed")):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    print(f"-- {name}\n" + s.recv(4096).decode().replace("\r\n", "\n"))
PY
