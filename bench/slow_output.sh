#!/usr/bin/env bash
# What a follower's output that takes its time does to its sessions: 64 Stereo instances in
# one corvel-host (48 kHz / 128, the instances' default latency), the host's audio thread
# stalled for 1.5 s at 20 s (every session then logs "host resumed ..." at the same moment),
# one corvel-follow --all for 35 s whose standard error drains through a one-page pipe at
# about 5 KB/s, as a terminal or disk that falls behind. Reported: the sessions' longest
# tick lag, how many lagged more than 20 ms, the frames missing or late, and the host's
# dropouts. No load beside it: the output alone.
#
#   bash bench/slow_output.sh [BUILD_DIR] [--cores LIST]
#
# Runs in a loopback namespace of its own. Output in BUILD_DIR/slow-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
cores=
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ "${SLOW_OUTPUT_INSIDE:-}" != 1 ]; then
  out=$build/slow-output
  rm -rf "$out"
  mkdir -p "$out"
  SLOW_OUTPUT_INSIDE=1 exec bash scripts/in-loopback-ns.sh bash "$0" "$build" ${cores:+--cores "$cores"}
fi
out=$build/slow-output
pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
# Reads its input 256 bytes at a time, 50 ms apart, through a pipe of one page.
slow_reader='
import fcntl, os, sys, time
fcntl.fcntl(0, 1031, 4096)  # F_SETPIPE_SZ
with open(sys.argv[1], "wb") as out:
    while True:
        data = os.read(0, 256)
        if not data:
            break
        out.write(data)
        out.flush()
        time.sleep(0.05)
'
"${pin[@]}" "$build/tools/corvel-host/corvel-host" "$build/corvellink-plugin/corvellink.clap" \
  --variant stereo --instances 64 --rate 48000 --block 128 --network lo --seconds 50 \
  --stall-at 20 --stall-for 1.5 >"$out/host.log" 2>&1 &
host=$!
sleep 4
"${pin[@]}" "$build/tools/corvel-follow/corvel-follow" --all --signal test --seconds 35 \
  --summary-json "$out/session.json" 2> >(python3 -c "$slow_reader" "$out/follower.err") \
  >/dev/null || true
wait "$host" || true
sleep 1
python3 - "$out" <<'PY'
import glob, json, sys
out = sys.argv[1]
lags, bad = [], 0
for f in glob.glob(out + "/session.json*"):
    j = json.load(open(f))
    lags.append(j["tick_lag_us"]["max"] / 1000)
    bad += j["missing_dry"] + j["missing_holes"] + j["late_frames"]
dropouts = sum("Corvel Link dropout" in l for l in open(out + "/host.log"))
lost = [l for l in open(out + "/follower.err") if "lines not written" in l]
print(f"figure: slow_output sessions: {len(lags)}")
print(f"figure: slow_output longest tick lag: {max(lags, default=0):.1f} ms")
print(f"figure: slow_output sessions lagging more than 20 ms: {sum(l > 20 for l in lags)}")
print(f"figure: slow_output frames missing or late: {bad}")
print(f"figure: slow_output host dropouts: {dropouts}")
print(f"figure: slow_output lines left out by the follower: {len(lost)} notices")
PY
