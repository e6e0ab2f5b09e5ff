#!/usr/bin/env bash
# The link's figures, measured end to end: corvel-host with the built plug-in and one
# corvel-follow per instance, as separate programs on loopback (see corvel-selftest --help).
#
#   bash bench/e2e_figures.sh [BUILD_DIR] [--quick]
#
# 1. 48 kHz, 64-frame blocks, 1 ms leeway, 120 s: unrecovered frames, tick lag p50/p99/max.
# 2. Drift: 10 minutes at 20 ms leeway; the latency in the ticks at the end against the start.
# 3. CPU of the host process: one idle Stereo instance; one 16-channel instance streaming.
# 4. Scale: 32 Stereo instances in one host, one follower each, 60 s: dropouts and CPU.
# 5. Editor: CPU of the host process with one idle instance's editor open under a private
#    Xvfb (software GL), to set against the idle figure of 3.
# --quick shortens every run (a check of the script, not figures). The verdicts and a JSON
# file per run go to BUILD_DIR/e2e-figures/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
quick=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    *) build=$a ;;
  esac
done
selftest=$build/tools/corvel-selftest/corvel-selftest
[ -x "$selftest" ] || { echo "no $selftest: build first (bash scripts/build.sh $build)" >&2; exit 1; }
out=$build/e2e-figures
rm -rf "$out"
mkdir -p "$out"
scale() { if [ "$quick" = 1 ]; then echo "$2"; else echo "$1"; fi; }

status=0
wrap=(env)  # what each run is started under
run() {
  local name=$1
  shift
  echo "== $name: corvel-selftest $*"
  echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  if ! "${wrap[@]}" bash scripts/in-loopback-ns.sh "$selftest" --dir "$out/$name" --json "$out/$name.json" "$@" \
      | tee "$out/$name.txt"; then
    status=1
  fi
  echo "   load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
}

run lag_64 --variant stereo --block 64 --leeway-ms 1 --seconds "$(scale 120 10)"
run drift_20ms --variant stereo --block 128 --leeway-ms 20 --seconds "$(scale 600 15)" --no-wav
run cpu_idle --variant stereo --block 128 --idle --cpu --seconds "$(scale 30 5)"
run cpu_16ch --variant 16ch --block 128 --cpu --no-wav --seconds "$(scale 30 5)"
run scale_32 --variant stereo --block 128 --instances 32 --cpu --no-wav --seconds "$(scale 60 10)"
if command -v xvfb-run >/dev/null; then
  wrap=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp")
  run cpu_idle_editor --variant stereo --block 128 --idle --cpu --gui --seconds "$(scale 30 5)"
  wrap=(env)
else
  echo "== cpu_idle_editor: skipped (no xvfb-run; bash scripts/setup.sh installs it)"
fi

# The drift figure: the latency of the first and the last tick header.
if [ -f "$out/drift_20ms.json" ]; then
  grep -A3 '"latency_frames"' "$out/drift_20ms.json" | tr -d ' \n'; echo
fi
exit $status
