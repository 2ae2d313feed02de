#!/usr/bin/env bash
# The x64 installer under Wine's msiexec, in a fresh prefix where only the simulation server is
# registered: an older package, then the current one over it (one installation must remain, with
# the registry rows regsvr32 writes), a VBScript client through the installed DLL, and msiexec /x,
# after which no key and no file of the component may remain.
#   msi_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(realpath "$1")"; root="$(realpath "$2")"
here="$root/tests/package"
work="$build/package-test"
rm -rf "$work" && mkdir -p "$work/before"
version="$(head -1 "$root/VERSION")"
dll="$build/bin/VantorOPCAutomation.dll"

bash "$root/scripts/package/rows.sh" "$dll" "$work/rows.tsv" "$work/capture"
files=("$root/README.md" "$root/docs" "$root/samples/demo.vbs")
bash "$root/scripts/package/msi.sh" x64 0.0.1 "$work/rows.tsv" "$dll" "$work/older.msi" "${files[@]}"
bash "$root/scripts/package/msi.sh" x64 "$version" "$work/rows.tsv" "$dll" "$work/current.msi" "${files[@]}"

export WINEPREFIX="$work/prefix"
wineboot -i >/dev/null 2>&1 || true
# The simulation server is a test tool, not part of the package: registered on its own.
for sim in opcproxy.dll OPCSim.dll OPCSimServerList.dll; do
  wine regsvr32 /s "$(winepath -w "$build/bin/$sim")"
done
wineserver -w
cp "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" "$work/before/"

fail() { echo "FAILED: $*"; exit 1; }
installed_dll='C:\Program Files\Vantor OPC Automation\VantorOPCAutomation.dll'
folder="$WINEPREFIX/drive_c/Program Files/Vantor OPC Automation"
copies() { find "$WINEPREFIX/drive_c" -iname VantorOPCAutomation.dll | wc -l; }

wine msiexec /i "$(winepath -w "$work/older.msi")" /qn || fail "msiexec /i older.msi: $?"
wine msiexec /i "$(winepath -w "$work/current.msi")" /qn || fail "msiexec /i current.msi: $?"
wineserver -w
versions="$(python3 "$here/registry.py" installations "$WINEPREFIX" "Vantor OPC Automation" | tr '\n' ' ')"
echo "installed versions: $versions"
[ "$versions" = "$version " ] || fail "one installation of $version expected"
[ "$(copies)" = 1 ] && [ -f "$folder/VantorOPCAutomation.dll" ] && [ -f "$folder/README.md" ] \
  && [ -f "$folder/docs/reference.md" ] && [ -f "$folder/demo.vbs" ] || fail "the files beside the DLL: $(ls "$folder" 2>&1)"
python3 "$here/registry.py" installed "$WINEPREFIX" "$work/rows.tsv" "$installed_dll" || fail "registry rows"

# A client in a folder without the DLL: only the installed one can serve it. Its Connect asks the
# server list, a local server: in a fresh prefix RpcSs is started first, as scripts/prefix.sh does.
wine net start RpcSs >/dev/null 2>&1 || true
sleep 3
client=0
out="$(cd "$work" && wine cscript //nologo "$(winepath -w "$here/installed_client.vbs")" 2>&1 | tr -d '\r')" || client=$?
echo "$out"
[ "$client" = 0 ] || fail "the client ended with exit code $client"
[[ "$(printf '%s\n' "$out" | tail -1)" =~ ^[0-9]+\ passed,\ 0\ failed$ ]] || fail "the client"

wine msiexec /x "$(winepath -w "$work/current.msi")" /qn || fail "msiexec /x: $?"
wineserver -w
[ "$(copies)" = 0 ] && [ ! -e "$folder" ] || fail "files left: $(find "$folder" 2>&1)"
python3 "$here/registry.py" leftovers "$work/before" "$WINEPREFIX" "$work/rows.tsv" "$work/current.msi" \
  || fail "registry"
echo "installer test passed"
