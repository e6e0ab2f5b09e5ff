#!/usr/bin/env bash
# Builds the Debian package corvellink_<version>_amd64.deb (CPack's DEB generator) from a
# Release tree of its own, build-pkg/ (never the test tree): Debian's hardening flags, no
# debug info, stripped binaries, a manual page per tool, dependencies read from the binaries.
# Usage: scripts/package.sh [DIR]   The package's path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
bash scripts/setup.sh >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Debian's own compile and link flags, without -g: the package ships no debug info (and so no
# -dbgsym package either). The Release type's -O3 follows Debian's -O2 and wins.
without_g() { sed -E 's/(^| )-g( |$)/ /g'; }
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS | without_g)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | without_g)"
# -s: the plug-in's VST3 copy is installed as a plain file, which the install's strip leaves.
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,-s"

# Warnings stay warnings here: the test tree is their gate (CI=true scripts/build.sh), and g++ 12
# at -O3 reports null dereferences and overlapping copies in code that -O2 compiles clean.
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DCORVELLINK_TESTS=OFF \
  -DCORVELLINK_BENCH=OFF -DCORVELLINK_MAN_PAGES=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCORVELLINK_WERROR=OFF >&2
rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$dir"/package/corvellink_*_amd64.deb)
echo "$deb"
