#!/usr/bin/env bash
# Prepares the private Wine prefix of a build tree and registers the built DLLs in it, with the
# tree's own width (its loader, regsvr32 and settings: BUILD_DIR/wine-env.sh):
# scripts/prefix.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
. "$build/wine-env.sh"
. "$(dirname "$0")/widths.sh"
# A prefix made by another loader, or before wine32 was installed, may not start under this one
# ("could not load kernel32.dll"): it is made again.
made_by="$WINEPREFIX/.vantor-loader"
loaders="$VANTOR_WINE $(wine_loader i686)"
if [ -f "$WINEPREFIX/system.reg" ] && [ "$(cat "$made_by" 2>/dev/null)" != "$loaders" ]; then
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$VANTOR_WINE" wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  echo "$loaders" >"$made_by"
fi
cd "$build/bin"
for dll in VantorOPCAutomation.dll opcproxy.dll OPCSim.dll OPCSimServerList.dll; do
  [ -f "$dll" ] && "$VANTOR_WINE" regsvr32 /s "$dll" >/dev/null 2>&1
done
for exe in OPCSimServer.exe; do
  [ -f "$exe" ] && "$VANTOR_WINE" "$exe" /RegServer >/dev/null 2>&1
done
# The first activation of a local server in a fresh prefix can fail until RpcSs runs.
"$VANTOR_WINE" net start RpcSs >/dev/null 2>&1 || true
sleep 3
true
