#!/usr/bin/env bash
# The link through a bad network: corvel-follow's impairment stage on both directions (what it
# sends and what it receives), host and follower as separate programs on loopback, with
# `stress-ng --cpu 2` beside them as in bench/e2e_figures.sh.
#
#   bash bench/impair_figures.sh [BUILD_DIR] [--quick] [--only NAME] [--seconds S] [--cores LIST]
#
# bad_network_20ms  20 ms leeway, the follower 100 ms ahead of it; loss 5 %, duplication 1 %,
#                   reordering within 5 ms, jitter 10 ms, each way; 5 min: unrecovered frames (goal 0), the played audio
#                   exact and the returned audio with no frame twice or out of place.
# wifi_auto         the instance's automatic latency from 1 ms, through Wi-Fi-like losses
#                   (bursts of 4 at 3 %, 8 ms of jitter, a 200 ms stall every 30 s), 3 min:
#                   the latency rises and holds (its raises logged with their reason), and
#                   the losses stay around the first stall (dropouts logged more than 5 s
#                   after the first raise; goal 0).
#
# Prints "figure: NAME what: value (goal: ..., met|MISSED)"; the verdicts, a JSON file per run
# and figures.txt go to BUILD_DIR/impair-figures/. --quick shortens every run (a check of the
# script, not figures). Exit code: 1 when a goal was missed (without --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
all=(bad_network_20ms wifi_auto)
source bench/figures_lib.sh
figures_parse_args "$@"
selftest=$build/tools/corvel-selftest/corvel-selftest
[ -x "$selftest" ] || { echo "no $selftest: build first (bash scripts/build.sh $build)" >&2; exit 1; }
figures_out_dir "$build/impair-figures"
start_load

run() {
  local name=$1
  shift
  rm -rf "${out:?}/$name" "$out/$name".*
  echo "== $name: corvel-selftest $*"
  "${pin[@]}" bash scripts/in-loopback-ns.sh "$selftest" --dir "$out/$name" --json "$out/$name.json" "$@" \
    | tee "$out/$name.txt" || true
}
if wanted bad_network_20ms; then
  # A repair's round trip through this network (a request and its answer, each delayed up to
  # 15 ms) does not fit in the follower's default lead of 2 ms beyond the latency: at that lead
  # nearly every lost frame stays lost. A user rehearsing such a network sends further ahead:
  # 100 ms leave room for a copy lost four times over: at 40, 1 lost frame in 200 stayed lost;
  # at 80, a fourth copy landed once in 5 minutes inside the fade's look-ahead and dipped the
  # audio though nothing was missing.
  run bad_network_20ms --variant stereo --block 128 --leeway-ms 20 --margin-ms 100 \
    --impair "loss=5%,dup=1%,reorder=5ms,jitter=10ms,seed=7" --seconds "$(scale 300 15)"
  figure bad_network_20ms "unrecovered frames" "$(value bad_network_20ms unrecovered_frames)" "" \
    "==" 0 "0"
  figure bad_network_20ms "played audio exact" "$(value bad_network_20ms played_ok)" "" \
    "==" 1 "yes" yes
  figure bad_network_20ms "returned audio: no frame twice or out of place" \
    "$(value bad_network_20ms returned_ok)" "" "==" 1 "yes" yes
  resent=$(value bad_network_20ms resent_frames)
  lost=$(value bad_network_20ms network_lost_frames)
  ratio=null
  if [ "$resent" != null ] && [ "$lost" != null ] && [ "$lost" != 0 ]; then
    ratio=$(awk -v r="$resent" -v l="$lost" 'BEGIN { printf "%.2f", r / l }')
  fi
  figure bad_network_20ms "frames re-sent" "$resent" ""
  figure bad_network_20ms "audio frames the network lost on the way to the instance" "$lost" ""
  figure bad_network_20ms "frames re-sent per frame lost" "$ratio" "x" "<=" 3 "<= 3x"
  figure bad_network_20ms "returned frames compared" "$(value bad_network_20ms returned_frames)" ""
  figure bad_network_20ms "returned frames lost on the way back" \
    "$(value bad_network_20ms returned_absent)" ""
fi

if wanted wifi_auto; then
  run wifi_auto --variant stereo --block 128 --leeway-ms 1 --auto --no-wav \
    --impair "loss=3%,burst=4,jitter=8ms,stall=200ms/30s,seed=7" --seconds "$(scale 180 40)"
  log=$out/wifi_auto/host.log
  raises=0
  late_dropouts=null
  if [ -f "$log" ]; then
    raises=$(grep -c "latency raised" "$log" || true)
    # Seconds of the day of a log line's [date time] stamp.
    late_dropouts=$(awk '
      function t(line,   s) { s = substr(line, 13, 12); split(s, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
      /latency raised/ && first == "" { first = t($0) }
      /dropout:/ && first != "" && t($0) > first + 5 { n++ }
      END { print n + 0 }' "$log")
    grep "latency raised" "$log" | head -n 5 | sed 's/^/   /'
  fi
  figure wifi_auto "latency raises logged" "$raises" "" ">=" 1 ">= 1, with the gap that caused it"
  figure wifi_auto "latency in the ticks, first" "$(value wifi_auto latency_first_frames)" " frames"
  figure wifi_auto "latency in the ticks, last" "$(value wifi_auto latency_last_frames)" " frames"
  figure wifi_auto "unrecovered frames" "$(value wifi_auto unrecovered_frames)" ""
  figure wifi_auto "dropouts logged more than 5 s after the first raise" "$late_dropouts" "" \
    "==" 0 "0"
fi

figures_end
exit $status
