#!/usr/bin/env bash
# The benchmarks: installs what is missing, builds the x86_64 tree, registers it in the private
# prefix and runs every benchmark program (bench/bench_*.cpp); each prints its ratios.
# scripts/bench.sh [program-name ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" x86_64
build="$root/build/x86_64"
bash "$root/scripts/prefix.sh" "$build"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$build/bin"
programs=("$@")
if ((${#programs[@]} == 0)); then
  for exe in bench_*.exe; do [ -f "$exe" ] && programs+=("${exe%.exe}"); done
fi
status=0
for name in "${programs[@]}"; do
  echo "== $name"
  wine "$name.exe" | tr -d '\r' || status=$?
done
timeout 60 wineserver -w || wineserver -k || true
exit $status
