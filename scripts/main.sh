#!/usr/bin/env bash
# The main job: sets up the machine, builds everything and runs the self-test on loopback.
# The headless host plays the Stereo instance at 48 kHz in 128-frame blocks at a 20 ms latency
# (its "latency:" line says which and why), feeding a known signal into its input, while
# corvel-follow streams the test signal into it for 20 seconds and records what comes back.
# The verdict tells how many frames played, how many matched the sent signal exactly, holes,
# dry frames, resends, dropouts and tick lag, and where the WAV files are; the job fails when
# the delivered audio is not bit-exact after the start.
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
# The latency: 20 ms unless the options choose one (the last --leeway-ms wins; --auto has the
# follower ask for the automatic latency). A machine doing other work holds a real-time thread
# back for up to 15 ms at times (machine_rt in docs/figures.md), and a frame waits on two of them,
# the follower's session and the host's tick thread: 1 ms passes on a quiet machine and now and
# then fails on a 2-core one beside a build; 20 ms holds there, as strictly checked, and lost
# frames are asked for again (from 3 ms). The follower keeps its own margin beyond it.
default_ms=20
leeway_ms=$default_ms
why="headroom for a machine doing other work; --leeway-ms 1 for the sharp end"
prev=
for a in "$@"; do
  if [ "$prev" = --leeway-ms ]; then
    leeway_ms=$a
    why="as asked"
  fi
  [ "$a" = --auto ] && auto=1
  prev=$a
done
if [ "${auto:-0}" = 1 ]; then
  echo "latency: automatic (as asked: --auto, the follower asks the instance for it)"
else
  echo "latency: $leeway_ms ms ($why)"
fi
out=build/selftest
rm -rf "$out"
mkdir -p "$out"
bash scripts/in-loopback-ns.sh build/tools/corvel-selftest/corvel-selftest \
  --variant stereo --rate 48000 --block 128 --seconds 20 --leeway-ms "$default_ms" --dir "$out" "$@"
