// Layout of the OPC DA 1.0 data and write-complete streams (the HGLOBAL blocks that a 1.0
// server hands to IAdviseSink::OnDataChange under the clipboard formats "OPCSTMFORMATDATATIME"
// and "OPCSTMFORMATWRITECOMPLETE"). Servers write their own VARIANT and SAFEARRAY structures into
// the data stream as raw bytes, so its values come in two layouts: a 32-bit server's 16-byte
// VARIANT (the structures below) and a 64-bit server's 24-byte VARIANT (kOpcStream24...). The
// headers and the write-complete stream hold no pointer-sized field and are the same from both.
// Every size and offset below holds on every build of the reader. All fields are little-endian;
// offsets count from the start of the block. Pointer fields inside a stream carry no meaning for
// the receiver. Read the block with memcpy (nothing in it is guaranteed to be aligned for the
// reader's own types) and never beyond its size.
#pragma once
#include <stdint.h>

#pragma pack(push, 1)

// Data stream: header, then one item header per item, then the values.
struct OpcStreamDataHeader {
    uint32_t dwSize;          // total size of the stream in bytes
    uint32_t dwItemCount;     // n; 0 means no data
    uint32_t hClientGroup;    // the group's client handle
    uint32_t dwTransactionID; // 0 for subscription data
    int32_t  hrStatus;        // S_OK, or S_FALSE when some item is not of good quality
};

struct OpcStreamItemHeader {
    uint32_t hClient;         // the item's client handle
    uint32_t dwValueOffset;   // offset of the item's VARIANT from the start of the stream
    uint16_t wQuality;
    uint16_t wReserved;
    uint32_t ftTimeStampLow;  // FILETIME, UTC
    uint32_t ftTimeStampHigh;
};

// The 16-byte VARIANT slot: the 32-bit VARIANT. The union holds the value of every scalar type
// in its first bytes (as in memory: VT_I1/UI1 1 byte, VT_I2/UI2/BOOL 2, VT_I4/UI4/R4/ERROR/INT/
// UINT 4, VT_R8/DATE/CY/I8/UI8 8); for VT_BSTR and VT_ARRAY it holds a meaningless 4-byte pointer.
struct OpcStreamVariant {
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    uint8_t  data[8];
};

// VT_BSTR: the string follows the VARIANT.
struct OpcStreamBstr {
    uint32_t cbLength;        // byte length of the characters, without the terminator
    // WCHAR characters[cbLength / 2], then a 0 terminator (2 bytes)
};

// VT_ARRAY | t: the 32-bit one-dimensional SAFEARRAY descriptor follows the VARIANT, and the
// element data follow the descriptor (at VARIANT + 40).
struct OpcStreamSafeArray {
    uint16_t cDims;           // 1
    uint16_t fFeatures;
    uint32_t cbElements;      // element size of the 32-bit platform (4 for VT_BSTR)
    uint32_t cLocks;          // 0
    uint32_t pvData;          // meaningless pointer
    uint32_t cElements;       // rgsabound[0]
    int32_t  lLbound;
};

#pragma pack(pop)

// Fixed sizes and offsets of the wire format.
enum : uint32_t {
    kOpcStreamDataHeaderSize = 20,
    kOpcStreamItemHeaderSize = 20,
    kOpcStreamVariantSize = 16,
    kOpcStreamBstrOffset = 16,        // length prefix at VARIANT + 16, characters from + 20
    kOpcStreamBstrCharsOffset = 20,
    kOpcStreamSafeArrayOffset = 16,   // descriptor at VARIANT + 16
    kOpcStreamSafeArraySize = 24,
    kOpcStreamArrayDataOffset = 40,   // element data at VARIANT + 40
    kOpcStreamWriteHeaderSize = 16,
    kOpcStreamWriteItemSize = 8,
    // Each value (VARIANT plus what follows it) starts on this boundary.
    kOpcStreamValueAlignment = 8,
};

// The 64-bit server's values. VARIANT: vt at 0, the union (16 bytes) at 8, scalars in its first
// bytes as above. VT_BSTR: length prefix at VARIANT + 24, characters from + 28. VT_ARRAY: the
// 64-bit SAFEARRAY descriptor (cDims 2, fFeatures 2, cbElements 4, cLocks 4, 4 bytes padding,
// pvData 8, rgsabound[0].cElements 4, .lLbound 4) at VARIANT + 24, element data at + 56;
// VT_ARRAY | VT_BSTR has 8-byte pointer slots (cbElements 8), then the strings as below.
enum : uint32_t {
    kOpcStream24VariantSize = 24,
    kOpcStream24BstrOffset = 24,
    kOpcStream24SafeArrayOffset = 24,
    kOpcStream24SafeArraySize = 32,
    kOpcStream24ElementCountOffset = 24,  // in the descriptor (16 in the 32-bit one)
    kOpcStream24LowerBoundOffset = 28,    // (20 in the 32-bit one)
    kOpcStream24ArrayDataOffset = 56,
};

// Element data of a VT_ARRAY | VT_BSTR value: cElements pointer slots (meaningless),
// then the strings in element order, each as an OpcStreamBstr length prefix, its characters
// and a 0 terminator, the next string starting on a 4-byte boundary. Elements of every other
// array type are stored as in memory, the same in both layouts (VT_BOOL 2 bytes, VT_R8 8, ...).

// Write-complete stream: header, then one record per item.
struct OpcStreamWriteHeader {
    uint32_t dwItemCount;     // n; 0 means no data
    uint32_t hClientGroup;
    uint32_t dwTransactionID; // the one that the asynchronous write returned
    int32_t  hrStatus;        // S_OK, or S_FALSE when some write failed
};

struct OpcStreamWriteItem {
    uint32_t hClient;
    int32_t  hrError;         // the item's write result
};

static_assert(sizeof(OpcStreamDataHeader) == 20, "1.0 data stream header");
static_assert(sizeof(OpcStreamItemHeader) == 20, "1.0 item header");
static_assert(sizeof(OpcStreamVariant) == 16, "1.0 VARIANT slot");
static_assert(sizeof(OpcStreamSafeArray) == 24, "1.0 SAFEARRAY descriptor");
static_assert(sizeof(OpcStreamWriteHeader) == 16, "1.0 write-complete header");
static_assert(sizeof(OpcStreamWriteItem) == 8, "1.0 write-complete record");
