#!/usr/bin/env bash
# The registry rows of the packages, from what DllRegisterServer writes: registers the DLL in a
# fresh Wine prefix of its width, with that width's loader and regsvr32, and keeps what it added
# below HKEY_CLASSES_ROOT (the packages take them from the x86_64 DLL; the x86 installer test,
# from the i686 one).
#   scripts/package/rows.sh DLL ROWS_OUT WORK_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dll="$(realpath "$1")"; rows="$2"; work="$3"
rm -rf "$work/prefix" && mkdir -p "$work"
. "$here/../widths.sh"
if x86_64-w64-mingw32-objdump -f "$dll" | grep -q pei-i386; then
  wine="$(wine_loader i686)" arch=win32
else
  wine="$(wine_loader x86_64)" arch=win64
fi
[ -n "$wine" ] || { echo "no Wine loader runs $dll here" >&2; exit 1; }
export WINEPREFIX="$work/prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1 || true
wineserver -w
cp "$WINEPREFIX/system.reg" "$work/before.reg"
# A folder name of its own, so that no other value can be mistaken for the DLL's path.
stage='C:\VantorRegistrationStage'
mkdir -p "$WINEPREFIX/drive_c/VantorRegistrationStage"
cp "$dll" "$WINEPREFIX/drive_c/VantorRegistrationStage/"
"$wine" regsvr32 /s "$stage\\$(basename "$dll")"
wineserver -w
python3 "$here/msi.py" rows "$work/before.reg" "$WINEPREFIX/system.reg" "$stage\\$(basename "$dll")" > "$rows"
rm -rf "$WINEPREFIX"
