// Enumerators over a snapshot taken when they are made: IEnumVARIANT for the collections'
// _NewEnum, IEnumConnectionPoints and IEnumConnections for the event sources; the simulation
// server's IEnumString, IEnumUnknown and IEnumOPCItemAttributes.
#pragma once
#include <ocidl.h>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include "module/object.h"

// How one element type is copied out and released.
struct VariantElement {
    using Type = VARIANT;
    // VariantCopy clears its destination before copying, so the target is initialised first; a
    // receiver's uninitialised memory would otherwise be read as a live VARIANT.
    static HRESULT Copy(VARIANT* to, const VARIANT& from) noexcept {
        VariantInit(to);
        return VariantCopy(to, const_cast<VARIANT*>(&from));
    }
    // The temporary takes over the contents of v and its destructor frees them.
    static void Clear(VARIANT& v) noexcept { Variant owned = Variant::Attach(&v); }
};

template <class I>
struct InterfaceElement {
    using Type = I*;
    // Copies the pointer and adds a reference for the receiver; a null pointer is copied as null
    // and counts as success.
    static HRESULT Copy(I** to, I* const& from) noexcept {
        *to = from;
        if (from) from->AddRef();
        return S_OK;
    }
    static HRESULT Copy(I** to, const ComPtr<I>& from) noexcept { return Copy(to, from.Get()); }
    // Nulls p before the reference is dropped, so the array element never keeps a released
    // pointer.
    static void Clear(I*& p) noexcept { ComPtr<I> owned = ComPtr<I>::Attach(std::exchange(p, nullptr)); }
};

// Strings in task memory (IEnumString): the receiver frees each with CoTaskMemFree.
struct StringElement {
    using Type = LPOLESTR;
    static HRESULT Copy(LPOLESTR* to, const wchar_t* from) noexcept {
        *to = nullptr;
        // A null string is handed out as null with S_OK, not as an empty string.
        if (!from) return S_OK;
        // The count includes the terminator: "abc" gives 4 characters, and the copy below then
        // moves 4 * sizeof(wchar_t) bytes.
        size_t size = wcslen(from) + 1;
        auto copy = TaskMem<wchar_t>::Alloc(size);
        if (!copy) return E_OUTOFMEMORY;
        memcpy(copy.Get(), from, size * sizeof(wchar_t));
        *to = copy.Detach();
        return S_OK;
    }
    static HRESULT Copy(LPOLESTR* to, const std::wstring& from) noexcept {
        return Copy(to, from.c_str());
    }
    static void Clear(LPOLESTR& s) noexcept { TaskMem<wchar_t> owned(s); s = nullptr; }
};

struct ConnectDataElement {
    using Type = CONNECTDATA;
    // The struct assignment copies the cookie and the bare pointer; the copy then needs a
    // reference of its own, because Clear releases one for each copy.
    static HRESULT Copy(CONNECTDATA* to, const CONNECTDATA& from) noexcept {
        *to = from;
        if (to->pUnk) to->pUnk->AddRef();
        return S_OK;
    }
    static void Clear(CONNECTDATA& c) noexcept {
        ComPtr<IUnknown> owned = ComPtr<IUnknown>::Attach(std::exchange(c.pUnk, nullptr));
    }
};

namespace detail {
// An element with `kAllocatesArray = true` belongs to an OPC enumerator, whose Next allocates
// the array it returns (task memory) and always reports the count.
template <class E, class = void> struct AllocatesArray : std::false_type {};
// Chosen only when E declares kAllocatesArray, and then takes its value; the elements above
// declare none and so fall to the false default.
template <class E>
struct AllocatesArray<E, std::void_t<decltype(E::kAllocatesArray)>>
    : std::bool_constant<E::kAllocatesArray> {};
}  // namespace detail

// Walks an immutable list of copied elements. The list is filled once in Create and only read
// afterwards, which lets clones share it while each keeps its own position.
template <class ModuleLock, class IEnum, class Element>
class SnapshotEnumeratorT : public ComObjectT<ModuleLock, IEnum> {
    using T = typename Element::Type;
    static constexpr bool kAllocates = detail::AllocatesArray<Element>::value;
    using OutArray = std::conditional_t<kAllocates, T**, T*>;
    struct Snapshot {
        std::vector<T> items;
        // Also runs when Create gives up halfway: resize zeroed the elements not yet copied, and
        // clearing an empty VARIANT or a null pointer does nothing.
        ~Snapshot() { for (T& t : items) Element::Clear(t); }
    };

public:
    // Leaves m_snapshot null, and Next and Skip dereference it unchecked; Create and Clone
    // therefore set it before they hand the object out.
    SnapshotEnumeratorT() = default;

    // Builds an enumerator over copies of items (the caller keeps its own); Element::Copy
    // takes each item as T or as another type it knows (a std::wstring for a string).
    template <class Source>
    static HRESULT Create(const Source* items, size_t count, IEnum** out) noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<SnapshotEnumeratorT> e;
        HRESULT hr = Make(e);
        if (FAILED(hr)) return hr;
        auto snapshot = std::shared_ptr<Snapshot>(new (std::nothrow) Snapshot);
        if (!snapshot) return E_OUTOFMEMORY;
        try {
            snapshot->items.resize(count);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        for (size_t i = 0; i < count; ++i) {
            hr = Element::Copy(&snapshot->items[i], items[i]);
            if (FAILED(hr)) return hr;
        }
        // Attached only once every copy has succeeded; on an earlier return the partial snapshot
        // frees itself and *out stays null.
        e->m_snapshot = std::move(snapshot);
        *out = e.Detach();
        return S_OK;
    }

    STDMETHODIMP Next(ULONG celt, OutArray out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if constexpr (kAllocates) {
            if (out) *out = nullptr;
            if (!out || !fetched) return ModuleLock::kBadPointer;
        } else {
            // The count may be left out only when a single element is asked for, since the return
            // code then tells whether it was delivered.
            if (!out || (celt > 1 && !fetched)) return ModuleLock::kBadPointer;
        }
        size_t left = m_snapshot->items.size() - m_position;
        // With 5 items at position 3, a request for 4 has left = 2 and n = 2; both are copied, the
        // position becomes 5 and the result is S_FALSE.
        ULONG n = celt < left ? celt : static_cast<ULONG>(left);
        if constexpr (kAllocates) {
            // With nothing to return no array is allocated: *out stays null and the count 0.
            if (n) {
                auto array = TaskMem<T>::Alloc(n);
                if (!array) return E_OUTOFMEMORY;
                HRESULT hr = CopyOut(array.Get(), n);
                if (FAILED(hr)) return hr;
                *out = array.Detach();
            }
        } else {
            HRESULT hr = CopyOut(out, n);
            if (FAILED(hr)) return hr;
        }
        // Set only after the copies succeeded, so a failed call reports 0 elements.
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        size_t left = m_snapshot->items.size() - m_position;
        // Compared with what is left rather than by adding to the position, so a huge celt cannot
        // wrap around. With 5 items at position 3, Skip(2) returns S_OK at the end, while Skip(3)
        // stops there too but returns S_FALSE.
        if (celt > left) {
            m_position = m_snapshot->items.size();
            return S_FALSE;
        }
        m_position += celt;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnum** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<SnapshotEnumeratorT> e;
        HRESULT hr = Make(e);
        if (FAILED(hr)) return hr;
        // Shares the snapshot instead of copying its elements; the last enumerator to go clears
        // them.
        e->m_snapshot = m_snapshot;
        e->m_position = m_position;
        *out = e.Detach();
        return S_OK;
    }

private:
    // Copies the next n elements out; all or none.
    HRESULT CopyOut(T* out, ULONG n) noexcept {
        for (ULONG i = 0; i < n; ++i) {
            HRESULT hr = Element::Copy(&out[i], m_snapshot->items[m_position + i]);
            // Undoes the copies already made, from the last back to the first. The failing element
            // itself is not cleared, so Element::Copy must leave nothing to release when it fails.
            if (FAILED(hr)) {
                while (i > 0) Element::Clear(out[--i]);
                return hr;
            }
        }
        // Moved only after the whole run succeeded, so a failed Next can be repeated from the same
        // element.
        m_position += n;
        return S_OK;
    }

    std::shared_ptr<Snapshot> m_snapshot;
    // Index of the next element to return; never above items.size(), which keeps the subtraction
    // in Next and Skip from wrapping.
    size_t m_position = 0;
};

// Fixes the lock policy, so that the aliases below name only an interface and its element type.
template <class IEnum, class Element>
using SnapshotEnumerator = SnapshotEnumeratorT<ComponentLock, IEnum, Element>;

using VariantEnumerator = SnapshotEnumerator<IEnumVARIANT, VariantElement>;
using ConnectionPointEnumerator =
    SnapshotEnumerator<IEnumConnectionPoints, InterfaceElement<IConnectionPoint>>;
using ConnectionEnumerator = SnapshotEnumerator<IEnumConnections, ConnectDataElement>;
