#!/usr/bin/env bash
# The trace page in a real browser: a JScript session under Wine's cscript of the tree's width
# (VANTOR_WINE) writes a trace (its level set in the registry for the host "cscript", in that
# width's registry view), then headless Chromium loads the page.
#   tests/browser/run_trace_page.sh BUILD_DIR
# Leaves the page and a screenshot in BUILD_DIR/browser/. A second, long session writes a page
# of 100,000 rows (BUILD_DIR/browser/large/), which the browser loads and toggles, printing how
# long that takes.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$build/browser"
wine="${VANTOR_WINE:-wine}"
rm -rf "$out" && mkdir -p "$out"

key='HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Trace\cscript'
# Every category: ERROR, SPECIAL, INOUT, INVOKE, VALUE, MISC. Back to off afterwards, so that the
# other script tests of this prefix write no trace.
"$wine" reg add "$key" /v TraceLevel /t REG_DWORD /d 0x177 /f >/dev/null 2>&1
trap '"$wine" reg add "$key" /v TraceLevel /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
      "$wine" reg add "$key" /v MaxEntries /t REG_DWORD /d 10000 /f >/dev/null 2>&1 || true' EXIT

# session SCRIPT FOLDER: a traced cscript run in FOLDER, which gets its trace file.
session() {
  local output last
  output="$(cd "$2" && bash "$here/../run_wine.sh" cscript //nologo "$("$wine" winepath -w "$here/$1")" 2>&1)"
  echo "$output"
  last="$(printf '%s\n' "$output" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -1)"
  [[ "$last" =~ ^[0-9]+\ passed,\ 0\ failed ]] || { echo "the traced session $1 failed"; exit 1; }
  [ -s "$2/cscript_VantorOPCAutomation_LOG.htm" ] || { echo "no trace file in $2"; exit 1; }
}
session trace_page.js "$out"
# 99,999 rows and the note of the entry limit.
mkdir -p "$out/large"
"$wine" reg add "$key" /v MaxEntries /t REG_DWORD /d 99999 /f >/dev/null 2>&1
session trace_page_large.js "$out/large"
timeout --kill-after=10 300 node "$here/check_trace_page.js" "$out/cscript_VantorOPCAutomation_LOG.htm" \
  "$out/trace_page.png" "$out/large/cscript_VantorOPCAutomation_LOG.htm"
