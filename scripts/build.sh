#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh [DIR] [cmake -D options...] [-- TARGET...]   (default: everything)
# CI=true turns warnings into errors. Where ccache is installed every compile goes through
# it, keyed on paths relative to this checkout, so a clone in another folder hits as well.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
targets=("$@")

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
if command -v ccache >/dev/null 2>&1; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # The compile folder is part of the debug info; leaving it out of the key lets another
  # clone reuse the objects (their debug info then names this clone's build folder).
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi
cmake -S . -B "$dir" -G Ninja -DCORVELLINK_WERROR="$werror" "${options[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
