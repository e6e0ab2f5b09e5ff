#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), runs lintian on it, installs it with apt-get,
# checks what it installed (the plug-in through both faces, the tools' versions and manual
# pages, the self-test from PATH on loopback), removes it and checks that nothing of it is
# left: the file lists of /usr, /etc, /opt and dpkg's database are compared before and after.
# Needs root (apt-get). Usage: scripts/package-check.sh [DIR]   (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root, to install the package" >&2
  exit 1
fi
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"; }
step() { echo "---- package-check: $*"; }
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }

deb=$(bash scripts/package.sh "$dir" | tail -n 1)
deb=$(realpath "$deb")
version=$(dpkg-deb -f "$deb" Version)
step "$deb (version $version)"
dpkg-deb -I "$deb" | sed -n '/Depends:/p'

step lintian
# An error or a warning fails; the informational tags docs/packaging.md explains are shown.
lintian --display-info "$deb" | tee "$dir/lintian.log"
! grep -E '^[EW]: ' "$dir/lintian.log" >/dev/null || fail "lintian reports errors or warnings"

# A package left by an interrupted run would spoil the comparison.
# dpkg's state of corvellink: "n" (not installed, or unknown), "i" installed, "c" files left.
state() { dpkg-query -W -f='${db:Status-Abbrev}' corvellink 2>/dev/null | cut -c2 || true; }
if [ "$(state)" != n ] && [ -n "$(state)" ]; then
  step "purging the corvellink already installed"
  apt_get purge corvellink >/dev/null
fi
snapshot() {
  find /usr /etc /opt /var/lib/dpkg/info -xdev \( -type f -o -type l -o -type d \) 2>/dev/null |
    LC_ALL=C sort
}
snapshot >"$dir/files-before.txt"

step "apt-get install $deb"
apt_get install --no-install-recommends "$deb"
dpkg -L corvellink >"$dir/installed.txt"

step "the installed plug-in, through both faces"
for plugin in /usr/lib/clap/corvellink.clap /usr/lib/vst3/corvellink.vst3; do
  listing=$(bash scripts/in-loopback-ns.sh corvel-host "$plugin" --list)
  echo "$listing"
  for variant in Mono Stereo 4ch 8ch 16ch; do
    grep -q "Corvel Link $variant" <<<"$listing" || fail "$plugin lists no Corvel Link $variant"
  done
  [ "$(grep -c 'Corvel Link' <<<"$listing")" -eq 5 ] || fail "$plugin lists other than five"
done

step "versions and manual pages"
for tool in corvel-host corvel-follow corvel-selftest; do
  [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || fail "$tool is not /usr/bin/$tool"
  [ "$("$tool" --version)" = "$tool $version" ] || fail "$tool --version: $("$tool" --version)"
  man -w "$tool" >/dev/null || fail "no manual page for $tool"
  zcat "/usr/share/man/man1/$tool.1.gz" | grep -q -F -- '\-\-version' ||
    fail "$tool's page does not tell --version"
done

step "corvel-selftest from PATH, on loopback"
run=$(mktemp -d)
for face in clap vst3; do
  out=$(bash scripts/in-loopback-ns.sh corvel-selftest --face "$face" --seconds 5 --no-wav \
    --dir "$run/$face") || { echo "$out"; fail "corvel-selftest --face $face"; }
  echo "$out"
  grep -q "^self-test: through the $face face, /usr/lib/" <<<"$out" ||
    fail "the self-test did not load the installed plug-in"
  grep -q "^self-test: host /usr/bin/corvel-host, follower /usr/bin/corvel-follow$" <<<"$out" ||
    fail "the self-test did not run the installed programs"
done
rm -rf "$run"

step "apt-get remove corvellink"
apt_get remove corvellink
[ -z "$(state)" ] || [ "$(state)" = n ] || fail "dpkg still holds corvellink (state $(state))"
snapshot >"$dir/files-after.txt"
left=$(LC_ALL=C comm -13 "$dir/files-before.txt" "$dir/files-after.txt")
[ -z "$left" ] || fail "files left behind after the removal:"$'\n'"$left"
while IFS= read -r path; do
  [ -d "$path" ] && continue  # shared folders such as /usr/bin stay
  [ ! -e "$path" ] || fail "$path is still there"
done <"$dir/installed.txt"
step "passed: built, lintian-clean, installed, checked and removed without a trace"
