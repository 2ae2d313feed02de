#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest, with the loader of its width (VANTOR_WINE, set by
# the build tree): tests/run_wine.sh PROGRAM [ARGS...]
# Its output goes through a file rather than ctest's pipe: a COM local server that a test starts
# inherits the test's standard handles and may outlive it, and ctest would wait for it.
# A simulation server or server-list host of this prefix still running 10 s after the test is
# reported and ended, so that it cannot hold the run or disturb the next test.
out="$(mktemp)"
# Ended well before ctest's own timeout, so that a hung program is stopped here and cleaned up.
timeout --kill-after=10 200 "${VANTOR_WINE:-wine}" "$@" >"$out" 2>&1
status=$?
tr -d '\r' <"$out"
rm -f "$out"
# A time-out (124; 137 when the kill was needed) is told apart from a failure: scripts/test.sh
# reruns only a test that ran out of time, and learns which from the list named here.
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "time-out: ${VANTOR_TEST_NAME:-$1} did not end within 200 s"
  [ -n "${VANTOR_TIMEOUT_LIST:-}" ] && [ -n "${VANTOR_TEST_NAME:-}" ] && echo "$VANTOR_TEST_NAME" >>"$VANTOR_TIMEOUT_LIST"
fi

strays() {
  for pid in $(pgrep -f 'OPCSimServer\.exe|OPCSimListHost\.exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
for _ in $(seq 10); do
  pids="$(strays)"
  [ -z "$pids" ] && break
  sleep 1
done
if [ -n "$pids" ]; then
  echo "warning: a simulation server process still running 10 s after the test ended; stopping it"
  kill $pids 2>/dev/null || true
  # Wine keeps the class registration of a server ended from outside: the next test gets a
  # Wine session of its own, where the server can start again (else local-server tests skip).
  wineserver -k 2>/dev/null || true
fi
exit $status
