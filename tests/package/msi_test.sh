#!/usr/bin/env bash
# The installer of the tree's width under that width's msiexec, in a fresh prefix where only the
# simulation server is registered: an older package, then the current one over it (one
# installation must remain, with the registry rows regsvr32 writes), a VBScript client of the
# same width through the installed DLL, and msiexec /x, after which no key and no file of the
# component may remain.
# The x64 package in the x86_64 tree: 64-bit msiexec and cscript, C:\Program Files, the 64-bit
# registry view. The x86 package in the i686 tree, as on a 64-bit machine: a WoW64 prefix, the
# 32-bit msiexec and cscript (SysWOW64), C:\Program Files (x86), the 32-bit view (Wow6432Node).
#   msi_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(realpath "$1")"; root="$(realpath "$2")"
here="$root/tests/package"
work="$build/package-test"
rm -rf "$work" && mkdir -p "$work/before"
version="$(head -1 "$root/VERSION")"
dll="$build/bin/VantorOPCAutomation.dll"
. "$build/wine-env.sh"
. "$root/scripts/widths.sh"
if [ "$WINEARCH" = win32 ]; then
  package=x86 view=32 program_files='C:\Program Files (x86)' folder_name='Program Files (x86)'
  system='C:\windows\syswow64'
else
  package=x64 view=64 program_files='C:\Program Files' folder_name='Program Files'
  system='C:\windows\system32'
fi
wine="$VANTOR_WINE"
echo "the $package installer, with $system\\msiexec.exe and $system\\cscript.exe"

bash "$root/scripts/package/rows.sh" "$dll" "$work/rows.tsv" "$work/capture"
files=("$root/README.md" "$root/docs" "$root/samples/demo.vbs")
bash "$root/scripts/package/msi.sh" $package 0.0.1 "$work/rows.tsv" "$dll" "$work/older.msi" "${files[@]}"
bash "$root/scripts/package/msi.sh" $package "$version" "$work/rows.tsv" "$dll" "$work/current.msi" "${files[@]}"

# A 64-bit Windows prefix for both (the 64-bit loader makes it, with SysWOW64 where wine32 is).
export WINEPREFIX="$work/prefix" WINEARCH=win64
"$(wine_loader x86_64)" wineboot -i >/dev/null 2>&1 || true
# The simulation server is a test tool, not part of the package: registered on its own, with the
# regsvr32 of its width.
for sim in opcproxy.dll OPCSim.dll OPCSimServerList.dll; do
  "$wine" "$system\\regsvr32.exe" /s "$("$wine" winepath -w "$build/bin/$sim")"
done
wineserver -w
cp "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" "$work/before/"

fail() { echo "FAILED: $*"; exit 1; }
installed_dll="$program_files\\Vantor OPC Automation\\VantorOPCAutomation.dll"
folder="$WINEPREFIX/drive_c/$folder_name/Vantor OPC Automation"
copies() { find "$WINEPREFIX/drive_c" -iname VantorOPCAutomation.dll | wc -l; }
msiexec() { "$wine" "$system\\msiexec.exe" "$@"; }

msiexec /i "$("$wine" winepath -w "$work/older.msi")" /qn || fail "msiexec /i older.msi: $?"
msiexec /i "$("$wine" winepath -w "$work/current.msi")" /qn || fail "msiexec /i current.msi: $?"
wineserver -w
versions="$(python3 "$here/registry.py" installations "$WINEPREFIX" "Vantor OPC Automation" | tr '\n' ' ')"
echo "installed versions: $versions"
[ "$versions" = "$version " ] || fail "one installation of $version expected"
[ "$(copies)" = 1 ] && [ -f "$folder/VantorOPCAutomation.dll" ] && [ -f "$folder/README.md" ] \
  && [ -f "$folder/docs/reference.md" ] && [ -f "$folder/demo.vbs" ] || fail "the files beside the DLL: $(ls "$folder" 2>&1)"
python3 "$here/registry.py" installed "$WINEPREFIX" "$work/rows.tsv" "$installed_dll" $view || fail "registry rows"

# A client in a folder without the DLL: only the installed one can serve it. Its Connect asks the
# server list, a local server: in a fresh prefix RpcSs is started first, as scripts/prefix.sh does.
"$wine" net start RpcSs >/dev/null 2>&1 || true
sleep 3
client=0
out="$(cd "$work" && "$wine" "$system\\cscript.exe" //nologo "$("$wine" winepath -w "$here/installed_client.vbs")" 2>&1 | tr -d '\r')" || client=$?
echo "$out"
[ "$client" = 0 ] || fail "the client ended with exit code $client"
[[ "$(printf '%s\n' "$out" | tail -1)" =~ ^[0-9]+\ passed,\ 0\ failed$ ]] || fail "the client"

msiexec /x "$("$wine" winepath -w "$work/current.msi")" /qn || fail "msiexec /x: $?"
wineserver -w
[ "$(copies)" = 0 ] && [ ! -e "$folder" ] || fail "files left: $(find "$folder" 2>&1)"
python3 "$here/registry.py" leftovers "$work/before" "$WINEPREFIX" "$work/rows.tsv" "$work/current.msi" \
  || fail "registry"
echo "installer test passed ($package)"
