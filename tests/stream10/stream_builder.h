// Builds 1.0 streams byte by byte in the wire layout, with the values in either server's layout,
// so that tests can write good streams and then break exactly one field. Platform-neutral: the
// native test and the fuzzer use it too.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace s10test {

using Bytes = std::vector<uint8_t>;

// VARTYPEs used by the tests.
enum : uint16_t {
    VtEmpty = 0, VtNull = 1, VtI2 = 2, VtI4 = 3, VtR4 = 4, VtR8 = 5, VtCy = 6, VtDate = 7, VtBstr = 8,
    VtDispatch = 9, VtError = 10, VtBool = 11, VtVariant = 12, VtUnknown = 13, VtDecimal = 14,
    VtI1 = 16, VtUi1 = 17, VtUi2 = 18, VtUi4 = 19, VtI8 = 20, VtUi8 = 21, VtInt = 22, VtUint = 23,
    VtArray = 0x2000, VtByref = 0x4000,
};

inline void Put16(Bytes& b, size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Where a value's parts lie: a 32-bit server's 16-byte VARIANT or a 64-bit server's 24-byte one.
struct Layout {
    uint32_t variant;     // VARIANT size: a string's length prefix or an array's descriptor follows
    uint32_t descriptor;  // SAFEARRAY descriptor size; the element data follow it
    uint32_t count;       // rgsabound[0].cElements in the descriptor
    uint32_t lower;       // rgsabound[0].lLbound in the descriptor
    uint32_t slot;        // a VT_BSTR array's pointer slots
    uint32_t Data() const { return variant + descriptor; }
};
inline constexpr Layout kV16{16, 24, 16, 20, 4};
inline constexpr Layout kV24{24, 32, 24, 28, 8};
inline const Layout& LayoutOf(uint32_t variantSize) { return variantSize == 24 ? kV24 : kV16; }

// A VARIANT whose first 8 union bytes hold `payload` (little-endian).
inline Bytes Scalar(uint16_t vt, uint64_t payload, const Layout& l = kV16) {
    Bytes b(l.variant, 0);
    Put16(b, 0, vt);
    for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(payload >> (8 * i));
    return b;
}

// Appends a length-prefixed, 0-terminated string.
inline void AppendString(Bytes& b, const std::u16string& s) {
    const size_t at = b.size();
    b.resize(at + 4 + 2 * s.size() + 2, 0);
    Put32(b, at, uint32_t(2 * s.size()));
    for (size_t i = 0; i < s.size(); ++i) Put16(b, at + 4 + 2 * i, uint16_t(s[i]));
}

inline Bytes String(const std::u16string& s, const Layout& l = kV16) {
    Bytes b = Scalar(VtBstr, 0, l);
    AppendString(b, s);
    return b;
}

// VARIANT and SAFEARRAY descriptor of an array.
inline Bytes ArrayHead(uint16_t elementVt, int32_t lower, uint32_t elementSize, uint32_t count,
                       const Layout& l = kV16) {
    Bytes b = Scalar(uint16_t(VtArray | elementVt), 0, l);
    b.resize(l.Data(), 0);
    Put16(b, l.variant, 1);                // cDims
    Put32(b, l.variant + 4, elementSize);  // cbElements
    Put32(b, l.variant + l.count, count);
    Put32(b, l.variant + l.lower, uint32_t(lower));
    return b;
}

inline Bytes Array(uint16_t elementVt, int32_t lower, uint32_t elementSize, const Bytes& elements,
                   const Layout& l = kV16) {
    Bytes b = ArrayHead(elementVt, lower, elementSize, uint32_t(elements.size() / elementSize), l);
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// Pointer slots, then each string on a 4-byte boundary (the value itself starts on 8).
inline Bytes StringArray(int32_t lower, const std::vector<std::u16string>& strings, const Layout& l = kV16) {
    Bytes b = ArrayHead(VtBstr, lower, l.slot, uint32_t(strings.size()), l);
    b.resize(b.size() + l.slot * strings.size(), 0);
    for (const auto& s : strings) {
        b.resize((b.size() + 3) / 4 * 4, 0);
        AppendString(b, s);
    }
    return b;
}

struct Item {
    uint32_t handle = 0;
    uint16_t quality = 0;
    uint64_t timeStamp = 0;
    Bytes value;
};

// The whole data stream; `offsets` receives each item's value offset.
inline Bytes DataStream(uint32_t group, uint32_t tid, int32_t status, const std::vector<Item>& items,
                        std::vector<uint32_t>* offsets = nullptr) {
    Bytes b(20 + 20 * items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        b.resize((b.size() + 7) / 8 * 8, 0);
        const uint32_t offset = uint32_t(b.size());
        if (offsets) offsets->push_back(offset);
        b.insert(b.end(), items[i].value.begin(), items[i].value.end());
        const size_t h = 20 + 20 * i;
        Put32(b, h, items[i].handle);
        Put32(b, h + 4, offset);
        Put16(b, h + 8, items[i].quality);
        Put32(b, h + 12, uint32_t(items[i].timeStamp));
        Put32(b, h + 16, uint32_t(items[i].timeStamp >> 32));
    }
    Put32(b, 0, uint32_t(b.size()));
    Put32(b, 4, uint32_t(items.size()));
    Put32(b, 8, group);
    Put32(b, 12, tid);
    Put32(b, 16, uint32_t(status));
    return b;
}

inline Bytes WriteStream(uint32_t group, uint32_t tid, int32_t status,
                         const std::vector<std::pair<uint32_t, int32_t>>& items) {
    Bytes b(16 + 8 * items.size(), 0);
    Put32(b, 0, uint32_t(items.size()));
    Put32(b, 4, group);
    Put32(b, 8, tid);
    Put32(b, 12, uint32_t(status));
    for (size_t i = 0; i < items.size(); ++i) {
        Put32(b, 16 + 8 * i, items[i].first);
        Put32(b, 16 + 8 * i + 4, uint32_t(items[i].second));
    }
    return b;
}

}  // namespace s10test
