#!/usr/bin/env bash
# Runs one script through Wine's cscript of the tree's width (its loader VANTOR_WINE starts that
# width's cscript). Wine's script hosts end silently with exit code 0 on an uncaught error, so
# the script must print "N passed, 0 failed" as its last line.
set -uo pipefail
build="$1"; script="$2"
# Through run_wine.sh: a local server started by the script must not hold the output pipe.
out="$(cd "$build/bin" && bash "$(dirname "$0")/../run_wine.sh" cscript //nologo "$("${VANTOR_WINE:-wine}" winepath -w "$script")" 2>&1)"
echo "$out"
last="$(printf '%s\n' "$out" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -1)"
[ -n "$last" ] || { echo "no summary line: the script stopped early"; exit 1; }
[[ "$last" =~ ^[0-9]+\ passed,\ 0\ failed ]] || exit 1
