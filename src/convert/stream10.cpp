// Decoding of the 1.0 streams: each field is read with explicit bounds, in the value layout that the
// stream's geometry shows.
#include "convert/stream10.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "opcstream10.h"

namespace stream10 {

namespace {

// The VARTYPEs the streams carry (values of the Automation VARENUM).
enum : uint16_t {
    kVtEmpty = 0, kVtNull = 1, kVtI2 = 2, kVtI4 = 3, kVtR4 = 4, kVtR8 = 5, kVtCy = 6, kVtDate = 7,
    kVtBstr = 8, kVtError = 10, kVtBool = 11, kVtI1 = 16, kVtUi1 = 17, kVtUi2 = 18, kVtUi4 = 19,
    kVtI8 = 20, kVtUi8 = 21, kVtInt = 22, kVtUint = 23, kVtArray = 0x2000,
};

std::string Format(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[160];
    snprintf(text, sizeof(text), format, a, b);
    return text;
}

// The block: every read goes through Has() first.
class Block {
public:
    Block(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Size() const { return m_size; }
    // 64-bit arithmetic: on the 32-bit build a count from the stream must not wrap either.
    bool Has(uint64_t at, uint64_t count) const { return at <= m_size && count <= m_size - at; }
    // Little-endian fields, read byte by byte (nothing in the block is aligned for us).
    uint16_t U16(size_t at) const { return static_cast<uint16_t>(m_data[at] | m_data[at + 1] << 8); }
    uint32_t U32(size_t at) const {
        return static_cast<uint32_t>(m_data[at]) | static_cast<uint32_t>(m_data[at + 1]) << 8 |
               static_cast<uint32_t>(m_data[at + 2]) << 16 | static_cast<uint32_t>(m_data[at + 3]) << 24;
    }
    const uint8_t* At(size_t at) const { return m_data + at; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

size_t AlignUp(size_t at, size_t alignment) { return (at + alignment - 1) / alignment * alignment; }

// A length-prefixed string at `at` (prefix, characters, 0 terminator). Sets `end` past the
// terminator and, when `text` is given, copies the characters.
bool ParseString(const Block& b, size_t at, size_t& end, std::u16string* text, std::string& error) {
    if (!b.Has(at, 4)) {
        error = Format("string length prefix at offset %llu lies outside the block", at);
        return false;
    }
    const uint32_t bytes = b.U32(at);
    if (bytes % 2) {
        error = Format("string at offset %llu has an odd byte length %llu", at, bytes);
        return false;
    }
    // 64-bit sum: on the 32-bit build a length near 4 GiB must not wrap to a tiny one.
    if (!b.Has(at + 4, uint64_t{bytes} + 2)) {
        error = Format("string at offset %llu with %llu bytes runs past the end of the block", at, bytes);
        return false;
    }
    if (text) {
        text->resize(bytes / 2);
        for (size_t i = 0; i < bytes / 2; ++i) (*text)[i] = static_cast<char16_t>(b.U16(at + 4 + 2 * i));
    }
    end = at + 4 + bytes + 2;
    return true;
}

// Where a value's parts lie: the 32-bit server's 16-byte VARIANT or the 64-bit server's 24-byte
// one. A string's length prefix and an array's descriptor follow the VARIANT, the element data
// follow the descriptor.
struct Layout {
    uint32_t variantSize;
    uint32_t descriptorSize;
    uint32_t countOffset;  // cElements in the descriptor
    uint32_t lowerOffset;  // lLbound in the descriptor
    uint32_t slotSize;     // a VT_BSTR array's pointer slots
};

constexpr Layout kLayouts[] = {
    {kOpcStreamVariantSize, kOpcStreamSafeArraySize, 16, 20, 4},
    {kOpcStream24VariantSize, kOpcStream24SafeArraySize, kOpcStream24ElementCountOffset,
     kOpcStream24LowerBoundOffset, 8},
};
static_assert(kOpcStreamBstrOffset == kOpcStreamVariantSize && kOpcStreamSafeArrayOffset == kOpcStreamVariantSize &&
                  kOpcStreamArrayDataOffset == kOpcStreamVariantSize + kOpcStreamSafeArraySize,
              "16-byte layout: what follows the VARIANT");
static_assert(kOpcStream24BstrOffset == kOpcStream24VariantSize && kOpcStream24SafeArrayOffset == kOpcStream24VariantSize &&
                  kOpcStream24ArrayDataOffset == kOpcStream24VariantSize + kOpcStream24SafeArraySize,
              "24-byte layout: what follows the VARIANT");

// The value (VARIANT and what follows it) at `at` in layout `l`: checks it, sets `end` past its
// last byte, and fills `value` when given. The one parser serves both the measuring and the
// copying pass.
bool ParseValue(const Block& b, const Layout& l, size_t at, size_t& end, Value* value, std::string& error) {
    if (!b.Has(at, l.variantSize)) {
        error = Format("value at offset %llu lies outside the block of %llu bytes", at, b.Size());
        return false;
    }
    const uint16_t vt = b.U16(at);
    if (value) value->vt = vt;
    if (vt == kVtBstr)
        return ParseString(b, at + l.variantSize, end, value ? &value->text : nullptr, error);

    if (!(vt & kVtArray)) {
        const int size = ScalarSize(vt);
        if (size < 0) {
            error = Format("value at offset %llu has the unsupported type 0x%04llX", at, vt);
            return false;
        }
        if (value) std::copy(b.At(at + 8), b.At(at + 8 + size), value->scalar);
        end = at + l.variantSize;
        return true;
    }

    const uint16_t elementType = vt & ~kVtArray;
    const int expectedSize = elementType == kVtBstr ? static_cast<int>(l.slotSize) : ScalarSize(elementType);
    if (expectedSize <= 0) {
        error = Format("array at offset %llu has the unsupported type 0x%04llX", at, vt);
        return false;
    }
    const size_t desc = at + l.variantSize;
    if (!b.Has(desc, l.descriptorSize)) {
        error = Format("array descriptor at offset %llu lies outside the block", desc);
        return false;
    }
    const uint16_t dims = b.U16(desc);
    const uint32_t elementSize = b.U32(desc + 4);
    const uint32_t count = b.U32(desc + l.countOffset);
    const int32_t lower = static_cast<int32_t>(b.U32(desc + l.lowerOffset));
    if (dims != 1) {
        error = Format("array at offset %llu has %llu dimensions, not 1", at, dims);
        return false;
    }
    if (elementSize != static_cast<uint32_t>(expectedSize)) {
        error = Format("array at offset %llu has element size %llu", at, elementSize) +
                Format(", not %llu for its type", expectedSize);
        return false;
    }
    const size_t data = desc + l.descriptorSize;
    // Dividing instead of multiplying: a huge count cannot wrap the product.
    if (!b.Has(data, 0) || count > (b.Size() - data) / elementSize) {
        error = Format("array at offset %llu: %llu elements run past the end of the block", at, count);
        return false;
    }
    // The upper bound lLbound + count - 1 must be a LONG as well.
    if (count && static_cast<int64_t>(lower) + count - 1 > INT32_MAX) {
        error = Format("array at offset %llu: its bounds overflow (%llu elements)", at, count);
        return false;
    }
    if (value) {
        value->lowerBound = lower;
        value->elementCount = count;
        value->elementSize = elementSize;
    }
    const size_t dataBytes = static_cast<size_t>(count) * elementSize;
    if (elementType != kVtBstr) {
        if (value) value->elements.assign(b.At(data), b.At(data + dataBytes));
        end = data + dataBytes;
        return true;
    }
    // Pointer slots, then the strings in element order, each on a 4-byte boundary.
    if (value) value->texts.resize(count);
    size_t next = data + dataBytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ParseString(b, AlignUp(next, 4), next, value ? &value->texts[i] : nullptr, error))
            return false;
    }
    end = next;
    return true;
}

// Whether the values at `offsets` are what a writer of layout `l` puts there, copying nothing:
// each value parses, no two overlap (so n items never copy one large value n times), and they
// fill the stream up to its end, each followed by less than the padding to the next 8-byte
// boundary. The last rule tells the layouts apart: a value read in the wrong layout ends 8 or
// more bytes away from where the next value (or the stream) begins, or runs into it.
bool Fits(const Block& b, const Layout& l, const std::vector<size_t>& offsets, std::string& error) {
    std::vector<std::pair<size_t, size_t>> extents(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        size_t end = 0;
        if (!ParseValue(b, l, offsets[i], end, nullptr, error)) return false;
        extents[i] = {offsets[i], end};
    }
    std::sort(extents.begin(), extents.end());
    for (size_t i = 0; i < extents.size(); ++i) {
        const size_t next = i + 1 < extents.size() ? extents[i + 1].first : b.Size();
        if (next < extents[i].second) {
            error = Format("values at offsets %llu and %llu overlap", extents[i].first, next);
            return false;
        }
        if (next - extents[i].second >= kOpcStreamValueAlignment) {
            error = Format("value at offset %llu leaves %llu bytes unused after it", extents[i].first,
                           next - extents[i].second);
            return false;
        }
    }
    return true;
}

bool SameReading(const Value& a, const Value& b) {
    return a.vt == b.vt && std::equal(a.scalar, a.scalar + 8, b.scalar) && a.text == b.text &&
           a.lowerBound == b.lowerBound && a.elementCount == b.elementCount && a.elements == b.elements &&
           a.texts == b.texts;
}

}  // namespace

int ScalarSize(uint16_t vt) {
    switch (vt) {
    case kVtEmpty: case kVtNull: return 0;
    case kVtI1: case kVtUi1: return 1;
    case kVtI2: case kVtUi2: case kVtBool: return 2;
    case kVtI4: case kVtUi4: case kVtR4: case kVtInt: case kVtUint: case kVtError: return 4;
    case kVtR8: case kVtDate: case kVtCy: case kVtI8: case kVtUi8: return 8;
    default: return -1;
    }
}

bool DecodeDataStream(const uint8_t* data, size_t size, DataStream& out, std::string& error) {
    out = DataStream();
    if (!data || size < kOpcStreamDataHeaderSize) {
        error = Format("block of %llu bytes is shorter than the stream header", data ? size : 0);
        return false;
    }
    const Block block(data, size);
    // The stream's own size bounds every read; the block may be larger (allocation granularity).
    const uint32_t streamSize = block.U32(0);
    if (streamSize > size) {
        error = Format("stream size %llu is larger than the block of %llu bytes", streamSize, size);
        return false;
    }
    if (streamSize < kOpcStreamDataHeaderSize) {
        error = Format("stream size %llu is smaller than the stream header", streamSize);
        return false;
    }
    const Block b(data, streamSize);
    const uint32_t count = b.U32(4);
    out.groupHandle = b.U32(8);
    out.transactionId = b.U32(12);
    out.status = static_cast<int32_t>(b.U32(16));
    if (count > (b.Size() - kOpcStreamDataHeaderSize) / kOpcStreamItemHeaderSize) {
        error = Format("item count %llu does not fit the stream of %llu bytes", count, b.Size());
        return false;
    }
    const size_t headersEnd = kOpcStreamDataHeaderSize + static_cast<size_t>(count) * kOpcStreamItemHeaderSize;
    std::vector<size_t> offsets(count);
    for (uint32_t i = 0; i < count; ++i) {
        offsets[i] = b.U32(kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize + 4);
        if (offsets[i] < headersEnd) {
            error = Format("value offset %llu of item %llu lies inside the headers", offsets[i], i);
            return false;
        }
    }

    // The writer's layout, from the stream's geometry alone; never a guess.
    std::string reasons[2];
    const bool fits16 = Fits(b, kLayouts[0], offsets, reasons[0]);
    const bool fits24 = Fits(b, kLayouts[1], offsets, reasons[1]);
    if (!fits16 && !fits24) {
        error = "it fits neither value layout (16-byte VARIANTs: " + reasons[0] + "; 24-byte VARIANTs: " +
                reasons[1] + ")";
        return false;
    }
    const Layout& layout = fits16 ? kLayouts[0] : kLayouts[1];
    out.variantSize = fits16 && fits24 ? 0 : layout.variantSize;
    out.items.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t h = kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize;
        DataItem& item = out.items[i];
        item.clientHandle = b.U32(h);
        item.quality = b.U16(h + 8);
        item.timeStamp = static_cast<uint64_t>(b.U32(h + 16)) << 32 | b.U32(h + 12);
        size_t end = 0;
        if (!ParseValue(b, layout, offsets[i], end, &item.value, error)) return false;
        if (fits16 && fits24) {
            Value other;
            if (!ParseValue(b, kLayouts[1], offsets[i], end, &other, error)) return false;
            if (!SameReading(item.value, other)) {
                error = Format("it fits both value layouts, and item %llu reads differently in them", i);
                return false;
            }
        }
    }
    return true;
}

bool DecodeWriteStream(const uint8_t* data, size_t size, WriteStream& out, std::string& error) {
    out = WriteStream();
    if (!data || size < kOpcStreamWriteHeaderSize) {
        error = Format("block of %llu bytes is shorter than the stream header", data ? size : 0);
        return false;
    }
    const Block b(data, size);
    const uint32_t count = b.U32(0);
    out.groupHandle = b.U32(4);
    out.transactionId = b.U32(8);
    out.status = static_cast<int32_t>(b.U32(12));
    if (count > (size - kOpcStreamWriteHeaderSize) / kOpcStreamWriteItemSize) {
        error = Format("item count %llu does not fit the block of %llu bytes", count, size);
        return false;
    }
    out.items.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = kOpcStreamWriteHeaderSize + static_cast<size_t>(i) * kOpcStreamWriteItemSize;
        out.items[i] = {b.U32(at), static_cast<int32_t>(b.U32(at + 4))};
    }
    return true;
}

}  // namespace stream10
