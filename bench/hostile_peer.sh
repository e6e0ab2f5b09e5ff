#!/usr/bin/env bash
# The hostile-peer figures: corvel-hostile floods a Stereo instance's receiving port (48 kHz,
# 128-frame blocks) with 100,000 datagrams a second for 10 s while a follower streams the test
# signal into it at its default margin: garbage, misshapen datagrams of every kind, spoofed
# claims (a share of them, and of the foreign audio, from the holder's own address and port),
# foreign audio (every sample 0.75) and oversized datagrams up to 64 KiB, from two paced
# threads. `stress-ng --cpu 2` keeps both cores busy beside it at normal priority when it is
# installed, as a user's other work does.
#
#   bash bench/hostile_peer.sh [BUILD_DIR] [--quick] [--only hostile_1ms|hostile_20ms] [--cores LIST]
#
# Two runs: hostile_1ms at the 1 ms leeway a user gets by default, where nothing is resent and
# a stall of the loaded machine alone can cost a dropout (see lag_1ms in bench/e2e_figures.sh);
# and hostile_20ms, where a lost or late datagram is resent, so that what it measures is the
# flood's own effect.
#
# Figures, each printed as "figure: NAME what: value (goal: ..., met|MISSED)":
#   flood rate achieved            >= 95 % of the rate asked
#   played audio bit-exact         every frame of the stream, fades at its edges aside
#   foreign samples played         0
#   claims granted                 1, the follower's; none answered Granted to the flood
#   receive thread CPU             during the flood <= 60 % of one core; after it, within 1 %
#                                  of one core of the stream alone (and per hostile datagram)
#   host resident memory growth    to the flood's end and 5 s later, <= 1 MiB each
# and, reported: the link threads' and the host's CPU, and the datagrams the system dropped for
# a full receive buffer (all sockets, the instance's, the follower's).
#
# --quick floods for 2 s (a check of the script, not figures; a missed goal then does not fail
# it). The output, the JSON and each run's files go to BUILD_DIR/hostile-peer/.
# Exit code: 1 when a run failed or (without --quick) a goal was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(hostile_1ms hostile_20ms)
source bench/figures_lib.sh
figures_parse_args "$@"
hostile=$build/bench/corvel-hostile
[ -x "$hostile" ] || { echo "no $hostile: build first (bash scripts/build.sh $build -- corvel-hostile)" >&2; exit 1; }
figures_out_dir "$build/hostile-peer"
start_load

seconds=10
after=5
[ "$quick" = 1 ] && { seconds=2; after=2; }
for leeway in 1 20; do
  name=hostile_${leeway}ms
  wanted "$name" || continue
  args=(--rate 100000 --seconds "$seconds" --threads 2 --leeway-ms "$leeway" --after "$after")
  echo "== $name: corvel-hostile ${args[*]}"
  echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  "${pin[@]}" bash scripts/in-loopback-ns.sh "$hostile" "${args[@]}" --name "$name" --dir "$out/$name" \
    --json "$out/$name.json" | tee "$out/$name.txt" || status=1
  echo "   load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
  grep '^figure:' "$out/$name.txt" >>"$out/figures.txt" || true
done
figures_end
if [ "$quick" = 1 ]; then
  # Only a run that could not be made fails the check.
  [ "$(grep -c '^figure:' "$out/figures.txt")" -ge 2 ] || exit 1
  exit 0
fi
exit $status
