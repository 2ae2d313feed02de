// Decoding of the 1.0 streams: each field is read with explicit bounds, in the 32-bit wire layout.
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

// The value (VARIANT slot and what follows it) at `at`: checks it, sets `end` past its last
// byte, and fills `value` when given. The one parser serves both the measuring and the copying pass.
bool ParseValue(const Block& b, size_t at, size_t& end, Value* value, std::string& error) {
    if (!b.Has(at, kOpcStreamVariantSize)) {
        error = Format("value at offset %llu lies outside the block of %llu bytes", at, b.Size());
        return false;
    }
    const uint16_t vt = b.U16(at);
    if (value) value->vt = vt;
    if (vt == kVtBstr)
        return ParseString(b, at + kOpcStreamBstrOffset, end, value ? &value->text : nullptr, error);

    if (!(vt & kVtArray)) {
        const int size = ScalarSize(vt);
        if (size < 0) {
            error = Format("value at offset %llu has the unsupported type 0x%04llX", at, vt);
            return false;
        }
        if (value) std::copy(b.At(at + 8), b.At(at + 8 + size), value->scalar);
        end = at + kOpcStreamVariantSize;
        return true;
    }

    const uint16_t elementType = vt & ~kVtArray;
    const int expectedSize = elementType == kVtBstr ? 4 : ScalarSize(elementType);
    if (expectedSize <= 0) {
        error = Format("array at offset %llu has the unsupported type 0x%04llX", at, vt);
        return false;
    }
    const size_t desc = at + kOpcStreamSafeArrayOffset;
    if (!b.Has(desc, kOpcStreamSafeArraySize)) {
        error = Format("array descriptor at offset %llu lies outside the block", desc);
        return false;
    }
    const uint16_t dims = b.U16(desc);
    const uint32_t elementSize = b.U32(desc + 4);
    const uint32_t count = b.U32(desc + 16);
    const int32_t lower = static_cast<int32_t>(b.U32(desc + 20));
    if (dims != 1) {
        error = Format("array at offset %llu has %llu dimensions, not 1", at, dims);
        return false;
    }
    if (elementSize != static_cast<uint32_t>(expectedSize)) {
        error = Format("array at offset %llu has element size %llu", at, elementSize) +
                Format(", not %llu for its type", expectedSize);
        return false;
    }
    const size_t data = at + kOpcStreamArrayDataOffset;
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

    // First pass: check every value and measure it, copying nothing. Values lie after the item
    // headers and do not overlap each other, so that the copies are bounded by the block.
    std::vector<std::pair<size_t, size_t>> extents(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t offset = b.U32(kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize + 4);
        if (offset < headersEnd) {
            error = Format("value offset %llu of item %llu lies inside the headers", offset, i);
            return false;
        }
        size_t end = 0;
        if (!ParseValue(b, offset, end, nullptr, error)) return false;
        extents[i] = {offset, end};
    }
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) {
            error = Format("values at offsets %llu and %llu overlap", extents[i - 1].first, extents[i].first);
            return false;
        }
    }

    out.items.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t h = kOpcStreamDataHeaderSize + static_cast<size_t>(i) * kOpcStreamItemHeaderSize;
        DataItem& item = out.items[i];
        item.clientHandle = b.U32(h);
        item.quality = b.U16(h + 8);
        item.timeStamp = static_cast<uint64_t>(b.U32(h + 16)) << 32 | b.U32(h + 12);
        size_t end = 0;
        if (!ParseValue(b, b.U32(h + 4), end, &item.value, error)) return false;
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
