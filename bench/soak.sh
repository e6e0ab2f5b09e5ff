#!/usr/bin/env bash
# A long run: one 16-channel instance at 48 kHz in 128-frame blocks with a 1 ms leeway (or
# --leeway-ms MS: 20 is the main job's), streamed by corvel-follow on loopback for an hour (the
# host's audio thread at real-time priority where the system allows it, as corvel-host asks by
# default). What a user leaving a session running
# cares about: frames never played, dropouts, whether memory grows and whether the latency in
# the ticks wanders.
#
#   bash bench/soak.sh [BUILD_DIR] [--minutes N] [--leeway-ms MS] [--load]
#
# --load runs `stress-ng --cpu 2` beside it. The host's resident memory is sampled every 10 s
# (BUILD_DIR/soak/rss.txt); the figures compare the sample 30 s in, once every buffer is warm,
# with the last. Prints "figure: soak ..." lines and writes BUILD_DIR/soak/figures.txt.
# Exit code: 1 when the run failed or a goal was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
minutes=60
leeway_ms=1
load=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes)
      [ $# -ge 2 ] || { echo "--minutes needs a number" >&2; exit 2; }
      minutes=$2
      shift
      ;;
    --leeway-ms)
      [ $# -ge 2 ] || { echo "--leeway-ms needs a number" >&2; exit 2; }
      leeway_ms=$2
      shift
      ;;
    --load) load=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
selftest=$build/tools/corvel-selftest/corvel-selftest
[ -x "$selftest" ] || { echo "no $selftest: build first (bash scripts/build.sh $build)" >&2; exit 1; }
out=$build/soak
rm -rf "$out"
mkdir -p "$out"

helpers=()
stop_helpers() {
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${helpers[@]}"; do wait "$p" 2>/dev/null || true; done
  helpers=()
}
trap stop_helpers EXIT
trap 'exit 130' INT TERM
if [ "$load" = 1 ]; then
  stress-ng --cpu 2 --quiet &
  helpers+=($!)
  echo "== load: stress-ng --cpu 2 beside the run"
fi

seconds=$((minutes * 60))
args=(--variant 16ch --block 128 --leeway-ms "$leeway_ms" --no-wav --seconds "$seconds")
echo "== soak: corvel-selftest ${args[*]}"
echo "   started $(date -u +%H:%M:%S) UTC; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
bash scripts/in-loopback-ns.sh "$selftest" --dir "$out/run" --json "$out/soak.json" "${args[@]}" \
  >"$out/soak.txt" 2>&1 &
runner=$!

# The host is the corvel-host process below this run's selftest (other runs may have their own).
host_pid() {
  local st
  st=$(pgrep -f -- "--dir $out/run" | head -n 1) || return 1
  pgrep -P "$st" -x corvel-host | head -n 1
}
(
  start=$SECONDS
  while sleep 10; do
    pid=$(host_pid) || continue
    [ -n "$pid" ] || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$rss" ] && echo "$((SECONDS - start)) $rss" >>"$out/rss.txt"
  done
) &
helpers+=($!)

status=0
wait "$runner" || status=1
cat "$out/soak.txt"
echo "   ended $(date -u +%H:%M:%S) UTC"

value() {
  local v
  v=$(sed -n "s/^ *\"$1\": \([^,]*\),\{0,1\}\$/\1/p" "$out/soak.json" 2>/dev/null | head -n 1)
  echo "${v:-null}"
}
: >"$out/figures.txt"
figure() {
  local line="figure: soak $1: $2$3${4:+ (goal: $4, $5)}"
  echo "$line"
  echo "$line" >>"$out/figures.txt"
}
verdict() { if awk -v x="$1" -v l="$3" "BEGIN { exit !(x != \"null\" && x $2 l) }"; then echo met; else status=1; echo MISSED; fi; }

unrecovered=$(value unrecovered_frames)
figure "unrecovered frames" "$unrecovered" "" 0 "$(verdict "$unrecovered" == 0)"
figure "dropouts" "$(value dropouts)" ""
figure "latency in the ticks, first" "$(value latency_first_frames)" " frames"
figure "latency in the ticks, last" "$(value latency_last_frames)" " frames"
rss_start=$(awk '$1 >= 30 { print $2; exit }' "$out/rss.txt" 2>/dev/null || true)
rss_end=$(tail -n 1 "$out/rss.txt" 2>/dev/null | awk '{ print $2 }')
figure "host resident memory 30 s in" "${rss_start:-null}" " KiB"
figure "host resident memory at the end" "${rss_end:-null}" " KiB"
if [ -n "$rss_start" ] && [ -n "$rss_end" ]; then
  growth=$((rss_end - rss_start))
  figure "host resident memory growth" "$growth" " KiB" "<= 1024 KiB" "$(verdict "$growth" "<=" 1024)"
fi
exit $status
