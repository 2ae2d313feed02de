#!/usr/bin/env bash
# The trace page in a real browser: a JScript session under Wine's cscript writes a trace (its
# level set in the registry for the host "cscript"), then headless Chromium loads the page.
#   tests/browser/run_trace_page.sh BUILD_DIR
# Leaves the page and a screenshot in BUILD_DIR/browser/.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$build/browser"
rm -rf "$out" && mkdir -p "$out"

key='HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Trace\cscript'
# Every category: ERROR, SPECIAL, INOUT, INVOKE, VALUE, MISC. Back to off afterwards, so that the
# other script tests of this prefix write no trace.
wine reg add "$key" /v TraceLevel /t REG_DWORD /d 0x177 /f >/dev/null 2>&1
trap 'wine reg add "$key" /v TraceLevel /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true' EXIT

session="$(cd "$out" && bash "$here/../run_wine.sh" cscript //nologo "$(winepath -w "$here/trace_page.js")" 2>&1)"
echo "$session"
last="$(printf '%s\n' "$session" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -1)"
[[ "$last" =~ ^[0-9]+\ passed,\ 0\ failed ]] || { echo "the traced session failed"; exit 1; }

page="$out/cscript_VantorOPCAutomation_LOG.htm"
[ -s "$page" ] || { echo "no trace file at $page"; exit 1; }
timeout --kill-after=10 120 node "$here/check_trace_page.js" "$page" "$out/trace_page.png"
