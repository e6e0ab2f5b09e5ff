#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: packages already present are not touched. Without root it only
# prints the apt-get line to run.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # the figures scripts load both cores beside the link
  stress-ng
  # the figures scripts: what the machine itself gives a real-time thread
  rt-tests
  # a compiler cache: rebuilds and clones of the same sources compile only what changed
  ccache
  # libraries
  nlohmann-json3-dev libspdlog-dev
  # every tool's command line (header-only)
  libcli11-dev
  # live audio: the JACK library the follower links, the resampler between the two clocks, and
  # for the tests and figures a JACK server (dummy backend), PipeWire with its JACK library,
  # and jq to read the runs' JSON
  libjack-jackd2-dev libsamplerate0-dev jackd2 pipewire pipewire-jack pipewire-bin jq
  # audio files read (WAV, FLAC, AIFF, Ogg, ...) and written (WAV)
  libsndfile1-dev
  # the live figures' analysis: spectra of the recorded sine
  libkissfft-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # network namespaces for the loopback-only runs
  iproute2 util-linux
  # the editor: X11, GLX, Dear ImGui, the Inter typeface
  libx11-dev libgl-dev libimgui-dev libstb-dev fonts-inter
  # editor tests: a virtual X server with Mesa's software GLX, scripted input
  xvfb xauth libxtst-dev libgl1-mesa-dri libglx-mesa0
  # the Debian package: manual pages from --help, dependencies from the binaries, its checks
  help2man dpkg-dev file lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages; run as root:"
  echo "  apt-get update && ${cmd[*]}"
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${cmd[@]}"
