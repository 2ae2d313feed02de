#!/usr/bin/env bash
# Clients and servers of both widths on one 64-bit machine, as users mix them: a WoW64 prefix of
# its own, the project's proxy/stub registered in both registry views (each width's regsvr32),
#   1. a 32-bit client with the x86 component against the 64-bit local-server simulation,
#   2. a 64-bit client with the x64 component against the 32-bit local server,
# each as the component's local-server tests (reads, writes, 2.0 and 1.0 events: the 1.0 data
# stream written by a server of the other width, 24- or 16-byte VARIANTs) and as a script client
# through that width's cscript (the installer test's client, naming the local server).
#   mixed_test.sh I686_BUILD_DIR X86_64_BUILD_DIR SOURCE_DIR
set -euo pipefail
x86="$(realpath "$1")"; x64="$(realpath "$2")"; root="$(realpath "$3")"
[ -f "$x64/bin/io_test.exe" ] || { echo "FAILED: no x86_64 test tree at $x64 (scripts/build.sh x86_64)"; exit 1; }
. "$root/scripts/widths.sh"
wine32="$(wine_loader i686)"; wine64="$(wine_loader x86_64)"
export WINEPREFIX="$x86/widths-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
"$wine64" wineboot -i >/dev/null 2>&1 || true
wineserver -w
[ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || { echo "FAILED: the prefix has no SysWOW64"; exit 1; }

fail() { echo "FAILED: $*"; exit 1; }
# width32/width64 PROGRAM ARGS...: the program (a Windows path, or one of the prefix's tools)
# under that width's loader.
width32() { "$wine32" "$@"; }
width64() { "$wine64" "$@"; }
register32() { width32 'C:\windows\syswow64\regsvr32.exe' /s "$(width32 winepath -w "$1")" || fail "regsvr32 (32-bit) $1"; }
register64() { width64 'C:\windows\system32\regsvr32.exe' /s "$(width64 winepath -w "$1")" || fail "regsvr32 (64-bit) $1"; }
# The proxy/stub in both views, for the whole run: each client finds it in its own view.
register32 "$x86/bin/opcproxy.dll"
register64 "$x64/bin/opcproxy.dll"
width64 net start RpcSs >/dev/null 2>&1 || true
sleep 3

# pairing NAME CLIENT_WIDTH CLIENT_TREE SERVER_WIDTH SERVER_TREE: registers the client's
# component, in-process simulation and server list in the client's view and the other width's
# local server, then runs the client's local-server tests and its script client.
status=0
# What OPCSimServer.exe /RegServer writes: the two local classes and their ProgIDs.
server_keys=('HKCR\CLSID\{867B2E09-0CFA-46E8-82A6-BE88B1E0FE95}' 'HKCR\CLSID\{9A51CDA6-2FF9-4030-9204-31C609E16ECB}'
             'HKCR\OPCSim.DA20.Local' 'HKCR\OPCSim.DA20.Local.1' 'HKCR\OPCSim.DA10.Local' 'HKCR\OPCSim.DA10.Local.1')
pairing() {
  local name="$1" cw="$2" ctree="$3" sw="$4" stree="$5"
  echo "== $name"
  for dll in VantorOPCAutomation.dll OPCSim.dll OPCSimServerList.dll; do "register$cw" "$ctree/bin/$dll"; done
  "width$sw" "$stree/bin/OPCSimServer.exe" /RegServer || fail "OPCSimServer.exe /RegServer ($sw-bit)"
  wineserver -w
  local system ssystem
  [ "$cw" = 32 ] && system='C:\windows\syswow64' ssystem='C:\windows\system32' \
                 || system='C:\windows\system32' ssystem='C:\windows\syswow64'
  # Windows finds a local server's class and ProgIDs from either view; where the client's view
  # lacks what the server wrote into its own, it is copied over (reg export / import of each
  # width), so that the pairing tests the connection, not how this Wine shares the views.
  local key file
  for key in "${server_keys[@]}"; do
    if ! "width$cw" "$system\reg.exe" query "$key" >/dev/null 2>&1; then
      file='C:\widths-key.reg'
      "width$sw" "$ssystem\reg.exe" export "$key" "$file" /y >/dev/null 2>&1 || fail "reg export $key"
      "width$cw" "$system\reg.exe" import "$file" >/dev/null 2>&1 || fail "reg import $key"
      echo "copied into the $cw-bit view: $key"
    fi
  done
  local program
  for program in io_test items_test; do
    echo "-- $program ($cw-bit) against the $sw-bit local server"
    (cd "$ctree/bin" && VANTOR_WINE="$(wine_loader "$([ "$cw" = 32 ] && echo i686 || echo x86_64)")" \
       bash "$root/tests/run_wine.sh" "$ctree/bin/$program.exe" --gtest_filter='*/*_Local' --gtest_brief=1) \
      || { echo "FAILED: $program in $name"; status=1; }
  done
  echo "-- $system\\cscript.exe against the $sw-bit local server"
  local out
  out="$(cd "$ctree/bin" && "width$cw" "$system\\cscript.exe" //nologo \
           "$("width$cw" winepath -w "$root/tests/package/installed_client.vbs")" OPCSim.DA20.Local 2>&1 | tr -d '\r')" || true
  echo "$out"
  [[ "$(printf '%s\n' "$out" | tail -1)" =~ ^[0-9]+\ passed,\ 0\ failed$ ]] || { echo "FAILED: the script in $name"; status=1; }
  timeout 60 wineserver -w || wineserver -k || true
  # The next pairing's server is of the other width: nothing of this one may remain in a view.
  for key in "${server_keys[@]}"; do
    width32 'C:\windows\syswow64\reg.exe' delete "$key" /f >/dev/null 2>&1 || true
    width64 'C:\windows\system32\reg.exe' delete "$key" /f >/dev/null 2>&1 || true
  done
  wineserver -w
}
pairing "32-bit client, x86 component, 64-bit local server" 32 "$x86" 64 "$x64"
pairing "64-bit client, x64 component, 32-bit local server" 64 "$x64" 32 "$x86"
[ $status = 0 ] && echo "mixed widths passed"
exit $status
