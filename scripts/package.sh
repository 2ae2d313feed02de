#!/usr/bin/env bash
# The release packages: optimised x86_64 and i686 builds of the DLL, and in dist/
#   VantorOPCAutomation-<version>-x64.msi, VantorOPCAutomation-<version>-x86.msi (wixl), and
#   VantorOPCAutomation-<version>.zip (both DLLs, the guide: README.md and docs/, the samples,
#   a note on regsvr32). The maintainers' notes (maintainers/) are not shipped.
# The version is the file VERSION; the installers' registry rows are what DllRegisterServer of
# the x86_64 DLL writes (scripts/package/rows.sh). Each installer's tables are checked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" package
version="$(head -1 "$root/VERSION")"
for arch in x86_64 i686; do
  bash "$root/scripts/build.sh" "$arch" --release VantorOPCAutomation
done
x64_dll="$root/build/release-x86_64/bin/VantorOPCAutomation.dll"
x86_dll="$root/build/release-i686/bin/VantorOPCAutomation.dll"
# A package must hold the architecture its name says.
x86_64-w64-mingw32-objdump -f "$x64_dll" | grep -q 'pei-x86-64' || { echo "$x64_dll is not x86_64" >&2; exit 1; }
x86_64-w64-mingw32-objdump -f "$x86_dll" | grep -q 'pei-i386' || { echo "$x86_dll is not i386" >&2; exit 1; }

work="$root/build/package"
dist="$root/dist"
mkdir -p "$work" "$dist"
bash "$root/scripts/package/rows.sh" "$x64_dll" "$work/rows.tsv" "$work"
files=("$root/README.md" "$root/docs" "$root/samples/demo.vbs" "$root/samples/list_servers.cpp" "$root/samples/event_sample.cpp")
name="VantorOPCAutomation-$version"
bash "$root/scripts/package/msi.sh" x64 "$version" "$work/rows.tsv" "$x64_dll" "$dist/$name-x64.msi" "${files[@]}"
bash "$root/scripts/package/msi.sh" x86 "$version" "$work/rows.tsv" "$x86_dll" "$dist/$name-x86.msi" "${files[@]}"

zip_root="$work/zip/$name"
rm -rf "$work/zip" "$dist/$name.zip" && mkdir -p "$zip_root/x64" "$zip_root/x86" "$zip_root/samples"
cp "$x64_dll" "$zip_root/x64/"
cp "$x86_dll" "$zip_root/x86/"
cp "$root/README.md" "$root/scripts/package/REGISTER.txt" "$zip_root/"
cp -r "$root/docs" "$zip_root/"
cp "${files[@]:2}" "$zip_root/samples/"
(cd "$work/zip" && zip -qr -X "$dist/$name.zip" "$name")

echo "packages of version $version:"
for f in "$dist/$name-x64.msi" "$dist/$name-x86.msi" "$dist/$name.zip"; do
  printf '  %-40s %5d KiB\n' "$(basename "$f")" $(( $(stat -c %s "$f") / 1024 ))
done
printf '  (the DLLs: x64 %d KiB, x86 %d KiB)\n' $(( $(stat -c %s "$x64_dll") / 1024 )) $(( $(stat -c %s "$x86_dll") / 1024 ))
