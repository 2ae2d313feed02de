#!/usr/bin/env bash
# Runs a test program in a Wine session of its own: tests/harden/run_isolated.sh PROGRAM [ARGS...]
# Wine keeps the class registration of a local server ended from outside (also by TerminateProcess),
# so later activations in the same session fail; the session ends before and after the run.
here="$(cd "$(dirname "$0")" && pwd)"
end_session() { timeout 60 wineserver -w || wineserver -k || true; }
end_session
bash "$here/../run_wine.sh" "$@"
status=$?
end_session
exit $status
