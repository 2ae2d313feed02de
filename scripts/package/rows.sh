#!/usr/bin/env bash
# The registry rows of the packages, from what DllRegisterServer writes: registers an x86_64 DLL
# in a fresh Wine prefix and keeps what it added below HKEY_CLASSES_ROOT.
#   scripts/package/rows.sh X64_DLL ROWS_OUT WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dll="$(realpath "$1")"; rows="$2"; work="$3"
rm -rf "$work/prefix" && mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
wineserver -w
cp "$WINEPREFIX/system.reg" "$work/before.reg"
# A folder name of its own, so that no other value can be mistaken for the DLL's path.
stage='C:\VantorRegistrationStage'
mkdir -p "$WINEPREFIX/drive_c/VantorRegistrationStage"
cp "$dll" "$WINEPREFIX/drive_c/VantorRegistrationStage/"
wine regsvr32 /s "$stage\\$(basename "$dll")"
wineserver -w
python3 "$here/msi.py" rows "$work/before.reg" "$WINEPREFIX/system.reg" "$stage\\$(basename "$dll")" > "$rows"
rm -rf "$WINEPREFIX"
