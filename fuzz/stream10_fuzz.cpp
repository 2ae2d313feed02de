// libFuzzer target of the 1.0 stream decoder. Every input is decoded as a data stream and as a
// write-complete stream. Beyond the sanitizers' findings, a decoded stream must hold together:
// its copies are bounded by the input, and writing it out again in the value layout it was read
// in decodes to the same stream in that layout (or is refused as fitting both layouts with
// different values, which a rewritten stream's new padding can make it do).
#include <cstdlib>
#include <cstring>

#include "convert/stream10.h"
#include "stream_builder.h"

namespace {

using namespace s10test;

void Require(bool condition) {
    if (!condition) abort();
}

Bytes Encode(const stream10::Value& v, const Layout& l) {
    if (v.vt == VtBstr) return String(v.text, l);
    if (v.vt & VtArray) {
        const uint16_t et = v.vt & ~VtArray;
        if (et == VtBstr) return StringArray(v.lowerBound, v.texts, l);
        return Array(et, v.lowerBound, v.elementSize, v.elements, l);
    }
    uint64_t payload = 0;
    for (int k = 0; k < 8; ++k) payload |= uint64_t(v.scalar[k]) << (8 * k);
    return Scalar(v.vt, payload, l);
}

bool Same(const stream10::Value& a, const stream10::Value& b) {
    return a.vt == b.vt && memcmp(a.scalar, b.scalar, 8) == 0 && a.text == b.text &&
           a.lowerBound == b.lowerBound && a.elementCount == b.elementCount &&
           a.elementSize == b.elementSize && a.elements == b.elements && a.texts == b.texts;
}

void CheckDataStream(const stream10::DataStream& s, size_t size) {
    Require(s.items.size() <= size / 20);
    Require(s.variantSize == 16 || s.variantSize == 24 || (s.variantSize == 0 && s.items.empty()));
    const Layout& layout = LayoutOf(s.variantSize);
    size_t copied = 0;
    std::vector<Item> items;
    for (const stream10::DataItem& item : s.items) {
        const stream10::Value& v = item.value;
        copied += layout.variant + 2 * v.text.size() + v.elements.size();
        for (const auto& t : v.texts) copied += 4 + 2 * t.size();
        if (v.vt & VtArray) {
            if ((v.vt & ~VtArray) == VtBstr) Require(v.texts.size() == v.elementCount && v.elements.empty());
            else Require(v.elements.size() == size_t(v.elementCount) * v.elementSize && v.texts.empty());
        }
        items.push_back({item.clientHandle, item.quality, item.timeStamp, Encode(v, layout)});
    }
    Require(copied <= size);  // values do not overlap: nothing is copied twice

    const Bytes again = DataStream(s.groupHandle, s.transactionId, s.status, items);
    stream10::DataStream decoded;
    std::string error;
    if (!stream10::DecodeDataStream(again.data(), again.size(), decoded, error)) {
        Require(error.find("fits both") != std::string::npos);
        return;
    }
    Require(decoded.variantSize == s.variantSize);
    Require(decoded.groupHandle == s.groupHandle && decoded.transactionId == s.transactionId &&
            decoded.status == s.status && decoded.items.size() == s.items.size());
    for (size_t i = 0; i < s.items.size(); ++i) {
        const stream10::DataItem& a = s.items[i];
        const stream10::DataItem& b = decoded.items[i];
        Require(a.clientHandle == b.clientHandle && a.quality == b.quality && a.timeStamp == b.timeStamp &&
                Same(a.value, b.value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    stream10::DataStream data10;
    if (stream10::DecodeDataStream(data, size, data10, error)) CheckDataStream(data10, size);
    else Require(!error.empty());

    stream10::WriteStream write10;
    if (stream10::DecodeWriteStream(data, size, write10, error)) Require(write10.items.size() <= (size - 16) / 8);
    else Require(!error.empty());
    return 0;
}
