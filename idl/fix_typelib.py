#!/usr/bin/env python3
"""Finishes the type library that widl compiled from VantorOPCAutomation.idl.

widl refuses the nonextensible attribute on a dispinterface, yet our three event
dispinterfaces are published non-extensible. This step reads the compiled MSFT-format
library, sets TYPEFLAG_FNONEXTENSIBLE on every pure dispinterface (TKIND_DISPATCH without
TYPEFLAG_FDUAL) and writes the result. It fails unless it finds exactly our three
dispinterfaces, so a change in widl's output stops the build instead of slipping through.
Everything else widl writes already matches the published library (checked by typelib_test).

    fix_typelib.py <in.tlb> <out.tlb>    patch
    fix_typelib.py --dump <file.tlb>     print types, flags and members (for inspection)

Only the standard library is used.
"""
import struct
import sys

TKIND_NAMES = ["enum", "record", "module", "interface", "dispatch", "coclass", "alias", "union"]
TKIND_DISPATCH = 4
TYPEFLAG_FDUAL = 0x40
TYPEFLAG_FNONEXTENSIBLE = 0x80

HEADER_SIZE = 0x54
HELPDLL_FLAG = 0x100
SEGMENTS = 15
SEG_TYPEINFO, SEG_NAMETAB, SEG_STRINGTAB = 0, 7, 8
TYPEINFO_SIZE = 0x64
TI_FLAGS = 0x30


class TypeLib:
    def __init__(self, data):
        self.data = bytearray(data)
        magic, = struct.unpack_from("<I", self.data, 0)
        if magic != 0x5446534D:  # "MSFT"
            raise ValueError("not an MSFT type library")
        varflags, = struct.unpack_from("<I", self.data, 0x14)
        self.syskind = varflags & 0xF
        self.count, = struct.unpack_from("<i", self.data, 0x20)
        pos = HEADER_SIZE + (4 if varflags & HELPDLL_FLAG else 0)
        self.typeinfo_offsets = struct.unpack_from("<%di" % self.count, self.data, pos)
        pos += 4 * self.count
        self.segments = [struct.unpack_from("<4i", self.data, pos + 16 * i) for i in range(SEGMENTS)]

    def seg(self, index):
        return self.segments[index][0]

    def name(self, offset):
        if offset < 0:
            return None
        base = self.seg(SEG_NAMETAB) + offset
        length = self.data[base + 8]
        return self.data[base + 12:base + 12 + length].decode("latin-1")

    def string(self, offset):
        if offset < 0:
            return None
        base = self.seg(SEG_STRINGTAB) + offset
        length, = struct.unpack_from("<H", self.data, base)
        return self.data[base + 2:base + 2 + length].decode("latin-1")

    def typeinfo(self, index):
        return self.seg(SEG_TYPEINFO) + self.typeinfo_offsets[index]

    def kind(self, index):
        return struct.unpack_from("<i", self.data, self.typeinfo(index))[0] & 0xF

    def flags(self, index):
        return struct.unpack_from("<i", self.data, self.typeinfo(index) + TI_FLAGS)[0]

    def set_flags(self, index, flags):
        struct.pack_into("<i", self.data, self.typeinfo(index) + TI_FLAGS, flags)

    def type_name(self, index):
        return self.name(struct.unpack_from("<i", self.data, self.typeinfo(index) + 0x34)[0])

    def type_doc(self, index):
        return self.string(struct.unpack_from("<i", self.data, self.typeinfo(index) + 0x3c)[0])

    def functions(self, index):
        """(memid, name, invkind, flags, help string, [(param name, param flags)]) per function."""
        ti = self.typeinfo(index)
        memoffset, = struct.unpack_from("<i", self.data, ti + 0x04)
        elements, = struct.unpack_from("<i", self.data, ti + 0x18)
        nfuncs, nvars = elements & 0xFFFF, elements >> 16
        if memoffset <= 0 or nfuncs == 0:
            return []
        total, = struct.unpack_from("<i", self.data, memoffset)
        records = memoffset + 4
        n = nfuncs + nvars
        ids = struct.unpack_from("<%di" % n, self.data, records + total)
        names = struct.unpack_from("<%di" % n, self.data, records + total + 4 * n)
        offsets = struct.unpack_from("<%di" % n, self.data, records + total + 8 * n)
        result = []
        for i in range(nfuncs):
            rec = records + offsets[i]
            info, _, flags, _, _, fkccic, nargs, _ = struct.unpack_from("<iiihhihh", self.data, rec)
            size = info & 0xFFFF
            nopt = (size - 24 - 12 * nargs) // 4
            doc = None
            if nopt > 1:
                doc = self.string(struct.unpack_from("<i", self.data, rec + 24 + 4)[0])
            params = []
            for p in range(nargs):
                _, pname, pflags = struct.unpack_from("<iii", self.data, rec + size - 12 * (nargs - p))
                params.append((self.name(pname), pflags))
            result.append((ids[i] & 0xFFFFFFFF, self.name(names[i]), (fkccic >> 3) & 0xF,
                           flags & 0xFFFF, doc, params))
        return result


def patch(tlb):
    patched = []
    for i in range(tlb.count):
        flags = tlb.flags(i)
        if tlb.kind(i) == TKIND_DISPATCH and not flags & TYPEFLAG_FDUAL:
            tlb.set_flags(i, flags | TYPEFLAG_FNONEXTENSIBLE)
            patched.append(tlb.type_name(i))
    return patched


def dump(tlb):
    print("syskind %d, %d types" % (tlb.syskind, tlb.count))
    for i in range(tlb.count):
        print("%2d %-9s %-22s flags 0x%04x %r" % (i, TKIND_NAMES[tlb.kind(i)], tlb.type_name(i),
                                                  tlb.flags(i), tlb.type_doc(i)))
        for memid, name, invkind, flags, doc, params in tlb.functions(i):
            print("     0x%08x inv%d f0x%x %-26s %r %s" % (memid, invkind, flags, name, doc,
                  ", ".join("%s/0x%x" % p for p in params)))


def main(argv):
    if len(argv) == 3 and argv[1] == "--dump":
        with open(argv[2], "rb") as f:
            dump(TypeLib(f.read()))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        tlb = TypeLib(f.read())
    patched = patch(tlb)
    if len(patched) != 3:
        print("fix_typelib: expected 3 dispinterfaces, found %r" % patched, file=sys.stderr)
        return 1
    with open(argv[2], "wb") as f:
        f.write(tlb.data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
