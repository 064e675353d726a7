#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking orvane need, and
# the browser SDK bundles that the browser tests load (from npm, at the versions pinned in
# tests/browser/package-lock.json, into tests/browser/node_modules).
# `install-deps.sh bench` adds what only the benchmark charts and profiles need (gnuplot, and
# perf for bench/relay.sh SYSCALLS=1 and the profiles in bench/README.md).
# Does nothing when everything is already there; otherwise refreshes the package
# lists first (a fresh machine has none) and installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# npm's own record of the last install is older than the lock file when the pinned
# versions changed.
install_npm_packages() {
  local dir=tests/browser
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
    [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "installing the browser tests' npm packages" >&2
    npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund
  fi
}

packages=(
  # build
  g++ make cmake pkg-config
  libboost1.81-dev libboost-system1.81-dev libboost-stacktrace1.81-dev
  libssl-dev zlib1g-dev libnghttp2-dev
  # tests and fuzzing
  libgtest-dev libgmock-dev googletest clang libclang-rt-14-dev
  openssl python3 iproute2 util-linux procps
  nghttp2-server
  # browser tests: a real browser, run headless
  chromium
  # the spool's tests read its answer with a Go client of the service
  golang-go golang-github-stvp-roll-dev
  # the Debian package and its test: dpkg-shlibdeps, systemd-analyze, and file, which
  # CPack's DEB generator runs on every packaged file (a minimal root has none)
  dpkg-dev systemd file
  # benchmarks
  libbenchmark-dev rapidjson-dev nginx-light haproxy wrk
)
if [ "${1:-}" = bench ]; then packages+=(gnuplot-nox linux-perf); fi
# The tests reach their own servers by the name localhost. A minimal root (debootstrap
# --variant=minbase) has no /etc/hosts, and a DNS server need not know the name either;
# systemd's NSS module answers it without both.
getent hosts localhost >/dev/null || packages+=(libnss-myhostname)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm; Debian's are needed only without one.
command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -eq 0 ]; then
  install_npm_packages
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Packaged services (nginx, haproxy) must not be started by their install scripts:
# the benchmarks start their own instances on loopback.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then $sudo rm -f "$policy"; fi; }
trap cleanup EXIT
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
install_npm_packages
