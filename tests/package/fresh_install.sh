#!/usr/bin/env bash
# The Debian package installed on a fresh Debian 12: debootstrap makes a minimal bookworm
# root, apt installs the package there with the dependencies it declares (nothing else of
# this machine's is in that root), and the installed binary, started the way the units
# start it (its environment file's OPTIONS, the key handed over as a file, the socket
# unit's listening socket as descriptor 3), relays one item to a mock endpoint on loopback
# and is restarted under a small load without refusing a connection.
#
# Needs root, debootstrap and the Debian mirror; it leaves this machine's own packages
# alone. Not part of `make test` (it downloads a base system, about a minute):
#   sudo tests/package/fresh_install.sh <orvane_*.deb> [root directory to reuse]
set -euo pipefail
deb=$(realpath "${1:?usage: $0 <orvane_*.deb> [root]}")
root=${2:-}
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${root_made:-}" ]; then
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$root"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "run as root (debootstrap and chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is missing: apt-get install debootstrap"

if [ -z "$root" ]; then
  root=$tmp/root
  root_made=1
  echo "== debootstrap bookworm into $root"
  timeout 900 debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$tmp/debootstrap.log" 2>&1 ||
    { tail -20 "$tmp/debootstrap.log" >&2; fail "debootstrap"; }
fi
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"

echo "== apt-get install $(basename "$deb")"
cp "$deb" "$root/tmp/orvane.deb"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
timeout 600 chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/orvane.deb' \
  >"$tmp/install.log" 2>&1 || { tail -30 "$tmp/install.log" >&2; fail "installing the package"; }
chroot "$root" dpkg -s orvane | grep -q '^Status: install ok installed' || fail "dpkg does not list orvane as installed"
[ -x "$root/usr/bin/orvane" ] || fail "no /usr/bin/orvane"

# A mock endpoint outside the root (the chroot shares the network): it records the item.
python3 "$here/tests/package/item_endpoint.py" "$tmp/received.json" "$tmp/endpoint.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/endpoint.port" ] && break; sleep 0.05; done
port=$(cat "$tmp/endpoint.port")
# What the units do: the environment file's OPTIONS (the endpoint moved to the mock), the
# key as a credential file, and the socket unit's socket (on a port of its own: the unit's
# may be taken on this machine) handed over as descriptor 3. The relay in the root gets
# only the environment the unit gives it.
mkdir -p "$root/run/credentials/orvane.service"
printf 'fresh-install-key\n' >"$root/run/credentials/orvane.service/key"
# shellcheck disable=SC1091
options=$(. "$root/etc/default/orvane" && echo "$OPTIONS")
python=$(python3 -c 'import sys; print(sys.executable)')
# shellcheck disable=SC2086
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ORVANE_KEY_FILE=/run/credentials/orvane.service/key \
  timeout 120 "$python" "$here/tests/package/socket_activate.py" "$root/lib/systemd/system/orvane.socket" "$tmp" -- \
  chroot "$root" /usr/bin/orvane $options -endpoint "http://127.0.0.1:$port/api/1/item/" >"$tmp/answer" ||
  fail "the installed relay under the socket unit"
[ "$(cat "$tmp/answer")" = '200 {"err":0}' ] || fail "the relay answered $(cat "$tmp/answer")"
python3 - "$tmp/received.json" <<'PY' || fail "the endpoint did not get the key from the file"
import json, sys
got = json.load(open(sys.argv[1]))
assert got["authorization"] == "Bearer fresh-install-key", got["authorization"]
assert json.loads(got["body"])["access_token"] == "fresh-install-key"
PY
echo "PASS: installed on a fresh Debian 12 root with its declared dependencies; relayed one item on the socket unit's socket and restarted under load without a refused connection"
