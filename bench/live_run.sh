#!/usr/bin/env bash
# One live-audio run for bench/live_figures.sh (started inside a network namespace of its own):
# a JACK server (or a headless PipeWire), the host, jack-probe and corvel-follow --jack.
#   live_run.sh DIR HOST PLUGIN FOLLOW PROBE JACK_RATE PERIOD BLOCK PPM INSTANCES SECONDS PIPEWIRE
set -euo pipefail
dir=$1 host=$2 plugin=$3 follow=$4 probe=$5 jrate=$6 period=$7 block=$8 ppm=$9
instances=${10} seconds=${11} pipewire=${12}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
wrap=()
if [ "$pipewire" = 1 ]; then
  export XDG_RUNTIME_DIR=$dir/xdg
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # A headless graph at the rate and quantum asked for; its session-bus complaints are harmless.
  PIPEWIRE_DEBUG=1 pipewire >"$dir/pipewire.log" 2>&1 &
  pids+=($!)
  sleep 2
  pw-metadata -n settings 0 clock.force-rate "$jrate" >/dev/null 2>&1 || true
  pw-metadata -n settings 0 clock.force-quantum "$period" >/dev/null 2>&1 || true
  export PIPEWIRE_QUANTUM=$period/$jrate
  wrap=(pw-jack)
else
  # One name per figure: JACK takes a dead server's entry back only for the same name.
  export JACK_DEFAULT_SERVER=corvel-fig-$(basename "$dir")
  jackd -n "$JACK_DEFAULT_SERVER" -R -d dummy -r "$jrate" -p "$period" >"$dir/jackd.log" 2>&1 &
  pids+=($!)
  # Until clients can reach it (a client that comes too early is simply refused).
  for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.2; done
  jack_lsp >/dev/null 2>&1 || { echo "the JACK server did not come up" >&2; exit 1; }
fi
# A user's server has run long before a stream starts; a new one's clock estimate still settles
# for a while (tens of ppm in its first seconds on the dummy backend).
sleep 20
# The host outlasts the follower's discovery, claim and stream by a few seconds, and ends by
# itself, so that its recording is complete.
host_args=(--variant stereo --instances "$instances" --rate 48000 --block "$block"
  --seconds $((seconds + 12)) --clock-ppm "$ppm" --tone 997 --network lo)
[ "$instances" = 1 ] && host_args+=(--out "$dir/host.wav")
"$host" "$plugin" "${host_args[@]}" >"$dir/host.log" 2>&1 &
host_pid=$!
sleep 2
probe_args=(--outputs 2 --seconds $((seconds + 9)))
[ "$instances" = 1 ] && probe_args+=(--inputs 2 --record "$dir/back.wav")
"${wrap[@]}" "$probe" "${probe_args[@]}" >"$dir/probe.json" 2>"$dir/probe.log" &
probe_pid=$!
sleep 1
follow_args=(--all --jack --seconds "$seconds" --summary-json "$dir/summary.json"
  --connect-in jack-probe:out_1,jack-probe:out_2)
[ "$instances" = 1 ] && follow_args+=(--connect-out jack-probe:in_1,jack-probe:in_2)
began=$(date +%s.%N)
"${wrap[@]}" "$follow" "${follow_args[@]}" >"$dir/follow.log" 2>&1 &
follow_pid=$!
# The follower's CPU over the run, from the kernel's per-task run time in nanoseconds.
cpu_at() { cat /proc/"$follow_pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
sleep 5
cpu0=$(cpu_at)
t0=$(date +%s.%N)
case "$(basename "$dir")" in
  period_*)
    # Another client comes at a third of the run and goes at two thirds, connected meanwhile
    # (to the server's own playback port, beside the measurement, not into it).
    sleep $((seconds / 3))
    "${wrap[@]}" "$probe" --name churn --outputs 1 --connect system:playback_1 \
      --seconds $((seconds / 3)) >/dev/null 2>"$dir/churn.log" &
    churn=$!
    awk -v a="$(date +%s.%N)" -v b="$began" 'BEGIN { print a - b - 2 }' >"$dir/churn.txt"
    wait "$churn" || true
    awk -v a="$(date +%s.%N)" -v b="$began" 'BEGIN { print a - b - 2 }' >>"$dir/churn.txt"
    ;;
esac
while kill -0 "$follow_pid" 2>/dev/null; do
  cpu1=$(cpu_at)
  t1=$(date +%s.%N)
  [ "$cpu1" != 0 ] && last_cpu=$cpu1 last_t=$t1
  sleep 1
done
wait "$follow_pid" || echo "corvel-follow exit $?" >>"$dir/run.log"
awk -v c0="$cpu0" -v c1="${last_cpu:-0}" -v t0="$t0" -v t1="${last_t:-$t0}" 'BEGIN {
  if (t1 > t0) printf "follower CPU %.2f %% of one core over %.0f s\n", (c1 - c0) / 1e9 / (t1 - t0) * 100, t1 - t0 }' \
  >"$dir/cpu.txt"
wait "$probe_pid" || true
wait "$host_pid" || echo "corvel-host exit $?" >>"$dir/run.log"
