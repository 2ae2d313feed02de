// The fixed address space of the simulation server and its small helpers.
#include "sim.h"
#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Builds the server's item table and holds helpers for item IDs, value conversion, wildcard
// matching and log text. BuildAddressSpace turns the rows of kItems into SimItem objects and has
// InitialValue fill in the start value by item ID. BuildBulkItems adds or replaces a generated
// block under the Bulk. prefix and keeps the other items. Nothing here takes a lock, so callers
// that share the item vector between threads have to serialise access themselves.
struct ItemRow {
    const wchar_t* id;
    VARTYPE vt;
    DWORD rights;
    const wchar_t* units;
};

// Item IDs use "." between levels.
const ItemRow kItems[] = {
    {L"Static.Int1", VT_I1, kRightsRead, L""},
    {L"Static.Int2", VT_I2, kRightsRead, L""},
    {L"Static.Int4", VT_I4, kRightsRead, L"m"},
    {L"Static.UInt1", VT_UI1, kRightsRead, L""},
    {L"Static.UInt2", VT_UI2, kRightsRead, L""},
    {L"Static.UInt4", VT_UI4, kRightsRead, L""},
    {L"Static.Real4", VT_R4, kRightsRead, L"kg"},
    {L"Static.Real8", VT_R8, kRightsRead, L"kg"},
    {L"Static.String", VT_BSTR, kRightsRead, L""},
    {L"Static.Bool", VT_BOOL, kRightsRead, L""},
    {L"Static.Date", VT_DATE, kRightsRead, L""},
    {L"Static.ArrayUInt2", VT_ARRAY | VT_UI2, kRightsRead, L""},
    {L"Static.ArrayUInt4", VT_ARRAY | VT_UI4, kRightsRead, L""},
    {L"Static.ArrayString", VT_ARRAY | VT_BSTR, kRightsRead, L""},
    {L"Static.BadQuality", VT_I4, kRightsRead, L""},
    {L"Dynamic.Ramp", VT_I4, kRightsRead, L""},
    {L"Dynamic.Random", VT_R8, kRightsRead, L""},
    {L"Writable.Int4", VT_I4, kRightsRead | kRightsWrite, L""},
    {L"Writable.Real8", VT_R8, kRightsRead | kRightsWrite, L""},
    {L"Writable.String", VT_BSTR, kRightsRead | kRightsWrite, L""},
    {L"ReadOnly.Int4", VT_I4, kRightsRead, L""},
    {L"Deep.A.B.C.Leaf", VT_I4, kRightsRead, L""},
};

// T has to be the C type that belongs to vt, such as USHORT for VT_UI2, since the elements are
// written without conversion. If creation or access fails, v stays as it was passed.
template <class T>
void SetArray(Variant& v, VARTYPE vt, std::initializer_list<T> values) {
    SafeArray sa = SafeArray::Create(vt, static_cast<ULONG>(values.size()));
    if (!sa) return;
    {
        SafeArrayData<T> data(sa.Get());
        if (FAILED(data.Status())) return;
        size_t i = 0;
        for (const T& x : values) data[i++] = x;
    }
    // The inner scope has ended the element access by now; Detach then hands the array's ownership
    // to v.
    V_VT(v.Put()) = VT_ARRAY | vt;
    V_ARRAY(v.Get()) = sa.Detach();
}

void SetStringArray(Variant& v, std::initializer_list<const wchar_t*> values) {
    SafeArray sa = SafeArray::Create(VT_BSTR, static_cast<ULONG>(values.size()));
    if (!sa) return;
    {
        SafeArrayData<BSTR> data(sa.Get());
        if (FAILED(data.Status())) return;
        size_t i = 0;
        // Detach leaves the BSTR to the array, which frees its strings when it is destroyed.
        for (const wchar_t* s : values) data[i++] = Bstr(s).Detach();
    }
    V_VT(v.Put()) = VT_ARRAY | VT_BSTR;
    V_ARRAY(v.Get()) = sa.Detach();
}

void InitialValue(const std::wstring& id, VARTYPE vt, Variant& v) {
    VARIANT* p = v.Put();
    // Items without a branch of their own reach the last two, so Dynamic.Ramp and
    // Static.BadQuality start at 0. A new row of a type other than I4 or R8 needs its own branch,
    // or its value is not written here.
    V_VT(p) = vt;
    if (id == L"Static.Int1") V_I1(p) = -1;
    else if (id == L"Static.Int2") V_I2(p) = -2;
    else if (id == L"Static.Int4") V_I4(p) = 123456;
    else if (id == L"Static.UInt1") V_UI1(p) = 200;
    else if (id == L"Static.UInt2") V_UI2(p) = 65535;
    else if (id == L"Static.UInt4") V_UI4(p) = 4294967295u;
    else if (id == L"Static.Real4") V_R4(p) = 1.5f;
    else if (id == L"Static.Real8") V_R8(p) = 3.25;
    else if (id == L"Static.String") V_BSTR(p) = Bstr(L"hello").Detach();
    else if (id == L"Static.Bool") V_BOOL(p) = VARIANT_TRUE;
    else if (id == L"Static.Date") V_DATE(p) = 45292.0;  // 2024-01-01 00:00
    else if (id == L"Static.ArrayUInt2") SetArray<USHORT>(v, VT_UI2, {1, 2, 65535});
    else if (id == L"Static.ArrayUInt4") SetArray<ULONG>(v, VT_UI4, {0, 2147483648u, 4294967295u});
    else if (id == L"Static.ArrayString") SetStringArray(v, {L"a", L"b"});
    else if (id == L"ReadOnly.Int4") V_I4(p) = 7;
    else if (id == L"Deep.A.B.C.Leaf") V_I4(p) = 42;
    else if (id == L"Writable.String") V_BSTR(p) = Bstr(L"").Detach();
    else if (vt == VT_I4) V_I4(p) = 0;
    else if (vt == VT_R8) V_R8(p) = 0.0;
}

}  // namespace

FILETIME StaticTimeStamp() {
    // 2024-01-01 00:00:00 UTC.
    ULARGE_INTEGER u;
    // FILETIME counts 100 ns ticks since 1601-01-01 UTC.
    u.QuadPart = 133485408000000000ull;
    return FILETIME{u.LowPart, u.HighPart};
}

FILETIME Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

void BuildAddressSpace(std::vector<SimItem>& items) {
    items.clear();
    for (const ItemRow& row : kItems) {
        SimItem item;
        item.id = row.id;
        item.vt = row.vt;
        item.rights = row.rights;
        item.units = row.units;
        item.description = std::wstring(L"Simulated ") + row.id;
        item.ts = StaticTimeStamp();
        item.dynamic = item.id.compare(0, 8, L"Dynamic.") == 0;
        InitialValue(item.id, item.vt, item.value);
        if (item.id == L"Static.BadQuality") item.quality = kQualityCommFailure;
        if (item.id == L"Static.Int4") item.paths = {L"PathA", L"PathB"};
        if (item.id == L"Dynamic.Random") V_R8(item.value.Get()) = 0.5;
        items.push_back(std::move(item));
    }
}

void BuildBulkItems(std::vector<SimItem>& items, DWORD branches, DWORD leafs) {
    // Dropping the old block first makes a repeated call replace the bulk items. Positions in the
    // vector can shift, so an index such as Core::itemIndex has to be rebuilt by the caller
    // afterwards.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](const SimItem& item) { return item.id.compare(0, 5, L"Bulk.") == 0; }),
                items.end());
    items.reserve(items.size() + static_cast<size_t>(branches) * leafs);
    wchar_t id[64];
    for (DWORD b = 0; b < branches; ++b) {
        for (DWORD l = 0; l < leafs; ++l) {
            swprintf(id, 64, L"Bulk.B%04u.L%04u", static_cast<unsigned>(b), static_cast<unsigned>(l));
            SimItem item;
            item.id = id;
            item.vt = VT_I4;
            item.rights = kRightsRead | kRightsWrite;
            item.description = std::wstring(L"Simulated ") + id;
            item.ts = StaticTimeStamp();
            V_VT(item.value.Get()) = VT_I4;
            // Values number the leaves consecutively: with leafs = 3, Bulk.B0001.L0002 holds 1 * 3
            // + 2 = 5.
            V_I4(item.value.Get()) = static_cast<LONG>(b * leafs + l);
            items.push_back(std::move(item));
        }
    }
}

// Empty IDs, empty levels and blanks are malformed.
HRESULT CheckItemIdSyntax(const wchar_t* id) {
    if (!id || !*id) return OPC_E_INVALIDITEMID;
    std::wstring s(id);
    if (s.front() == L'.' || s.back() == L'.' || s.find(L"..") != std::wstring::npos ||
        s.find_first_of(L" \t\r\n") != std::wstring::npos)
        return OPC_E_INVALIDITEMID;
    return S_OK;
}

// Converts in to vt; VT_EMPTY or the value's own type means a plain copy. out is reset first, so
// it must not be the same variant as in. Conversion failures become OPC_E_BADTYPE: 65535 held as
// VT_UI2 does not fit VT_I2 and ends there.
HRESULT ConvertValue(const VARIANT& in, VARTYPE vt, Variant& out) {
    out.Reset();
    if (vt == VT_EMPTY || vt == V_VT(&in)) return out.CopyFrom(&in);
    // The fixed US English locale keeps number and date text independent of the machine's
    // settings.
    HRESULT hr = VariantChangeTypeEx(out.Get(), const_cast<VARIANT*>(&in), 0x0409, 0, vt);
    if (FAILED(hr)) {
        out.Reset();
        return OPC_E_BADTYPE;
    }
    return S_OK;
}

// Here * stands for a run of characters, possibly empty, and ? for exactly one. A null or empty
// pattern matches everything; t must not be null. Instead of recursing, it remembers the latest *
// and, on a mismatch, lets that * swallow one more character. For *ab against aab, the first a
// matches, b fails against the second a, back moves on to that a, and ab then matches to the end.
bool WildcardMatch(const wchar_t* p, const wchar_t* t) {
    if (!p || !*p) return true;
    const wchar_t* star = nullptr;
    const wchar_t* back = nullptr;
    while (*t) {
        if (*p == L'*') { star = p++; back = t; continue; }
        if (*p == L'?' || *p == *t) { ++p; ++t; continue; }
        if (!star) return false;
        p = star + 1;
        t = ++back;
    }
    while (*p == L'*') ++p;
    return *p == 0;
}

std::wstring LogHandles(DWORD count, const OPCHANDLE* h) {
    if (!h) return L"null";
    std::wstring s;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (i) s += L',';
        s += std::to_wstring(h[i]);
    }
    if (count > 64) s += L",...";
    return s;
}

std::wstring LogHex(DWORD v) {
    wchar_t buf[16];
    swprintf(buf, 16, L"0x%X", static_cast<unsigned>(v));
    return buf;
}

std::wstring LogStr(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(L"null"); }

// "<vt>:<text>", e.g. "3:42", "8:abc"; arrays as "<vt>:array".
std::wstring LogVariant(const VARIANT& v) {
    std::wstring s = std::to_wstring(V_VT(&v)) + L":";
    if (V_VT(&v) & VT_ARRAY) return s + L"array";
    Variant text;
    // A value that has no text form, such as VT_NULL, logs just its type, here 1:.
    if (SUCCEEDED(VariantChangeTypeEx(text.Get(), const_cast<VARIANT*>(&v), 0x0409, 0, VT_BSTR)))
        s += V_BSTR(text.Get()) ? V_BSTR(text.Get()) : L"";
    return s;
}

}  // namespace sim
