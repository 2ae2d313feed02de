#!/usr/bin/env bash
# The main job: installs what is missing, builds the component, the simulation server and the
# samples (nothing else), registers them in a private Wine prefix and runs the sample clients:
# the server list (C++), the VBScript tour through the 64-bit cscript, then the C++ sample that
# subscribes and prints the events it receives, and the recovery sample (the simulation server
# restarts mid-run and the events resume); then, where this machine runs 32-bit programs, the
# VBScript tour again with the i686 build under the 32-bit cscript. Each step prints the time it
# took; each tour, the width of its script host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/widths.sh"
build="$root/build/x86_64"
now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
seconds() { printf '%d.%d s' $(($1 / 1000000)) $(($1 / 100000 % 10)); }
started=$(now)
step_started=$started
# step NAME: prints the time since the previous step ended.
step() {
  local t; t=$(now)
  echo "== $1: $(seconds $((t - step_started)))"
  step_started=$t
}
bash "$root/scripts/setup.sh" demo
step "packages"
bash "$root/scripts/build.sh" x86_64 VantorOPCAutomation OPCSim OPCSimServerList OPCSimServer \
  opcproxy list_servers event_sample recovery_sample
step "build (component, simulation server, proxy/stub, samples)"
bash "$root/scripts/prefix.sh" "$build"
step "Wine prefix and registration"
. "$build/wine-env.sh"
wine() { "$VANTOR_WINE" "$@"; }
winepath() { "$VANTOR_WINE" winepath "$@"; }
cd "$build/bin"
# The trace log of the script host: every call, every call to the server and every callback.
wine reg add 'HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Trace\cscript' /v TraceLevel /t REG_DWORD \
  /d 373 /f >/dev/null 2>&1 || true
status=0
echo
wine list_servers.exe | tr -d '\r' || status=$?
echo
echo "== the VBScript tour with the 64-bit script host (C:\windows\system32\cscript.exe, the x64 component)"
wine cscript //nologo "$(winepath -w "$root/samples/demo.vbs")" | tr -d '\r' || status=$?
echo
wine event_sample.exe | tr -d '\r' || status=$?
echo
# Recovery, turned on for the recovery sample: the simulation server restarts mid-run.
recovery='HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Recovery\recovery_sample'
for value in Reconnect:1 RetryInterval:1000 WatchInterval:1000; do
  wine reg add "$recovery" /v "${value%%:*}" /t REG_DWORD /d "${value##*:}" /f >/dev/null 2>&1 || true
done
wine reg add 'HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Trace\recovery_sample' /v TraceLevel /t REG_DWORD \
  /d 257 /f >/dev/null 2>&1 || true
rm -f recovery_sample_VantorOPCAutomation_LOG.htm
wine recovery_sample.exe | tr -d '\r' || status=$?
echo "The recovery's trace lines:"
grep -o "COPCAutoServer::[A-Za-z]*, [^<]*" recovery_sample_VantorOPCAutomation_LOG.htm |
  sed -e "s/&#39;/'/g" -e 's/&amp;/\&/g' || true
timeout 60 wineserver -w || wineserver -k || true
echo
step "samples"

# The same tour as a 32-bit host runs it: the i686 component, simulation and proxy/stub in the
# i686 tree's own 32-bit prefix, under the 32-bit loader and cscript.
absent="$(i686_absent)"
if [ -n "$absent" ]; then
  echo "== the VBScript tour with the 32-bit script host: not run ($absent)"
else
  x86="$root/build/i686"
  bash "$root/scripts/build.sh" i686 VantorOPCAutomation OPCSim OPCSimServerList OPCSimServer opcproxy
  bash "$root/scripts/prefix.sh" "$x86"
  step "i686 build, its 32-bit prefix and registration"
  . "$x86/wine-env.sh"
  cd "$x86/bin"
  echo "== the VBScript tour with the 32-bit script host (cscript.exe of a 32-bit prefix, the x86 component)"
  wine cscript //nologo "$(winepath -w "$root/samples/demo.vbs")" | tr -d '\r' || status=$?
  timeout 60 wineserver -w || wineserver -k || true
  echo
  step "the 32-bit tour"
fi
echo "== total: $(seconds $(($(now) - started)))"
echo "The trace log of the script run (open it in a browser): $build/bin/cscript_VantorOPCAutomation_LOG.htm"
exit $status
