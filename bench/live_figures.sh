#!/usr/bin/env bash
# Live-audio figures: corvel-follow --jack between a JACK server of its own (the dummy
# backend, no sound card) and the headless host, each run beside `stress-ng --cpu 2`.
#
#   bash bench/live_figures.sh [BUILD_DIR] [--seconds S] [--only NAME] [--cores A,B] [--pipewire]
#
# In every run a JACK client of the project's own (jack-probe) plays a 997 Hz sine at -6 dBFS
# into the follower's inputs and records its back_ ports; the host plays a 997 Hz sine into the
# instance's input (which comes back) and records the instance's output. sine-fit reads both
# recordings window by window (1 s) after the lock:
#
# drift_p1000 ... drift_m1000  the host's clock at +1000, +100, 0, -100, -1000 ppm; JACK at
#                              48 kHz, period 256; host blocks of 128
# rate_44k1                    JACK at 44.1 kHz into the 48 kHz instance (host +100 ppm)
# period_P_B                   JACK periods of 32, 128 and 1024 against host blocks of 64 and 512
#                              (host -100 ppm); another JACK client comes and goes mid-stream
# many_16                      16 Stereo instances fed by one corvel-follow --jack --all, JACK
#                              period 64: dropouts, the follower's CPU, its callback's cost
# pipewire_1024                through PipeWire's JACK library on a headless PipeWire of its own,
#                              its quantum 1024 (host +100 ppm)
#
# Each prints "figure: NAME what: value (goal: ..., met|MISSED)". Goals after lock: 0 dropouts,
# 0 discontinuities, 0 frames lost; THD+N at least 100 dB below the sine in every window; its
# frequency within 0.1 ppm of the expected; the drift's p99 spread within 1 ppm; locked within
# 10 s; the latency within +-1 frame. --seconds shortens every run (default 600). --cores pins
# the run, its server and its load to those cores (a machine of that size); --pipewire runs the
# JACK clients through PipeWire's JACK library instead, on a headless PipeWire of its own.
# The server runs 20 s before each stream starts. Results go to BUILD_DIR/live-figures/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
seconds=600
only=
cores=
pipewire=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift ;;
    --only) only=$2; shift ;;
    --cores) cores=$2; shift ;;
    --pipewire) pipewire=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
host=$build/tools/corvel-host/corvel-host
follow=$build/tools/corvel-follow/corvel-follow
probe=$build/tools/jack-probe/jack-probe
fit=$build/tools/sine-fit/sine-fit
plugin=$build/corvellink-plugin/corvellink.clap
for f in "$host" "$follow" "$probe" "$fit"; do
  [ -x "$f" ] || { echo "no $f: build first (bash scripts/build.sh $build)" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "jq is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
out=$build/live-figures
mkdir -p "$out"
status=0
pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")

# figure NAME WHAT VALUE GOAL_OP GOAL UNIT
figure() {
  local name=$1 what=$2 value=$3 op=$4 goal=$5 unit=${6:-}
  local verdict=met
  if [ "$value" = null ] || ! awk -v v="$value" -v g="$goal" -v op="$op" 'BEGIN {
      if (op == "<=") exit !(v <= g); if (op == ">=") exit !(v >= g); if (op == "==") exit !(v == g);
      if (op == "abs<=") exit !((v < 0 ? -v : v) <= g); exit 1 }'; then
    verdict=MISSED
    status=1
  fi
  echo "figure: $name $what: $value$unit (goal: $op $goal$unit, $verdict)" | tee -a "$out/figures.txt"
}

# run_live NAME JACK_RATE PERIOD BLOCK PPM INSTANCES [pipewire]
run_live() {
  local name=$1 jrate=$2 period=$3 block=$4 ppm=$5 instances=$6 through=$pipewire
  [ "${7:-}" = pipewire ] && through=1
  [ -z "$only" ] || [ "$only" = "$name" ] || return 0
  local dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "== $name: JACK $jrate Hz / $period, host 48000 Hz / $block at $ppm ppm, $instances instance(s), $seconds s"
  bash scripts/in-loopback-ns.sh "${pin[@]}" bash bench/live_run.sh "$dir" "$host" "$plugin" \
    "$follow" "$probe" "$jrate" "$period" "$block" "$ppm" "$instances" "$seconds" "$through" \
    >"$dir/run.log" 2>&1 || { echo "   the run failed: $dir/run.log"; tail -n 5 "$dir/run.log"; status=1; return 0; }
  local jack_ppm
  jack_ppm=$(jq -r '.jack_ppm // 0' "$dir/probe.json" 2>/dev/null || echo 0)
  echo "   JACK's clock against the monotonic clock: $jack_ppm ppm"
  local s=$dir/summary.json
  if [ "$instances" -gt 1 ]; then
    # Every session's summary: the worst lock, every loss and dropout added up.
    local all=("$dir"/summary.json*)
    figure "$name" "sessions" "$(jq -s 'length' "${all[@]}")" "==" "$instances"
    figure "$name" "live_in slowest lock" "$(jq -s '[.[].live_in.lock_s // 1e9] | max' "${all[@]}")" "<=" 10 " s"
    figure "$name" "live_in frames lost" "$(jq -s '[.[].live_in.frames_lost] | add' "${all[@]}")" "==" 0
    figure "$name" "dropouts (frames played as silence or late)" \
      "$(jq -s '[.[] | .missing_dry + .missing_holes + .late_frames] | add' "${all[@]}")" "==" 0
    grep -h "JACK callback:" "$dir/follow.log" | sed 's/^/   /' || true
    [ -f "$dir/cpu.txt" ] && sed 's/^/   /' "$dir/cpu.txt"
    return 0
  fi
  for side in live_in live_back; do
    figure "$name" "$side lock" "$(jq -r ".$side.lock_s // null" "$s")" "<=" 10 " s"
    figure "$name" "$side drift p99 spread" "$(jq -r ".$side.drift_spread_ppm" "$s")" "<=" 1 " ppm"
    figure "$name" "$side frames lost after lock" "$(jq -r ".$side.frames_lost_after_lock // .$side.frames_lost" "$s")" "==" 0
    echo "   $side: $(jq -r ".$side.frames_lost" "$s") frames lost in all, before lock too"
    echo "   $side: drift $(jq -r ".$side.drift_ppm" "$s") ppm, latency $(jq -r ".$side.latency_frames" "$s") frames ($(jq -r ".$side.latency_ms" "$s") ms), xruns $(jq -r ".$side.xruns" "$s"), re-locks $(jq -r ".$side.relocks" "$s")"
  done
  figure "$name" "dropouts (frames played as silence or late)" \
    "$(jq -r '.missing_dry + .missing_holes + .late_frames' "$s")" "==" 0
  # The sine the host recorded left JACK at 997 Hz of JACK's clock; the one JACK recorded left
  # the host at 997 Hz of the host's.
  local lock_in lock_back
  lock_in=$(jq -r '.live_in.lock_s // 10' "$s")
  lock_back=$(jq -r '.live_back.lock_s // 10' "$s")
  local f_in f_back
  f_in=$(awk -v j="$jack_ppm" -v h="$ppm" 'BEGIN { printf "%.9f", 997 * (1 + j * 1e-6) / (1 + h * 1e-6) }')
  f_back=$(awk -v j="$jack_ppm" -v h="$ppm" 'BEGIN { printf "%.9f", 997 * (1 + h * 1e-6) / (1 + j * 1e-6) }')
  "$fit" "$dir/host.wav" --freq "$f_in" --skip "$(awk -v l="$lock_in" 'BEGIN { print l + 1 }')" >"$dir/fit_in.json" || true
  "$fit" "$dir/back.wav" --freq "$f_back" --skip "$(awk -v l="$lock_back" 'BEGIN { print l + 1 }')" >"$dir/fit_back.json" || true
  for side in in back; do
    local j=$dir/fit_$side.json
    figure "$name" "$side THD+N worst window" "$(jq -r '.worst_thdn_db // null' "$j")" "<=" -100 " dB"
    figure "$name" "$side frequency error" "$(jq -r '.frequency_error_ppm // null' "$j")" "abs<=" 0.1 " ppm"
    figure "$name" "$side latency deviation" "$(jq -r '.latency_deviation_frames // null' "$j")" "<=" 1 " frames"
    figure "$name" "$side discontinuities" "$(jq -r '.discontinuities // null' "$j")" "==" 0
  done
  if [ -s "$dir/churn.txt" ]; then
    # The drift in the 10 s before and after each other client came or went.
    local moved
    moved=$(jq -r --slurpfile t "$dir/churn.txt" '
      [ .live_in.drift_per_second_ppm as $d | $t[] | floor as $s |
        (($d[$s:$s+10] | add / length) - ($d[$s-10:$s] | add / length)) | fabs ] | max' "$s" 2>/dev/null || echo null)
    figure "$name" "drift moved by another client coming and going" "$moved" "<=" 1 " ppm"
  fi
  grep -h "JACK callback:" "$dir/follow.log" | sed 's/^/   /' || true
  [ -f "$dir/cpu.txt" ] && sed 's/^/   /' "$dir/cpu.txt"
}

load_pid=
stop_load() { [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_load EXIT
"${pin[@]}" stress-ng --cpu 2 --quiet &
load_pid=$!
echo "== load: stress-ng --cpu 2 ${cores:+on cores $cores }beside every run"

run_live drift_p1000 48000 256 128 1000 1
run_live drift_p100 48000 256 128 100 1
run_live drift_0 48000 256 128 0 1
run_live drift_m100 48000 256 128 -100 1
run_live drift_m1000 48000 256 128 -1000 1
run_live rate_44k1 44100 256 128 100 1
for p in 32 128 1024; do
  for b in 64 512; do
    run_live "period_${p}_${b}" 48000 "$p" "$b" -100 1
  done
done
run_live many_16 48000 64 128 100 16
run_live pipewire_1024 48000 1024 128 100 1 pipewire
exit $status
