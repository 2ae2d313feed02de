/*
 * Turns a decoded stream value into a VARIANT that owns its memory, and registers the two
 * clipboard formats. Stream10ValueToVariant empties the output, builds strings and scalars itself
 * and hands values with the array flag to ArrayToVariant. Both set the type tag only once the
 * payload is ready, so a failed call leaves nothing to free. The format ids stay 0 until
 * RegisterStream10Formats has run.
 */
#include "convert/stream10_variant.h"

#include <cstring>

#include "module/owners.h"

UINT cfDataTime = 0;
UINT cfWriteComplete = 0;

void RegisterStream10Formats() noexcept {
    cfDataTime = RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME");
    cfWriteComplete = RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE");
}

namespace {

HRESULT ArrayToVariant(const stream10::Value& value, VARIANT* out) noexcept {
    const VARTYPE elementType = value.vt & VT_TYPEMASK;
    const bool strings = elementType == VT_BSTR;
    // The comparison refuses extra flags that the mask drops: 0x6003 masks to 3, but 0x2003 is not
    // 0x6003. Size 0 is refused too, so there are no arrays of VT_EMPTY.
    if (value.vt != (VT_ARRAY | elementType) || (!strings && stream10::ScalarSize(elementType) <= 0))
        return DISP_E_BADVARTYPE;
    // The element data must be exactly what the descriptor says; nothing is copied otherwise.
    if (strings ? value.texts.size() != value.elementCount
                : value.elements.size() != static_cast<size_t>(value.elementCount) * value.elementSize)
        return DISP_E_BADVARTYPE;
    SafeArray array = SafeArray::Attach(SafeArrayCreateVector(elementType, value.lowerBound, value.elementCount));
    if (!array) return E_OUTOFMEMORY;
    // The memcpy below takes its length from the stream's element size, so the new array must use
    // the same one. Strings are exempt: their slots may be 4 or 8 bytes wide, whatever this
    // process's pointer size.
    if (!strings && SafeArrayGetElemsize(array.Get()) != value.elementSize) return DISP_E_BADVARTYPE;
    if (value.elementCount) {
        SafeArrayData<uint8_t> data(array.Get());
        if (FAILED(data.Status())) return data.Status();
        if (strings) {
            BSTR* slots = reinterpret_cast<BSTR*>(data.Data());
            for (uint32_t i = 0; i < value.elementCount; ++i) {
                const std::u16string& s = value.texts[i];
                // The explicit length keeps embedded zero characters.
                slots[i] = SysAllocStringLen(reinterpret_cast<const wchar_t*>(s.data()), static_cast<UINT>(s.size()));
                if (!slots[i]) return E_OUTOFMEMORY;  // the array frees the strings made so far
            }
        } else {
            memcpy(data.Data(), value.elements.data(), value.elements.size());
        }
    }
    V_VT(out) = value.vt;
    V_ARRAY(out) = array.Detach();
    return S_OK;
}

}  // namespace

HRESULT Stream10ValueToVariant(const stream10::Value& value, VARIANT* out) noexcept {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "BSTR characters are UTF-16 units");
    if (!out) return E_POINTER;
    VariantInit(out);
    if (value.vt & VT_ARRAY) return ArrayToVariant(value, out);
    if (value.vt == VT_BSTR) {
        BSTR text = SysAllocStringLen(reinterpret_cast<const wchar_t*>(value.text.data()),
                                      static_cast<UINT>(value.text.size()));
        if (!text) return E_OUTOFMEMORY;
        V_VT(out) = VT_BSTR;
        V_BSTR(out) = text;
        return S_OK;
    }
    const int size = stream10::ScalarSize(value.vt);
    if (size < 0) return DISP_E_BADVARTYPE;
    // The union's members share one address, so copying the first `size` bytes fits each scalar
    // type: 4 for VT_I4, none for VT_NULL.
    memcpy(&V_UI1(out), value.scalar, size);
    V_VT(out) = value.vt;
    return S_OK;
}

FILETIME Stream10FileTime(uint64_t timeStamp) noexcept {
    FILETIME ft;
    // The cast keeps the low half: 0x0123456789ABCDEF gives low 0x89ABCDEF and high 0x01234567.
    ft.dwLowDateTime = static_cast<DWORD>(timeStamp);
    ft.dwHighDateTime = static_cast<DWORD>(timeStamp >> 32);
    return ft;
}
