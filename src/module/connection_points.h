// Connection points of the event sources (server object, groups collection, group).
// Each source has two points: its dual event interface and the dispinterface twin. Sinks of the
// dual point are called through the dual interface; sinks of the twin get the same events
// through IDispatch::Invoke (late-bound clients can advise nothing else). The points live inside their source object and forward their reference count to
// it, so there is no cycle. The sink tables are guarded by one lock per source, which is
// never held while a sink runs: a sink may Advise or Unadvise from inside an event.
#pragma once
#include <ocidl.h>
#include <olectl.h>
#include <vector>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/recursive_lock.h"
#include "module/dispatch_events.h"

class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, RecursiveLock& lock, const IID& iid) noexcept
        : m_container(container), m_lock(lock), m_iid(iid) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_container->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_container->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

    const IID& Iid() const noexcept { return m_iid; }
    size_t SlotCount() noexcept;
    // The sink in slot i with a reference (null for a free or vanished slot).
    ComPtr<IUnknown> SinkAt(size_t i) noexcept;

private:
    IConnectionPointContainer* m_container;  // the source object; not counted
    RecursiveLock& m_lock;
    const IID m_iid;
    std::vector<ComPtr<IUnknown>> m_sinks;  // cookie = slot index + 1
};

// IConnectionPointContainer of a source whose dual event interface is IEvent and whose
// dispinterface twin has the IID given at construction.
class EventSourceBase : public IConnectionPointContainer {
public:
    using Interface = IConnectionPointContainer;

    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

protected:
    EventSourceBase(const IID& dualIid, const IID& dispIid) noexcept
        : m_dual(this, m_sinkLock, dualIid), m_disp(this, m_sinkLock, dispIid) {}

    // Calls call(sink) on every sink of the dual point, one at a time, without holding the
    // lock during the call, then on an Invoke adapter over every sink of the dispinterface
    // point; returns the last dual sink's result. A failing sink does not stop delivery to the
    // others.
    template <class IEvent, class Call>
    HRESULT RaiseEvent(Call&& call) noexcept {
        HRESULT hr = S_OK;
        size_t n = m_dual.SlotCount();
        for (size_t i = 0; i < n; ++i) {
            ComPtr<IUnknown> sink = m_dual.SinkAt(i);
            if (sink) hr = call(static_cast<IEvent*>(sink.Get()));
        }
        n = m_disp.SlotCount();
        for (size_t i = 0; i < n; ++i) {
            // Advise stored the sink's answer for the dispinterface: an IDispatch.
            ComPtr<IUnknown> sink = m_disp.SinkAt(i);
            if (!sink) continue;
            DispatchEvents<IEvent> adapter(static_cast<IDispatch*>(sink.Get()));
            call(static_cast<IEvent*>(&adapter));
        }
        return hr;
    }

private:
    RecursiveLock m_sinkLock;
    ConnectionPoint m_dual;
    ConnectionPoint m_disp;
};

template <class IEvent, const IID* DispIid>
class EventSource : public EventSourceBase {
protected:
    EventSource() noexcept : EventSourceBase(__uuidof(IEvent), *DispIid) {}

    template <class Call>
    HRESULT Raise(Call&& call) noexcept {
        return RaiseEvent<IEvent>(std::forward<Call>(call));
    }
};
