// Enumerators over a snapshot taken when they are made: IEnumVARIANT for the collections'
// _NewEnum, IEnumConnectionPoints and IEnumConnections for the event sources.
#pragma once
#include <ocidl.h>
#include <memory>
#include <vector>
#include "module/object.h"

// How one element type is copied out and released.
struct VariantElement {
    using Type = VARIANT;
    static HRESULT Copy(VARIANT* to, const VARIANT& from) noexcept {
        VariantInit(to);
        return VariantCopy(to, const_cast<VARIANT*>(&from));
    }
    static void Clear(VARIANT& v) noexcept { VariantClear(&v); }
};

template <class I>
struct InterfaceElement {
    using Type = I*;
    static HRESULT Copy(I** to, I* const& from) noexcept {
        *to = from;
        if (from) from->AddRef();
        return S_OK;
    }
    static void Clear(I*& p) noexcept { if (p) p->Release(); p = nullptr; }
};

struct ConnectDataElement {
    using Type = CONNECTDATA;
    static HRESULT Copy(CONNECTDATA* to, const CONNECTDATA& from) noexcept {
        *to = from;
        if (to->pUnk) to->pUnk->AddRef();
        return S_OK;
    }
    static void Clear(CONNECTDATA& c) noexcept { if (c.pUnk) c.pUnk->Release(); c.pUnk = nullptr; }
};

template <class IEnum, class Element>
class SnapshotEnumerator : public ComObject<IEnum> {
    using T = typename Element::Type;
    struct Snapshot {
        std::vector<T> items;
        ~Snapshot() { for (T& t : items) Element::Clear(t); }
    };

public:
    SnapshotEnumerator() = default;

    // Builds an enumerator over copies of items (the caller keeps its own).
    static HRESULT Create(const T* items, size_t count, IEnum** out) noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<SnapshotEnumerator> e;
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
        e->m_snapshot = std::move(snapshot);
        *out = e.Detach();
        return S_OK;
    }

    STDMETHODIMP Next(ULONG celt, T* out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!out || (celt > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        while (n < celt && m_position < m_snapshot->items.size()) {
            HRESULT hr = Element::Copy(&out[n], m_snapshot->items[m_position]);
            if (FAILED(hr)) {
                while (n > 0) Element::Clear(out[--n]);
                return hr;
            }
            ++n;
            ++m_position;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        size_t left = m_snapshot->items.size() - m_position;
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
        ComPtr<SnapshotEnumerator> e;
        HRESULT hr = Make(e);
        if (FAILED(hr)) return hr;
        e->m_snapshot = m_snapshot;
        e->m_position = m_position;
        *out = e.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<Snapshot> m_snapshot;
    size_t m_position = 0;
};

using VariantEnumerator = SnapshotEnumerator<IEnumVARIANT, VariantElement>;
using ConnectionPointEnumerator =
    SnapshotEnumerator<IEnumConnectionPoints, InterfaceElement<IConnectionPoint>>;
using ConnectionEnumerator = SnapshotEnumerator<IEnumConnections, ConnectDataElement>;
