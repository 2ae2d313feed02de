#!/usr/bin/env bash
# The benchmarks: installs what is missing, builds the x86_64 tree and, where this machine runs
# 32-bit programs, the i686 tree, registers each in its private prefix and runs every benchmark
# program (bench/bench_*.cpp) of each width, x86_64 first; each prints its ratios, under a
# heading that names its width.
# scripts/bench.sh [program-name ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/widths.sh"
bash "$root/scripts/setup.sh"
widths=(x86_64)
absent="$(i686_absent)"
[ -n "$absent" ] || widths+=(i686)
status=0
for arch in "${widths[@]}"; do
  build="$root/build/$arch"
  bash "$root/scripts/build.sh" "$arch"
  bash "$root/scripts/prefix.sh" "$build"
  (
    . "$build/wine-env.sh"
    cd "$build/bin"
    programs=("$@")
    if ((${#programs[@]} == 0)); then
      for exe in bench_*.exe; do [ -f "$exe" ] && programs+=("${exe%.exe}"); done
    fi
    result=0
    for name in "${programs[@]}"; do
      echo "== $name ($arch)"
      "$VANTOR_WINE" "$name.exe" | tr -d '\r' || result=$?
    done
    timeout 60 wineserver -w || wineserver -k || true
    exit $result
  ) || status=$?
done
[ -z "$absent" ] || echo "== the x86 benchmarks not run: $absent"
exit $status
