#!/usr/bin/env bash
# Runs a test program under Wine in a Wine session of its own: tests/run_isolated.sh PROGRAM [ARGS...]
# Wine keeps the class registration of a local server that was ended from outside (the crash
# and death tests end OPCSimServer.exe with TerminateProcess): later activations in the same
# session fail.
# So the prefix's session ends before (a clean start) and after (a clean next test) the run.
here="$(cd "$(dirname "$0")" && pwd)"
end_session() { timeout 60 wineserver -w || wineserver -k || true; }
end_session
bash "$here/run_wine.sh" "$@"
status=$?
end_session
exit $status
