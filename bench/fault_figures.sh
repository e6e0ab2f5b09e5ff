#!/usr/bin/env bash
# Faults around a running stream, measured end to end: corvel-host with the built plug-in and
# corvel-follow as separate programs on loopback (see corvel-faults --help), while
# `stress-ng --cpu 2` keeps both cores busy beside them at normal priority. One stereo
# instance at 48 kHz / 128 with 5 ms of leeway; the follower sends at its default margin.
#
#   bash bench/fault_figures.sh [BUILD_DIR] [--quick] [--only NAME] [--cores LIST]
#
# host_stall        the host's audio thread makes no process call for 2 s mid-stream: beacons
#                   while it is silent (goal 0) and back after it, the stall reported as the
#                   host's (goal yes), dropouts charged to the network at the stall (goal 0),
#                   frames not played as sent from 0.5 s before the stall to 1 s after it
#                   (goal 0), one claim (no restart), frames played exactly after the resume.
# state_reload      the host saves the instance's state and loads it back mid-stream, 20 times
#                   0.2 s apart (--quick: 3): the slowest save and load, frames not played as
#                   sent near the loads (goal 0), how much later the stream plays after them
#                   (goal 0: no block left out), the claim kept (one claim), the state
#                   unchanged.
#
# The "whole run" figures hold the stream's other stretches to the same goals (dropouts and
# unrecovered frames 0, bit-exact): a miss there with the figures at the fault met is the load
# beside the run at the follower's 2 ms margin, not the fault.
# host_deactivate   the host deactivates and activates again mid-stream: ms from the
#                   deactivation to the follower's end (goal <= 100 ms), Release received, a
#                   new follower granted afterwards and bit-exact.
# follower_killed   the follower dies of SIGKILL mid-stream: s until the claim is free (goal
#                   <= the 3 s time-out + 0.5 s), a new follower granted and bit-exact.
#
# Each figure prints "figure: NAME what: value (goal: ..., met|MISSED)". --quick shortens every
# stream (a check of the script, not figures; a missed goal then does not fail it). --only runs
# one of them. The output, a JSON file per run and figures.txt go to BUILD_DIR/fault-figures/.
# Exit code: 1 when a run failed or (without --quick) a goal was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(host_stall state_reload host_deactivate follower_killed)
source bench/figures_lib.sh
figures_parse_args "$@"
faults=$build/bench/corvel-faults
[ -x "$faults" ] || { echo "no $faults: build first (bash scripts/build.sh $build -- corvel-faults)" >&2; exit 1; }
figures_out_dir "$build/fault-figures"
start_load

run() {
  local name=$1
  local args=("$name" --dir "$out/$name" --json "$out/$name.json")
  [ "$quick" = 1 ] && args+=(--quick)
  echo "== $name: corvel-faults ${args[*]}"
  echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  if ! "${pin[@]}" bash scripts/in-loopback-ns.sh "$faults" "${args[@]}" | tee "$out/$name.txt"; then
    status=1
  fi
  echo "   load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
}

if wanted host_stall; then
  run host_stall
  figure host_stall "beacons while the host was silent" "$(value host_stall beacons_while_silent)" "" "==" 0 "0"
  figure host_stall "first beacon after the resume" "$(value host_stall beacon_back_ms)" " ms" "<=" 1100 "<= 1.1 s"
  figure host_stall "host-stall reported" "$(value host_stall host_stall_reported)" "" "==" 1 "yes" yes
  figure host_stall "stall as reported" "$(value host_stall stall_reported_ms)" " ms"
  figure host_stall "dropouts charged to the network at the stall" "$(value host_stall network_dropouts_at_stall)" "" "==" 0 "0"
  figure host_stall "frames not played as sent near the stall" "$(value host_stall frames_wrong_near_fault)" "" "==" 0 "0"
  figure host_stall "frames later after the resume than before" "$(value host_stall frames_late_after_fault)" "" "==" 0 "0"
  figure host_stall "claims" "$(value host_stall claims)" "" "==" 1 "1, no restart"
  figure host_stall "follower saw the pause and the resume" "$(value host_stall follower_saw_resume)" "" "==" 1 "yes" yes
  figure host_stall "frames exact after the resume" "$(value host_stall frames_exact_after)" ""
  figure host_stall "whole run: dropouts elsewhere" "$(value host_stall dropouts_elsewhere)" "" "==" 0 "0"
  figure host_stall "whole run: unrecovered frames" "$(value host_stall unrecovered_frames)" "" "==" 0 "0"
  figure host_stall "whole run: follower exit code" "$(value host_stall follower_exit)" "" "==" 0 "0"
  figure host_stall "whole run: bit-exact" "$(value host_stall bit_exact)" "" "==" 1 "yes" yes
fi
if wanted state_reload; then
  run state_reload
  figure state_reload "state loaded while streaming" "$(value state_reload reloaded_while_streaming)" "" "==" 1 "yes" yes
  figure state_reload "loads" "$(value state_reload reloads)" ""
  figure state_reload "slowest save and load" "$(value state_reload slowest_reload_ms)" " ms"
  figure state_reload "frames not played as sent near the load" "$(value state_reload frames_wrong_near_fault)" "" "==" 0 "0"
  figure state_reload "frames later after the loads than before" "$(value state_reload frames_late_after_fault)" "" "==" 0 "0"
  figure state_reload "claims" "$(value state_reload claims)" "" "==" 1 "1"
  figure state_reload "state kept" "$(value state_reload state_kept)" "" "==" 1 "yes" yes
  figure state_reload "frames exact after the load" "$(value state_reload frames_exact_after)" ""
  figure state_reload "whole run: dropouts" "$(value state_reload dropouts)" "" "==" 0 "0"
  figure state_reload "whole run: unrecovered frames" "$(value state_reload unrecovered_frames)" "" "==" 0 "0"
  figure state_reload "whole run: bit-exact" "$(value state_reload bit_exact)" "" "==" 1 "yes" yes
fi
if wanted host_deactivate; then
  run host_deactivate
  figure host_deactivate "deactivation to the follower's end" "$(value host_deactivate release_ms)" " ms" "<=" 100 "<= 100 ms"
  figure host_deactivate "Release received" "$(value host_deactivate release_received)" "" "==" 1 "yes" yes
  figure host_deactivate "first follower's exit code" "$(value host_deactivate first_follower_exit)" "" "==" 1 "1, released mid-stream"
  figure host_deactivate "new claim granted" "$(value host_deactivate new_claim_granted)" "" "==" 1 "yes" yes
  figure host_deactivate "new stream unrecovered frames" "$(value host_deactivate unrecovered_frames)" "" "==" 0 "0"
  figure host_deactivate "new stream bit-exact" "$(value host_deactivate bit_exact)" "" "==" 1 "yes" yes
fi
if wanted follower_killed; then
  run follower_killed
  figure follower_killed "claim free after the kill" "$(value follower_killed free_after_s)" " s" "<=" 3.5 "<= 3.5 s (time-out 3 s)"
  figure follower_killed "new claim granted" "$(value follower_killed new_claim_granted)" "" "==" 1 "yes" yes
  figure follower_killed "new stream unrecovered frames" "$(value follower_killed unrecovered_frames)" "" "==" 0 "0"
  figure follower_killed "new stream bit-exact" "$(value follower_killed bit_exact)" "" "==" 1 "yes" yes
fi

figures_end
exit $status
