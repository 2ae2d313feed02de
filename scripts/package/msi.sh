#!/usr/bin/env bash
# Builds one installer with wixl and checks its tables:
#   scripts/package/msi.sh x64|x86 VERSION ROWS DLL OUT.msi [FILE|FOLDER ...]
# ROWS come from rows.sh; the FILEs (guide, samples) are installed beside the DLL, a FOLDER's
# files (docs) in a folder of that name beside it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
arch="$1"; version="$2"; rows="$(realpath "$3")"; dll="$4"; out="$(realpath -m "$5")"
shift 5
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$dll" "$stage/VantorOPCAutomation.dll"
names=()
for f in "$@"; do
  if [ -d "$f" ]; then
    sub="$(basename "$f")"
    mkdir -p "$stage/$sub"
    for g in "$f"/*; do cp "$g" "$stage/$sub/"; names+=("$sub/$(basename "$g")"); done
  else
    cp "$f" "$stage/"; names+=("$(basename "$f")")
  fi
done
python3 "$here/msi.py" wxs "$arch" "$version" "$rows" "${names[@]}" > "$stage/package.wxs"
# wixl finds sources relative to the folder it runs in (absolute paths are not found).
(cd "$stage" && wixl -a "$arch" -o "$out" package.wxs)
python3 "$here/msi.py" check "$out" "$arch" "$rows"
