#!/usr/bin/env bash
# Relayed items per second through orvane, nginx and haproxy, side by side in one run,
# each a plain pass-through proxy to the same stand-in endpoint (bench_endpoint), all on
# loopback. Every proxy and endpoint is started here and stopped by its pid.
#
#   bench/relay.sh [fast|fast512|slow|h2|h2goaway|all]      (default: all)
#
#   fast      endpoint answers at once, plain HTTP/1.1; 64 keep-alive clients, 1 KB item
#   fast512   as fast, with 512 keep-alive clients
#   slow      endpoint answers after 50 ms, plain HTTP/1.1; 1,000 concurrent clients;
#             also the peak resident memory of each proxy (VmHWM, summed over its processes)
#   h2        endpoint on TLS offering HTTP/2 (100 streams per connection) and HTTP/1.1;
#             512 concurrent clients; also the connections each proxy opened to the endpoint
#   h2goaway  as h2, but the endpoint ends every connection after 100 requests, as nginx's
#             keepalive_requests does: GOAWAY on HTTP/2, "Connection: close" on HTTP/1.1
#
# Every measurement reports errors (non-2xx answers, and wrk's connect, read and write errors
# and time-outs) and duplicates: the requests the endpoint answered minus the items wrk sent,
# counted once the items still in flight when wrk stopped have been answered. Above 0, some
# item reached the endpoint twice; below 0, some never reached it (see bench/README.md).
#
# Environment: ROUNDS (3), DURATION seconds per measurement (8), WARMUP seconds (2),
# PROXIES (orvane nginx haproxy), BUILD (build), RESULTS (bench/results), and
#   SYSCALLS=1  in the first round, count each proxy's system calls over the measured seconds
#               (perf stat on the syscalls:sys_enter_* tracepoints) and print them per item,
#               with the context switches per item beside them
#   PROFILE=1   in the first round, sample each proxy's processes over the measured seconds
#               (perf record -g, 999 Hz) into $RESULTS/perf-<scenario>-<proxy>.data; read
#               with perf report -i FILE (--sort dso for the split by library)
#   ALLOCS=1    preload build/bench/libcount_malloc.so into orvane only and print its heap
#               allocations per item (over its whole run, start-up and warm-up included)
#   METRICS=1   measure orvane alone, with its metrics listener (ORVANE_METRICS_LISTEN) and
#               without: proxies orvane-metrics and orvane in interleaved rounds
#   SPOOL=1     measure orvane alone, with its spool on (ORVANE_SPOOL_DIR, a fresh directory
#               under the run's temporary one) and off: proxies orvane-spool and orvane in
#               interleaved rounds; the endpoint answers every item, so nothing is spooled
#   LOGCOST=1   measure orvane alone, its log (one line per item on stderr) written to
#               /dev/null, to a file, and to a pipe read by "cat >/dev/null": proxies
#               orvane-null, orvane-file, orvane-pipe in interleaved rounds; the pipe's reader's
#               CPU per item is printed beside orvane's
#   SEGMENTS=1  print the TCP segments sent per item over the measured seconds, on both hops
#               and in both directions (TcpOutSegs of /proc/net/snmp: all of this network
#               namespace's TCP, so run nothing else in it meanwhile), and the proxy's page
#               faults per item
#   CPUS=LIST   pin every proxy to the CPUs of LIST (taskset syntax: 0-1, 0, 0,2): nginx gets as
#               many workers and haproxy as many threads as LIST holds, and the relay picks its
#               event-loop count from its CPU set; wrk (WRK_THREADS, 4) and the endpoint
#               (ENDPOINT_THREADS, 4) run on every other CPU this script may use. Adds the
#               proxy "direct" (wrk straight at the endpoint, first round only) to show that
#               the load and the endpoint are far from the limit.
#   H2_WINDOW=BYTES  the HTTP/2 receive windows the TLS endpoint announces (per stream and per
#               connection) in h2 and h2goaway; without it nghttp2's defaults, 65,535 bytes
#   PROXIES may also name direct, orvane-jemalloc and orvane-mimalloc (the same binary with Debian's
#   libjemalloc2 or libmimalloc2.0 preloaded) and orvane-base (the binary that BASE names, for
#   a before/after comparison in one run).
# Prints one line per measurement and writes them to $RESULTS/relay-<time>.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

rounds=${ROUNDS:-3}
duration=${DURATION:-8}
warmup=${WARMUP:-2}
proxies=${PROXIES:-orvane nginx haproxy}
build=${BUILD:-build}
results=${RESULTS:-bench/results}
what=${1:-all}
syscalls=${SYSCALLS:-}
profile=${PROFILE:-}
allocs=${ALLOCS:-}
segments=${SEGMENTS:-}
cpus=${CPUS:-}
if [ -n "${LOGCOST:-}" ]; then proxies="orvane-null orvane-file orvane-pipe"; fi
if [ -n "${METRICS:-}" ]; then proxies="orvane-metrics orvane"; fi
if [ -n "${SPOOL:-}" ]; then proxies="orvane-spool orvane"; fi

relay=$build/orvane
base_binary=${BASE:-}
endpoint=$build/bench/bench_endpoint
item=bench/data/small-message.json   # a 960-byte item, as a Python notifier writes it
count_malloc=$build/bench/libcount_malloc.so
for f in "$relay" "$endpoint"; do
  [ -x "$f" ] || { echo "missing $f: run make build first" >&2; exit 1; }
done
if [ -n "$allocs" ]; then
  [ -f "$count_malloc" ] || { echo "missing $count_malloc: run make build first" >&2; exit 1; }
  count_malloc=$(realpath "$count_malloc")
fi
for t in nginx haproxy wrk openssl; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "missing $t: run make deps" >&2; exit 1; }
done
if [ -n "$syscalls" ]; then command -v perf >/dev/null || { echo "missing perf (SYSCALLS=1): scripts/install-deps.sh bench" >&2; exit 1; }; fi
PATH=$PATH:/usr/sbin

# Pinning: proxy_cpus and proxy_workers for the proxies, load_cpus for wrk and the endpoint.
# Without CPUS nothing is pinned and every process takes the machine as it comes.
pin_proxy=() pin_load=() proxy_workers='' wrk_threads=2 endpoint_threads=1
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "missing taskset (CPUS): apt-get install util-linux" >&2; exit 1; }
  read -r proxy_workers load_cpus < <(python3 - "$cpus" <<'PY'
import os, sys
chosen = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    chosen.update(range(int(lo), int(hi or lo) + 1))
allowed = os.sched_getaffinity(0)
rest = sorted(allowed - chosen)
if not chosen <= allowed or not rest:
    sys.exit(f"CPUS={sys.argv[1]}: not a strict subset of the CPUs this script may use ({sorted(allowed)})")
print(len(chosen), ",".join(map(str, rest)))
PY
  ) || exit 1
  pin_proxy=(taskset -c "$cpus")
  pin_load=(taskset -c "$load_cpus")
  wrk_threads=${WRK_THREADS:-4}
  endpoint_threads=${ENDPOINT_THREADS:-4}
  if [ -z "${PROXIES:-}" ] && [ -z "${LOGCOST:-}" ] && [ -z "${METRICS:-}" ] && [ -z "${SPOOL:-}" ]; then proxies="direct $proxies"; fi
fi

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
columns='scenario\tround\tproxy\titems_per_s\terrors\tduplicates\tcpu_us_per_item\tpeak_rss_kib\tupstream_connections\tp99_ms\tload1\tnotes\n'
# shellcheck disable=SC2059
printf "$columns" >"$out"

# The path of a preloadable allocator library, or a failure that names its package.
allocator_library() {
  local path
  path=$(ldconfig -p | awk -v n="$1" '$1 == n { print $NF; exit }')
  [ -n "$path" ] || { echo "missing $1: apt-get install ${1%%.so*}-dev" >&2; exit 1; }
  echo "$path"
}

cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = assert(io.open("$item", "rb"))
wrk.body = f:read("*a")
f:close()

-- Every request written is counted, answered or not: the items in flight when wrk stops
-- still reach the endpoint, and the comparison with its count has to include them. Before
-- the run, wrk calls request() once on the first thread to look at what it returns; that
-- call sends nothing.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) sent = 0; item = wrk.format() end
function request() sent = sent + 1; return item end
function done(summary, latency, requests)
  local n = -1
  for _, t in ipairs(threads) do n = n + t:get("sent") end
  io.write(string.format("sent %d\n", n))
end
EOF

# start_endpoint <args...>: sets endpoint_port and endpoint_pid.
start_endpoint() {
  endpoint_port=$(free_port)
  "${pin_load[@]}" "$endpoint" --port "$endpoint_port" "$@" >"$tmp/endpoint.out" 2>&1 &
  endpoint_pid=$!
  pids+=("$endpoint_pid")
  wait_port "$endpoint_port"
}

# Stops the endpoint and sets endpoint_connections from its report.
stop_endpoint() {
  kill -TERM "$endpoint_pid"
  wait "$endpoint_pid" 2>/dev/null || true
  endpoint_connections=$(sed -n 's/^connections=\([0-9]*\).*/\1/p' "$tmp/endpoint.out" | tail -1)
}

# The requests the endpoint has answered so far: it prints its counts on SIGUSR1.
endpoint_requests() {
  local reports
  reports=$(grep -c '^connections=' "$tmp/endpoint.out" || true)
  kill -USR1 "$endpoint_pid" 2>/dev/null || true
  for _ in $(seq 1 250); do
    [ "$(grep -c '^connections=' "$tmp/endpoint.out" || true)" -gt "$reports" ] && break
    sleep 0.02
  done
  sed -n 's/^connections=.* requests=\([0-9]*\).*/\1/p' "$tmp/endpoint.out" | tail -1
}

# The endpoint's count once the items still in flight when wrk stopped have been answered:
# the count has not moved for 300 ms (at most 15 s, beyond wrk's 10 s time-out).
settled_requests() {
  local now before
  now=$(endpoint_requests)
  for _ in $(seq 1 50); do
    sleep 0.3
    before=$now
    now=$(endpoint_requests)
    [ "$now" = "$before" ] && break
  done
  echo "$now"
}

# start_proxy <name> <scheme> <max clients>: sets proxy_port and proxy_pid, and log_reader_pid
# for orvane-pipe.
start_proxy() {
  local name=$1 scheme=$2 clients=$3
  proxy_port=$(free_port)
  proxy_scheme=http
  log_reader_pid=
  local upstream=$scheme://127.0.0.1:$endpoint_port
  case "$name" in
    direct)
      # No proxy: wrk talks to the endpoint itself.
      proxy_scheme=$scheme
      proxy_port=$endpoint_port
      proxy_pid=
      return
      ;;
    orvane | orvane-null | orvane-file | orvane-pipe | orvane-jemalloc | orvane-mimalloc | orvane-base | orvane-metrics | orvane-spool)
      # Where the log line of each item goes: a file unless LOGCOST asks for another place.
      local log=$tmp/orvane.err
      rm -f "$log"
      if [ "$name" = orvane-null ]; then log=/dev/null; fi
      if [ "$name" = orvane-pipe ]; then
        rm -f "$tmp/log.fifo"
        mkfifo "$tmp/log.fifo"
        "${pin_load[@]}" cat "$tmp/log.fifo" >/dev/null &
        log_reader_pid=$!
        pids+=("$log_reader_pid")
        log=$tmp/log.fifo
      fi
      local preload= binary=$relay metrics= spool=
      if [ -n "$allocs" ]; then preload=$count_malloc; fi
      if [ "$name" = orvane-metrics ]; then metrics=127.0.0.1:$(free_port); fi
      if [ "$name" = orvane-spool ]; then
        spool=$tmp/spool
        rm -rf "$spool"
      fi
      case "$name" in
        orvane-jemalloc) preload=$(allocator_library libjemalloc.so.2) ;;
        orvane-mimalloc) preload=$(allocator_library libmimalloc.so.2) ;;
        orvane-base)
          [ -x "$base_binary" ] || { echo "orvane-base needs BASE=<an orvane binary>" >&2; exit 1; }
          binary=$base_binary
          ;;
      esac
      SSL_CERT_FILE=$tmp/ca.pem LD_PRELOAD=$preload ORVANE_METRICS_LISTEN=$metrics ORVANE_SPOOL_DIR=$spool \
        "${pin_proxy[@]}" "$binary" -key bench-key -endpoint "$upstream/api/1/item/" \
        -listen "127.0.0.1:$proxy_port" >/dev/null 2>"$log" &
      proxy_pid=$!
      ;;
    nginx)
      local tls=""
      if [ "$scheme" = https ]; then
        tls="proxy_ssl_verify on; proxy_ssl_trusted_certificate $tmp/ca.pem; proxy_ssl_name 127.0.0.1;"
      fi
      cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes ${proxy_workers:-auto};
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
      "${pin_proxy[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf" &
      proxy_pid=$!
      ;;
    haproxy)
      local tls=""
      if [ "$scheme" = https ]; then tls="ssl verify required ca-file $tmp/ca.pem alpn h2,http/1.1"; fi
      cat >"$tmp/haproxy.cfg" <<EOF
global
  maxconn 6000
$(if [ -n "$proxy_workers" ]; then echo "  nbthread $proxy_workers"; fi)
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
      "${pin_proxy[@]}" haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.err" 2>&1 &
      proxy_pid=$!
      ;;
  esac
  pids+=("$proxy_pid")
  wait_port "$proxy_port"
}

# The peak resident set of a process and its children, in KiB.
peak_rss() {
  local total=0 pid hwm
  [ -n "$1" ] || { echo -; return; }
  for pid in "$1" $(pgrep -P "$1" || true); do
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${hwm:-0}))
  done
  echo "$total"
}

# A process and its children.
family() {
  echo "$1"
  pgrep -P "$1" || true
}

# The sum of fields of /proc/PID/stat (an awk expression over them, numbered after the ")" that
# ends the command name) over a process and its children.
stat_sum() {
  local expression=$1 total=0 pid t
  [ -n "$2" ] || { echo 0; return; }
  for pid in $(family "$2"); do
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk "{ print $expression }")
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# CPU time used so far by a process and its children, in clock ticks: utime and stime, fields
# 14 and 15.
cpu_ticks() { stat_sum '$12 + $13' "$1"; }

# Minor and major page faults so far of a process and its children: fields 10 and 12.
page_faults() { stat_sum '$8 + $10' "$1"; }

# Stops the proxy; orvane drains the items in progress first. Then the pipe's reader, which
# ends with the log's end.
stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  kill -TERM "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  if [ -n "$log_reader_pid" ]; then wait "$log_reader_pid" 2>/dev/null || true; fi
}

# run_wrk <clients> <seconds>: prints "items_per_s errors items sent p99_ms": items answered,
# requests written (those in flight at the end and those that failed included), and the 99th
# percentile of the answer time.
run_wrk() {
  local clients=$1 seconds=$2
  "${pin_load[@]}" wrk -t "$wrk_threads" -c "$clients" -d "${seconds}s" --timeout 10s --latency -s "$tmp/post.lua" \
    "$proxy_scheme://127.0.0.1:$proxy_port/api/1/item/" >"$tmp/wrk.out" 2>&1 || true
  wrk_errors
}

# Reads wrk's report: errors are non-2xx answers plus every socket error (connect, read,
# write, time-out); wrk prints the "Socket errors" line only when there was one.
wrk_errors() {
  awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    / requests in / { items = $1 }
    /^sent / { sent = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); v += 0
      p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : unit == "m" ? v * 60000 : v
    }
    END { printf "%.0f %d %d %d %s\n", rps, errors, items, sent, p99 == "" ? "-" : sprintf("%.2f", p99) }
  ' "$tmp/wrk.out"
}

# System calls of the proxy's processes (all their threads) while the events are enabled.
# perf attaches with the events off; start_syscalls and stop_syscalls switch them on and off
# through its control fifo, so the count covers the measured seconds only.
attach_syscalls() {
  rm -f "$tmp/perf.ctl" "$tmp/perf.ack"
  mkfifo "$tmp/perf.ctl" "$tmp/perf.ack"
  "${pin_load[@]}" perf stat -e 'syscalls:sys_enter_*,context-switches' -p "$(family "$proxy_pid" | paste -sd,)" -x, -o "$tmp/perf.out" -D -1 \
    --control "fifo:$tmp/perf.ctl,$tmp/perf.ack" 2>"$tmp/perf.err" &
  perf_pid=$!
  pids+=("$perf_pid")
  exec 7<>"$tmp/perf.ctl" 8<>"$tmp/perf.ack"
}
perf_command() {
  echo "$1" >&7
  read -r -t 30 _ <&8 || { echo "perf did not answer '$1': $(cat "$tmp/perf.err")" >&2; return 1; }
}
# perf writes its counts when it exits.
detach_syscalls() {
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  exec 7>&- 8>&-
}
# syscalls_per_item <items>: prints "<calls per item> (<name> <per item>, ...)" for the
# commonest calls.
syscalls_per_item() {
  awk -F, -v n="$1" '
    $3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 {
      name = substr($3, 20); calls[name] = $1; total += $1
    }
    END {
      if (n <= 0) { print "-"; exit }
      printf "%.2f", total / n
      shown = 0
      while (shown < 8) {
        best = ""
        for (k in calls) if (best == "" || calls[k] > calls[best]) best = k
        if (best == "" || calls[best] / n < 0.01) break
        printf "%s%s %.2f", shown ? ", " : " (", best, calls[best] / n
        delete calls[best]
        shown++
      }
      if (shown) printf ")"
      print ""
    }
  ' "$tmp/perf.out"
}

# per_item <ticks> <items>: CPU microseconds per item.
# TCP segments sent so far in this network namespace.
tcp_out_segments() { awk '$1 == "Tcp:" && $2 ~ /^[0-9]+$/ { print $12 }' /proc/net/snmp; }

per_item() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }'
}

# scenario <name> <scheme> <clients> <endpoint args...>
scenario() {
  local name=$1 scheme=$2 clients=$3
  shift 3
  for round in $(seq 1 "$rounds"); do
    for proxy in $proxies; do
      # The load's own ceiling needs no repeating.
      if [ "$proxy" = direct ] && [ "$round" != 1 ]; then continue; fi
      start_endpoint --threads "$endpoint_threads" "$@"
      start_proxy "$proxy" "$scheme" "$clients"
      run_wrk "$clients" "$warmup" >/dev/null
      local traced='' base before after reader_before reader_after rss cpu answered notes=''
      if [ -n "$syscalls" ] && [ "$round" = 1 ] && [ -n "$proxy_pid" ]; then traced=1; fi
      base=$(settled_requests)
      if [ -n "$traced" ]; then attach_syscalls; fi
      before=$(cpu_ticks "$proxy_pid")
      load1=$(cut -d' ' -f1 /proc/loadavg)
      if [ -n "$log_reader_pid" ]; then reader_before=$(cpu_ticks "$log_reader_pid"); fi
      local profiled='' record_pid=''
      if [ -n "$profile" ] && [ "$round" = 1 ] && [ -n "$proxy_pid" ]; then profiled=$results/perf-$name-$proxy.data; fi
      if [ -n "$profiled" ]; then
        "${pin_load[@]}" perf record -F 999 -g -o "$profiled" -p "$(family "$proxy_pid" | paste -sd,)" \
          >/dev/null 2>"$tmp/record.err" &
        record_pid=$!
      fi
      local segments_before='' faults_before=''
      if [ -n "$segments" ]; then
        segments_before=$(tcp_out_segments)
        faults_before=$(page_faults "$proxy_pid")
      fi
      if [ -n "$traced" ]; then perf_command enable; fi
      read -r rps errors items sent p99 < <(run_wrk "$clients" "$duration")
      if [ -n "$traced" ]; then perf_command disable; fi
      if [ -n "$segments_before" ]; then
        notes+=" TCP segments/item $(awk -v a="$segments_before" -v b="$(tcp_out_segments)" -v n="$items" \
          'BEGIN { if (n > 0) printf "%.2f", (b - a) / n; else print "-" }');"
        notes+=" page faults/item $(awk -v a="$faults_before" -v b="$(page_faults "$proxy_pid")" -v n="$items" \
          'BEGIN { if (n > 0) printf "%.3f", (b - a) / n; else print "-" }');"
      fi
      if [ -n "$record_pid" ]; then
        kill -INT "$record_pid" 2>/dev/null || true
        wait "$record_pid" 2>/dev/null || true
        notes+=" profile $profiled;"
      fi
      after=$(cpu_ticks "$proxy_pid")
      # CPU time per relayed item: unlike items/s, hardly moved by other load on the machine.
      cpu=$(per_item $((after - before)) "$items")
      if [ -z "$proxy_pid" ]; then cpu=-; fi
      if [ -n "$log_reader_pid" ]; then
        reader_after=$(cpu_ticks "$log_reader_pid")
        notes+=" log reader CPU us/item $(per_item $((reader_after - reader_before)) "$items");"
      fi
      if [ -n "$traced" ]; then
        detach_syscalls
        notes+=" system calls/item $(syscalls_per_item "$items");"
        notes+=" context switches/item $(awk -F, -v n="$items" '$3 == "context-switches" && n > 0 { printf "%.2f", $1 / n }' "$tmp/perf.out");"
      fi
      answered=$(settled_requests)
      rss=$(peak_rss "$proxy_pid")
      stop_proxy
      stop_endpoint
      if [ -n "$allocs" ] && [ "${proxy%%-*}" = orvane ] && [ "$proxy" != orvane-null ] &&
        [ "$proxy" != orvane-pipe ]; then
        # Over the process's whole run: start-up, warm-up and the measured seconds, divided by
        # every item the endpoint answered it.
        notes+=" allocations/item $(sed -n 's/^allocations=//p' "$tmp/orvane.err" |
          awk -v n="$answered" '{ a = $1 } END { if (a != "" && n > 0) printf "%.1f", a / n; else print "-" }');"
      fi
      notes=${notes# }
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$proxy" "$rps" "$errors" \
        $((answered - base - sent)) "$cpu" "$rss" "$endpoint_connections" "$p99" "$load1" "${notes%;}" | tee -a "$out"
    done
  done
}

case "$what" in
  fast | fast512 | slow | h2 | h2goaway | all) ;;
  *) echo "usage: $0 [fast|fast512|slow|h2|h2goaway|all]" >&2; exit 2 ;;
esac
ulimit -n 16384 2>/dev/null || true
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
make_certs "$tmp"
# shellcheck disable=SC2059
printf "$columns"
if [ "$what" = fast ] || [ "$what" = all ]; then scenario fast http 64; fi
if [ "$what" = fast512 ] || [ "$what" = all ]; then scenario fast512 http 512; fi
if [ "$what" = slow ] || [ "$what" = all ]; then scenario slow http 1000 --delay-ms 50; fi
window=()
if [ -n "${H2_WINDOW:-}" ]; then window=(--window "$H2_WINDOW"); fi
if [ "$what" = h2 ] || [ "$what" = all ]; then
  scenario h2 https 512 "${window[@]}" --max-streams 100 --tls "$tmp/server.pem" "$tmp/server.key"
fi
if [ "$what" = h2goaway ] || [ "$what" = all ]; then
  scenario h2goaway https 512 "${window[@]}" --max-streams 100 --keepalive-requests 100 \
    --tls "$tmp/server.pem" "$tmp/server.key"
fi

# Medians per scenario and proxy; errors and duplicates added up over the rounds, so that a
# single failing round shows.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
total() { awk '{ s += $1 } END { print s + 0 }'; }
echo
echo "median over $rounds rounds (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
for key in $(awk -F'\t' 'NR > 1 { print $1 "/" $3 }' "$out" | sort -u); do
  rows=$(awk -F'\t' -v k="$key" 'NR > 1 && $1 "/" $3 == k' "$out")
  col() { cut -f"$1" <<<"$rows" | median; }
  sum() { cut -f"$1" <<<"$rows" | total; }
  printf '%-21s items/s %6s  CPU us/item %4s  peak RSS KiB %6s  upstream connections %5s  p99 ms %7s  errors %s  duplicates %s\n' \
    "$key" "$(col 4)" "$(col 7)" "$(col 8)" "$(col 9)" "$(col 10)" "$(sum 5)" "$(sum 6)"
done
echo "results: $out"
if command -v gnuplot >/dev/null; then bench/chart.sh "$out"; else echo "no chart: gnuplot is missing (scripts/install-deps.sh bench)"; fi
