# What the end-to-end figure scripts share (sourced, not run): their command line, the load
# beside their runs, reading a run's JSON and printing a figure with its verdict.
#
# The sourcing script sets `all` (its figures' names, for --only) before calling
# figures_parse_args, and `out` (its result folder) before the first figure; `status` ends
# up 1 when a goal was missed outside --quick.

build=build
quick=0
only=
seconds=
cores=
pin=()
status=0

# figures_parse_args "$@": [BUILD_DIR] [--quick] [--only NAME[,NAME...]] [--seconds S] [--cores LIST].
# --seconds sets every run's length; --cores pins the runs and their load to those cores (as
# taskset -c takes them), a machine of that size.
figures_parse_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --quick) quick=1 ;;
      --seconds | --cores)
        [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
        if [ "$1" = --seconds ]; then seconds=$2; else cores=$2; fi
        shift
        ;;
      --only)
        [ $# -ge 2 ] || { echo "--only needs one of: ${all[*]}" >&2; exit 2; }
        only=$2
        shift
        ;;
      -*) echo "unknown option $1" >&2; exit 2 ;;
      *) build=$1 ;;
    esac
    shift
  done
  [ -n "$cores" ] && pin=(taskset -c "$cores")
  local name
  for name in ${only//,/ }; do
    if [[ " ${all[*]} " != *" $name "* ]]; then
      echo "--only: no \"$name\"; there are: ${all[*]}" >&2
      exit 2
    fi
  done
}

# Whether a run is wanted under --only.
# --only takes one name or several, comma-separated (e.g. lag_1ms,machine_rt: a figure and
# the floor under it from one run).
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# scale FULL QUICK: the first outside --quick, the second under it; --seconds over both.
scale() {
  if [ -n "$seconds" ]; then
    echo "$seconds"
  elif [ "$quick" = 1 ]; then
    echo "$2"
  else
    echo "$1"
  fi
}

# figures_out_dir DIR: makes the result folder; under --only the other runs' results stay.
figures_out_dir() {
  out=$1
  if [ -n "$only" ]; then
    mkdir -p "$out"
    rm -rf "${out:?}/$only" "$out/$only".*
  else
    rm -rf "$out"
    mkdir -p "$out"
  fi
  : >"$out/figures.txt"
}

# The load beside the runs, for the whole script: `stress-ng --cpu 2` at normal priority, as a
# user's other work; it ends with the script however the script ends.
load_pid=
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
}
start_load() {
  trap stop_load EXIT
  trap 'exit 130' INT TERM
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu 2 ${cores:+--taskset "$cores"} --quiet &
    load_pid=$!
    echo "== load: stress-ng --cpu 2 (pid $load_pid) at normal priority beside every run" \
      "${cores:+on cores $cores}"
  else
    echo "!!! ================================================================================" >&2
    echo "!!! stress-ng is missing: these figures are measured WITHOUT the load beside them." >&2
    echo "!!! bash scripts/setup.sh installs it." >&2
    echo "!!! ================================================================================" >&2
  fi
}

# value RUN KEY: a top-level or "figures" value of $out/RUN.json (each of those keys is on a
# line of its own); true and false as 1 and 0, a missing one as null.
value() {
  local file=$out/$1.json
  [ -f "$file" ] || { echo null; return; }
  local v
  v=$(sed -n "s/^ *\"$2\": \([^,]*\),\{0,1\}\$/\1/p" "$file" | head -n 1)
  case "$v" in
    true) v=1 ;;
    false) v=0 ;;
  esac
  echo "${v:-null}"
}

# role_figures RUN: the CPU of each role of the host's threads over the run's measured stretch
# (the link's "cvlink rx", "cvlink tick" and "cvlink chores" threads, the audio thread, the main
# thread), in % of one core, each with its count of threads. corvel-selftest reads every
# thread's scheduler time in nanoseconds (/proc/PID/task/TID/schedstat), not /proc's clock
# ticks, which miss threads that run a few milliseconds a second.
role_figures() {
  local file=$out/$1.json
  [ -f "$file" ] || return 0
  local key role
  for key in $(sed -n 's/^ *"role_\([a-z0-9_-]*\)_cpu_percent": .*/\1/p' "$file" | sort -u); do
    role=${key//_/ }
    figure "$1" "CPU of the \"$role\" threads ($(value "$1" "role_${key}_threads"))" \
      "$(value "$1" "role_${key}_cpu_percent")" " % of one core"
  done
}

# figure NAME WHAT VALUE UNIT [OP LIMIT GOAL_TEXT [yes]]: one line, with a verdict when there is
# a goal; a trailing "yes" shows 1 and 0 as yes and no.
figure() {
  local name=$1 what=$2 v=$3 unit=$4 op=${5:-} limit=${6:-} goal=${7:-} yesno=${8:-}
  local shown=$v
  if [ "$v" != null ]; then
    if [ -n "$yesno" ]; then
      shown=$([ "$v" = 1 ] && echo yes || echo no)
    else
      shown=$(awk -v x="$v" 'BEGIN { if (x == int(x)) printf "%d", x; else printf "%.2f", x }')
    fi
  fi
  local line
  if [ -z "$op" ]; then
    line="figure: $name $what: $shown$unit (reported)"
  else
    local verdict=MISSED
    if [ "$v" != null ] && awk -v x="$v" -v l="$limit" "BEGIN { exit !(x $op l) }"; then
      verdict=met
    fi
    if [ "$verdict" = MISSED ] && [ "$quick" = 0 ]; then status=1; fi
    line="figure: $name $what: $shown$unit (goal: $goal, $verdict)"
  fi
  echo "$line"
  echo "$line" >>"$out/figures.txt"
}

# The closing lines of every script.
figures_end() {
  echo "== figures$([ "$quick" = 1 ] && echo " (--quick: a check of the script, not figures)")"
  cat "$out/figures.txt"
}
