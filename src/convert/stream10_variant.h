// The Windows side of the 1.0 streams: their clipboard formats, and decoded values as fresh
// VARIANTs.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "convert/stream10.h"

// A fresh VARIANT of the value: scalars as they are, BSTRs allocated, arrays as one-dimensional
// SAFEARRAYs with the stream's lower bound and element type. `out` is overwritten without being
// cleared, and stays VT_EMPTY on failure: DISP_E_BADVARTYPE for a type the streams cannot carry (or
// a value whose element data do not match its descriptor), E_OUTOFMEMORY, E_POINTER for null.
HRESULT Stream10ValueToVariant(const stream10::Value& value, VARIANT* out) noexcept;

// The stream's 64-bit timestamp as a FILETIME.
FILETIME Stream10FileTime(uint64_t timeStamp) noexcept;

// The clipboard formats of the 1.0 data streams (the FORMATETC of the advises and of
// IAdviseSink::OnDataChange), registered by the DLL's load.
extern UINT cfDataTime;
extern UINT cfWriteComplete;
void RegisterStream10Formats() noexcept;
