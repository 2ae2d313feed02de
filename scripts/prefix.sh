#!/usr/bin/env bash
# Prepares the private Wine prefix of a build tree and registers the built DLLs in it:
# scripts/prefix.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
cd "$build/bin"
for dll in VantorOPCAutomation.dll opcproxy.dll OPCSim.dll OPCSimServerList.dll; do
  [ -f "$dll" ] && wine regsvr32 /s "$dll" >/dev/null 2>&1
done
for exe in OPCSimServer.exe; do
  [ -f "$exe" ] && wine "$exe" /RegServer >/dev/null 2>&1
done
# The first activation of a local server in a fresh prefix can fail until RpcSs runs.
wine net start RpcSs >/dev/null 2>&1 || true
sleep 3
true
