#!/usr/bin/env bash
# The Debian package of a build directory: cpack builds it; its control data and file list
# are what an operator expects; systemd-analyze accepts its unit; unpacked into a temporary
# root (dpkg -x: nothing is installed on this machine), its binary started with the
# packaged settings and the key handed over as a file relays one item to a mock endpoint.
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
grep -q 'libnghttp2' <<<"$depends" || fail "Depends lacks libnghttp2: $depends"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = /etc/default/orvane ] || fail "conffiles: $conffiles"

# Every file and directory the package holds, and nothing else (no test binaries).
listing=$(dpkg-deb -c "$deb")
actual=$(awk '{print $1, $NF}' <<<"$listing" | grep -v '/$' | sort)
expected=$(printf '%s\n' \
  "-rw-r--r-- ./etc/default/orvane" \
  "-rw-r--r-- ./lib/systemd/system/orvane.service" \
  "-rw-r--r-- ./usr/share/doc/orvane/README.md" \
  "-rwxr-xr-x ./usr/bin/orvane" | sort)
[ "$actual" = "$expected" ] || fail "files in the package:
$actual"
grep -q '^drwx------ root/root .* ./etc/orvane/$' <<<"$listing" || fail "/etc/orvane must be root's alone"

# --- the unit
root=$tmp/root
dpkg -x "$deb" "$root"
unit=$root/lib/systemd/system/orvane.service
# Verified against this machine's units, with the binary where it was unpacked (verify
# checks that ExecStart's program exists). Any complaint counts, not only the exit status.
sed "s|^ExecStart=/usr/bin/orvane|ExecStart=$root/usr/bin/orvane|" "$unit" >"$tmp/orvane.service"
timeout 60 systemd-analyze verify --man=no "$tmp/orvane.service" >"$tmp/verify.log" 2>&1 ||
  { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify complained"; }
# The hardening as systemd rates it: "OK", below 2.0 on its exposure scale (shown from 0 to
# 10, given to --threshold in tenths).
timeout 60 systemd-analyze security --offline=yes --threshold=20 "$tmp/orvane.service" >"$tmp/security.log" 2>&1 ||
  { tail -3 "$tmp/security.log" >&2; fail "exposure above 2.0"; }
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes LimitNOFILE= \
  LoadCredential=key:/etc/orvane/key Environment=ORVANE_KEY_FILE=%d/key KillSignal=SIGTERM \
  TimeoutStopSec= Restart=on-failure EnvironmentFile=-/etc/default/orvane; do
  grep -q "^$setting" "$unit" || fail "unit lacks $setting"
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
# The packaged settings; the test's own listen address and endpoint come last and win.
# shellcheck disable=SC1091
OPTIONS=$(set -a; . "$root/etc/default/orvane"; echo "$OPTIONS")
[ -n "$OPTIONS" ] || fail "the settings file sets no OPTIONS"
# A free port can be taken by another program before the relay binds it; the relay then
# ends, and another port is tried. Only the relay's own listener counts as up.
for attempt in 1 2 3 4; do
  relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # shellcheck disable=SC2086
  ORVANE_KEY_FILE=$tmp/credentials/key "$root/usr/bin/orvane" $OPTIONS -listen "127.0.0.1:$relay_port" \
    -endpoint "http://127.0.0.1:$endpoint_port/api/1/item/" >"$tmp/relay.out" 2>"$tmp/relay.err" &
  relay=$!
  pids+=("$relay")
  timeout 30 python3 - "$relay" "$relay_port" <<'PY' && break
import os, sys, time
pid, port = sys.argv[1], int(sys.argv[2])
def owns():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % f[9])
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes:
                return True
        except OSError:
            pass
    return False
def alive():
    try:
        return open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
while alive():
    try:
        if owns():
            sys.exit(0)
    except OSError:
        break
    time.sleep(0.05)
sys.exit(1)
PY
  kill "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  [ "$attempt" -lt 4 ] || { cat "$tmp/relay.err" >&2; fail "the relay did not start listening"; }
done

timeout 30 python3 - "$relay_port" >"$tmp/answer" <<'PY' || { cat "$tmp/relay.err" >&2; fail "no answer from the relay"; }
import http.client, sys, time
for _ in range(200):
    try:
        c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
        c.request("POST", "/api/1/item/", body='{"data":{"body":{"message":{"body":"hi"}}}}')
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
r = c.getresponse()
print(r.status, r.read().decode())
PY
[ "$(cat "$tmp/answer")" = '200 {"err":0}' ] || fail "answer: $(cat "$tmp/answer")"
python3 - "$tmp/received.json" <<'PY' || fail "what the endpoint received: $(cat "$tmp/received.json")"
import json, sys
got = json.load(open(sys.argv[1]))
assert got["authorization"] == "Bearer packaged-key", got
assert got["body"] == '{"access_token":"packaged-key","data":{"body":{"message":{"body":"hi"}}}}', got
PY
grep -qx 'using rollbar key: \*\*\*\*\*\*\*\*' "$tmp/relay.out" || fail "banner: $(cat "$tmp/relay.out")"

# SIGTERM, the unit's KillSignal, ends it in order.
kill -TERM "$relay"
status=0
timeout 30 tail --pid="$relay" -f /dev/null || fail "the relay did not stop on SIGTERM"
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "package ok: $(basename "$deb")"
