#!/usr/bin/env bash
# The hostile-peer figures: corvel-hostile floods a Stereo instance's receiving port (48 kHz,
# 128-frame blocks, 20 ms leeway) with 100,000 datagrams a second for 10 s while a follower
# streams the test signal into it: garbage, misshapen datagrams of every kind, spoofed claims,
# foreign audio (every sample 0.75) and oversized datagrams up to 64 KiB, from two paced
# threads. `stress-ng --cpu 2` keeps both cores busy beside it at normal priority when it is
# installed, as a user's other work does.
#
#   bash bench/hostile_peer.sh [BUILD_DIR] [--quick]
#
# Figures, each printed as "figure: hostile what: value (goal: ..., met|MISSED)":
#   flood rate achieved            >= 95 % of the rate asked
#   played audio bit-exact         every frame of the stream, fades at its edges aside
#   foreign samples played         0
#   claims granted                 1, the follower's; none answered Granted to the flood
#   receive thread CPU             during the flood, <= 50 % of one core (and before it)
#   host resident memory growth    to the flood's end and 5 s later, <= 1 MiB each
# and, reported: the link threads' and the host's CPU, and the datagrams the system dropped for
# a full receive buffer.
#
# --quick floods for 2 s (a check of the script, not figures; a missed goal then does not fail
# it). The output, the JSON and the run's files go to BUILD_DIR/hostile-peer/.
# Exit code: 1 when the run failed or (without --quick) a goal was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
hostile=$build/bench/corvel-hostile
[ -x "$hostile" ] || { echo "no $hostile: build first (bash scripts/build.sh $build -- corvel-hostile)" >&2; exit 1; }
out=$build/hostile-peer
rm -rf "$out"
mkdir -p "$out"

load_pid=
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if command -v stress-ng >/dev/null; then
  stress-ng --cpu 2 --quiet &
  load_pid=$!
  echo "== load: stress-ng --cpu 2 (pid $load_pid) at normal priority beside the run"
else
  echo "!!! ================================================================================" >&2
  echo "!!! stress-ng is missing: these figures are measured WITHOUT the load beside them." >&2
  echo "!!! bash scripts/setup.sh installs it." >&2
  echo "!!! ================================================================================" >&2
fi

args=(--rate 100000 --seconds 10 --threads 2 --leeway-ms 20 --after 5)
[ "$quick" = 1 ] && args=(--rate 100000 --seconds 2 --threads 2 --leeway-ms 20 --after 2)
echo "== corvel-hostile ${args[*]}"
echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
status=0
bash scripts/in-loopback-ns.sh "$hostile" "${args[@]}" --dir "$out/run" --json "$out/hostile.json" \
  | tee "$out/hostile.txt" || status=$?
echo "   load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
grep '^figure:' "$out/hostile.txt" >"$out/figures.txt" || true
if [ "$quick" = 1 ]; then
  echo "== (--quick: a check of the script, not figures)"
  # Only a run that could not be made fails the check.
  [ -s "$out/figures.txt" ] || exit 1
  exit 0
fi
exit $status
