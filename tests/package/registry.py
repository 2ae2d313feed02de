#!/usr/bin/env python3
"""What the installer test reads from a Wine prefix's registry files (system.reg, user.reg).

  registry.py installed PREFIX ROWS DLL_PATH [64|32]
                                               every row of the package is in the registry view
                                               of its width (64 by default), with [#dll] and
                                               [INSTALLDIR] as installed; an x86 package's classes
                                               are in the 32-bit view only
  registry.py installations PREFIX NAME        the DisplayVersion of each installed product NAME...
  registry.py leftovers BEFORE_DIR PREFIX ROWS MSI
                                               keys and values added since BEFORE_DIR that belong
                                               to the component: its own keys, anything naming
                                               Vantor or Quillmark, the package's product and
                                               upgrade codes (also in the installer's packed form)
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "package"))
import msi  # noqa: E402

CLASSES = "Software\\Classes\\"
UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
WOW64 = "Wow6432Node\\"


def string(raw):
    return msi.unescape(raw[1:-1]) if raw.startswith('"') else raw


def machine(prefix):
    return msi.read_reg(os.path.join(prefix, "system.reg"))


def installed(prefix, rows, dll, view="64"):
    reg = {k.lower(): v for k, v in machine(prefix).items()}
    folder = dll[:dll.rindex("\\") + 1]
    missing = 0
    for key, name, value in msi.read_rows(rows):
        want = value.replace("[#dll]", dll).replace("[INSTALLDIR]", folder)
        if view == "32":
            # The 32-bit view: below Wow6432Node, or a key both views share. A 64-bit host must
            # not find the x86 DLL's classes.
            got = reg.get((CLASSES + WOW64 + key).lower(), {}).get(name)
            if got is None and not key.startswith("CLSID\\"):
                got = reg.get((CLASSES + key).lower(), {}).get(name)
            native = reg.get((CLASSES + key).lower(), {}).get(name)
            if key.startswith("CLSID\\") and native is not None and string(native) == want:
                print(f"registry: {key} {name!r} is in the 64-bit view too")
                missing += 1
        else:
            got = reg.get((CLASSES + key).lower(), {}).get(name)
        if got is None or string(got) != want:
            print(f"registry: {key} {name!r} is {got}, not {want!r}")
            missing += 1
    print(f"{len(msi.read_rows(rows)) - missing} of the package's registry rows as regsvr32 writes them"
          f" ({view}-bit view)")
    return 1 if missing else 0


def installations(prefix, name):
    for key, values in sorted(machine(prefix).items()):
        if (key.startswith(UNINSTALL) or key.startswith("Software\\" + WOW64 + UNINSTALL[9:])) and string(values.get("DisplayName", '""')).startswith(name):
            print(string(values.get("DisplayVersion", '""')))
    return 0


def packed(guid):
    """The installer's own spelling of a GUID in its keys: each group reversed, then the pairs."""
    g = guid.strip("{}").replace("-", "")
    pairs = g[16:]
    return (g[0:8][::-1] + g[8:12][::-1] + g[12:16][::-1] +
            "".join(pairs[i:i + 2][::-1] for i in range(0, len(pairs), 2)))


def leftovers(before_dir, prefix, rows, package):
    properties = {r[0]: r[1] for r in msi.dump_tables(package)["Property"]}
    codes = [properties["ProductCode"], properties["UpgradeCode"]]
    words = ["vantor", "quillmark"] + [c.strip("{}").lower() for c in codes] + [packed(c).lower() for c in codes]
    own_keys = {(CLASSES + k).lower() for k, _, _ in msi.read_rows(rows)}
    found = []
    for name in ("system.reg", "user.reg"):
        old = msi.read_reg(os.path.join(before_dir, name))
        new = msi.read_reg(os.path.join(prefix, name))
        for key, values in new.items():
            added = {n: v for n, v in values.items() if old.get(key, {}).get(n) != v}
            if key in old and not added:
                continue
            text = (key + " " + " ".join(f"{n}={v}" for n, v in added.items())).lower()
            if key.lower() in own_keys or any(w in text for w in words):
                found.append(f"{name}: [{key}] {added}")
    for line in found:
        print("left behind:", line)
    print(f"{len(found)} keys or values of the component left behind")
    return 1 if found else 0


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "installed":
        return installed(*argv[2:])
    if len(argv) == 4 and argv[1] == "installations":
        return installations(argv[2], argv[3])
    if len(argv) == 6 and argv[1] == "leftovers":
        return leftovers(argv[2], argv[3], argv[4], argv[5])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
