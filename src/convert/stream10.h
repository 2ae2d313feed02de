// The OPC DA 1.0 data and write-complete streams (the HGLOBAL blocks of IAdviseSink::OnDataChange),
// decoded into plain values with every string and array copied out. The wire layout is that of
// idl/opcstream10.h: values as a 32-bit server writes them (16-byte VARIANTs) or as a 64-bit one
// does (24-byte VARIANTs), told apart per stream by where its values lie (DecodeDataStream).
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
    uint32_t elementSize = 0;  // the stream's element size (VT_BSTR: its pointer slots, 4 or 8)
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
    // The VARIANT size of the layout the values were written in: 16 or 24; 0 when the stream
    // reads the same in both (a stream without items).
    uint32_t variantSize = 0;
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
// A data stream is read in the value layout whose geometry it fits: every value parses, none
// overlaps another or the headers, and each ends less than 8 bytes (a writer's alignment) before
// the next value or the end of the stream (dwSize). A stream that fits neither is refused; one
// that fits both is taken only when both readings give the same values.
// The write-complete stream holds no VARIANT: it is the same from 32- and 64-bit servers.
bool DecodeDataStream(const uint8_t* data, size_t size, DataStream& out, std::string& error);
bool DecodeWriteStream(const uint8_t* data, size_t size, WriteStream& out, std::string& error);

}  // namespace stream10
