#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole test suite through CTest.
# Tests only ever talk to 127.0.0.1; where the kernel lets us, they also run
# inside a fresh network namespace that holds nothing but loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/in-loopback-ns.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
