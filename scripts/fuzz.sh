#!/usr/bin/env bash
# Native checks of the platform-neutral 1.0 stream decoder: its unit tests under ASan/UBSan, then
# its libFuzzer target for a bounded time, seeded with streams the simulation server writes.
# Any finding fails the run (its input is kept in build/native/findings/).
#   scripts/fuzz.sh [seconds]      (default 60; needs the x86_64 build for the seeds)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
native="$root/build/native"
x86_64="$root/build/x86_64"

if [ ! -f "$native/build.ninja" ]; then
  cmake -S "$root/fuzz" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$native" -j "$(nproc)"
"$native/stream10_native_test" --gtest_brief=1

# Seeds: the simulation server's own streams, written by a Windows program under Wine.
seeds="$native/seeds"
rm -rf "$seeds" && mkdir -p "$seeds" "$native/corpus" "$native/findings"
(
  . "$x86_64/wine-env.sh"
  [ -f "$WINEPREFIX/system.reg" ] || bash "$root/scripts/prefix.sh" "$x86_64"
  cd "$x86_64/bin" && "$VANTOR_WINE" stream10_seeds.exe "Z:$seeds"
)
count=$(find "$seeds" -type f | wc -l)
[ "$count" -gt 0 ] || { echo "no seed streams were written" >&2; exit 1; }
echo "fuzzing the 1.0 stream decoder for ${seconds}s from $count seed streams"

# A single allocation above 64 MB is a finding too: no stream of the fuzzer's sizes justifies one.
"$native/stream10_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -malloc_limit_mb=64 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$native/findings/" "$native/corpus" "$seeds"
