#!/usr/bin/env bash
# The test command: installs what is missing, builds the x86_64 tree and runs every test under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" x86_64
build="$root/build/x86_64"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's RPC runtime can, rarely and under load, hang a cross-process release (a wait in
# RpcServerUnregisterIf that is never woken). A test that ran out of time is therefore run once
# more, and named; a test that failed any other way (an assertion, a crash, its own watchdog)
# fails the run at once. tests/run_wine.sh lists the tests it stopped at its time limit; ctest
# reports those it stopped itself as ***Timeout.
export VANTOR_TIMEOUT_LIST="$build/Testing/timed_out.txt"
mkdir -p "$build/Testing"
rm -f "$VANTOR_TIMEOUT_LIST" "$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/ctest_output.txt"
status=0
(cd "$build" && ctest --output-on-failure --timeout 240) 2>&1 | tee "$log" || status=$?
if [ $status -ne 0 ]; then
  failed="$(sed -n 's/^[0-9]*://p' "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | sort -u)"
  timed_out="$( { cat "$VANTOR_TIMEOUT_LIST" 2>/dev/null || true
                  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Timeout.*/\1/p' "$log"; } | sort -u)"
  hard="$(comm -23 <(printf '%s\n' "$failed" | sed '/^$/d') <(printf '%s\n' "$timed_out" | sed '/^$/d'))"
  if [ -n "$hard" ] || [ -z "$failed" ]; then
    echo "failed (no rerun: not a time-out):" $hard
  else
    status=0
    for name in $failed; do
      echo "rerun after a time-out: $name"
      (cd "$build" && ctest --output-on-failure --timeout 240 -R "^${name}\$") || status=$?
    done
  fi
fi
timeout 60 wineserver -w || wineserver -k || true
exit $status
