/*
 * Keeps the sinks that clients advise on an event source and hands them out one at a time for
 * delivery. Advise stores a sink in a slot and answers a cookie, Unadvise empties that slot, and
 * RaiseEvent walks the slots through SlotCount and SinkAt. Both points of a source share its lock
 * and reference count.
 */
#include "module/connection_points.h"
#include "module/enumerator.h"

namespace {
constexpr size_t kFirstTableSize = 4;
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The source's other interfaces are refused, so a point has its own COM identity although its
    // reference count is the source's.
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IConnectionPoint))
        return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    m_container->AddRef();
    *container = m_container;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    ComPtr<IUnknown> answer;
    // The pointer answered for m_iid is the one kept, since RaiseEvent casts it straight to the
    // event interface. This runs client code, so it comes before the lock.
    HRESULT hr = sink->QueryInterface(m_iid, answer.PutVoid());
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;

    CsLock lock(m_lock);
    // The lowest free slot is reused, so a cookie can return after Unadvise. With four slots
    // taken, the fifth sink grows the table to 8 and gets slot 4, cookie 5.
    size_t slot = 0;
    while (slot < m_sinks.size() && m_sinks[slot]) ++slot;
    if (slot == m_sinks.size()) {
        // 4 slots for the first sink, doubled whenever the table is full.
        size_t grown = m_sinks.empty() ? kFirstTableSize : m_sinks.size() * 2;
        if (grown > MAXDWORD) return CONNECT_E_ADVISELIMIT;
        try {
            m_sinks.resize(grown);
        } catch (...) {
            return CONNECT_E_ADVISELIMIT;
        }
    }
    m_sinks[slot] = std::move(answer);
    *cookie = static_cast<DWORD>(slot + 1);
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
    // Release may run the sink's own code, which must not happen under the lock both points share.
    ComPtr<IUnknown> released;  // released after the lock is left
    {
        CsLock lock(m_lock);
        if (cookie == 0 || cookie > m_sinks.size() || !m_sinks[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        released = std::move(m_sinks[cookie - 1]);
    }
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> present;
    {
        CsLock lock(m_lock);
        try {
            for (size_t i = 0; i < m_sinks.size(); ++i)
                if (m_sinks[i]) present.push_back({m_sinks[i].Get(), static_cast<DWORD>(i + 1)});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // Copied (AddRef'd) by the enumerator while the sinks are still held.
        return ConnectionEnumerator::Create(present.data(), present.size(), connections);
    }
}

// Free slots count too. RaiseEvent reads this once per point, so a sink placed beyond that count
// during delivery misses the event.
size_t ConnectionPoint::SlotCount() noexcept {
    CsLock lock(m_lock);
    return m_sinks.size();
}

ComPtr<IUnknown> ConnectionPoint::SinkAt(size_t i) noexcept {
    CsLock lock(m_lock);
    return i < m_sinks.size() ? m_sinks[i] : nullptr;
}

STDMETHODIMP EventSourceBase::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (!points) return E_POINTER;
    IConnectionPoint* both[] = {&m_dual, &m_disp};
    return ConnectionPointEnumerator::Create(both, 2, points);
}

STDMETHODIMP EventSourceBase::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    ConnectionPoint* found = IsEqualIID(iid, m_dual.Iid()) ? &m_dual
                           : IsEqualIID(iid, m_disp.Iid()) ? &m_disp : nullptr;
    if (!found) return CONNECT_E_NOCONNECTION;
    found->AddRef();
    *point = found;
    return S_OK;
}
