#!/usr/bin/env bash
# Installs what the build and the tests need (idempotent) and builds into ./build.
set -euo pipefail
cd "$(dirname "$0")"
need=()
for pkg in build-essential cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev pkg-config ffmpeg mpeg2dec valgrind libsdl2-2.0-0 libfltk1.3-dev libx11-dev libxtst-dev zlib1g-dev xvfb clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"
