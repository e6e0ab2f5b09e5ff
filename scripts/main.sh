#!/usr/bin/env bash
# The main job. Until the plug-in exists it builds everything and runs the
# transport benchmarks, which compare each hot path with memcpy of the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/in-loopback-ns.sh build/bench/corvellink_bench --benchmark_counters_tabular=true "$@"
