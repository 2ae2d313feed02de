// The 1.0 stream decoder over hand-built streams, with the values as 32-bit (16-byte VARIANT) and
// 64-bit (24-byte VARIANT) servers write them: every supported type decodes to what was written
// in the layout it was written in, every broken count, offset, length and descriptor is refused
// for its own reason, and so is a stream that fits neither layout or both with different values.
// Platform-neutral: built into the Wine test program and natively under ASan/UBSan.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "convert/stream10.h"
#include "stream_builder.h"

using namespace s10test;

namespace {

// Decodes from a heap block of exactly the stream's size, so a native run's AddressSanitizer
// catches the first byte read beyond it.
struct Decoded {
    bool ok = false;
    std::string error;
    stream10::DataStream data;
    stream10::WriteStream write;
};

Decoded DecodeData(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
    Decoded d;
    d.ok = stream10::DecodeDataStream(block.get(), bytes.size(), d.data, d.error);
    return d;
}

Decoded DecodeWrite(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
    Decoded d;
    d.ok = stream10::DecodeWriteStream(block.get(), bytes.size(), d.write, d.error);
    return d;
}

Bytes Elements16(const std::vector<uint16_t>& v) {
    Bytes b(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) Put16(b, 2 * i, v[i]);
    return b;
}

const std::u16string kNonAscii = u"Gr\u00FC\u00DFe \u20AC \u6C34 \U0001D11E";

// The tests that hold for both value layouts run once per layout.
class Stream10Layouts : public testing::TestWithParam<uint32_t> {
protected:
    const Layout& L = LayoutOf(GetParam());
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Variant, Stream10Layouts, testing::Values(16u, 24u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param) + "Bytes"; });

TEST_P(Stream10Layouts, ScalarsOfEveryTypeKeepTheirBytesAndHeaderFields) {
    const struct { uint16_t vt; int size; } cases[] = {
        {VtEmpty, 0}, {VtNull, 0}, {VtI1, 1}, {VtUi1, 1}, {VtI2, 2}, {VtUi2, 2}, {VtBool, 2},
        {VtI4, 4}, {VtUi4, 4}, {VtR4, 4}, {VtInt, 4}, {VtUint, 4}, {VtError, 4},
        {VtR8, 8}, {VtDate, 8}, {VtCy, 8}, {VtI8, 8}, {VtUi8, 8},
    };
    const uint64_t payload = 0x8877665544332211ull;
    std::vector<Item> items;
    for (size_t i = 0; i < std::size(cases); ++i)
        items.push_back({uint32_t(100 + i), uint16_t(0xC0 + i), 0x01D2000000000000ull + i, Scalar(cases[i].vt, payload, L)});
    const Decoded d = DecodeData(DataStream(0xABCD, 77, 1, items));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data.variantSize, L.variant);
    EXPECT_EQ(d.data.groupHandle, 0xABCDu);
    EXPECT_EQ(d.data.transactionId, 77u);
    EXPECT_EQ(d.data.status, 1);
    ASSERT_EQ(d.data.items.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].vt);
        const stream10::DataItem& item = d.data.items[i];
        EXPECT_EQ(item.clientHandle, 100 + i);
        EXPECT_EQ(item.quality, 0xC0 + i);
        EXPECT_EQ(item.timeStamp, 0x01D2000000000000ull + i);
        EXPECT_EQ(item.value.vt, cases[i].vt);
        EXPECT_EQ(stream10::ScalarSize(cases[i].vt), cases[i].size);
        for (int k = 0; k < 8; ++k)  // the type's bytes, and 0 where the slot holds nothing of it
            EXPECT_EQ(item.value.scalar[k], k < cases[i].size ? uint8_t(payload >> (8 * k)) : 0) << k;
    }
}

TEST_P(Stream10Layouts, StringsAndArraysAreCopiedOut) {
    const std::u16string embeddedNul(u"a\0b", 3);
    const Bytes r8 = [] { Bytes b(16); Put32(b, 4, 0x3FF00000); Put32(b, 12, 0x40000000); return b; }();  // 1.0, 2.0
    std::vector<Item> items = {
        {1, 0xC0, 0, String(u"", L)},
        {2, 0xC0, 0, String(kNonAscii, L)},
        {3, 0xC0, 0, String(embeddedNul, L)},
        {4, 0xC0, 0, Array(VtI2, -3, 2, Elements16({1, 0xFFFF, 3}), L)},
        {5, 0xC0, 0, Array(VtUi1, 0, 1, Bytes{7, 8, 9}, L)},  // odd length: the next value is padded
        {6, 0xC0, 0, Array(VtR8, 5, 8, r8, L)},
        {7, 0xC0, 0, Array(VtBool, 0, 2, Elements16({0xFFFF, 0}), L)},
        {8, 0xC0, 0, Array(VtI4, 0, 4, Bytes{}, L)},
        {9, 0xC0, 0, StringArray(1, {u"", u"x", kNonAscii, u"abc"}, L)},
        {10, 0xC0, 0, StringArray(0, {}, L)},
        {11, 0xC0, 0, String(u"last", L)},  // the stream ends with a string
    };
    const Decoded d = DecodeData(DataStream(1, 0, 0, items));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.data.variantSize, L.variant);
    ASSERT_EQ(d.data.items.size(), items.size());
    const auto& v = [&](size_t i) -> const stream10::Value& { return d.data.items[i].value; };
    EXPECT_EQ(v(0).text, u"");
    EXPECT_EQ(v(1).text, kNonAscii);
    EXPECT_EQ(v(2).text, embeddedNul);

    EXPECT_EQ(v(3).vt, VtArray | VtI2);
    EXPECT_EQ(v(3).lowerBound, -3);
    EXPECT_EQ(v(3).elementCount, 3u);
    EXPECT_EQ(v(3).elementSize, 2u);
    EXPECT_EQ(v(3).elements, Elements16({1, 0xFFFF, 3}));
    EXPECT_EQ(v(4).elements, (Bytes{7, 8, 9}));
    EXPECT_EQ(v(5).lowerBound, 5);
    EXPECT_EQ(v(5).elements, r8);
    EXPECT_EQ(v(6).elements, Elements16({0xFFFF, 0}));
    EXPECT_EQ(v(7).elementCount, 0u);
    EXPECT_TRUE(v(7).elements.empty());

    EXPECT_EQ(v(8).vt, VtArray | VtBstr);
    EXPECT_EQ(v(8).lowerBound, 1);
    EXPECT_EQ(v(8).elementSize, L.slot);
    EXPECT_EQ(v(8).texts, (std::vector<std::u16string>{u"", u"x", kNonAscii, u"abc"}));
    EXPECT_TRUE(v(8).elements.empty());
    EXPECT_EQ(v(9).elementCount, 0u);
    EXPECT_TRUE(v(9).texts.empty());
    EXPECT_EQ(v(10).text, u"last");
}

TEST_P(Stream10Layouts, EmptyStreamsAndBlocksLargerThanTheStream) {
    // No values: the stream reads the same in both layouts.
    const Decoded none = DecodeData(DataStream(5, 9, 0, {}));
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_EQ(none.data.groupHandle, 5u);
    EXPECT_TRUE(none.data.items.empty());
    EXPECT_EQ(none.data.variantSize, 0u);

    // The block may be larger than the stream (allocation granularity); the tail is not read.
    Bytes padded = DataStream(5, 0, 0, {{1, 0xC0, 0, String(u"tail", L)}});
    padded.resize(padded.size() + 13, 0xEE);
    const Decoded tail = DecodeData(padded);
    ASSERT_TRUE(tail.ok) << tail.error;
    EXPECT_EQ(tail.data.items.at(0).value.text, u"tail");
    EXPECT_EQ(tail.data.variantSize, L.variant);

    // A writer that pads the stream to its values' 8-byte boundary.
    Bytes aligned = DataStream(5, 0, 0, {{1, 0xC0, 0, String(u"abc", L)}});
    Put32(aligned, 0, uint32_t((aligned.size() + 7) / 8 * 8));
    aligned.resize(Get32(aligned, 0), 0);
    const Decoded a = DecodeData(aligned);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.data.items.at(0).value.text, u"abc");

    const Decoded writeNone = DecodeWrite(WriteStream(5, 3, 0, {}));
    ASSERT_TRUE(writeNone.ok) << writeNone.error;
    EXPECT_TRUE(writeNone.write.items.empty());
}

TEST_P(Stream10Layouts, BrokenDataStreamsAreRefusedForTheirReason) {
    // Item 0: VT_I4, 1: "hello", 2: VT_I2 array of 3, 3: BSTR array {"ab", "c"}.
    std::vector<uint32_t> at;
    const Bytes good = DataStream(1, 0, 0, {
        {1, 0xC0, 0, Scalar(VtI4, 42, L)},
        {2, 0xC0, 0, String(u"hello", L)},
        {3, 0xC0, 0, Array(VtI2, 0, 2, Elements16({1, 2, 3}), L)},
        {4, 0xC0, 0, StringArray(0, {u"ab", u"c"}, L)},
    }, &at);
    ASSERT_TRUE(DecodeData(good).ok);
    const uint32_t size = uint32_t(good.size());
    auto offset = [](uint32_t item) { return 20 + 20 * item + 4; };
    const uint32_t v = L.variant;  // a string's length, an array's descriptor
    const uint32_t firstString = L.Data() + 2 * L.slot;  // in the BSTR array

    const struct {
        const char* name;
        std::function<void(Bytes&)> breakIt;
        const char* reason;
    } cases[] = {
        {"empty block", [](Bytes& b) { b.clear(); }, "shorter than the stream header"},
        {"block shorter than the header", [](Bytes& b) { b.resize(19); }, "shorter than the stream header"},
        {"short block: the header claims its items", [](Bytes& b) { b.resize(24); }, "larger than the block"},
        {"dwSize larger than the block", [&](Bytes& b) { Put32(b, 0, size + 1); }, "larger than the block"},
        {"dwSize smaller than the header", [](Bytes& b) { Put32(b, 0, 8); }, "smaller than the stream header"},
        {"dwSize cuts the last string", [&](Bytes& b) { Put32(b, 0, size - 1); }, "runs past the end"},
        {"huge item count", [](Bytes& b) { Put32(b, 4, 0x7FFFFFFF); }, "does not fit"},
        {"item count one beyond the room", [&](Bytes& b) { Put32(b, 4, (size - 20) / 20 + 1); }, "does not fit"},
        {"item count larger than written", [](Bytes& b) { Put32(b, 4, 5); }, "inside the headers"},
        {"offset 0", [&](Bytes& b) { Put32(b, offset(0), 0); }, "inside the headers"},
        {"offset in the item headers", [&](Bytes& b) { Put32(b, offset(2), 20 + 20 * 3); }, "inside the headers"},
        {"offset at the end", [&](Bytes& b) { Put32(b, offset(0), size); }, "outside the block"},
        {"slot across the end", [&](Bytes& b) { Put32(b, offset(0), size - 8); }, "outside the block"},
        {"offset near 4 GB", [&](Bytes& b) { Put32(b, offset(1), 0xFFFFFFF8); }, "outside the block"},
        {"two items share a value", [&](Bytes& b) { Put32(b, offset(1), at[0]); }, "overlap"},
        {"value inside another value", [&](Bytes& b) { Put32(b, offset(2), at[1] + 8); }, "overlap"},
        {"string length past the end", [&](Bytes& b) { Put32(b, at[1] + v, 0x7FFFFFFE); }, "runs past the end"},
        {"string length near 4 GB", [&](Bytes& b) { Put32(b, at[1] + v, 0xFFFFFFFE); }, "runs past the end"},
        {"odd string length", [&](Bytes& b) { Put32(b, at[1] + v, 3); }, "odd byte length"},
        {"array with 2 dimensions", [&](Bytes& b) { Put16(b, at[2] + v, 2); }, "dimensions"},
        {"array with 0 dimensions", [&](Bytes& b) { Put16(b, at[2] + v, 0); }, "dimensions"},
        {"huge cElements", [&](Bytes& b) { Put32(b, at[2] + v + L.count, 0xFFFFFFFF); }, "run past the end"},
        {"cElements 2^31", [&](Bytes& b) { Put32(b, at[2] + v + L.count, 0x80000000); }, "run past the end"},
        {"cElements reaching into the next value", [&](Bytes& b) { Put32(b, at[2] + v + L.count, 5); }, "overlap"},
        {"wrong element size", [&](Bytes& b) { Put32(b, at[2] + v + 4, 4); }, "element size"},
        {"element size 0", [&](Bytes& b) { Put32(b, at[2] + v + 4, 0); }, "element size"},
        {"bounds beyond a LONG", [&](Bytes& b) { Put32(b, at[2] + v + L.lower, 0x7FFFFFFF); }, "bounds overflow"},
        {"BSTR array: string past the end", [&](Bytes& b) { Put32(b, at[3] + firstString, 0x10000); }, "runs past the end"},
        {"BSTR array: the other layout's slot size", [&](Bytes& b) { Put32(b, at[3] + v + 4, 12 - L.slot); }, "element size"},
        {"BSTR array: huge cElements", [&](Bytes& b) { Put32(b, at[3] + v + L.count, 0x40000000); }, "run past the end"},
        {"VT_VARIANT", [&](Bytes& b) { Put16(b, at[0], VtVariant); }, "unsupported type"},
        {"VT_DISPATCH", [&](Bytes& b) { Put16(b, at[0], VtDispatch); }, "unsupported type"},
        {"VT_DECIMAL", [&](Bytes& b) { Put16(b, at[0], VtDecimal); }, "unsupported type"},
        {"VT_BYREF | VT_I4", [&](Bytes& b) { Put16(b, at[0], VtByref | VtI4); }, "unsupported type"},
        {"VT_ARRAY | VT_VARIANT", [&](Bytes& b) { Put16(b, at[2], VtArray | VtVariant); }, "unsupported type"},
        {"VT_ARRAY | VT_EMPTY", [&](Bytes& b) { Put16(b, at[2], VtArray); }, "unsupported type"},
        {"VT_ARRAY | VT_BYREF | VT_I2", [&](Bytes& b) { Put16(b, at[2], VtArray | VtByref | VtI2); }, "unsupported type"},
        {"VT_ARRAY | VT_BSTR over 2-byte elements", [&](Bytes& b) { Put16(b, at[2], VtArray | VtBstr); }, "element size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = good;
        c.breakIt(broken);
        const Decoded d = DecodeData(broken);
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
    }
}

// Streams whose geometry fits neither layout, or both with different values: refused, never
// decoded with a guessed layout. (A string of a 64-bit server read as 16 bytes would be empty: the
// length sits 8 bytes later; an array's descriptor would have 0 dimensions.)
TEST(Stream10Decode, StreamsThatFitNeitherLayoutOrBothDifferentlyAreRefused) {
    // Appends `unused` bytes to the stream and counts them in its size.
    auto padded = [](Bytes b, size_t unused) {
        b.resize(b.size() + unused, 0);
        Put32(b, 0, uint32_t(b.size()));
        return b;
    };
    // A 16-byte string that reads as a 24-byte one as well: its characters 2 and 3 hold the
    // length the 24-byte reading finds (4 bytes), whose string then ends where this one does.
    const Bytes both16 = DataStream(1, 0, 0, {{1, 0xC0, 0, String(std::u16string(u"ab\u0004\0cd", 6), kV16)}});
    // A 24-byte string whose VARIANT holds at +16 a length that a 16-byte reading can take.
    Bytes both24 = DataStream(1, 0, 0, {{1, 0xC0, 0, String(u"xyz", kV24)}});
    Put32(both24, 40 + 16, 2 * 3 + 8);

    const struct {
        const char* name;
        Bytes stream;
        const char* reason;
    } cases[] = {
        {"scalars 16 bytes apart, 8 unused bytes at the end",
         padded(DataStream(1, 0, 0, {{1, 0xC0, 0, Scalar(VtI4, 1, kV16)}, {2, 0xC0, 0, Scalar(VtI4, 2, kV16)}}), 8),
         "fits neither"},
        {"a 16-byte string, 8 unused bytes after it", padded(DataStream(1, 0, 0, {{1, 0xC0, 0, String(u"hello", kV16)}}), 8),
         "fits neither"},
        {"a 24-byte array, 8 unused bytes after it",
         padded(DataStream(1, 0, 0, {{1, 0xC0, 0, Array(VtUi1, 0, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, kV24)}}), 8),
         "fits neither"},
        {"a 24-byte scalar followed by a 16-byte string",
         DataStream(1, 0, 0, {{1, 0xC0, 0, Scalar(VtI4, 1, kV24)}, {2, 0xC0, 0, String(u"text", kV16)}}), "fits neither"},
        {"a 16-byte string that also fits 24 bytes", both16, "reads differently"},
        // The limit of the rule: a writer that pads the stream to 8 bytes after a 2-character
        // string leaves zeros where a 24-byte reading finds an empty string that fits as well.
        {"a 16-byte 2-character string, padded to 8 bytes", padded(DataStream(1, 0, 0, {{1, 0xC0, 0, String(u"ab", kV16)}}), 6),
         "reads differently"},
        {"a 24-byte string that also fits 16 bytes", both24, "reads differently"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeData(c.stream);
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
    }

    // The strings of those two, each written alone in its own layout, decode as written.
    const Decoded one16 = DecodeData(DataStream(1, 0, 0, {{1, 0xC0, 0, String(u"ab", kV16)}}));
    ASSERT_TRUE(one16.ok) << one16.error;
    EXPECT_EQ(one16.data.variantSize, 16u);
    const Decoded one24 = DecodeData(DataStream(1, 0, 0, {{1, 0xC0, 0, String(u"xyz", kV24)}}));
    ASSERT_TRUE(one24.ok) << one24.error;
    EXPECT_EQ(one24.data.variantSize, 24u);
    EXPECT_EQ(one24.data.items.at(0).value.text, u"xyz");
}

TEST(Stream10Decode, WriteStreams) {
    const Bytes good = WriteStream(7, 99, 1, {{11, 0}, {12, int32_t(0xC0040007)}, {13, 0}});
    const Decoded d = DecodeWrite(good);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.write.groupHandle, 7u);
    EXPECT_EQ(d.write.transactionId, 99u);
    EXPECT_EQ(d.write.status, 1);
    ASSERT_EQ(d.write.items.size(), 3u);
    EXPECT_EQ(d.write.items[1].clientHandle, 12u);
    EXPECT_EQ(d.write.items[1].error, int32_t(0xC0040007));

    const struct {
        const char* name;
        std::function<void(Bytes&)> breakIt;
        const char* reason;
    } cases[] = {
        {"empty block", [](Bytes& b) { b.clear(); }, "shorter than the stream header"},
        {"block shorter than the header", [](Bytes& b) { b.resize(15); }, "shorter than the stream header"},
        {"short block", [](Bytes& b) { b.resize(20); }, "does not fit"},
        {"one record beyond the block", [](Bytes& b) { Put32(b, 0, 4); }, "does not fit"},
        {"huge item count", [](Bytes& b) { Put32(b, 0, 0xFFFFFFFF); }, "does not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = good;
        c.breakIt(broken);
        const Decoded bad = DecodeWrite(broken);
        EXPECT_FALSE(bad.ok);
        EXPECT_NE(bad.error.find(c.reason), std::string::npos) << bad.error;
    }
}
