#!/usr/bin/env bash
# The link's figures, measured end to end: corvel-host with the built plug-in and
# corvel-follow as separate programs on loopback (see corvel-selftest --help), while
# `stress-ng --cpu 2` keeps both cores busy beside them at normal priority, as a user's other
# work does. The follower sends at its default margin, as a user gets it.
#
#   bash bench/e2e_figures.sh [BUILD_DIR] [--quick] [--only NAME[,NAME...]] [--seconds S] [--cores LIST]
#
# lag_1ms          48 kHz, 64-frame blocks, 1 ms leeway, 10 min: unrecovered frames (goal 0),
#                  tick lag p99 (goal <= 250 us) and max (goal <= 1 ms).
# scale_64         64 Stereo instances in one host at 48 kHz / 128, 20 ms leeway, all followed
#                  by one corvel-follow, 10 min: dropouts (goal 0), unrecovered frames (goal 0),
#                  the host's CPU per streaming instance (goal <= 0.4 % of one core), the tick
#                  lag's p99 (goal <= 1.5 ms), and the drift of the latency in the ticks from
#                  the first to the last (worst instance).
# scale_256        256 Stereo instances in one host at 48 kHz / 128, 20 ms leeway, one
#                  corvel-follow, 2 min: dropouts (goal 0) and unrecovered frames (goal 0), a
#                  large session.
# idle_64          64 idle Stereo instances: CPU of their link threads ("cvlink*") together
#                  (goal <= 0.5 % of one core), and of each role of thread.
#
# Every CPU figure is the scheduler's own time of each thread, in nanoseconds
# (/proc/PID/task/TID/schedstat; the process's CPU clock for the whole host), over a stretch
# of the run, and each is also shown by the role of the threads (see role_figures).
# stop_64          a host with 64 instances stopping: the whole stop (goal <= 1 s) and the
#                  slowest deactivation (goal <= 5 ms).
# cpu_idle         host CPU with one idle Stereo instance.
# cpu_16ch         host CPU with one 16-channel instance streaming.
# cpu_idle_editor  host CPU with one idle instance's editor open under a private Xvfb (software
#                  GL), to set against cpu_idle.
# machine_rt       what the machine itself gives a real-time thread beside the same load: the
#                  longest wake-up delay of cyclictest's SCHED_FIFO threads (one a core, every
#                  1 ms), 60 s. No goal: the floor under the tick lag figures.
#
# Each figure prints "figure: NAME what: value (goal: ..., met|MISSED)". --quick shortens every
# run (a check of the script, not figures; a missed goal then does not fail it). --only runs
# one of them; --seconds S sets every run's length, --cores LIST pins the runs and stress-ng to
# those cores. The verdicts, a JSON file per run and figures.txt go to BUILD_DIR/e2e-figures/.
# Exit code: 1 when a run failed or (without --quick) a goal was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(lag_1ms scale_64 scale_256 idle_64 stop_64 cpu_idle cpu_16ch cpu_idle_editor machine_rt)
source bench/figures_lib.sh
figures_parse_args "$@"
selftest=$build/tools/corvel-selftest/corvel-selftest
[ -x "$selftest" ] || { echo "no $selftest: build first (bash scripts/build.sh $build)" >&2; exit 1; }
figures_out_dir "$build/e2e-figures"
start_load

wrap=(env "${pin[@]}")  # what each run is started under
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

if wanted lag_1ms; then
  # No recording: ten minutes of three WAV files would crowd the disk and the checker's memory;
  # the instance's own count of holes, dry and late frames decides.
  run lag_1ms --variant stereo --block 64 --leeway-ms 1 --no-wav --seconds "$(scale 600 10)"
  figure lag_1ms "unrecovered frames" "$(value lag_1ms unrecovered_frames)" "" "==" 0 "0"
  figure lag_1ms "tick lag p99" "$(value lag_1ms tick_lag_p99_us)" " us" "<=" 250 "<= 250 us"
  figure lag_1ms "tick lag max" "$(value lag_1ms tick_lag_max_us)" " us" "<=" 1000 "<= 1 ms"
fi
if wanted scale_64; then
  run scale_64 --variant stereo --block 128 --leeway-ms 20 --instances 64 --one-follower --cpu \
    --no-wav --seconds "$(scale 600 10)"
  figure scale_64 "dropouts" "$(value scale_64 dropouts)" "" "==" 0 "0"
  figure scale_64 "unrecovered frames" "$(value scale_64 unrecovered_frames)" "" "==" 0 "0"
  figure scale_64 "host CPU per streaming instance" \
    "$(value scale_64 host_cpu_per_streaming_instance_percent)" " % of one core" "<=" 0.4 \
    "<= 0.4 % of one core"
  figure scale_64 "host CPU" "$(value scale_64 host_cpu_percent)" " % of one core"
  figure scale_64 "link threads' CPU" "$(value scale_64 link_threads_cpu_percent)" \
    " % of one core"
  role_figures scale_64
  figure scale_64 "tick lag p99" "$(value scale_64 tick_lag_p99_us)" " us" "<=" 1500 "<= 1.5 ms"
  figure scale_64 "tick lag max" "$(value scale_64 tick_lag_max_us)" " us"
  figure scale_64 "latency drift, first to last tick" "$(value scale_64 latency_drift_frames)" \
    " frames"
fi
if wanted scale_256; then
  run scale_256 --variant stereo --block 128 --leeway-ms 20 --instances 256 --one-follower --cpu \
    --no-wav --seconds "$(scale 120 10)"
  figure scale_256 "dropouts" "$(value scale_256 dropouts)" "" "==" 0 "0"
  figure scale_256 "unrecovered frames" "$(value scale_256 unrecovered_frames)" "" "==" 0 "0"
  figure scale_256 "host CPU per streaming instance" \
    "$(value scale_256 host_cpu_per_streaming_instance_percent)" " % of one core"
  role_figures scale_256
  figure scale_256 "tick lag p99" "$(value scale_256 tick_lag_p99_us)" " us"
  figure scale_256 "tick lag max" "$(value scale_256 tick_lag_max_us)" " us"
fi
if wanted idle_64; then
  run idle_64 --variant stereo --block 128 --instances 64 --idle --cpu --seconds "$(scale 30 5)"
  figure idle_64 "link threads' CPU" "$(value idle_64 link_threads_cpu_percent)" \
    " % of one core" "<=" 0.5 "<= 0.5 % of one core"
  figure idle_64 "host CPU" "$(value idle_64 host_cpu_percent)" " % of one core"
  role_figures idle_64
fi
if wanted stop_64; then
  run stop_64 --variant stereo --block 128 --instances 64 --idle --seconds "$(scale 5 2)"
  figure stop_64 "stop" "$(value stop_64 stop_ms)" " ms" "<=" 1000 "<= 1 s"
  figure stop_64 "slowest deactivation" "$(value stop_64 slowest_deactivation_ms)" " ms" "<=" 5 \
    "<= 5 ms"
  figure stop_64 "slowest destruction" "$(value stop_64 slowest_destruction_ms)" " ms"
fi
if wanted cpu_idle; then
  run cpu_idle --variant stereo --block 128 --idle --cpu --seconds "$(scale 30 5)"
  figure cpu_idle "host CPU" "$(value cpu_idle host_cpu_percent)" " % of one core"
  role_figures cpu_idle
fi
if wanted cpu_16ch; then
  run cpu_16ch --variant 16ch --block 128 --cpu --no-wav --seconds "$(scale 30 5)"
  figure cpu_16ch "host CPU" "$(value cpu_16ch host_cpu_percent)" " % of one core"
  role_figures cpu_16ch
fi
if wanted cpu_idle_editor; then
  if command -v xvfb-run >/dev/null; then
    wrap=("${pin[@]}" xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp")
    run cpu_idle_editor --variant stereo --block 128 --idle --cpu --gui --seconds "$(scale 30 5)"
    wrap=(env "${pin[@]}")
    figure cpu_idle_editor "host CPU" "$(value cpu_idle_editor host_cpu_percent)" " % of one core"
    role_figures cpu_idle_editor
  else
    echo "== cpu_idle_editor: skipped (no xvfb-run; bash scripts/setup.sh installs it)"
  fi
fi

if wanted machine_rt; then
  if command -v cyclictest >/dev/null; then
    echo "== machine_rt: cyclictest -q -m -p 80 -t 2 -a -i 1000 -d 0 -D $(scale 60 5)"
    cyclictest -q -m -p 80 -t 2 "-a$cores" -i 1000 -d 0 -D "$(scale 60 5)" | tee "$out/machine_rt.txt" || status=1
    max=$(awk '{ for (i = 1; i < NF; i++) if ($i == "Max:") print $(i + 1) }' "$out/machine_rt.txt" \
      | sort -n | tail -n 1)
    figure machine_rt "real-time wake-up delay max" "${max:-null}" " us"
  else
    echo "== machine_rt: skipped (no cyclictest; bash scripts/setup.sh installs rt-tests)"
  fi
fi

figures_end
exit $status
