#!/usr/bin/env bash
# Every benchmark, one after another: payload rewriting, the HTTP server, then the relay
# beside nginx and haproxy. Figures and how to read them: bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
echo "== payload rewriting"
"$build/bench/payload_bench" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
echo "== HTTP server: idle connections, trivial GET beside nginx"
BUILD=$build bench/server.sh
echo "== relay throughput"
BUILD=$build bench/relay.sh all
