// The two ways to a server group (see server_group_path.h).
#include "groups/server_group_path.h"

#include "convert/stream10_variant.h"
#include "trace/frame.h"

namespace {

// A bound path, null when out of memory.
template <class Path>
std::shared_ptr<ServerGroupPath> MakePath(ComPtr<IOPCAsyncIO2> io2, ComPtr<IOPCAsyncIO> io) noexcept {
    // make_shared throws when memory runs out, and an exception leaving a noexcept function ends
    // the process. It is turned into a null path here, so whoever calls Choose has to test the
    // result.
    try {
        return std::make_shared<Path>(std::move(io2), std::move(io));
    } catch (...) {
        return nullptr;
    }
}

// The unbound path of a way: one for the process, handed out without an owner (never freed,
// never allocated at a loss). Its advise is never asked for: a group without a server group
// neither subscribes nor unsubscribes.
template <class Path>
std::shared_ptr<ServerGroupPath> UnboundPath() noexcept {
    // Each Path type gets its own static, built once on first use even when several threads arrive
    // together. Both interfaces are null, so AsyncState answers None for it.
    static Path unbound(nullptr, nullptr);
    // The aliasing constructor with an empty owner gives a pointer that tests non-null but has no
    // control block. Copies can come and go without ever deleting the static.
    return std::shared_ptr<ServerGroupPath>(std::shared_ptr<void>(), &unbound);
}

// The 2.0 way: the server group's connection point and IOPCAsyncIO2.
class ConnectionPointPath final : public ServerGroupPath {
public:
    ConnectionPointPath(ComPtr<IOPCAsyncIO2> io2, ComPtr<IOPCAsyncIO> io) noexcept
        : ServerGroupPath(std::move(io2), std::move(io)) {}

    // Stays with the same way, so a group that loses its server group keeps the same interface
    // name and the same completion rules.
    std::shared_ptr<ServerGroupPath> Unbound() const noexcept override {
        return UnboundPath<ConnectionPointPath>();
    }
    const wchar_t* AsyncInterfaceName() const noexcept override { return L"IOPCAsyncIO2"; }

    // The connection point is reached through the container, and the cookie is stored only once
    // the server has accepted the sink. No lock of this path is held during the server calls, so a
    // callback arriving inside Advise does not meet m_lock already taken.
    HRESULT Advise(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt, IUnknown* sink) noexcept override {
        frame.Invoke(L"QueryInterface");
        ComPtr<IConnectionPointContainer> container;
        stateMgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (!container) {
            // Subscribed all the same: nothing then reaches the sink.
            frame.NoInterface(L"IConnectionPointContainer", S_OK);
            return S_OK;
        }
        ComPtr<IConnectionPoint> point;
        HRESULT hr = frame.Call(L"FindConnectionPoint", [&] {
            return container->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
        });
        container.Reset();
        if (FAILED(hr)) return hr;
        // Guards against a server that reports success but hands back no connection point; the
        // call below would otherwise go through a null pointer.
        if (!point) return frame.Failed(L"FindConnectionPoint", E_POINTER);
        DWORD cookie = 0;
        hr = frame.Call(L"Advise", [&] { return point->Advise(sink, &cookie); });
        if (FAILED(hr)) return hr;
        CsLock lock(m_lock);
        m_cookie = cookie;
        return S_OK;
    }

    // Looks the connection point up again instead of keeping it from the advise; the cookie is the
    // only state carried over. Nothing is returned, and a failing step simply ends the attempt.
    void Unadvise(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept override {
        frame.Invoke(L"QueryInterface");
        ComPtr<IConnectionPointContainer> container;
        stateMgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (!container) {
            TraceNoInterface(frame, L"IConnectionPointContainer");
            return;
        }
        ComPtr<IConnectionPoint> point;
        frame.Invoke(L"FindConnectionPoint");
        container->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
        if (!point) return;
        DWORD cookie;
        {
            // Copied out so that the lock is released before the call into the server.
            CsLock lock(m_lock);
            cookie = m_cookie;
        }
        frame.Invoke(L"Unadvise");
        point->Unadvise(cookie);
    }

    // The interface is used without a null test, here and in the calls below, so AsyncState must
    // have answered Ready first.
    HRESULT Read(DWORD count, OPCHANDLE* serverHandles, DWORD transaction, DWORD* cancel,
                 HRESULT** errors) noexcept override {
        return m_asyncIO2->Read(count, serverHandles, transaction, cancel, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values, DWORD transaction,
                  DWORD* cancel, HRESULT** errors) noexcept override {
        return m_asyncIO2->Write(count, serverHandles, values, transaction, cancel, errors);
    }
    HRESULT Refresh(OPCDATASOURCE source, DWORD transaction, DWORD* cancel) noexcept override {
        return m_asyncIO2->Refresh2(source, transaction, cancel);
    }
    HRESULT Cancel(DWORD cancelID) noexcept override { return m_asyncIO2->Cancel2(cancelID); }

    // The 2.0 callbacks return the client's own transaction. With client transaction 7 and cancel
    // ID 42 the completion is known by 7; DataObjectPath answers 42 for the same pair.
    DWORD CompletionTransaction(DWORD clientTransaction, DWORD) const noexcept override {
        return clientTransaction;
    }
    // A refresh with transaction 0 cannot be told from the subscription's own data changes.
    bool KeepsRefresh(DWORD transaction) const noexcept override { return transaction != 0; }
    // A cancel accepted by the server is followed by a callback of its own (OnCancelComplete).
    bool CompletesCancel() const noexcept override { return true; }

protected:
    bool HasOwnAsync() const noexcept override { return static_cast<bool>(m_asyncIO2); }

private:
    DWORD m_cookie = 0;  // the advise at the connection point
};

// The 1.0 way: the two streams through IDataObject, and IOPCAsyncIO, whose calls name the
// stream's connection they complete on.
class DataObjectPath final : public ServerGroupPath {
public:
    DataObjectPath(ComPtr<IOPCAsyncIO2> io2, ComPtr<IOPCAsyncIO> io) noexcept
        : ServerGroupPath(std::move(io2), std::move(io)) {}

    std::shared_ptr<ServerGroupPath> Unbound() const noexcept override {
        return UnboundPath<DataObjectPath>();
    }
    const wchar_t* AsyncInterfaceName() const noexcept override { return L"IOPCAsyncIO"; }

    // Two advises on one data object, one per stream, each with its own cookie. Without
    // IDataObject the result is S_FALSE, which still passes SUCCEEDED, so a caller has to compare
    // with S_OK to notice it.
    HRESULT Advise(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt, IUnknown* sink) noexcept override {
        ComPtr<IDataObject> dataObject;
        stateMgt->QueryInterface(IID_IDataObject, dataObject.PutVoid());
        {
            // Stored even when null: Unadvise then finds nothing to undo and returns early.
            CsLock lock(m_lock);
            m_dataObject = dataObject;
        }
        if (!dataObject) {
            TraceNoInterface(frame, L"IDataObject");
            return S_FALSE;
        }
        ComPtr<IAdviseSink> adviseSink;
        HRESULT hr = sink->QueryInterface(IID_IAdviseSink, adviseSink.PutVoid());
        if (FAILED(hr)) return frame.NoInterface(L"IAdviseSink", hr);
        FORMATETC format = {static_cast<CLIPFORMAT>(cfDataTime), nullptr, DVASPECT_CONTENT, -1,
                            TYMED_HGLOBAL};
        // Both start at 0, so a stream that was refused or never tried normally leaves 0 as its
        // connection.
        DWORD dataCookie = 0, writeCookie = 0;
        hr = frame.Call(L"DAdvise", [&] {
            return dataObject->DAdvise(&format, ADVF_PRIMEFIRST, adviseSink.Get(), &dataCookie);
        });
        if (SUCCEEDED(hr)) {
            // The same FORMATETC serves both streams; only the clipboard format differs. The
            // second advise is tried only after the first succeeded, and its result does not
            // change what is returned.
            format.cfFormat = static_cast<CLIPFORMAT>(cfWriteComplete);
            frame.Invoke(L"DAdvise");
            dataObject->DAdvise(&format, ADVF_PRIMEFIRST, adviseSink.Get(), &writeCookie);
        }
        // Subscribed even when the server refused the streams: its failure has its line.
        CsLock lock(m_lock);
        // Both cookies change under one lock, so Unadvise cannot pick up one new and one old.
        m_dataConnection = dataCookie;
        m_writeConnection = writeCookie;
        return S_OK;
    }

    void Unadvise(const MethodFrame& frame, IOPCGroupStateMgt*) noexcept override {
        ComPtr<IDataObject> dataObject;
        DWORD dataCookie, writeCookie;
        {
            CsLock lock(m_lock);
            // The local pointer starts null, so the swap also empties the member. A second
            // Unadvise therefore returns early, and the reference is released outside the lock.
            dataObject.Swap(m_dataObject);
            dataCookie = m_dataConnection;
            writeCookie = m_writeConnection;
            m_dataConnection = 0;
            m_writeConnection = 0;
        }
        if (!dataObject) return;
        frame.Invoke(L"DUnadvise");
        dataObject->DUnadvise(dataCookie);
        frame.Invoke(L"DUnadvise");
        dataObject->DUnadvise(writeCookie);
    }

    // The client's transaction is dropped because IOPCAsyncIO has no parameter for it. This call
    // takes a data source instead, fixed to the device, and names the data stream's connection.
    HRESULT Read(DWORD count, OPCHANDLE* serverHandles, DWORD, DWORD* cancel,
                 HRESULT** errors) noexcept override {
        return m_asyncIO->Read(DataConnection(), OPC_DS_DEVICE, count, serverHandles, cancel, errors);
    }
    HRESULT Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values, DWORD, DWORD* cancel,
                  HRESULT** errors) noexcept override {
        DWORD connection;
        {
            CsLock lock(m_lock);
            // Write completions arrive on their own stream, so this must not be the data
            // connection that Read and Refresh pass.
            connection = m_writeConnection;
        }
        return m_asyncIO->Write(connection, count, serverHandles, values, cancel, errors);
    }
    HRESULT Refresh(OPCDATASOURCE source, DWORD, DWORD* cancel) noexcept override {
        return m_asyncIO->Refresh(DataConnection(), source, cancel);
    }
    HRESULT Cancel(DWORD cancelID) noexcept override { return m_asyncIO->Cancel(cancelID); }

    // The server's ID is the only key both sides know here, so operations are matched by it and
    // the client's number plays no part.
    DWORD CompletionTransaction(DWORD, DWORD cancelID) const noexcept override { return cancelID; }
    // Even a client transaction of 0 is kept, since the match is made on the cancel ID.
    bool KeepsRefresh(DWORD) const noexcept override { return true; }
    // No completion follows a cancel in this way, so the caller has to finish the operation
    // itself.
    bool CompletesCancel() const noexcept override { return false; }

protected:
    bool HasOwnAsync() const noexcept override { return static_cast<bool>(m_asyncIO); }

private:
    // Read and Refresh take a copy through this, so that the lock is free again before they call
    // the server.
    DWORD DataConnection() noexcept {
        CsLock lock(m_lock);
        return m_dataConnection;
    }

    ComPtr<IDataObject> m_dataObject;  // from the advise to the unadvise
    DWORD m_dataConnection = 0;        // the data stream's advise
    DWORD m_writeConnection = 0;       // the write-complete stream's advise
};

}  // namespace

// The flag alone picks the way, not which pointers are set. Both interfaces are passed on
// regardless, which lets AsyncState tell a missing interface from a group with none.
std::shared_ptr<ServerGroupPath> ServerGroupPath::Choose(bool connectionPoints,
                                                         ComPtr<IOPCAsyncIO2> io2,
                                                         ComPtr<IOPCAsyncIO> io) noexcept {
    if (connectionPoints) return MakePath<ConnectionPointPath>(std::move(io2), std::move(io));
    return MakePath<DataObjectPath>(std::move(io2), std::move(io));
}

// Until a way is chosen the 1.0 answers apply, IOPCAsyncIO as the interface name among them.
// Nothing is allocated, so the result is never null.
std::shared_ptr<ServerGroupPath> ServerGroupPath::NotBoundYet() noexcept {
    return UnboundPath<DataObjectPath>();
}

// Ready means the interface this way calls is present. On the 2.0 way with only IOPCAsyncIO set
// the answer is Missing; with neither set, as on an unbound path, it is None.
ServerGroupPath::Async ServerGroupPath::AsyncState() const noexcept {
    if (HasOwnAsync()) return Async::Ready;
    return m_asyncIO2 || m_asyncIO ? Async::Missing : Async::None;
}
