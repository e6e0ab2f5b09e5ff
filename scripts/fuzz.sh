#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, one at a time, each a single
# process in the foreground (no -jobs, which would fork workers: the machine is shared),
# inside a loopback-only network namespace (the receive target answers claims on loopback).
# Usage: scripts/fuzz.sh [--short] [TARGET] [SECONDS]
#   TARGET: fuzz_decode, fuzz_state, fuzz_receive, fuzz_follower_decode, fuzz_audio, or all
#   (default)
#   SECONDS: per target, default 60; --short runs 20 s each (what CI calls)
# Each target's corpus grows in fuzz-corpus/<target> (not tracked), starting from the small
# seed corpus committed in fuzz/corpus/<target>; crash inputs are written to fuzz-corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_decode fuzz_state fuzz_receive fuzz_follower_decode fuzz_audio)
seconds=60
target=all
if [[ "${1:-}" == "--short" ]]; then
  seconds=20
  shift
fi
if [[ $# -gt 0 && ! "$1" =~ ^[0-9]+$ ]]; then
  target=$1
  shift
fi
if [[ $# -gt 0 ]]; then seconds=$1; fi
if [[ "$target" != all ]]; then
  if [[ ! " ${targets[*]} " =~ " $target " ]]; then
    echo "fuzz.sh: unknown target $target (${targets[*]} or all)" >&2
    exit 2
  fi
  targets=("$target")
fi

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVELLINK_FUZZ=ON -DCORVELLINK_TESTS=OFF -DCORVELLINK_BENCH=OFF >/dev/null
cmake --build "$dir" -j2 --target "${targets[@]}" fuzz_seeds

export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
for t in "${targets[@]}"; do
  corpus=fuzz-corpus/${t#fuzz_}
  mkdir -p "$corpus"
  if [[ "$t" == fuzz_decode ]]; then
    "$dir/fuzz/fuzz_seeds" "$corpus"
  fi
  seeds=()
  if [[ -d "fuzz/corpus/$t" ]]; then seeds=("fuzz/corpus/$t"); fi
  echo "== $t: $seconds s"
  bash scripts/in-loopback-ns.sh "$dir/fuzz/$t" -max_total_time="$seconds" -max_len=9000 \
    -print_final_stats=1 -artifact_prefix=fuzz-corpus/ "$corpus" "${seeds[@]}"
done
