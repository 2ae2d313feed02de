#!/usr/bin/env bash
# Configures and builds one architecture:
#   scripts/build.sh [x86_64|i686] [--release] [target ...]
# into build/<arch> (with debug information, tests included), or with --release into
# build/release-<arch> (optimised, no tests). Without targets it builds everything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-x86_64}"
shift || true
build="$root/build/$arch"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --release ]; then
  shift
  build="$root/build/release-$arch"
  options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
# ccache, when the machine has it, shares compiled objects between work trees.
if command -v ccache >/dev/null; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The Wine loader of this width runs the tree's tests (none for i686 where 32-bit programs cannot
# run); a tree configured before that loader could run is configured again.
. "$root/scripts/widths.sh"
emulator="$(wine_loader "$arch")"
[ -z "$emulator" ] || options+=(-DCMAKE_CROSSCOMPILING_EMULATOR="$emulator")
if [ ! -f "$build/build.ninja" ] || { [ -n "$emulator" ] && ! grep -q "^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=$emulator\$" "$build/CMakeCache.txt"; }; then
  cmake -S "$root" -B "$build" -G Ninja "${options[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
