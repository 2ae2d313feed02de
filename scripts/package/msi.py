#!/usr/bin/env python3
"""The installer's source and its check, from what DllRegisterServer itself writes.

  msi.py rows BEFORE.reg AFTER.reg STAGED_DLL > rows.tsv
      the registry rows of the component: every value that registering STAGED_DLL (a Windows path)
      added below HKEY_CLASSES_ROOT, read from the two copies of a Wine prefix's system.reg; the
      DLL's path and folder become [#dll] and [INSTALLDIR]
  msi.py wxs ARCH VERSION ROWS.tsv FILE... > package.wxs
      the wixl source of the ARCH (x64 or x86) package: the DLL, its registry rows, the files
      beside it
  msi.py check PACKAGE.msi ARCH ROWS.tsv
      reads the built package's tables back (msidump) and compares them with the rows

The rows are taken from the DLL rather than written down a second time, so the package registers
exactly what regsvr32 does and cannot drift from the component's class table.
"""
import os
import re
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

PRODUCT = "Vantor OPC Automation"
MANUFACTURER = "Quillmark"
# Fixed for the life of the product: packages with the same code replace each other. The two
# architectures install side by side, so each has its own.
UPGRADE_CODES = {"x64": "D32B2B69-3008-48A5-A00E-248FC412329C",
                 "x86": "069445C5-913D-4F58-8BA6-B968B99F860D"}
# Component codes are derived from this and the file name, so they stay the same between builds.
COMPONENT_NAMESPACE = uuid.UUID("3be21e6e-ce33-4aea-bf8c-73cc6ec7b878")
DLL = "VantorOPCAutomation.dll"
# DllUnregisterServer also removes the trace settings the component keeps (the whole key).
SETTINGS_KEY = r"SOFTWARE\Quillmark\VantorOPCAutomation"
CLASSES = "Software\\Classes\\"


def unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def read_reg(path):
    """{key: {name: value}} of a Wine registry file; only string values are expected here."""
    keys, current = {}, None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                current = keys.setdefault(unescape(line[1:line.rindex("]")]), {})
            elif current is not None and line and not line.startswith("#"):
                m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(.*)$', line)
                if m:
                    current["" if m.group(1) == "@" else unescape(m.group(2))] = m.group(3)
    return keys


def registry_rows(before, after, staged_dll):
    old, new = read_reg(before), read_reg(after)
    folder = staged_dll[:staged_dll.rindex("\\") + 1]
    rows = []
    for key in sorted(new):
        if not key.startswith(CLASSES):
            continue
        for name, raw in sorted(new[key].items()):
            if old.get(key, {}).get(name) == raw:
                continue
            if not (raw.startswith('"') and raw.endswith('"')):
                sys.exit(f"registration wrote a value that is not a string: {key} {name}={raw}")
            value = unescape(raw[1:-1])
            value = value.replace(staged_dll, "[#dll]").replace(folder, "[INSTALLDIR]")
            rows.append((key[len(CLASSES):], name, value))
    if not rows:
        sys.exit("registration wrote nothing below HKEY_CLASSES_ROOT")
    # Anything else would be the prefix's own doing, which no package may carry.
    kinds = ("clsid\\", "interface\\", "wow6432node\\interface\\", "typelib\\", "vantor.")
    for key, name, _ in rows:
        if not key.lower().startswith(kinds):
            sys.exit(f"registration changed a key of an unexpected kind: {key} {name}")
    return rows


def read_rows(path):
    with open(path, encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]


def for_arch(rows, arch):
    """The rows are taken from the x64 DLL (32-bit programs cannot run here). The 32-bit
    RegisterTypeLib files the library under win32 and writes its interfaces only into its own
    view, where the 64-bit one also writes them into the 32-bit view (Wow6432Node)."""
    if arch == "x86":
        rows = [(k.replace("\\0\\win64", "\\0\\win32"), n, v) for k, n, v in rows
                if not k.startswith("Wow6432Node\\")]
    return rows


def component_guid(arch, name):
    return str(uuid.uuid5(COMPONENT_NAMESPACE, f"{arch}/{name}")).upper()


def wxs(arch, version, rows, files):
    win64 = "yes" if arch == "x64" else "no"
    program_files = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"
    a = quoteattr
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           f'  <Product Id="*" Name={a(f"{PRODUCT} {version} ({arch})")} Language="1033"'
           f' Version="{version}" Manufacturer="{MANUFACTURER}" UpgradeCode="{UPGRADE_CODES[arch]}">',
           f'    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"'
           f' Description={a(PRODUCT)} Manufacturer="{MANUFACTURER}"/>',
           '    <MajorUpgrade DowngradeErrorMessage="A newer version of Vantor OPC Automation is'
           ' already installed."/>',
           '    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>',
           '    <Directory Id="TARGETDIR" Name="SourceDir">',
           f'      <Directory Id="{program_files}">',
           f'        <Directory Id="INSTALLDIR" Name={a(PRODUCT)}>',
           f'          <Component Id="dll" Guid="{component_guid(arch, DLL)}" Win64="{win64}">',
           f'            <File Id="dll" Name="{DLL}" Source="{DLL}" KeyPath="yes"/>']
    for key, name, value in rows:
        name_attr = f" Name={a(name)}" if name else ""
        out.append(f'            <RegistryValue Root="HKCR" Key={a(key)}{name_attr} Type="string"'
                   f' Value={a(value)}/>')
    out.append(f'            <RegistryValue Root="HKLM" Key={a(SETTINGS_KEY)} Name="-" Type="string"'
               ' Value=""/>')
    out.append('          </Component>')
    ids = []
    # Files beside the DLL, then those of each folder ("docs/x.md") in a folder of its own.
    folders = sorted({os.path.dirname(p) for p in files})
    for folder in folders:
        indent = "          "
        if folder:
            out.append(f'{indent}<Directory Id={a("dir_" + folder)} Name={a(folder)}>')
            indent += "  "
        for i, path in enumerate(files):
            if os.path.dirname(path) != folder:
                continue
            # A file beside the DLL keeps the component code derived from its name alone.
            ids.append(f"file{i}")
            out += [f'{indent}<Component Id="file{i}" Guid="{component_guid(arch, path)}" Win64="{win64}">',
                    f'{indent}  <File Id="file{i}" Name={a(os.path.basename(path))} Source={a(path)} KeyPath="yes"/>',
                    f'{indent}</Component>']
        if folder:
            out.append('          </Directory>')
    out += ['        </Directory>', '      </Directory>', '    </Directory>',
            '    <Feature Id="Complete" Level="1">',
            '      <ComponentRef Id="dll"/>']
    out += [f'      <ComponentRef Id="{i}"/>' for i in ids]
    out += ['    </Feature>', '  </Product>', '</Wix>']
    return "\n".join(out) + "\n"


def dump_tables(msi):
    """{table: [row, ...]} of a package, as msidump writes them."""
    tables = {}
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["msidump", "-d", d, "-t", msi], check=True, stdout=subprocess.DEVNULL)
        for name in os.listdir(d):
            with open(os.path.join(d, name), encoding="utf-8", newline="") as f:
                lines = f.read().split("\r\n")
            # Three header lines: column names, column types, table name and keys.
            tables[os.path.splitext(name)[0]] = [line.split("\t") for line in lines[3:] if line]
    return tables


def check(msi, arch, rows):
    problems = []
    tables = dump_tables(msi)
    # The Registry table: exactly the rows, and the settings key removed with the component.
    expected = {(0, k, n, v) for k, n, v in rows} | {(2, SETTINGS_KEY, "-", "")}
    found = {(int(r[1]), r[2], r[3], r[4]) for r in tables["Registry"]}
    problems += [f"missing registry row {row}" for row in sorted(expected - found)]
    problems += [f"unexpected registry row {row}" for row in sorted(found - expected)]
    # The architecture: the summary's platform, 64-bit components, the Program Files folder.
    summary = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True,
                             text=True).stdout
    platform = "x64" if arch == "x64" else "Intel"
    if f"Template: {platform};" not in summary:
        problems.append(f"the summary does not name the platform {platform}")
    for r in tables["Component"]:
        if bool(int(r[3] or 0) & 256) != (arch == "x64"):
            problems.append(f"component {r[0]} has attributes {r[3]} in an {arch} package")
    wanted = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"
    parents = {r[0]: r[1] for r in tables["Directory"]}
    if parents.get("INSTALLDIR") != wanted:
        problems.append(f"INSTALLDIR lies in {parents.get('INSTALLDIR')}, not {wanted}")
    files = [r[2].split("|")[-1] for r in tables["File"]]
    if DLL not in files:
        problems.append(f"{DLL} is not among the files {files}")
    # The user's guide beside the DLL: the README and its docs folder.
    if "README.md" not in files:
        problems.append(f"README.md is not among the files {files}")
    docs = [r[0] for r in tables["Directory"] if parents.get(r[0]) == "INSTALLDIR"
            and r[2].split("|")[-1] == "docs"]
    if not docs or not any(r[2] in docs for r in tables["Component"]):
        problems.append("no docs folder with files beside the DLL")
    # The upgrade: the architecture's own code, and an Upgrade row that finds older versions.
    code = "{" + UPGRADE_CODES[arch] + "}"
    properties = {r[0]: r[1] for r in tables["Property"]}
    if properties.get("UpgradeCode") != code:
        problems.append(f"upgrade code {properties.get('UpgradeCode')}, not {code}")
    if not any(r[0] == code and r[6] == "WIX_UPGRADE_DETECTED" for r in tables["Upgrade"]):
        problems.append("no Upgrade row that finds an older version")
    for p in problems:
        print(f"{os.path.basename(msi)}: {p}", file=sys.stderr)
    print(f"{os.path.basename(msi)}: {len(found)} registry rows, {len(files)} files,"
          f" version {properties.get('ProductVersion')}: {'bad' if problems else 'ok'}")
    return 1 if problems else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "rows":
        for row in registry_rows(argv[2], argv[3], argv[4]):
            print("\t".join(row))
        return 0
    if len(argv) >= 5 and argv[1] == "wxs":
        sys.stdout.write(wxs(argv[2], argv[3], for_arch(read_rows(argv[4]), argv[2]), argv[5:]))
        return 0
    if len(argv) == 5 and argv[1] == "check":
        return check(argv[2], argv[3], for_arch(read_rows(argv[4]), argv[3]))
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
