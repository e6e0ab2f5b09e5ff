#!/usr/bin/env bash
# The main job. Until the follower exists it builds everything and runs the
# benchmarks: the transport and audio paths beside memcpy of the same bytes, and the
# whole process call through the plug-in's table beside serve alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/in-loopback-ns.sh build/bench/corvellink_bench --benchmark_counters_tabular=true "$@"
CORVELLINK_LOG=build/process_bench.log \
  bash scripts/in-loopback-ns.sh build/bench/process_bench --benchmark_counters_tabular=true "$@"
