// ServerGroupPath: the way a group reaches its server group, chosen each time the group binds
// (Initialize) or rebinds after a loss (Rebind):
// - the 2.0 way when the server group has connection points: IOPCDataCallback advised at its
//   point, reads, writes, refreshes and cancels through IOPCAsyncIO2, every completion told by
//   the client's transaction and a cancel completed by the server;
// - the 1.0 way otherwise: the data stream and the write-complete stream advised through
//   IDataObject, the calls through IOPCAsyncIO, completions told by the server's transaction
//   (the CancelID), no cancel completion.
// One object a binding, fixed but for what its advise made (guarded by its own lock, innermost
// and held over no call). A group that loses its binding, or ends it, takes Unbound() of its
// path in its place: the same way with no interfaces, so that the lines of a lost group still
// name its interface; a call under way keeps the old one, and its interfaces, until it returns.
#pragma once
#include <memory>
#include "module/com_ptr.h"
#include "module/recursive_lock.h"
#include "opcda.h"

class MethodFrame;

class ServerGroupPath {
public:
    // The path of a bound server group: the 2.0 way when it has connection points. io2 and io:
    // its asynchronous interfaces, either may be null. Null when out of memory.
    static std::shared_ptr<ServerGroupPath> Choose(bool connectionPoints, ComPtr<IOPCAsyncIO2> io2,
                                                   ComPtr<IOPCAsyncIO> io) noexcept;
    // The path of a group that has not bound yet: the 1.0 way, with no interfaces.
    static std::shared_ptr<ServerGroupPath> NotBoundYet() noexcept;
    // This path's way with no interfaces (never null).
    virtual std::shared_ptr<ServerGroupPath> Unbound() const noexcept = 0;

    virtual ~ServerGroupPath() = default;
    ServerGroupPath(const ServerGroupPath&) = delete;
    ServerGroupPath& operator=(const ServerGroupPath&) = delete;

    // The asynchronous interface of the path, as its lines name it.
    virtual const wchar_t* AsyncInterfaceName() const noexcept = 0;
    // Whether the path can make asynchronous calls: Ready; Missing (the server group has only
    // the other way's interface); None (neither, or the path is unbound).
    enum class Async { Ready, Missing, None };
    Async AsyncState() const noexcept;

    // The subscription. Advise gives the server the sink (the group's GroupSink): S_FALSE, with
    // its line, when this path cannot advise at all (a 1.0 group without IDataObject).
    virtual HRESULT Advise(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt,
                           IUnknown* sink) noexcept = 0;
    virtual void Unadvise(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept = 0;

    // The asynchronous calls (their lines are the caller's). transaction is the client's; the
    // server's cancel ID comes back in *cancel.
    virtual HRESULT Read(DWORD count, OPCHANDLE* serverHandles, DWORD transaction, DWORD* cancel,
                         HRESULT** errors) noexcept = 0;
    virtual HRESULT Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values,
                          DWORD transaction, DWORD* cancel, HRESULT** errors) noexcept = 0;
    virtual HRESULT Refresh(OPCDATASOURCE source, DWORD transaction, DWORD* cancel) noexcept = 0;
    virtual HRESULT Cancel(DWORD cancelID) noexcept = 0;

    // How the path's completions are told: the transaction a completion of a call carries;
    // whether a refresh with this transaction can be told from the subscription's own data; and
    // whether the server completes a cancel (without, the operation ends at the cancel).
    virtual DWORD CompletionTransaction(DWORD clientTransaction, DWORD cancelID) const noexcept = 0;
    virtual bool KeepsRefresh(DWORD transaction) const noexcept = 0;
    virtual bool CompletesCancel() const noexcept = 0;

protected:
    ServerGroupPath(ComPtr<IOPCAsyncIO2> io2, ComPtr<IOPCAsyncIO> io) noexcept
        : m_asyncIO2(std::move(io2)), m_asyncIO(std::move(io)) {}
    // Whether this path's own interface is there.
    virtual bool HasOwnAsync() const noexcept = 0;

    const ComPtr<IOPCAsyncIO2> m_asyncIO2;
    const ComPtr<IOPCAsyncIO> m_asyncIO;
    RecursiveLock m_lock;  // guards what the derived paths' advise made
};
