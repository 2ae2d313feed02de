#!/usr/bin/env bash
# The test command: installs what is missing, builds the x86_64 tree and runs every test under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" x86_64
build="$root/build/x86_64"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
status=0
# A failing test program is run once more: Wine's RPC runtime can, rarely and under load, hang
# a cross-process release (a wait in RpcServerUnregisterIf that is never woken); the rerun
# tells such a platform hang from a fault of ours, which fails both times.
(cd "$build" && ctest --output-on-failure --timeout 240 --repeat until-pass:2) || status=$?
timeout 60 wineserver -w || wineserver -k || true
exit $status
