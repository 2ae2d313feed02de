// Writes streams of the simulation server, with values in both layouts (16- and 24-byte VARIANTs),
// as seed files for the native fuzzer: stream10_seeds.exe <directory>.
#include <cstdio>
#include <string>

#include "sim.h"

namespace {

// Generates sample values, has the simulation build stream blocks from them and writes each block
// to its own file. For each VARIANT size, wmain goes through the mixes, makes values with Make,
// and saves a stream after each added sample. Save takes over the block and frees it even when the
// file can't be opened or written; a null block counts as a failure. Failures are collected, so
// the remaining files are still attempted and the exit code tells the result.
bool Save(HGLOBAL block, const std::wstring& path) {
    if (!block) return false;
    const void* p = GlobalLock(block);
    FILE* f = _wfopen(path.c_str(), L"wb");
    const bool ok = f && fwrite(p, 1, GlobalSize(block), f) == GlobalSize(block);
    if (f) fclose(f);
    GlobalUnlock(block);
    GlobalFree(block);
    return ok;
}

// With VT_ARRAY set, builds a vector of count elements from the lower bound; otherwise lower and
// count are ignored. Non-string scalars share one 8-byte pattern, of which a VT_I4 sees the first
// 4 bytes.
Variant Make(VARTYPE vt, LONG lower, ULONG count) {
    Variant v;
    if (!(vt & VT_ARRAY)) {
        V_VT(v.Get()) = vt;
        if (vt == VT_BSTR) V_BSTR(v.Get()) = SysAllocString(L"Gr\u00FC\u00DFe <b>");
        else V_R8(v.Get()) = 1234.5;
        return v;
    }
    const VARTYPE et = vt & VT_TYPEMASK;
    SafeArray array = SafeArray::Attach(SafeArrayCreateVector(et, lower, count));
    SafeArrayData<uint8_t> data(array.Get());
    for (ULONG i = 0; i < count; ++i) {
        // Strings alternate between text and empty, and other types get one byte per count: five
        // VT_UI1 elements become 0, 7, 14, 21, 28.
        if (et == VT_BSTR) reinterpret_cast<BSTR*>(data.Data())[i] = SysAllocString(i % 2 ? L"" : L"abc");
        else data[i] = uint8_t(i * 7);
    }
    V_VT(v.Get()) = vt;
    // Detach hands the array to the VARIANT, so that it has a single owner.
    V_ARRAY(v.Get()) = array.Detach();
    return v;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: stream10_seeds <directory>\n");
        return 2;
    }
    const std::wstring dir = argv[1];
    const struct { VARTYPE vt; LONG lower; ULONG count; } mixes[][4] = {
        {{VT_I4, 0, 0}, {VT_BSTR, 0, 0}, {VT_R8, 0, 0}, {VT_BOOL, 0, 0}},
        {{VT_ARRAY | VT_I2, -1, 3}, {VT_ARRAY | VT_BSTR, 1, 3}, {VT_UI1, 0, 0}, {VT_EMPTY, 0, 0}},
        {{VT_ARRAY | VT_R8, 0, 2}, {VT_ARRAY | VT_UI1, 0, 5}, {VT_CY, 0, 0}, {VT_I8, 0, 0}},
        {{VT_ARRAY | VT_BSTR, 0, 0}, {VT_ARRAY | VT_I4, 0, 0}, {VT_DATE, 0, 0}, {VT_BSTR, 0, 0}},
    };
    bool ok = true;
    for (DWORD variantSize : {16, 24}) {
        const std::wstring prefix = dir + L"/data" + std::to_wstring(variantSize) + L"_";
        // Numbering runs on across the mixes but restarts per size: data16_5 holds only the first
        // sample of the second mix, with client handle 5.
        int n = 0;
        for (const auto& mix : mixes) {
            std::vector<sim::Sample> samples;
            for (const auto& m : mix) {
                sim::Sample s;
                s.hClient = DWORD(++n);
                s.value = Make(m.vt, m.lower, m.count);
                s.quality = 0xC0;
                s.ts = {DWORD(n), 0x01DA0000};
                samples.push_back(std::move(s));
                // The growing prefix of the mix.
                ok &= Save(sim::BuildDataStream(1, 0, samples, 0, variantSize), prefix + std::to_wstring(n));
            }
        }
    }
    // Streams without items are seeds too, as the shortest well-formed input.
    ok &= Save(sim::BuildDataStream(1, 7, {}, 0, 16), dir + L"/data_empty");
    ok &= Save(sim::BuildWriteStream(1, 9, {{1, S_OK}, {2, E_FAIL}, {3, S_OK}}, 0), dir + L"/write_3");
    ok &= Save(sim::BuildWriteStream(1, 9, {}, 0), dir + L"/write_0");
    return ok ? 0 : 1;
}
