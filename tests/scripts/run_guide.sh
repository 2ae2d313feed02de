#!/usr/bin/env bash
# Runs the examples of a guide page through Wine's cscript: every ```vbscript or ```js block that a
# "prints" line and a ```text block follow. Each must print exactly that text. Wine's cscript
# ends silently on an error, so a line appended to each example must come out too.
set -uo pipefail
build="$1"; page="$2"
dir="$build/guide"
rm -rf "$dir"; mkdir -p "$dir"
python3 - "$page" "$dir" <<'PY' || exit 1
import re, sys
page, out = sys.argv[1], sys.argv[2]
text = open(page, encoding="utf-8").read()
block = r"((?:(?!```).)*)"
pattern = re.compile(r"```(vbscript|js)\n" + block + r"```\s*\nprints\s*\n\s*```text\n" + block + "```", re.S)
found = 0
for n, (language, code, expected) in enumerate(pattern.findall(text)):
    end = 'WScript.Echo "example ended"\n' if language == "vbscript" else 'WScript.Echo("example ended");\n'
    extension = "vbs" if language == "vbscript" else "js"
    open(f"{out}/{n}.{extension}", "w", newline="\r\n").write(code + end)
    open(f"{out}/{n}.expected", "w").write(expected + "example ended\n")
    found += 1
if not found:
    sys.exit("no runnable examples in " + page)
PY
passed=0; failed=0
for script in "$dir"/*.vbs "$dir"/*.js; do
  [ -e "$script" ] || continue
  # Only what the script prints is compared; the runner's own messages go to stderr.
  actual="$(cd "$build/bin" && bash "$(dirname "$0")/../run_wine.sh" cscript //nologo "$(winepath -w "$script")" \
            2>"${script%.*}.stderr" | tr -d '\r')"
  if [ "$actual" == "$(cat "${script%.*}.expected")" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $(basename "$script"):"; echo "$actual"
    echo "expected:"; cat "${script%.*}.expected"
    echo "stderr:"; cat "${script%.*}.stderr"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
