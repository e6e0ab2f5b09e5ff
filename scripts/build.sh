#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [DIR] [cmake -D options...]
# CI=true turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$dir" -G Ninja -DCORVELLINK_WERROR="$werror" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
