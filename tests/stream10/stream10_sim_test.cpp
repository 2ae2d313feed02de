// The 1.0 streams as the simulation server writes them, in both value layouts (as a 32-bit and as
// a 64-bit server), decoded and turned back into VARIANTs: what a 1.0 group would raise must equal
// what the server sent.
#include <gtest/gtest.h>

#include <cwchar>

#include "convert/stream10.h"
#include "convert/stream10_variant.h"
#include "sim.h"

namespace {

// Packs VARIANTs into stream blocks with the simulation server's code, decodes the blocks and
// compares the results with the originals. Scalar, String and Array make the values, Block owns
// the memory and locks it during a decode, and ExpectSame compares types first and contents after.
// The parameterised tests run for both VARIANT sizes; the others cover write-complete streams and
// decoded values whose fields contradict each other. Scalar puts the same eight distinct bytes
// under each type, so a wrong width or byte order shows: a VT_I2 reads 0x2211.
Variant Scalar(VARTYPE vt) {
    Variant v;
    V_VT(v.Get()) = vt;
    V_UI8(v.Get()) = 0x8877665544332211ull;
    return v;
}

// Takes the length explicitly so that a text may contain null characters, as in the
// three-character a, null, b.
Variant String(const wchar_t* s, UINT length) {
    Variant v;
    V_VT(v.Get()) = VT_BSTR;
    V_BSTR(v.Get()) = SysAllocStringLen(s, length);
    return v;
}

// A one-dimensional array whose element bytes count up from 1 (strings: "s0", "s1", ...).
Variant Array(VARTYPE elementType, LONG lower, ULONG count) {
    SafeArray array = SafeArray::Attach(SafeArrayCreateVector(elementType, lower, count));
    if (count) {
        SafeArrayData<uint8_t> data(array.Get());
        if (elementType == VT_BSTR) {
            BSTR* strings = reinterpret_cast<BSTR*>(data.Data());
            for (ULONG i = 0; i < count; ++i)
                strings[i] = i == 1 ? SysAllocString(L"") : SysAllocString((L"s\u00E4" + std::to_wstring(i)).c_str());
        } else {
            // Fills whole elements, not one byte each: five VT_R8 values take 40 bytes, numbered 1
            // to 40, so a shifted or swapped element is noticed.
            for (ULONG i = 0; i < count * SafeArrayGetElemsize(array.Get()); ++i) data[i] = uint8_t(i + 1);
        }
    }
    Variant v;
    V_VT(v.Get()) = VT_ARRAY | elementType;
    V_ARRAY(v.Get()) = array.Detach();
    return v;
}

// An ASSERT here leaves only this function, so the calling test goes on with its next item. The
// checks on type, bounds and element size come first because the memory comparisons depend on
// them.
void ExpectSame(const VARIANT& expected, const VARIANT& actual) {
    ASSERT_EQ(V_VT(&actual), V_VT(&expected));
    const VARTYPE vt = V_VT(&expected);
    if (vt == VT_BSTR) {
        // SysStringLen gives 0 for a null BSTR, so null and empty strings count as equal.
        ASSERT_EQ(SysStringLen(V_BSTR(&actual)), SysStringLen(V_BSTR(&expected)));
        // Compares by length rather than up to the first null, so characters after an embedded
        // null count as well.
        EXPECT_EQ(wmemcmp(V_BSTR(&actual), V_BSTR(&expected), SysStringLen(V_BSTR(&expected))), 0);
    } else if (vt & VT_ARRAY) {
        SAFEARRAY* a = V_ARRAY(&actual);
        SAFEARRAY* e = V_ARRAY(&expected);
        ASSERT_EQ(SafeArrayGetDim(a), 1u);
        LONG al, au, el, eu;
        SafeArrayGetLBound(a, 1, &al);
        SafeArrayGetUBound(a, 1, &au);
        SafeArrayGetLBound(e, 1, &el);
        SafeArrayGetUBound(e, 1, &eu);
        EXPECT_EQ(al, el);
        ASSERT_EQ(au, eu);
        VARTYPE avt = VT_EMPTY;
        // The array stores its own element type apart from the VARIANT's tag, and both must agree.
        SafeArrayGetVartype(a, &avt);
        EXPECT_EQ(avt, vt & VT_TYPEMASK);
        ASSERT_EQ(SafeArrayGetElemsize(a), SafeArrayGetElemsize(e));
        // Bounds are inclusive: -2 to 2 gives 5 elements, and an empty array from 0 to -1 gives 0.
        const ULONG count = ULONG(eu - el + 1);
        SafeArrayData<uint8_t> ad(a), ed(e);
        if ((vt & VT_TYPEMASK) == VT_BSTR) {
            for (ULONG i = 0; i < count; ++i) {
                const BSTR as = reinterpret_cast<BSTR*>(ad.Data())[i];
                const BSTR es = reinterpret_cast<BSTR*>(ed.Data())[i];
                ASSERT_EQ(SysStringLen(as), SysStringLen(es)) << i;
                EXPECT_EQ(wmemcmp(as, es, SysStringLen(es)), 0) << i;
            }
        } else if (count) {
            EXPECT_EQ(memcmp(ad.Data(), ed.Data(), count * SafeArrayGetElemsize(e)), 0);
        }
    } else {
        // Only the bytes that belong to the type are compared, since the rest of the original
        // still holds the fill pattern. A negative size must stop here, as memcmp would take it
        // for a huge count.
        const int size = stream10::ScalarSize(vt);
        ASSERT_GE(size, 0);
        EXPECT_EQ(memcmp(&V_UI1(&actual), &V_UI1(&expected), size), 0);
    }
}

// Owns a block from the simulation and frees it at the end of the scope. Decode accepts either
// stream decoder and passes it the locked bytes with the size from GlobalSize.
struct Block {
    HGLOBAL handle;
    explicit Block(HGLOBAL h) : handle(h) {}
    ~Block() { if (handle) GlobalFree(handle); }
    template <class Stream, class Decoder>
    bool Decode(Decoder decode, Stream& out, std::string& error) const {
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(handle));
        const bool ok = decode(p, GlobalSize(handle), out, error);
        GlobalUnlock(handle);
        return ok;
    }
};

// Runs once per value layout, by its VARIANT size.
class Stream10Sim : public testing::TestWithParam<DWORD> {};

}  // namespace

// The suffix gives readable test names, 16Bytes and 24Bytes.
INSTANTIATE_TEST_SUITE_P(Variant, Stream10Sim, testing::Values(DWORD(16), DWORD(24)),
                         [](const testing::TestParamInfo<DWORD>& info) { return std::to_string(info.param) + "Bytes"; });

TEST_P(Stream10Sim, EveryTypeTheServerWritesComesBackAsTheSameVariant) {
    const wchar_t nonAscii[] = L"Gr\u00FC\u00DFe \u20AC \u6C34 <img src=x>";
    std::vector<Variant> values;
    for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4, VT_R4,
                       VT_INT, VT_UINT, VT_ERROR, VT_R8, VT_DATE, VT_CY, VT_I8, VT_UI8})
        values.push_back(Scalar(vt));
    values.push_back(String(L"", 0));
    values.push_back(String(nonAscii, UINT(wcslen(nonAscii))));
    values.push_back(String(L"a\0b", 3));
    // The lower bound of -2 makes sure that bounds are carried over and not reset to zero; five
    // elements run from -2 to 2.
    for (VARTYPE et : {VT_I1, VT_UI1, VT_I2, VT_BOOL, VT_I4, VT_R4, VT_UI4, VT_R8, VT_DATE, VT_CY, VT_I8})
        values.push_back(Array(et, -2, 5));
    values.push_back(Array(VT_I4, 0, 0));
    values.push_back(Array(VT_BSTR, 1, 4));
    values.push_back(Array(VT_BSTR, 0, 0));

    std::vector<sim::Sample> samples(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        samples[i].hClient = DWORD(1000 + i);
        // The samples get copies, so the originals remain as the expected values.
        samples[i].value.CopyFrom(values[i].Get());
        // Even items get 0x1C and odd ones 0xC0. This mixture is what leads to the S_FALSE status
        // checked below.
        samples[i].quality = i % 2 ? 0xC0 : 0x1C;
        samples[i].ts = {DWORD(0x12345678 + i), 0x01DA0000};
    }
    Block block(sim::BuildDataStream(0x4242, 31, samples, 0, GetParam()));
    ASSERT_TRUE(block.handle);
    stream10::DataStream stream;
    std::string error;
    ASSERT_TRUE(block.Decode(stream10::DecodeDataStream, stream, error)) << error;
    // The decoder isn't told the size, so it has to work out the layout from the block itself.
    EXPECT_EQ(stream.variantSize, GetParam());
    EXPECT_EQ(stream.groupHandle, 0x4242u);
    EXPECT_EQ(stream.transactionId, 31u);
    EXPECT_EQ(stream.status, S_FALSE);  // some qualities are not good
    ASSERT_EQ(stream.items.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Adds the item and its type to failures reported from inside ExpectSame.
        SCOPED_TRACE(testing::Message() << "item " << i << " vt 0x" << std::hex << values[i].Type());
        const stream10::DataItem& item = stream.items[i];
        EXPECT_EQ(item.clientHandle, 1000 + i);
        EXPECT_EQ(item.quality, samples[i].quality);
        const FILETIME ts = Stream10FileTime(item.timeStamp);
        EXPECT_EQ(ts.dwLowDateTime, samples[i].ts.dwLowDateTime);
        EXPECT_EQ(ts.dwHighDateTime, samples[i].ts.dwHighDateTime);
        // A new VARIANT for each item, so nothing of an earlier value can remain in it.
        Variant decoded;
        ASSERT_EQ(Stream10ValueToVariant(item.value, decoded.Get()), S_OK);
        ExpectSame(*values[i].Get(), *decoded.Get());
    }
}

// The write-complete stream holds no VARIANT: one layout from every server.
TEST(Stream10SimWrite, WriteCompleteStream) {
    Block block(sim::BuildWriteStream(7, 12, {{21, S_OK}, {22, E_FAIL}}, 0));
    stream10::WriteStream stream;
    std::string error;
    ASSERT_TRUE(block.Decode(stream10::DecodeWriteStream, stream, error)) << error;
    EXPECT_EQ(stream.groupHandle, 7u);
    EXPECT_EQ(stream.transactionId, 12u);
    // One failed item, handle 22, is enough to turn the overall status into S_FALSE.
    EXPECT_EQ(stream.status, S_FALSE);
    ASSERT_EQ(stream.items.size(), 2u);
    EXPECT_EQ(stream.items[1].clientHandle, 22u);
    EXPECT_EQ(stream.items[1].error, E_FAIL);
}

// Each kind of damage is built into an otherwise ordinary stream of three strings. A refusal of
// the data stream must also come with an error text.
TEST_P(Stream10Sim, TheServersBadStreamsAreRefused) {
    std::vector<sim::Sample> samples(3);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i].hClient = DWORD(i + 1);
        samples[i].value = String(L"value", 5);
    }
    for (DWORD bad : {DWORD(SIM_BAD_SHORT_BLOCK), DWORD(SIM_BAD_OFFSETS), DWORD(SIM_BAD_HUGE_COUNT)}) {
        SCOPED_TRACE(bad);
        Block data(sim::BuildDataStream(1, 0, samples, bad, GetParam()));
        stream10::DataStream stream;
        std::string error;
        EXPECT_FALSE(data.Decode(stream10::DecodeDataStream, stream, error));
        EXPECT_FALSE(error.empty());
        if (bad == SIM_BAD_OFFSETS) continue;  // the write-complete stream has no offsets
        // The same damage flag is applied to a write-complete stream, which has its own decoder.
        Block write(sim::BuildWriteStream(1, 5, {{1, S_OK}, {2, S_OK}}, bad));
        stream10::WriteStream ws;
        EXPECT_FALSE(write.Decode(stream10::DecodeWriteStream, ws, error));
    }
}

TEST(Stream10SimValue, ValuesThatDoNotHoldTogetherAreNotConverted) {
    stream10::Value shortArray;
    shortArray.vt = VT_ARRAY | VT_I2;
    shortArray.elementCount = 3;
    shortArray.elementSize = 2;
    shortArray.elements.assign(4, 0);  // 3 elements need 6 bytes
    stream10::Value missingTexts;
    // Two elements are announced but only one text is present.
    missingTexts.vt = VT_ARRAY | VT_BSTR;
    missingTexts.elementCount = 2;
    missingTexts.elementSize = 4;
    missingTexts.texts.resize(1);
    // Starts from the 4 bytes of shortArray. With two elements of 2 bytes the amount of data fits,
    // so only the element type contradicts the size.
    stream10::Value wrongSize = shortArray;
    wrongSize.elementCount = 2;
    wrongSize.elementSize = 2;
    wrongSize.vt = VT_ARRAY | VT_I4;  // 4-byte elements described as 2
    stream10::Value variant;
    variant.vt = VT_VARIANT;
    stream10::Value byref;
    byref.vt = VT_ARRAY | VT_BYREF | VT_I4;
    for (const stream10::Value* v : {&shortArray, &missingTexts, &wrongSize, &variant, &byref}) {
        VARIANT out;
        V_VT(&out) = VT_I4;  // junk that must be replaced
        // Besides the error, the output must be set to VT_EMPTY, so that a caller can clear it
        // without reading leftover contents.
        EXPECT_EQ(Stream10ValueToVariant(*v, &out), DISP_E_BADVARTYPE) << v->vt;
        EXPECT_EQ(V_VT(&out), VT_EMPTY);
    }
    EXPECT_EQ(Stream10ValueToVariant(stream10::Value(), nullptr), E_POINTER);
}
