// The OPC DA 1.0 data and write-complete streams (the HGLOBAL blocks of IAdviseSink::OnDataChange),
// decoded into plain values with every string and array copied out. The wire layout is that of
// idl/opcstream10.h (the 32-bit platform's, on every build).
//
// A 1.0 server's block is not trusted: every count, offset, string length and array descriptor is
// checked against the block's real size before it is read. Nothing is read outside the block, and
// nothing is allocated beyond what the block's bytes can justify (values may not overlap each other
// or the headers, so n items never copy one large value n times).
//
// Plain C++ without Windows headers, so that it is unit-tested and fuzzed natively as well.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stream10 {

// One decoded VARIANT of the stream, all data copied out.
struct Value {
    uint16_t vt = 0;           // VARTYPE as in the stream (VT_ARRAY flag kept)
    uint8_t scalar[8] = {};    // scalar payload (little-endian, as in the slot; unused bytes 0)
    std::u16string text;       // VT_BSTR
    int32_t lowerBound = 0;    // VT_ARRAY: descriptor
    uint32_t elementCount = 0;
    uint32_t elementSize = 0;  // 32-bit platform element size
    std::vector<uint8_t> elements;          // VT_ARRAY of non-BSTR: raw element bytes
    std::vector<std::u16string> texts;      // VT_ARRAY | VT_BSTR
};

struct DataItem {
    uint32_t clientHandle = 0;
    uint16_t quality = 0;
    uint64_t timeStamp = 0;    // FILETIME as one 64-bit count
    Value value;
};

struct DataStream {
    uint32_t groupHandle = 0;
    uint32_t transactionId = 0;
    int32_t status = 0;
    std::vector<DataItem> items;
};

struct WriteItem {
    uint32_t clientHandle = 0;
    int32_t error = 0;
};

struct WriteStream {
    uint32_t groupHandle = 0;
    uint32_t transactionId = 0;
    int32_t status = 0;
    std::vector<WriteItem> items;
};

// Bytes of a scalar of this VARTYPE in the stream (0 for VT_EMPTY/VT_NULL); -1 for a type the
// stream cannot carry as a scalar.
int ScalarSize(uint16_t vt);

// Decode a whole block of `size` bytes (the real size of the HGLOBAL, GlobalSize). On any failed
// check returns false with a short English reason in `error` (for the ERROR trace line) and leaves
// `out` unspecified. Never reads outside [data, data + size).
bool DecodeDataStream(const uint8_t* data, size_t size, DataStream& out, std::string& error);
bool DecodeWriteStream(const uint8_t* data, size_t size, WriteStream& out, std::string& error);

}  // namespace stream10
