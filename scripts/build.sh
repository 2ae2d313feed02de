#!/usr/bin/env bash
# Configures and builds one architecture: scripts/build.sh [x86_64|i686]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-x86_64}"
build="$root/build/$arch"
launcher=()
# ccache, when the machine has it, shares compiled objects between work trees.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
