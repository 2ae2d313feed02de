#!/usr/bin/env bash
# The test command: installs what is missing, builds the x86_64 tree and, where this machine runs
# 32-bit programs, the i686 tree, and runs every test of each under Wine: the two widths side by
# side, each in its own prefix under its own loader. Each width's results end with its own line;
# where the x86 tests cannot run, one line says why and the x86_64 tests run alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/widths.sh"
bash "$root/scripts/setup.sh"
now() { date +%s; }
started=$(now)
widths=(x86_64)
absent="$(i686_absent)"
[ -n "$absent" ] || widths+=(i686)
for arch in "${widths[@]}"; do bash "$root/scripts/build.sh" "$arch"; done
echo "== build: $(($(now) - started)) s"

# run_tree ARCH: every test of build/ARCH, in that tree's prefix with that width's loader.
# Wine's RPC runtime can, rarely and under load, hang a cross-process release (a wait in
# RpcServerUnregisterIf that is never woken). A test that ran out of time is therefore run once
# more, and named; a test that failed any other way (an assertion, a crash, its own watchdog)
# fails the run at once. tests/run_wine.sh lists the tests it stopped at its time limit; ctest
# reports those it stopped itself as ***Timeout.
run_tree() {
  local build="$root/build/$1"
  . "$build/wine-env.sh"
  export VANTOR_TIMEOUT_LIST="$build/Testing/timed_out.txt"
  mkdir -p "$build/Testing"
  rm -f "$VANTOR_TIMEOUT_LIST" "$build/Testing/Temporary/LastTestsFailed.log" "$build/Testing/reruns.txt"
  local log="$build/Testing/ctest_output.txt" status=0
  (cd "$build" && ctest --output-on-failure --timeout 240) >"$log" 2>&1 || status=$?
  cat "$log"
  if [ $status -ne 0 ]; then
    local failed timed_out hard name
    failed="$(sed -n 's/^[0-9]*://p' "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | sort -u)"
    timed_out="$( { cat "$VANTOR_TIMEOUT_LIST" 2>/dev/null || true
                    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Timeout.*/\1/p' "$log"; } | sort -u)"
    hard="$(comm -23 <(printf '%s\n' "$failed" | sed '/^$/d') <(printf '%s\n' "$timed_out" | sed '/^$/d'))"
    if [ -n "$hard" ] || [ -z "$failed" ]; then
      echo "failed (no rerun: not a time-out):" $hard
    else
      status=0
      for name in $failed; do
        echo "rerun after a time-out: $name" | tee -a "$build/Testing/reruns.txt"
        (cd "$build" && ctest --output-on-failure --timeout 240 -R "^${name}\$") || status=$?
      done
    fi
  fi
  timeout 60 wineserver -w || wineserver -k || true
  return $status
}

# The widths side by side; each one's output is printed when it ends, then its closing line.
declare -A pid
for arch in "${widths[@]}"; do
  ( t=$(now); leg=0; run_tree "$arch" || leg=$?; echo $(($(now) - t)) >"$root/build/$arch/test-time.txt"; exit $leg ) \
    >"$root/build/$arch/test-run.txt" 2>&1 &
  pid[$arch]=$!
done
status=0 summary=()
for arch in "${widths[@]}"; do
  leg=0
  wait "${pid[$arch]}" || leg=$?
  cat "$root/build/$arch/test-run.txt"
  line="$(grep -E '^[0-9]+% tests passed' "$root/build/$arch/Testing/ctest_output.txt" | tail -1 || true)"
  if [ $leg = 0 ]; then result="passed"; else result="FAILED"; status=1; fi
  text="${line:-no ctest summary}"
  reruns="$( { sed 's/^rerun after a time-out: //' "$root/build/$arch/Testing/reruns.txt" 2>/dev/null || true; } | tr '\n' ' ')"
  [ -z "$reruns" ] || text+=", then rerun after a time-out: ${reruns% }"
  summary+=("== $arch tests $result: $text ($(cat "$root/build/$arch/test-time.txt" 2>/dev/null || echo ?) s)")
  echo "${summary[-1]}"
done
[ -z "$absent" ] || echo "== x86 tests not run: $absent; the x86_64 tests ran alone"
exit $status
