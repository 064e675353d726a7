#!/usr/bin/env bash
# The Debian package of a build directory: cpack builds it; its control data and file list
# are what an operator expects; systemd-analyze accepts its service and socket units;
# unpacked into a temporary root (dpkg -x: nothing is installed on this machine), its
# binary started as the units start it (the packaged settings, the key handed over as a
# file, the socket unit's listening socket as descriptor 3) relays one item to a mock
# endpoint and is restarted under a small load without refusing a connection.
#   tests/package/package_test.sh <build directory>
set -euo pipefail
build=$(realpath "${1:?usage: $0 <build directory>}")
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- the package
timeout 180 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$tmp"/pkg/orvane_*.deb)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvane ] || fail "package name"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(field Depends)
grep -q 'libssl3' <<<"$depends" || fail "Depends lacks libssl3: $depends"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = /etc/default/orvane ] || fail "conffiles: $conffiles"

# Every file and directory the package holds, and nothing else (no test binaries).
listing=$(dpkg-deb -c "$deb")
actual=$(awk '{print $1, $NF}' <<<"$listing" | grep -v '/$' | sort)
expected=$(printf '%s\n' \
  "-rw-r--r-- ./etc/default/orvane" \
  "-rw-r--r-- ./lib/systemd/system/orvane.service" \
  "-rw-r--r-- ./lib/systemd/system/orvane.socket" \
  "-rw-r--r-- ./usr/share/doc/orvane/README.md" \
  "-rwxr-xr-x ./usr/bin/orvane" | sort)
[ "$actual" = "$expected" ] || fail "files in the package:
$actual"
grep -q '^drwx------ root/root .* ./etc/orvane/$' <<<"$listing" || fail "/etc/orvane must be root's alone"

# --- the units
root=$tmp/root
dpkg -x "$deb" "$root"
unit=$root/lib/systemd/system/orvane.service
socket_unit=$root/lib/systemd/system/orvane.socket
# Verified against this machine's units, with the binary where it was unpacked (verify
# checks that ExecStart's program exists), side by side so that the service's Requires=
# finds the socket. Any complaint counts, not only the exit status.
mkdir "$tmp/units"
sed "s|^ExecStart=/usr/bin/orvane|ExecStart=$root/usr/bin/orvane|" "$unit" >"$tmp/units/orvane.service"
cp "$socket_unit" "$tmp/units/orvane.socket"
timeout 60 systemd-analyze verify --man=no "$tmp/units/orvane.socket" "$tmp/units/orvane.service" >"$tmp/verify.log" 2>&1 ||
  { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify complained"; }
# The hardening as systemd rates it: "OK", below 2.0 on its exposure scale (shown from 0 to
# 10, given to --threshold in tenths).
timeout 60 systemd-analyze security --offline=yes --threshold=20 "$tmp/units/orvane.service" >"$tmp/security.log" 2>&1 ||
  { tail -3 "$tmp/security.log" >&2; fail "exposure above 2.0"; }
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes LimitNOFILE= \
  LoadCredential=key:/etc/orvane/key Environment=ORVANE_KEY_FILE=%d/key KillSignal=SIGTERM \
  TimeoutStopSec= Restart=on-failure EnvironmentFile=-/etc/default/orvane; do
  grep -q "^$setting" "$unit" || fail "unit lacks $setting"
done
# The socket outlives the service's restarts, and the service starts after it.
for setting in Requires=orvane.socket 'After=.*\borvane\.socket\b'; do
  grep -q "^$setting" "$unit" || fail "unit lacks $setting"
done
for setting in ListenStream=127.0.0.1:7005 Backlog=4096 NoDelay=true; do
  grep -qx "$setting" "$socket_unit" || fail "socket unit lacks $setting"
done
# The stop timeout leaves the relay its 25 s to finish the requests in progress.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
[ "$stop" -gt 25 ] || fail "TimeoutStopSec=$stop is not above the 25 s drain"

# --- the packaged binary, run as the unit runs it
python3 "$(dirname "$0")/item_endpoint.py" "$tmp/received.json" "$tmp/endpoint.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/endpoint.port" ] && break; sleep 0.05; done
endpoint_port=$(cat "$tmp/endpoint.port")
# The credential, as systemd hands it over: a file with the key and a line feed.
mkdir -p "$tmp/credentials"
printf 'packaged-key\n' >"$tmp/credentials/key"
# The packaged settings; the test's endpoint comes last and wins. The socket unit's
# socket replaces the -listen they hold.
# shellcheck disable=SC1091
OPTIONS=$(set -a; . "$root/etc/default/orvane"; echo "$OPTIONS")
[ -n "$OPTIONS" ] || fail "the settings file sets no OPTIONS"
# shellcheck disable=SC2086
ORVANE_KEY_FILE=$tmp/credentials/key timeout 120 python3 "$(dirname "$0")/socket_activate.py" "$socket_unit" "$tmp" -- \
  "$root/usr/bin/orvane" $OPTIONS -endpoint "http://127.0.0.1:$endpoint_port/api/1/item/" >"$tmp/answer" ||
  fail "the relay under the socket unit"
[ "$(cat "$tmp/answer")" = '200 {"err":0}' ] || fail "answer: $(cat "$tmp/answer")"
python3 - "$tmp/received.json" <<'PY' || fail "what the endpoint received: $(cat "$tmp/received.json")"
import json, sys
got = json.load(open(sys.argv[1]))
assert got["authorization"] == "Bearer packaged-key", got
assert got["body"] == '{"access_token":"packaged-key","data":{"body":{"message":{"body":"hi"}}}}', got
PY
grep -qx 'using rollbar key: \*\*\*\*\*\*\*\*' "$tmp/relay-1.out" || fail "banner: $(cat "$tmp/relay-1.out")"

# --- the spool, as the packaged settings turn it on: StateDirectory gives the service
# /var/lib/orvane, and the settings file names the spool below it. The binary binds its
# own listener here (-listen last wins over the settings').
grep -q '^StateDirectory=orvane$' "$unit" || fail "unit lacks StateDirectory=orvane"
grep -q '^#ORVANE_SPOOL_DIR=/var/lib/orvane/spool$' "$root/etc/default/orvane" ||
  fail "the settings file lacks the commented spool directory"
spool=$tmp/state/orvane/spool
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start_spooling_relay <endpoint port>: sets $relay and $relay_port once the relay answers
start_spooling_relay() {
  for attempt in 1 2 3 4; do
    relay_port=$(free_port)
    # shellcheck disable=SC2086
    ORVANE_SPOOL_DIR=$spool ORVANE_KEY_FILE=$tmp/credentials/key "$root/usr/bin/orvane" $OPTIONS \
      -listen "127.0.0.1:$relay_port" -endpoint "http://127.0.0.1:$1/api/1/item/" \
      >"$tmp/spool-relay.out" 2>"$tmp/spool-relay.err" &
    relay=$!
    pids+=("$relay")
    for _ in $(seq 200); do
      kill -0 "$relay" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && grep -q 'ascolto' "$tmp/spool-relay.err"; then
        return 0
      fi
      sleep 0.05
    done
    kill "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
  done
  cat "$tmp/spool-relay.err" >&2
  fail "the relay with the spool did not start"
}
stop_spooling_relay() {
  kill -TERM "$relay"
  local status=0
  wait "$relay" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM with the spool on"
}
post_item() {
  timeout 30 python3 - "$relay_port" "$1" <<'PY' || { cat "$tmp/spool-relay.err" >&2; fail "no answer from the relay"; }
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("POST", "/api/1/item/", body=sys.argv[2])
r = c.getresponse()
print(r.status, r.read().decode())
PY
}
# The endpoint is down: a port held bound but never listening, so that connections are
# refused and no other test's server can take the port while the item waits.
python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$tmp/down.port" &
down_holder=$!
pids+=("$down_holder")
for _ in $(seq 100); do [ -s "$tmp/down.port" ] && break; sleep 0.05; done
start_spooling_relay "$(cat "$tmp/down.port")"  # the item waits in the spool
post_item '{"data":{"uuid":"pkg-1","body":{"message":{"body":"spooled"}}}}' >"$tmp/answer"
[ "$(cat "$tmp/answer")" = '200 {"err":0,"result":{"id":null,"uuid":"pkg-1"}}' ] ||
  fail "spooled answer: $(cat "$tmp/answer")"
[ "$(stat -c %a "$spool")" = 700 ] || fail "spool directory mode $(stat -c %a "$spool")"
stop_spooling_relay
kill "$down_holder" 2>/dev/null || true
wait "$down_holder" 2>/dev/null || true
ls "$spool"/*.seg >/dev/null || fail "no segment file after SIGTERM"
# The next start, with the endpoint reachable, delivers it.
start_spooling_relay "$endpoint_port"
for _ in $(seq 200); do grep -q pkg-1 "$tmp/received.json" && break; sleep 0.05; done
python3 - "$tmp/received.json" <<'PY' || fail "what the endpoint received from the spool: $(cat "$tmp/received.json")"
import json, sys
got = json.load(open(sys.argv[1]))
assert got["authorization"] == "Bearer packaged-key", got
assert got["body"] == '{"access_token":"packaged-key","data":{"uuid":"pkg-1","body":{"message":{"body":"spooled"}}}}', got
PY
stop_spooling_relay
echo "package ok: $(basename "$deb")"
