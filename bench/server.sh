#!/usr/bin/env bash
# Reproduces the server figures of bench/README.md on this machine:
#  1. resident memory per idle keep-alive connection (10,000 connections held);
#  2. requests per second for a trivial GET with keep-alive (wrk, 64 connections),
#     against nginx serving a fixed answer, in the same run.
# Loopback only; nginx runs with its own configuration in a temporary directory.
# Usage: bench/server.sh [seconds per wrk run, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
bin=build/bench/server_bench
[ -x "$bin" ] || { echo "build first (make build)" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"  # 10,000 sockets on each side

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

echo "== machine: $(nproc) cores, $(uname -r)"

orvane_port=$(free_port)
"$bin" --serve "127.0.0.1:$orvane_port" 2>"$tmp/orvane.err" &
orvane_pid=$!
pids+=("$orvane_pid")
wait_listening "$orvane_port"

echo "== idle keep-alive connections"
# Warm up first, so that thread arenas and the first answers do not count.
wrk -t1 -c8 -d1s "http://127.0.0.1:$orvane_port/" >/dev/null
python3 bench/hold_connections.py --port "$orvane_port" --pid "$orvane_pid" --count 10000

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
pids+=("$!")
wait_listening "$nginx_port"

echo "== trivial GET, keep-alive, wrk -t2 -c64 -d${seconds}s, $rounds rounds alternating"
rps() { wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
for round in $(seq "$rounds"); do
  n=$(rps "$nginx_port")
  o=$(rps "$orvane_port")
  echo "round $round: nginx $n req/s, orvane $o req/s"
done
echo "== answers compared"
python3 - "$nginx_port" "$orvane_port" <<'PY'
import socket, sys
for name, port in (("nginx", sys.argv[1]), ("orvane", sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
    print(f"-- {name}\n" + s.recv(4096).decode().replace("\r\n", "\n"))
PY
