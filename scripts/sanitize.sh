#!/usr/bin/env bash
# Builds and runs the test suite under one sanitizer: asan (AddressSanitizer with
# UndefinedBehaviorSanitizer) or tsan (ThreadSanitizer).
# Usage: scripts/sanitize.sh asan|tsan [build|test|e2e]   (default: build and test)
# Under tsan, `test` leaves the end-to-end streams out and `e2e` runs only them.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh asan|tsan [build|test|e2e]}
step=${2:-all}
case "$kind" in
  asan) opt=-DCORVELLINK_ASAN=ON ;;
  tsan) opt=-DCORVELLINK_TSAN=ON ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
case "$step" in
  all | build | test | e2e) ;;
  *) echo "unknown step: $step" >&2; exit 2 ;;
esac
if [ "$step" = all ] || [ "$step" = build ]; then
  bash scripts/setup.sh
  # The suite's targets alone (no benchmark, no tool no test starts), and the plug-in's
  # strict host checks on: the plain tree tests the build without them.
  bash scripts/build.sh "build-$kind" "$opt" -DCORVELLINK_BENCH=OFF -DCORVELLINK_STRICT_CLAP=ON \
    -- corvellink_tests
fi
[ "$step" = build ] && exit 0
# intercept_tls_get_addr=0: GCC 12's runtime takes a thread-local block that glibc's malloc
# happens to place 16 bytes past a page boundary for an old glibc header and reads the words
# before it as a range to scan; LeakSanitizer's tracer then dies at exit ("Tracer caught signal
# 11") after a test that passed. The tests that dlopen the plug-in (which has thread-locals)
# hit it about once in thirty runs. Static TLS and every heap block stay scanned without it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# ThreadSanitizer slows every program five- to fifteenfold: the end-to-end streams (host and
# follower as real-time programs) run apart from the rest, one at a time, so that neither
# slows the other into a missed deadline.
# There the end-to-end tests also send further ahead and wait longer (e2e_test.cpp).
if [ "$kind" = tsan ]; then export CORVELLINK_E2E_SLOWDOWN=3; fi
selection=()
if [ "$kind" = tsan ] && [ "$step" != e2e ]; then selection=(-LE e2e); fi
if [ "$step" = e2e ]; then selection=(-L e2e); fi
bash scripts/in-loopback-ns.sh ctest --test-dir "build-$kind" --output-on-failure -j"$(nproc)" \
  "${selection[@]}"
