// Builds the 1.0 data and write-complete streams in the wire layout of opcstream10.h, with the
// values in either server's layout (16- or 24-byte VARIANTs) whatever this build's own is.
#include "sim.h"
#include "opcstream10.h"
#include <cstring>

namespace sim {

namespace {

// A byte buffer that grows at its end and is patched by offset. Growing may move the storage, so
// callers keep offsets from Reserve, not pointers. New bytes are 0, and the code below relies on
// that for string terminators, padding and pointer fields.
class Writer {
public:
    size_t Size() const { return m_bytes.size(); }
    // Rounds the size up to a multiple of a, counted from the start of the stream: size 13 with a
    // = 8 gives 20 / 8 * 8 = 16, so three zero bytes are added.
    void Align(size_t a) { m_bytes.resize((m_bytes.size() + a - 1) / a * a, 0); }
    size_t Reserve(size_t n) {
        size_t at = m_bytes.size();
        m_bytes.resize(at + n, 0);
        return at;
    }
    // Overwrites only; the range must have been reserved before, since nothing here grows the
    // buffer.
    void Put(size_t at, const void* p, size_t n) { memcpy(&m_bytes[at], p, n); }
    // Copies the raw bytes of v, so T must be a plain struct or scalar whose memory layout is the
    // wire layout.
    template <class T> void PutValue(size_t at, const T& v) { Put(at, &v, sizeof(T)); }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Bytes of a scalar's value in the VARIANT (either layout); -1 for types the stream cannot carry.
int ScalarSize(VARTYPE vt) {
    // 0 and -1 differ for a single value: 0 still sends the type with no data, -1 makes PutValue
    // send VT_EMPTY. As an array element type both are refused.
    switch (vt) {
    case VT_EMPTY: case VT_NULL: return 0;
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
    case VT_R8: case VT_DATE: case VT_CY: case VT_I8: case VT_UI8: return 8;
    default: return -1;
    }
}

void PutString(Writer& w, size_t at, const wchar_t* s, uint32_t chars) {
    // The prefix counts bytes without the terminator. For "abc" it is 6, and the caller must have
    // reserved 4 + 6 + 2 = 12 bytes.
    OpcStreamBstr prefix = {chars * 2u};
    w.Put(at, &prefix, sizeof(prefix));
    if (chars) w.Put(at + 4, s, chars * 2u);
    // the 0 terminator is already there
}

// The 64-bit SAFEARRAY descriptor as a 64-bit server copies it.
#pragma pack(push, 1)
struct SafeArray24 {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    // Written out because packing is on: it puts pvData at offset 16, where natural 64-bit
    // alignment has it.
    uint32_t padding;
    uint64_t pvData;
    uint32_t cElements;
    int32_t lLbound;
};
#pragma pack(pop)
// 2 + 2 + 4 + 4 + 4 + 8 + 4 + 4 = 32 bytes.
static_assert(sizeof(SafeArray24) == kOpcStream24SafeArraySize, "64-bit SAFEARRAY descriptor");

// Appends the descriptor of a one-dimensional array in the layout of `variantSize`.
void PutDescriptor(Writer& w, uint32_t variantSize, uint16_t features, uint32_t elementSize,
                   uint32_t count, LONG lower) {
    // Generic because the two descriptor types share these field names but differ in size and
    // offsets. The lock count and data pointer are not filled in.
    auto put = [&](auto desc) {
        desc.cDims = 1;
        desc.fFeatures = features;
        desc.cbElements = elementSize;
        desc.cElements = count;
        desc.lLbound = lower;
        w.PutValue(w.Reserve(sizeof(desc)), desc);
    };
    if (variantSize == kOpcStreamVariantSize) put(OpcStreamSafeArray{});
    else put(SafeArray24{});
}

// Appends one value (VARIANT and what follows it) as a server whose VARIANT is `variantSize`
// bytes writes it (vt at 0, the scalar at 8, the pointer fields left 0); returns its offset.
uint32_t PutValue(Writer& w, const VARIANT& v, uint32_t variantSize) {
    // Padding comes before the slot is reserved, so the returned offset is itself aligned, however
    // long the previous value's strings were.
    w.Align(kOpcStreamValueAlignment);
    const size_t at = w.Reserve(variantSize);
    OpcStreamVariant slot = {};
    const VARTYPE vt = V_VT(&v);
    if (vt == VT_BSTR) {
        slot.vt = VT_BSTR;
        w.PutValue(at, slot);
        // SysStringLen gives 0 for a null BSTR, which is therefore sent as an empty string. It
        // also counts embedded zeros, so these are kept.
        const uint32_t chars = SysStringLen(V_BSTR(&v));
        const size_t s = w.Reserve(4 + chars * 2u + 2);
        PutString(w, s, V_BSTR(&v), chars);
        return static_cast<uint32_t>(at);
    }
    // An array of strings has VT_ARRAY set as well, so it did not match the plain VT_BSTR test
    // above and is handled here.
    if (vt & VT_ARRAY) {
        SAFEARRAY* sa = V_ARRAY(&v);
        const VARTYPE et = vt & VT_TYPEMASK;
        // Width of a pointer in the target layout, not in this build; it is the element size for
        // string arrays.
        const uint32_t slotSize = variantSize == kOpcStreamVariantSize ? 4 : 8;
        const int size = et == VT_BSTR ? static_cast<int>(slotSize) : ScalarSize(et);
        if (!sa || SafeArrayGetDim(sa) != 1 || size <= 0) {
            w.PutValue(at, slot);  // not representable: VT_EMPTY
            return static_cast<uint32_t>(at);
        }
        // These defaults describe an empty array. Bounds 2 to 4 give a count of 4 - 2 + 1 = 3.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(sa, 1, &lower);
        SafeArrayGetUBound(sa, 1, &upper);
        const uint32_t count = static_cast<uint32_t>(upper - lower + 1);
        slot.vt = vt;
        w.PutValue(at, slot);
        PutDescriptor(w, variantSize, static_cast<uint16_t>(FADF_HAVEVARTYPE | (et == VT_BSTR ? FADF_BSTR : 0)),
                      static_cast<uint32_t>(size), count, lower);
        // Reserved before the elements are read, so that the array data directly follows the
        // descriptor and any strings come after it.
        const size_t data = w.Reserve(static_cast<size_t>(count) * size);
        SafeArrayData<uint8_t> elements(sa);
        if (FAILED(elements.Status())) return static_cast<uint32_t>(at);
        if (et == VT_BSTR) {
            // Meaningless pointer slots, then the strings in element order.
            const BSTR* strings = reinterpret_cast<const BSTR*>(elements.Data());
            for (uint32_t i = 0; i < count; ++i) {
                // Each string starts on a 4-byte boundary of the stream: a two-character string
                // takes 4 + 4 + 2 = 10 bytes, so the next one begins 12 after it.
                w.Align(4);
                const uint32_t chars = SysStringLen(strings[i]);
                const size_t s = w.Reserve(4 + chars * 2u + 2);
                PutString(w, s, strings[i], chars);
            }
        } else if (count) {
            // Scalar elements have the same size in both layouts, so the block is copied
            // unconverted.
            w.Put(data, elements.Data(), static_cast<size_t>(count) * size);
        }
        return static_cast<uint32_t>(at);
    }
    const int size = ScalarSize(vt);
    if (size > 0) {
        slot.vt = vt;
        // Copies just the bytes the type uses, 2 for VT_BOOL for example; the rest of the slot
        // stays 0.
        memcpy(slot.data, &V_UI1(&v), size);
    } else if (size == 0) {
        slot.vt = vt;
    }
    w.PutValue(at, slot);
    return static_cast<uint32_t>(at);
}

// Copies the stream into a movable global block that the caller owns. A size below the stream's
// length cuts it off, a larger one leaves zeros at the end. Null means the allocation or the lock
// failed.
HGLOBAL ToGlobal(const std::vector<uint8_t>& bytes, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size ? size : 1);
    if (!block) return nullptr;
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return nullptr;
    }
    memcpy(p, bytes.data(), size < bytes.size() ? size : bytes.size());
    GlobalUnlock(block);
    return block;
}

}  // namespace

HGLOBAL BuildDataStream(DWORD hGroup, DWORD tid, const std::vector<Sample>& samples, DWORD bad,
                        DWORD variantSize) {
    Writer w;
    const uint32_t n = static_cast<uint32_t>(samples.size());
    // The headers of all items are reserved first, so that values can be appended behind them and
    // each header filled in once its value's offset is known.
    w.Reserve(kOpcStreamDataHeaderSize + static_cast<size_t>(n) * kOpcStreamItemHeaderSize);
    bool allGood = true;
    for (uint32_t i = 0; i < n; ++i) {
        const Sample& s = samples[i];
        OpcStreamItemHeader item = {};
        item.hClient = s.hClient;
        item.dwValueOffset = PutValue(w, *s.value.Get(), variantSize);
        item.wQuality = s.quality;
        item.ftTimeStampLow = s.ts.dwLowDateTime;
        item.ftTimeStampHigh = s.ts.dwHighDateTime;
        w.PutValue(kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize, item);
        // The top two quality bits must both be set for good: 0xD8 passes, 0x40 does not. One such
        // item turns the status of the whole stream to S_FALSE.
        if ((s.quality & 0xC0) != 0xC0) allGood = false;
    }
    // Taken after the last value, so dwSize covers headers, values and padding.
    const size_t size = w.Size();
    OpcStreamDataHeader header = {};
    header.dwSize = static_cast<uint32_t>(size);
    header.dwItemCount = bad == SIM_BAD_HUGE_COUNT ? 0x7FFFFFFFu : n;
    header.hClientGroup = hGroup;
    header.dwTransactionID = tid;
    header.hrStatus = allGood ? S_OK : S_FALSE;
    w.PutValue(0, header);
    // Replaces the value offset, 4 bytes into each item header, with one 64 bytes past the end: a
    // 200-byte stream gets 264.
    if (bad == SIM_BAD_OFFSETS) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t past = static_cast<uint32_t>(size) + 64;
            w.PutValue(kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize + 4, past);
        }
    }
    // A short block: the header claims its items, the block ends inside the first header.
    const size_t blockSize = bad == SIM_BAD_SHORT_BLOCK ? kOpcStreamDataHeaderSize + 4 : size;
    return ToGlobal(w.Bytes(), blockSize);
}

// Unlike the data stream this one has fixed-size items and no appended values, so its full size is
// known from the count.
HGLOBAL BuildWriteStream(DWORD hGroup, DWORD tid, const std::vector<WriteResult>& results, DWORD bad) {
    Writer w;
    const uint32_t n = static_cast<uint32_t>(results.size());
    w.Reserve(kOpcStreamWriteHeaderSize + static_cast<size_t>(n) * kOpcStreamWriteItemSize);
    bool allOk = true;
    for (uint32_t i = 0; i < n; ++i) {
        OpcStreamWriteItem item = {results[i].hClient, results[i].error};
        w.PutValue(kOpcStreamWriteHeaderSize + static_cast<size_t>(i) * kOpcStreamWriteItemSize, item);
        // Only failure codes count; a success code other than S_OK leaves the status at S_OK.
        if (FAILED(results[i].error)) allOk = false;
    }
    OpcStreamWriteHeader header = {};
    header.dwItemCount = bad == SIM_BAD_HUGE_COUNT ? 0x7FFFFFFFu : n;
    header.hClientGroup = hGroup;
    header.dwTransactionID = tid;
    header.hrStatus = allOk ? S_OK : S_FALSE;
    w.PutValue(0, header);
    // The short variant ends 4 bytes into the first item while the header still carries its count.
    const size_t blockSize = bad == SIM_BAD_SHORT_BLOCK ? kOpcStreamWriteHeaderSize + 4 : w.Size();
    return ToGlobal(w.Bytes(), blockSize);
}

}  // namespace sim
