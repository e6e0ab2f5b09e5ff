#!/usr/bin/env bash
# Builds the datagram decoder's fuzz target with clang and runs it.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
# The corpus grows in fuzz-corpus/decode (not tracked); it starts from one valid
# datagram of every kind. Crash inputs are written to fuzz-corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz
corpus=fuzz-corpus/decode

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVELLINK_FUZZ=ON -DCORVELLINK_TESTS=OFF -DCORVELLINK_BENCH=OFF >/dev/null
cmake --build "$dir" -j2 --target fuzz_decode fuzz_seeds

mkdir -p "$corpus"
"$dir/fuzz/fuzz_seeds" "$corpus"

export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A single process in the foreground (no -jobs, which would fork workers): the machine is shared.
exec "$dir/fuzz/fuzz_decode" -max_total_time="$seconds" -max_len=9000 -print_final_stats=1 \
  -artifact_prefix=fuzz-corpus/ "$corpus"
