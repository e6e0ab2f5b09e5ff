#!/usr/bin/env bash
# The link through a bad network: corvel-follow's impairment stage on both directions (what it
# sends and what it receives), host and follower as separate programs on loopback, with
# `stress-ng --cpu 2` beside them as in bench/e2e_figures.sh.
#
#   bash bench/impair_figures.sh [BUILD_DIR] [--quick] [--only NAME]
#
# bad_network_20ms  20 ms leeway; loss 5 %, duplication 1 %, reordering within 5 ms, jitter
#                   10 ms, each way; 5 min: unrecovered frames (goal 0), the played audio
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
build=build
quick=0
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only)
      [ $# -ge 2 ] || { echo "--only needs a figure: ${all[*]}" >&2; exit 2; }
      only=$2
      shift
      ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ -n "$only" ] && [[ " ${all[*]} " != *" $only "* ]]; then
  echo "--only: no figure \"$only\"; the figures: ${all[*]}" >&2
  exit 2
fi
selftest=$build/tools/corvel-selftest/corvel-selftest
[ -x "$selftest" ] || { echo "no $selftest: build first (bash scripts/build.sh $build)" >&2; exit 1; }
out=$build/impair-figures
mkdir -p "$out"
: >"$out/figures.txt"
scale() { if [ "$quick" = 1 ]; then echo "$2"; else echo "$1"; fi; }
wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }

load_pid=
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if command -v stress-ng >/dev/null; then
  stress-ng --cpu 2 --quiet &
  load_pid=$!
  echo "== load: stress-ng --cpu 2 at normal priority beside every run"
else
  echo "!!! stress-ng is missing: these figures are measured WITHOUT the load beside them." >&2
fi

status=0
run() {
  local name=$1
  shift
  rm -rf "${out:?}/$name" "$out/$name".*
  echo "== $name: corvel-selftest $*"
  bash scripts/in-loopback-ns.sh "$selftest" --dir "$out/$name" --json "$out/$name.json" "$@" \
    | tee "$out/$name.txt" || true
}
value() {
  local file=$out/$1.json
  [ -f "$file" ] || { echo null; return; }
  local v
  v=$(sed -n "s/^ *\"$2\": \([^,]*\),\{0,1\}\$/\1/p" "$file" | head -n 1)
  echo "${v:-null}"
}
figure() {
  local name=$1 what=$2 v=$3 unit=$4 op=${5:-} limit=${6:-} goal=${7:-}
  local line
  if [ -z "$op" ]; then
    line="figure: $name $what: $v$unit (reported)"
  else
    local verdict=MISSED
    if [ "$v" != null ] && awk -v x="$v" -v l="$limit" "BEGIN { exit !(x $op l) }"; then
      verdict=met
    fi
    if [ "$verdict" = MISSED ] && [ "$quick" = 0 ]; then status=1; fi
    line="figure: $name $what: $v$unit (goal: $goal, $verdict)"
  fi
  echo "$line"
  echo "$line" >>"$out/figures.txt"
}
yes_no() { if [ "$1" = true ]; then echo 1; elif [ "$1" = false ]; then echo 0; else echo null; fi; }

if wanted bad_network_20ms; then
  run bad_network_20ms --variant stereo --block 128 --leeway-ms 20 \
    --impair "loss=5%,dup=1%,reorder=5ms,jitter=10ms,seed=7" --seconds "$(scale 300 15)"
  figure bad_network_20ms "unrecovered frames" "$(value bad_network_20ms unrecovered_frames)" "" \
    "==" 0 "0"
  figure bad_network_20ms "played audio exact (1 = yes)" \
    "$(yes_no "$(value bad_network_20ms played_ok)")" "" "==" 1 "1"
  figure bad_network_20ms "returned audio: no frame twice or out of place (1 = yes)" \
    "$(yes_no "$(value bad_network_20ms returned_ok)")" "" "==" 1 "1"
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

echo "== figures$([ "$quick" = 1 ] && echo " (--quick: a check of the script, not figures)")"
cat "$out/figures.txt"
exit $status
