/*
 * Turns the values and time stamps of an OPC server into what an Automation client can hold, and
 * checks and reads the arrays a client passes in. A server value enters through ToClientValue or
 * CopyClientValue and reaches ToClientAt, which resolves a reference first, then descends into a
 * VARIANT array through ElementsToClient or widens what it has through ToAutomationVariant.
 * ToClientAt and ElementsToClient call each other, with a depth count as the limit. A refusal
 * inside a nested array travels back up, and Refuse empties the value at each level it passes. The
 * functions share no mutable state.
 */
#include "convert/convert.h"

#include <cstdint>
#include <vector>

#include "trace/frame.h"

double FileTimeToDate(const FILETIME& fileTime) noexcept {
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
    // Whole days and the ticks into the day in integers, then one division: a whole day is
    // exact and both widths give the same DATE (a product with a rounded reciprocal is not,
    // and the x87 unit rounds it differently).
    constexpr int64_t ticksPerDay = 864000000000;
    int64_t days = ticks / ticksPerDay;
    int64_t rest = ticks % ticksPerDay;
    // C++ division rounds toward zero, so a negative remainder is moved to the day below: -1 tick
    // gives day 0 and rest -1, which become day -1 and rest 863999999999. Day 0 of the ticks is
    // day -109205 of a DATE; 109206 days and 432000000000 ticks give 1.5.
    if (rest < 0) {
        --days;
        rest += ticksPerDay;
    }
    return static_cast<double>(days - 109205) + static_cast<double>(rest) / static_cast<double>(ticksPerDay);
}

namespace {

// The instants a DATE can hold, as FILETIME ticks: 1 January 100, 00:00, and 31 December 9999,
// 23:59:59 (the platform's date functions round to the second: a later time reads as 10000).
constexpr int64_t kTicksPerDay = 864000000000;
// Adding 109205 undoes the shift in FileTimeToDate: DATE day -657434 is day -548229 counted from
// 1601.
constexpr int64_t kFirstDateTicks = (-657434 + 109205) * kTicksPerDay;
// Day 2958466 is 1 January 10000, and 10000000 ticks are one second, so this is the last whole
// second before it. The product, about 2.65e18, fits in 64 bits.
constexpr int64_t kLastDateTicks = (2958466 + 109205) * kTicksPerDay - 10000000;

}  // namespace

DATE ClientDate(const FILETIME& fileTime, const wchar_t* method) noexcept {
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
    // Both ends are inclusive. The ticks are signed, so 0x8000000000000000 counts as before the
    // range and 0x7FFFFFFFFFFFFFFF as after it.
    if (ticks >= kFirstDateTicks && ticks <= kLastDateTicks) return FileTimeToDate(fileTime);
    const int64_t nearest = ticks < kFirstDateTicks ? kFirstDateTicks : kLastDateTicks;
    TraceError(L"%s, 'Time stamp 0x%08X%08X is outside what a DATE holds: %s is handed over'",
               method ? method : L"", static_cast<unsigned>(fileTime.dwHighDateTime),
               static_cast<unsigned>(fileTime.dwLowDateTime),
               ticks < kFirstDateTicks ? L"0100-01-01 00:00:00" : L"9999-12-31 23:59:59");
    FILETIME clamped;
    // The cast to unsigned keeps the bit pattern of a negative tick count, which FileTimeToDate
    // joins again into the same signed number.
    clamped.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(nearest));
    clamped.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(nearest) >> 32);
    return FileTimeToDate(clamped);
}

namespace {

// The type a client gets instead of one it cannot hold; VT_EMPTY when the type stays.
VARTYPE WidenedType(VARTYPE base) noexcept {
    // Each target holds the whole range of its source: 65535 needs VT_I4, 4294967295 needs VT_R8.
    // The 64-bit types lose exactness above 2^53. No target is itself a source here, so widening a
    // value twice changes nothing more.
    switch (base) {
    case VT_I1: return VT_I2;
    case VT_UI2: return VT_I4;
    case VT_UI4: case VT_I8: case VT_UI8: return VT_R8;
    default: return VT_EMPTY;
    }
}

template <class From, class To, class Rule>
void ConvertElements(const void* from, void* to, size_t count, Rule rule) noexcept {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    for (size_t i = 0; i < count; ++i) target[i] = rule(source[i]);
}

}  // namespace

HRESULT ToAutomationVariant(VARIANT* value) noexcept {
    if (!value) return E_POINTER;
    const VARTYPE vt = V_VT(value);
    // Widening replaces the value in place, which a reference does not own; ToClientAt resolves
    // references before it calls this.
    if (vt & VT_BYREF) return S_OK;
    if (vt & VT_ARRAY) {
        // ToAutomationArray answers E_INVALIDARG for an element type that stays, so such arrays,
        // those of VARIANTs among them, must leave here with S_OK.
        if (WidenedType(vt & VT_TYPEMASK) == VT_EMPTY) return S_OK;
        return ToAutomationArray(value);
    }
    const VARTYPE wide = WidenedType(vt);
    if (wide == VT_EMPTY) return S_OK;
    return VariantChangeType(value, value, 0, wide);
}

HRESULT ToAutomationArray(VARIANT* value) noexcept {
    if (!value) return E_POINTER;
    const VARTYPE vt = V_VT(value);
    if ((vt & ~VT_TYPEMASK) != VT_ARRAY) return E_INVALIDARG;
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE wide = WidenedType(base);
    SAFEARRAY* old = V_ARRAY(value);
    if (wide == VT_EMPTY || !old || old->cDims == 0) return E_INVALIDARG;
    // A lock means that someone may hold a pointer into the data, and the VariantClear below would
    // fail on it. Testing now avoids building the new array for nothing.
    if (old->cLocks != 0) return E_UNEXPECTED;

    // The descriptor keeps the bounds last dimension first; creation takes them first first.
    std::vector<SAFEARRAYBOUND> bounds;
    try {
        bounds.resize(old->cDims);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    size_t total = 1;
    for (USHORT d = 0; d < old->cDims; ++d) {
        // An array declared (0 To 1, 0 To 2) has the stored bounds 3, 2; this turns them into 2, 3
        // with their lower bounds, and total becomes 6. With the same shape on both sides, the
        // elements can be converted as one flat run.
        bounds[d] = old->rgsabound[old->cDims - 1 - d];
        total *= bounds[d].cElements;
    }
    SafeArray created = SafeArray::Attach(SafeArrayCreate(wide, old->cDims, bounds.data()));
    if (!created) return E_OUTOFMEMORY;
    {
        // The inner scope ends both data accesses before VariantClear, since an array under access
        // is locked and cannot be destroyed.
        SafeArrayData<BYTE> from(old);
        if (FAILED(from.Status())) return from.Status();
        SafeArrayData<BYTE> to(created.Get());
        if (FAILED(to.Status())) return to.Status();
        switch (base) {
        case VT_I1:
            ConvertElements<CHAR, SHORT>(from.Data(), to.Data(), total,
                                         [](CHAR c) { return static_cast<SHORT>(c); });
            break;
        case VT_UI2:
            ConvertElements<USHORT, LONG>(from.Data(), to.Data(), total,
                                          [](USHORT u) { return static_cast<LONG>(u); });
            break;
        case VT_I8:
            ConvertElements<LONGLONG, double>(from.Data(), to.Data(), total,
                                              [](LONGLONG i) { return static_cast<double>(i); });
            break;
        case VT_UI8:
            ConvertElements<ULONGLONG, double>(from.Data(), to.Data(), total,
                                               [](ULONGLONG u) { return static_cast<double>(u); });
            break;
        default:  // VT_UI4
            ConvertElements<ULONG, double>(from.Data(), to.Data(), total,
                                           [](ULONG u) { return static_cast<double>(u); });
            break;
        }
    }
    // The old array goes only after the new one is complete. If clearing fails, the VARIANT keeps
    // its old array and the new one is released on return.
    HRESULT hr = VariantClear(value);
    if (FAILED(hr)) return hr;
    V_VT(value) = VT_ARRAY | wide;
    V_ARRAY(value) = created.Detach();
    return S_OK;
}

namespace {

// A refused value: nothing of it is kept (a reference is only forgotten, never freed).
HRESULT Refuse(VARIANT* value, HRESULT code) noexcept {
    if (V_VT(value) & VT_BYREF) V_VT(value) = VT_EMPTY;
    else VariantClear(value);
    V_VT(value) = VT_EMPTY;
    // Running out of memory keeps its own code; other failures, such as one from VariantCopyInd,
    // are folded into the one refusal code.
    return code == E_OUTOFMEMORY ? code : kValueRefused;
}

// A by-reference value replaced by a copy of what it refers to.
HRESULT Dereference(VARIANT* value) noexcept {
    if (!V_BYREF(value)) return kValueRefused;
    if (V_VT(value) == (VT_BYREF | VT_VARIANT)) {
        const VARIANT* inner = V_VARIANTREF(value);
        // One level of indirection is followed: a reference to a VARIANT holding VT_I4 7 becomes
        // VT_I4 7, while a reference to a VARIANT that is itself a reference is refused before the
        // copy.
        if (V_VT(inner) & VT_BYREF) return kValueRefused;
    }
    Variant copy;
    HRESULT hr = VariantCopyInd(copy.Get(), value);
    if (FAILED(hr)) return hr;
    if (V_VT(copy.Get()) & VT_BYREF) return kValueRefused;
    V_VT(value) = VT_EMPTY;  // the reference owned nothing
    copy.Detach(value);
    return S_OK;
}

HRESULT ToClientAt(VARIANT* value, int depth) noexcept;

// Every element of a VARIANT array, in place.
HRESULT ElementsToClient(SAFEARRAY* array, int depth) noexcept {
    if (!array) return S_OK;
    VARTYPE vt = VT_EMPTY;
    // The VARIANT's type tag alone does not prove the layout. The array's own element size and
    // type must agree, or the loop would read foreign data as VARIANTs.
    if (array->cbElements != sizeof(VARIANT) || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_VARIANT)
        return kValueRefused;
    const ULONG count = ElementCount(array);
    if (count == 0) return S_OK;
    SafeArrayData<VARIANT> data(array);
    if (FAILED(data.Status())) return kValueRefused;
    for (ULONG i = 0; i < count; ++i) {
        // The first refused element ends the walk, and the caller then refuses the whole array: a
        // client gets no partly converted one. Returning also ends the data access, which must
        // happen before Refuse clears the array.
        HRESULT hr = ToClientAt(&data.Data()[i], depth + 1);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ToClientAt(VARIANT* value, int depth) noexcept {
    // The outermost value has depth 0 and an element is one deeper than its array, so depth 32 is
    // still accepted and 33 refused. This bounds the stack the recursion uses.
    if (depth > kMaxValueDepth) return Refuse(value, kValueRefused);
    if (V_VT(value) & VT_BYREF) {
        HRESULT hr = Dereference(value);
        // A failed Dereference leaves the reference in place, so Refuse only drops the tag and
        // leaves the referenced data alone.
        if (FAILED(hr)) return Refuse(value, hr);
    }
    // Tested after the reference is resolved, because a reference may turn into a VARIANT array.
    if (V_VT(value) == (VT_ARRAY | VT_VARIANT)) {
        HRESULT hr = ElementsToClient(V_ARRAY(value), depth);
        if (FAILED(hr)) return Refuse(value, hr);
        return S_OK;
    }
    // The result is dropped: a value that cannot be widened, such as a locked VT_UI4 array, goes
    // on in the server's type.
    ToAutomationVariant(value);
    return S_OK;
}

}  // namespace

HRESULT ToClientValue(VARIANT* value) noexcept {
    if (!value) return E_POINTER;
    return ToClientAt(value, 0);
}

HRESULT CopyClientValue(VARIANT* to, const VARIANT& from) noexcept {
    HRESULT hr = CopyVariant(to, &from);
    if (FAILED(hr)) {
        VariantInit(to);
        return hr;
    }
    // VariantCopy copies only the pointer of a by-reference value, so what `from` refers to must
    // still exist when it is resolved here.
    return ToClientValue(to);
}

void TraceRefusedValue(const wchar_t* method, LONG position, HRESULT code) noexcept {
    if (position < 0)
        TraceError(L"%s, 'The server's value cannot be handed over (a reference that cannot be resolved)' [hResult=0x%08X]",
                   method, static_cast<unsigned>(code));
    else
        TraceError(L"%s, 'The server's value at position %d cannot be handed over (a reference that cannot be resolved)' [hResult=0x%08X]",
                   method, static_cast<int>(position), static_cast<unsigned>(code));
}

bool CheckCount(const wchar_t* method, const wchar_t* argument, LONG count) noexcept {
    if (count >= 0) return true;
    TraceError(L"%s, %s is negative.", method, argument);
    errorinfo::NoteText(L"%s is negative.", argument);
    return false;
}

ULONG ElementCount(SAFEARRAY* array) noexcept {
    if (!array || array->cDims == 0) return 0;
    ULONGLONG total = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
        total *= array->rgsabound[d].cElements;
        // Testing after each factor keeps the next product within 64 bits. A larger count is
        // capped: 70000 by 70000 elements give ULONG_MAX, not a wrapped small number.
        if (total > ULONG_MAX) return ULONG_MAX;
    }
    return static_cast<ULONG>(total);
}

bool CheckCountFits(const wchar_t* method, const wchar_t* countName, LONG count,
                    const wchar_t* arrayName, SAFEARRAY* array) noexcept {
    if (!CheckCount(method, countName, count)) return false;
    const ULONG elements = ElementCount(array);
    // The cast is sound because CheckCount has refused negative counts. A count of 0 passes even
    // with a missing array.
    if (static_cast<ULONG>(count) <= elements) return true;
    TraceError(L"%s, %s (%d) exceeds the %u elements of %s.", method, countName, count, elements,
               arrayName);
    errorinfo::NoteText(L"%s (%d) exceeds the %u elements of %s.", countName, count, elements, arrayName);
    return false;
}

ArrayReaderBase::ArrayReaderBase(SAFEARRAY* array, VARTYPE elementType, ULONG elementSize) noexcept {
    // Each early return leaves m_data null, the one sign of an unreadable array that Readable and
    // AtIndex test. The size check matters because AtIndex steps by elementSize.
    if (!array || SafeArrayGetDim(array) != 1 || array->cbElements != elementSize) return;
    VARTYPE actual = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &actual)) || actual != elementType) return;
    if (FAILED(m_access.Begin(array)) || !m_access.Data()) {
        m_access.End();
        return;
    }
    m_data = static_cast<const BYTE*>(m_access.Data());
    m_elementSize = elementSize;
    m_lower = array->rgsabound[0].lLbound;
    m_count = array->rgsabound[0].cElements;
}

const void* ArrayReaderBase::AtIndex(LONG k) const noexcept {
    if (!m_data) return nullptr;
    // Computed in 64 bits, as k minus a very low bound could overflow a LONG. With lower bound 1
    // and 3 elements, k = 0 gives -1 and no element, k = 3 gives offset 2, the last.
    const int64_t offset = static_cast<int64_t>(k) - m_lower;
    if (offset < 0 || offset >= static_cast<int64_t>(m_count)) return nullptr;
    return m_data + static_cast<size_t>(offset) * m_elementSize;
}

bool IsOmitted(const VARIANT* out, bool anyError) noexcept {
    // A null pointer counts as not omitted, so a caller must test for null itself before it stores
    // through `out`.
    if (!out || V_VT(out) != VT_ERROR) return false;
    return anyError || V_ERROR(out) == DISP_E_PARAMNOTFOUND;
}

void StoreArray(VARIANT* out, SAFEARRAY* array, VARTYPE elementType) noexcept {
    // `out` must be an initialized VARIANT, since its old content is freed here. It then owns the
    // array; a null array leaves it VT_EMPTY.
    VariantClear(out);
    if (!array) return;
    V_VT(out) = VT_ARRAY | elementType;
    V_ARRAY(out) = array;
}
