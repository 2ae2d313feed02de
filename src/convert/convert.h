// Conversions between what OPC servers deliver and what Automation clients can hold, the one
// set of client-array readers and result-array builders that every batch member uses, and the
// owners of what servers return in task memory.
//
// Client arrays (handles, item IDs, client handles, property IDs, data types) are read with
// ArrayReader: element k at the absolute index k, whatever the array's lower bound, so a
// one-based array reads as empty at position 0 and its last element is never reached. An element
// that cannot be read (index outside the array, a missing array, another element type, another
// number of dimensions than one) reads as T{}: nothing is ever read beyond the array or copied
// into a place of another size. A negative count is refused before any array is sized or read
// (CheckCount).
//
// Arrays for clients are built with ResultArray: one dimension, lower bound 0, one element per
// position; Detach hands the SAFEARRAY to an out parameter.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <type_traits>

#include "module/owners.h"
#include "opcda.h"

// FILETIME (100-ns ticks since 1601, read as signed) to DATE (days since 1899-12-30); no
// time-zone conversion.
double FileTimeToDate(const FILETIME& fileTime) noexcept;
// A time stamp as a client gets it: FileTimeToDate of the time, brought first into what a DATE
// can hold (the platform's date functions take 1 January 100 to 31 December 9999). A server's
// time before that range gives its first instant, one after it its last second (23:59:59),
// with an ERROR line for `method` (the same in every member that hands time stamps out).
DATE ClientDate(const FILETIME& fileTime, const wchar_t* method) noexcept;

// Widens the types Automation clients cannot hold: VT_I1 -> VT_I2, VT_UI2 -> VT_I4, VT_UI4,
// VT_I8 and VT_UI8 -> VT_R8, also as arrays; every other type is left alone. E_POINTER for a
// null pointer; on a failed conversion the code of the conversion.
HRESULT ToAutomationVariant(VARIANT* value) noexcept;

// What every value from a server becomes before a client or a cache gets it: the client's own
// copy. A by-reference value is resolved into a value of the type it refers to, at any depth of
// VARIANT arrays, and every value, element or not, is widened by ToAutomationVariant. A value
// that cannot be resolved (a null reference, a reference to a reference, arrays nested deeper
// than kMaxValueDepth, element data that are not VARIANTs) is refused: it becomes VT_EMPTY and
// the result is kValueRefused (or E_OUTOFMEMORY), the caller's per-item error. Other failures of
// the widening leave the value as the widening left it, with S_OK.
constexpr HRESULT kValueRefused = DISP_E_BADVARTYPE;
constexpr int kMaxValueDepth = 32;
HRESULT ToClientValue(VARIANT* value) noexcept;
// CopyVariant and ToClientValue: `to` (empty on entry) is the client's copy of `from`, or
// VT_EMPTY with the refusal's code.
HRESULT CopyClientValue(VARIANT* to, const VARIANT& from) noexcept;
// The ERROR line of a refused value at a position (-1: a single value) of `method`.
void TraceRefusedValue(const wchar_t* method, LONG position, HRESULT code) noexcept;
// True for the types that own nothing (no string, array, interface, record or reference).
inline bool IsPlainVariant(const VARIANT& value) noexcept {
    switch (V_VT(&value)) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8:
        case VT_CY: case VT_DATE: case VT_BOOL: case VT_ERROR: case VT_DECIMAL:
            return true;
        default:
            return false;
    }
}
// VariantCopy into an empty VARIANT, with a plain copy for the types that own nothing: the
// per-item copies of the data callbacks and reads.
inline HRESULT CopyVariant(VARIANT* to, const VARIANT* from) noexcept {
    if (IsPlainVariant(*from)) {
        *to = *from;
        return S_OK;
    }
    VariantInit(to);
    return VariantCopy(to, const_cast<VARIANT*>(from));
}
// VariantClear, without the call for a value that owns nothing.
inline void ClearVariant(VARIANT* value) noexcept {
    if (IsPlainVariant(*value)) V_VT(value) = VT_EMPTY;
    else VariantClear(value);
}
// True for a value whose copy or release may call into another object: an interface, an array
// that may hold one (of VARIANTs, interfaces or records), a record, or a reference.
inline bool MayHoldInterface(const VARIANT& value) noexcept {
    const VARTYPE vt = V_VT(&value);
    if (vt & VT_BYREF) return true;
    switch (vt & VT_TYPEMASK) {
        case VT_UNKNOWN: case VT_DISPATCH: case VT_VARIANT: case VT_RECORD:
            return true;
        default:
            return false;
    }
}

// The array part of ToAutomationVariant: E_INVALIDARG for an array of another type (or no
// array), E_UNEXPECTED for a locked array; the VARIANT is changed only on success.
HRESULT ToAutomationArray(VARIANT* value) noexcept;

// A negative count fails the method with E_INVALIDARG (ERROR "%s, %s is negative.").
bool CheckCount(const wchar_t* method, const wchar_t* argument, LONG count) noexcept;
// Bounds a batch: a count larger than the number of elements of an input array the member reads
// (a missing array has none) fails with E_INVALIDARG (ERROR "%s, %s (%d) exceeds the %u elements
// of %s."), before anything is sized or sent. Positions beyond the array would otherwise be
// padded, so one call with a huge count would allocate gigabytes and loop for minutes.
bool CheckCountFits(const wchar_t* method, const wchar_t* countName, LONG count,
                    const wchar_t* arrayName, SAFEARRAY* array) noexcept;
// The array of a by-reference SAFEARRAY argument, or null when the reference is null.
inline SAFEARRAY* ArrayOf(SAFEARRAY** argument) noexcept { return argument ? *argument : nullptr; }
// The number of elements of an array over all its dimensions (0 for null).
ULONG ElementCount(SAFEARRAY* array) noexcept;

// The element types the readers take: T and the VARTYPE an array must have to be read as T.
template <class T> struct ArrayElement;
template <> struct ArrayElement<LONG> { static constexpr VARTYPE vt = VT_I4; };
template <> struct ArrayElement<SHORT> { static constexpr VARTYPE vt = VT_I2; };
template <> struct ArrayElement<BSTR> { static constexpr VARTYPE vt = VT_BSTR; };
template <> struct ArrayElement<VARIANT> { static constexpr VARTYPE vt = VT_VARIANT; };
template <> struct ArrayElement<DATE> { static constexpr VARTYPE vt = VT_DATE; };

// Read access to a client's array for the life of the reader (the array is locked meanwhile).
class ArrayReaderBase {
public:
    ArrayReaderBase(SAFEARRAY* array, VARTYPE elementType, ULONG elementSize) noexcept;

    // True when the array exists, is one-dimensional and holds the element type.
    bool Readable() const noexcept { return m_data != nullptr; }

protected:
    // Address of the element at absolute index k, or null when there is none.
    const void* AtIndex(LONG k) const noexcept;

private:
    SafeArrayAccess m_access;
    const BYTE* m_data = nullptr;
    ULONG m_elementSize = 0;
    LONG m_lower = 0;
    ULONG m_count = 0;
};

template <class T>
class ArrayReader : public ArrayReaderBase {
public:
    explicit ArrayReader(SAFEARRAY* array) noexcept
        : ArrayReaderBase(array, ArrayElement<T>::vt, sizeof(T)) {}
    // Element at the absolute index k (the rule for handles, IDs and data types); T{} when
    // unreadable. A BSTR or VARIANT is borrowed from the array: copy it to keep it.
    T operator[](LONG k) const noexcept { return Get(AtIndex(k)); }

private:
    static T Get(const void* p) noexcept {
        if (!p) {
            T empty{};
            if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&empty);
            return empty;
        }
        return *static_cast<const T*>(p);
    }
};

// SetDataTypes' data types: an array of VT_I4 (low 16 bits) or of VT_I2 (zero-extended).
class DataTypeReader {
public:
    explicit DataTypeReader(SAFEARRAY* array) noexcept : m_longs(array), m_shorts(array) {}
    VARTYPE operator[](LONG k) const noexcept {
        if (m_longs.Readable()) return static_cast<VARTYPE>(m_longs[k] & 0xFFFF);
        return static_cast<VARTYPE>(static_cast<USHORT>(m_shorts[k]));
    }

private:
    ArrayReader<LONG> m_longs;
    ArrayReader<SHORT> m_shorts;
};

// A new one-dimensional array with lower bound 0 for a client, filled position by position.
template <class T>
class ResultArray {
public:
    explicit ResultArray(LONG count) noexcept
        : m_array(SizeFits(count) ? SafeArray::Create(ArrayElement<T>::vt, count < 0 ? 0 : static_cast<ULONG>(count))
                                  : SafeArray()) {
        if (m_array && SUCCEEDED(m_access.Begin(m_array.Get()))) {
            m_data = static_cast<T*>(m_access.Data());
            m_valid = true;
        }
    }
    // False when the array could not be made (E_OUTOFMEMORY for the caller).
    bool Valid() const noexcept { return m_valid; }
    // The array's byte size must fit the 32-bit size the allocator computes (it would wrap and
    // hand out a block smaller than the elements written into it).
    static bool SizeFits(LONG count) noexcept {
        return count <= 0 || static_cast<ULONGLONG>(count) * sizeof(T) <= 0x7FFFFFFFull;
    }
    // Stores a value; strings and VARIANTs are copied (the caller keeps its own).
    HRESULT Set(LONG i, const T& value) noexcept {
        if (!Valid() || i < 0 || static_cast<ULONG>(i) >= m_array.Get()->rgsabound[0].cElements)
            return E_INVALIDARG;
        if constexpr (std::is_same_v<T, BSTR>) {
            BSTR copy = nullptr;
            if (value) {
                copy = SysAllocStringLen(value, SysStringLen(value));
                if (!copy) return E_OUTOFMEMORY;
            }
            Bstr previous = Bstr::Attach(m_data[i]);
            m_data[i] = copy;
            return S_OK;
        } else if constexpr (std::is_same_v<T, VARIANT>) {
            return VariantCopy(&m_data[i], const_cast<VARIANT*>(&value));
        } else {
            m_data[i] = value;
            return S_OK;
        }
    }
    // Moves a VARIANT in without copying; the source becomes VT_EMPTY.
    void Move(LONG i, VARIANT* value) noexcept {
        static_assert(std::is_same_v<T, VARIANT>);
        if (!Valid() || i < 0 || static_cast<ULONG>(i) >= m_array.Get()->rgsabound[0].cElements) {
            Variant dropped = Variant::Attach(value);
            return;
        }
        ClearVariant(&m_data[i]);
        m_data[i] = *value;
        V_VT(value) = VT_EMPTY;
    }
    // Hands the array over (data access ended); null when it could not be made.
    SAFEARRAY* Detach() noexcept {
        EndAccess();
        return m_array.Detach();
    }

private:
    // Data access ends before the array is handed over or destroyed.
    void EndAccess() noexcept {
        m_access.End();
        m_data = nullptr;
        m_valid = false;
    }

    SafeArray m_array;
    SafeArrayAccess m_access;  // declared after m_array: ends before the array is destroyed
    T* m_data = nullptr;
    bool m_valid = false;
};

// Optional out VARIANTs: omitted when VT_ERROR holding DISP_E_PARAMNOTFOUND (what a client that
// left the argument out passes); with anyError, every VT_ERROR counts as omitted.
bool IsOmitted(const VARIANT* out, bool anyError) noexcept;
// Clears a supplied out VARIANT and stores the array in it as VT_ARRAY | elementType.
void StoreArray(VARIANT* out, SAFEARRAY* array, VARTYPE elementType) noexcept;

// Owners of what servers return in task memory, each freeing what the block points to first.
//
// Item states returned by IOPCSyncIO::Read (task memory): the VARIANT inside each state is
// cleared before the block is freed.
class ItemStates {
public:
    explicit ItemStates(DWORD count) noexcept : m_count(count) {}
    ~ItemStates() {
        for (DWORD i = 0; m_states && i < m_count; ++i) ClearVariant(&m_states[i].vDataValue);
    }
    ItemStates(const ItemStates&) = delete;
    ItemStates& operator=(const ItemStates&) = delete;

    OPCITEMSTATE** Put() noexcept { return m_states.Put(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_states); }
    OPCITEMSTATE& operator[](DWORD i) const noexcept { return m_states[i]; }

private:
    DWORD m_count;
    TaskMem<OPCITEMSTATE> m_states;
};

// The server's status record (task memory) with its vendor string.
class ServerStatus {
public:
    ~ServerStatus() {
        if (m_status) TaskMem<wchar_t> vendor(m_status.Get()->szVendorInfo);
    }
    OPCSERVERSTATUS** Put() noexcept { return m_status.Put(); }
    const OPCSERVERSTATUS& Get() const noexcept { return *m_status.Get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_status); }

private:
    TaskMem<OPCSERVERSTATUS> m_status;
};

// An array of task-memory strings returned by a server: each string, then the array.
class TaskStrings {
public:
    explicit TaskStrings(const DWORD& count) noexcept : m_count(count) {}
    ~TaskStrings() {
        for (DWORD i = 0; m_strings && i < m_count; ++i) TaskMem<wchar_t> owned(m_strings[i]);
    }
    LPWSTR** Put() noexcept { return m_strings.Put(); }
    LPWSTR operator[](DWORD i) const noexcept { return m_strings[i]; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_strings); }

private:
    const DWORD& m_count;  // read when freed: the server sets it with the array
    TaskMem<LPWSTR> m_strings;
};

// An array of VARIANTs returned by a server: each cleared, then the array freed.
class TaskVariants {
public:
    explicit TaskVariants(DWORD count) noexcept : m_count(count) {}
    ~TaskVariants() {
        for (DWORD i = 0; m_values && i < m_count; ++i) ClearVariant(&m_values[i]);
    }
    VARIANT** Put() noexcept { return m_values.Put(); }
    VARIANT* At(DWORD i) const noexcept { return &m_values[i]; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_values); }

private:
    DWORD m_count;
    TaskMem<VARIANT> m_values;
};
