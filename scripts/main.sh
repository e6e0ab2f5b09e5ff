#!/usr/bin/env bash
# The main job: sets up the machine, builds everything and runs the self-test on loopback.
# The headless host plays the Stereo instance at 48 kHz in 128-frame blocks, feeding a known
# signal into its input, while corvel-follow streams the test signal into it for 20 seconds
# and records what comes back. The verdict tells how many frames played, how many matched
# the sent signal exactly, holes, dry frames, resends, dropouts and tick lag, and where the
# WAV files are; the job fails when the delivered audio is not bit-exact after the start.
#
#   bash scripts/main.sh [corvel-selftest options]   the self-test (see --help)
#   bash scripts/main.sh --bench [benchmark options] the benchmarks instead
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
if [ "${1:-}" = "--bench" ]; then
  shift
  # Each hot path beside memcpy of the same bytes, and the whole process call through the
  # plug-in's table beside serve alone.
  bash scripts/in-loopback-ns.sh build/bench/corvellink_bench --benchmark_counters_tabular=true "$@"
  CORVELLINK_LOG=build/process_bench.log \
    bash scripts/in-loopback-ns.sh build/bench/process_bench --benchmark_counters_tabular=true "$@"
  exit 0
fi
# The instance keeps its default latency (1 ms) and the follower its own margin beyond it.
out=build/selftest
rm -rf "$out"
mkdir -p "$out"
bash scripts/in-loopback-ns.sh build/tools/corvel-selftest/corvel-selftest \
  --variant stereo --rate 48000 --block 128 --seconds 20 --dir "$out" "$@"
