#!/usr/bin/env bash
# The CPU of each link thread of one corvel-host with N idle instances (no follower): every
# thread whose name begins with "cvlink", its on-CPU time from /proc/PID/task/TID/schedstat
# (first field, nanoseconds) over a window after a warm-up, as a share of one core. Also
# counts the threads and their wake-ups (schedstat's third field: timeslices run).
# Usage: bench/link_threads_idle.sh [BUILD_DIR] [INSTANCES] [SECONDS] [CORES]
# (defaults: build 64 20 0-5). Runs the host in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
instances=${2:-64}
seconds=${3:-20}
cores=${4:-0-5}
host=$build/tools/corvel-host/corvel-host
plugin=$build/corvellink-plugin/corvellink.clap
[ -x "$host" ] && [ -f "$plugin" ] || { echo "build first: bash scripts/build.sh $build" >&2; exit 1; }
warmup=3
total=$((warmup + seconds + 5))

measure() {
  local pid=$1
  sleep "$warmup"
  declare -A before_ns before_runs names
  for task in /proc/"$pid"/task/*; do
    local name
    name=$(cat "$task/comm" 2>/dev/null) || continue
    [[ $name == cvlink* ]] || continue
    local tid=${task##*/}
    read -r ns _ runs <"$task/schedstat"
    names[$tid]=$name
    before_ns[$tid]=$ns
    before_runs[$tid]=$runs
  done
  sleep "$seconds"
  local sum_ns=0 sum_runs=0 lines=""
  printf '%-16s %8s %12s %14s\n' thread tid "% of a core" "wake-ups/s"
  for tid in "${!names[@]}"; do
    read -r ns _ runs <"/proc/$pid/task/$tid/schedstat"
    local d_ns=$((ns - before_ns[$tid])) d_runs=$((runs - before_runs[$tid]))
    sum_ns=$((sum_ns + d_ns))
    sum_runs=$((sum_runs + d_runs))
    lines+=$(awk -v n="${names[$tid]}" -v t="$tid" -v ns="$d_ns" -v r="$d_runs" -v s="$seconds" \
      'BEGIN { printf "%-16s %8s %12.4f %14.1f", n, t, ns / (s * 1e7), r / s }')$'\n'
  done
  printf '%s' "$lines" | sort
  awk -v c="${#names[@]}" -v ns="$sum_ns" -v r="$sum_runs" -v s="$seconds" -v i="$instances" \
    'BEGIN { printf "all %d link threads of %d instances: %.4f %% of one core, %.1f wake-ups/s\n", c, i, ns / (s * 1e7), r / s }'
}

echo "corvel-host: $instances idle instances, ${seconds} s after ${warmup} s, cores $cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The host and the measurement share one namespace, so that /proc names the host's tasks.
bash scripts/in-loopback-ns.sh bash -c "
  taskset -c $cores '$host' '$plugin' --variant stereo --block 128 --instances $instances \
    --network lo --seconds $total >/dev/null 2>&1 &
  pid=\$!
  $(declare -f measure)
  warmup=$warmup seconds=$seconds instances=$instances measure \$pid
  wait \$pid || true
"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
