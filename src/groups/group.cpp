#include "groups/group.h"

#include <cwchar>
#include <optional>
#include "convert/stream10_variant.h"
#include "groups/groups.h"
#include "items/items.h"
#include "groups/group_sink.h"
#include "module/handle_table.h"
#include "module/transport_error.h"
#include "trace/frame.h"

namespace {

// The process-wide table of group handles.
HandleTable<COPCGroup>& GroupHandles() noexcept {
    static HandleTable<COPCGroup> table;
    return table;
}

}  // namespace

// Changes of the group's state at the server run one at a time per group: the subscription
// (its advise, unadvise and flag), the SetState members and the unbinding. m_stateChange is
// held across those server calls (unlike m_cs), so it is never taken by the server's callbacks,
// nor under m_cs. Two kinds of call must not wait for it, since the holder may be waiting for
// them through the server: a call from a client's sink on the holder's own thread (a prime-first
// callback inside DAdvise) and one from inside a server callback on another thread. Such an
// IsSubscribed put leaves its wish in m_wantSubscribed for the holder, which applies it before it
// lets go; other state puts then go ahead unserialized.
class COPCGroup::StateChange {
public:
    // forSubscription: the caller only needs m_wantSubscribed applied.
    StateChange(COPCGroup& group, bool forSubscription) noexcept : m_group(group) {
        const DWORD self = GetCurrentThreadId();
        {
            CsLock lock(group.m_cs);
            const DWORD holder = group.m_stateChanger;
            const bool handOver = holder != 0 && (holder == self ? forSubscription : InServerCallback());
            if (handOver) return;
        }
        group.m_stateChange.lock();
        CsLock lock(group.m_cs);
        group.m_stateChanger = self;
        ++group.m_stateChangeDepth;
        m_held = true;
    }
    StateChange(const StateChange&) = delete;
    StateChange& operator=(const StateChange&) = delete;
    ~StateChange() { Finish(); }

    // Applies what IsSubscribed puts left meanwhile (the outermost hold only), then lets go.
    // Returns the result of the application.
    HRESULT Finish(const MethodFrame* frame = nullptr) noexcept {
        if (!m_held) return S_OK;
        HRESULT hr = Apply(frame, true);
        m_held = false;
        m_group.m_stateChange.unlock();
        return hr;
    }

    // Brings the subscription to m_wantSubscribed, keeping the hold (unless letGo, in which case
    // the last check and the end of the hold are one step under m_cs, so that no wish left by
    // another thread is lost).
    HRESULT Apply(const MethodFrame* frame, bool letGo = false) noexcept {
        if (!m_held) return S_OK;
        HRESULT hr = S_OK;
        for (;;) {
            bool subscribe;
            {
                CsLock lock(m_group.m_cs);
                const bool have = m_group.m_isSubscribed != 0;
                // After a failure the wish is given up: the failure is the put's answer.
                if (FAILED(hr)) m_group.m_wantSubscribed = have;
                const bool nested = m_group.m_stateChangeDepth > 1;
                // While the connection is lost the wish waits for the next connection.
                const bool lost = FAILED(m_group.m_lostError);
                if (nested || lost || m_group.m_wantSubscribed == have) {
                    if (letGo && --m_group.m_stateChangeDepth == 0) m_group.m_stateChanger = 0;
                    return hr;
                }
                subscribe = m_group.m_wantSubscribed;
            }
            // A wish handed over by another put is applied under that member's label.
            std::optional<MethodFrame> own;
            if (!frame) own.emplace(L"COPCGroup::put_IsSubscribed");
            const MethodFrame& use = frame ? *frame : *own;
            ComPtr<IOPCGroupStateMgt> stateMgt = m_group.GroupStateMgt();
            if (!stateMgt) {
                hr = use.NoInterface(L"IOPCGroupStateMgt", E_FAIL);
            } else if (subscribe) {
                hr = m_group.Subscribe(use, stateMgt.Get());
            } else {
                m_group.Unsubscribe(use, stateMgt.Get());
            }
        }
    }

private:
    COPCGroup& m_group;
    bool m_held = false;
};

COPCGroup::COPCGroup() noexcept = default;

COPCGroup::~COPCGroup() {
    if (m_handle) GroupHandles().Erase(m_handle);
}

HRESULT COPCGroup::FinalConstruct() {
    m_handle = GroupHandles().Insert(this);
    if (!m_handle) return E_OUTOFMEMORY;
    HRESULT sinkMade = Make(m_sink, this);
    if (FAILED(sinkMade)) return sinkMade;
    m_clientHandle = static_cast<LONG>(m_handle);
    HRESULT hr = Make(m_pItems);
    if (FAILED(hr)) return hr;
    m_pItems->SetGroup(this);
    return S_OK;
}

void COPCGroup::FinalRelease() {
    Uninitialize();
    if (m_sink) {
        // The sink may outlive the group in a server's hands: it reaches nothing from now on.
        m_sink->Link().Cut();
        if (m_sinkMarshalled) CoDisconnectObject(m_sink->GetUnknown(), 0);
    }
    if (m_pItems) m_pItems->SetGroup(nullptr);
}

ComPtr<COPCGroup> COPCGroup::FromHandle(DWORD handle) noexcept {
    return GroupHandles().Lookup(handle);
}

bool COPCGroup::IsBound() noexcept {
    errorinfo::UseServerOf(this);
    bool bound;
    {
        CsLock lock(m_cs);
        bound = static_cast<bool>(m_pParent);
    }
    if (!bound) errorinfo::NoteUnbound();
    return bound;
}

ComPtr<IOPCGroup> COPCGroup::LiveParent() noexcept {
    if (!TryAddRef()) return nullptr;
    return ComPtr<IOPCGroup>::Attach(this);
}

ComPtr<IOPCServer> COPCGroup::ServerForErrorText(LCID& locale) noexcept {
    ComPtr<COPCGroups> parent = Parent();
    return parent ? parent->ServerForErrorText(locale) : nullptr;
}

OPCHANDLE COPCGroup::ServerGroupHandle() noexcept {
    CsLock lock(m_cs);
    return m_serverHandle;
}

bool COPCGroup::NameEquals(BSTR name) noexcept {
    if (!name) return false;
    CsLock lock(m_cs);
    if (!m_name) return false;
    UINT length = SysStringLen(name);
    return m_name.Length() == length && wmemcmp(m_name.Get(), name, length) == 0;
}

LONG COPCGroup::ClientHandle() noexcept {
    CsLock lock(m_cs);
    return m_clientHandle;
}

ComPtr<COPCGroups> COPCGroup::Parent() noexcept {
    CsLock lock(m_cs);
    return m_pParent;
}

ComPtr<IOPCGroupStateMgt> COPCGroup::GroupStateMgt() noexcept {
    CsLock lock(m_cs);
    return m_pGroupStateMgt;
}

ComPtr<IOPCSyncIO> COPCGroup::SyncIO() noexcept {
    CsLock lock(m_cs);
    return m_pSyncIO;
}

ComPtr<IOPCAsyncIO2> COPCGroup::AsyncIO2() noexcept {
    CsLock lock(m_cs);
    return m_pAsyncIO2;
}

ComPtr<IOPCAsyncIO> COPCGroup::AsyncIO() noexcept {
    CsLock lock(m_cs);
    return m_pAsyncIO;
}

HRESULT COPCGroup::Initialize(COPCGroups* pParent, IUnknown* pUnknown, const wchar_t* name) noexcept {
    MethodFrame frame(L"COPCGroup::Initialize");
    if (!CheckPtr(frame, L"pParent", pParent)) return E_INVALIDARG;
    if (!CheckPtr(frame, L"pUnknown", pUnknown)) return E_INVALIDARG;

    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCSyncIO> syncIO;
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IOPCAsyncIO> asyncIO;
    pUnknown->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.PutVoid());
    if (stateMgt) {
        stateMgt.As(syncIO);
        stateMgt.As(asyncIO2);
        stateMgt.As(asyncIO);
    }
    {
        CsLock lock(m_cs);
        m_pParent = pParent;
        m_pGroupStateMgt = stateMgt;
        m_pSyncIO = syncIO;
        m_pAsyncIO2 = asyncIO2;
        m_pAsyncIO = asyncIO;
        // The name the group was added with, until the server reports its own.
        if (name) m_name = Bstr(name);
    }
    m_pItems->Connect(pUnknown);
    if (!stateMgt) return frame.NoInterface(L"IOPCGroupStateMgt", E_INVALIDARG);

    // The state cache, the name included, as the server group reports it.
    Bstr reported;
    HRESULT hr = ReadState(frame, &reported);
    if (FAILED(hr)) return hr;

    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    if (SUCCEEDED(stateMgt.As(container)) && container) m_useConnectionPoints = true;
    return frame.Succeed();
}

void COPCGroup::Uninitialize() noexcept {
    MethodFrame frame(L"COPCGroup::Uninitialize");
    put_IsSubscribed(VARIANT_FALSE);
    // Unbound inside one state change, so that no subscription made meanwhile by another thread
    // outlives the binding.
    StateChange change(*this, false);
    {
        CsLock lock(m_cs);
        m_wantSubscribed = false;
    }
    change.Apply(nullptr);
    if (m_pItems) m_pItems->Disconnect();
    ComPtr<IOPCSyncIO> syncIO;
    ComPtr<IOPCAsyncIO> asyncIO;
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IDataObject> dataObject;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<COPCGroups> parent;
    {
        // Taken out under the lock, released after it (a release may reach the OPC server).
        CsLock lock(m_cs);
        syncIO.Swap(m_pSyncIO);
        asyncIO.Swap(m_pAsyncIO);
        asyncIO2.Swap(m_pAsyncIO2);
        dataObject.Swap(m_pDataObject);
        stateMgt.Swap(m_pGroupStateMgt);
        m_name.Reset();
        parent.Swap(m_pParent);
        m_wantSubscribed = false;
        ForgetOperationsLocked();
    }
    change.Finish();
    m_sink->Link().WaitIdle();
    syncIO.Reset();
    asyncIO.Reset();
    asyncIO2.Reset();
    dataObject.Reset();
    stateMgt.Reset();
    parent.Reset();
    frame.Succeed();
}

// ---- recovery ----

bool COPCGroup::IsLost() noexcept {
    CsLock lock(m_cs);
    return m_pParent && FAILED(m_lostError);
}

HRESULT COPCGroup::NotBound(const MethodFrame& frame, const wchar_t* interfaceName,
                            HRESULT fallback) noexcept {
    HRESULT lost;
    {
        CsLock lock(m_cs);
        lost = m_lostError;
    }
    if (FAILED(lost)) {
        TraceRefusal(frame, interfaceName, lost);
        return lost;
    }
    frame.NoInterface(interfaceName, fallback);
    errorinfo::NoteUnbound();
    return fallback;
}

void COPCGroup::Lose(HRESULT lostError) noexcept {
    // Inside a state change, so that a subscription under way on another thread ends first.
    StateChange change(*this, false);
    ComPtr<IOPCSyncIO> syncIO;
    ComPtr<IOPCAsyncIO> asyncIO;
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IDataObject> dataObject;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    {
        CsLock lock(m_cs);
        if (!m_pParent) return;
        syncIO.Swap(m_pSyncIO);
        asyncIO.Swap(m_pAsyncIO);
        asyncIO2.Swap(m_pAsyncIO2);
        dataObject.Swap(m_pDataObject);
        stateMgt.Swap(m_pGroupStateMgt);
        // The wish (m_wantSubscribed) stays: the next connection subscribes again.
        m_isSubscribed = VARIANT_FALSE;
        m_adviseCookie = 0;
        m_writeAdviseCookie = 0;
        TakeLostOperationsLocked(lostError);
        ++m_connection;
        m_lastLossError = lostError;
        m_lostError = lostError;
    }
    // Callbacks still under way finish; new ones are turned away until the next subscription,
    // and the lost server loses its references to the sink: also those an in-process server
    // marshalled itself, whose calls queued for a single-threaded client's thread would
    // otherwise reach the next connection's subscription.
    m_sink->Link().Close();
    CoDisconnectObject(m_sink->GetUnknown(), 0);
    m_pItems->Lose(lostError);
    change.Finish();
}

PendingTransactions& COPCGroup::PendingOf(AsyncKind kind) noexcept {
    switch (kind) {
    case AsyncKind::Read: return m_pendingReads;
    case AsyncKind::Write: return m_pendingWrites;
    default: return m_pendingRefreshes;
    }
}

void COPCGroup::TakeLostOperationsLocked(HRESULT error) noexcept {
    m_cs.AssertHeld();
    for (AsyncKind kind : {AsyncKind::Read, AsyncKind::Write, AsyncKind::Refresh}) {
        for (PendingTransactions::Entry& operation : PendingOf(kind).TakeAll()) {
            try {
                m_lostOperations.push_back(LostOperation{kind, std::move(operation), error});
            } catch (...) {
                // Out of memory: that operation's completion never comes, as without recovery.
            }
        }
    }
}

void COPCGroup::ForgetOperationsLocked() noexcept {
    m_cs.AssertHeld();
    for (AsyncKind kind : {AsyncKind::Read, AsyncKind::Write, AsyncKind::Refresh}) PendingOf(kind).TakeAll();
    m_lostOperations.clear();
    m_failedOperations.clear();
}

bool COPCGroup::TracksOperations() noexcept {
    ComPtr<COPCGroups> parent = Parent();
    return parent && parent->RecoveryOn();
}

COPCGroup::AsyncBooking COPCGroup::BeginAsync(AsyncKind kind, bool keep) noexcept {
    CsLock lock(m_cs);
    if (!keep) return {kind, nullptr, m_connection};
    PendingTransactions& pending = PendingOf(kind);
    pending.Begin();
    return {kind, &pending, m_connection};
}

void COPCGroup::EndAsync(const AsyncBooking& booking, HRESULT hr, DWORD transaction,
                         std::vector<DWORD> items) noexcept {
    if (!booking.pending) return;
    bool lost = false;
    {
        CsLock lock(m_cs);
        // Accepted by a server that was lost before the call returned (the connection may even
        // be back by now): that server will never complete the operation.
        if (booking.pending->End(SUCCEEDED(hr), transaction, items) &&
            (FAILED(m_lostError) || booking.connection != m_connection)) {
            try {
                m_lostOperations.push_back(
                    LostOperation{booking.kind, booking.pending->TakeLast(), m_lastLossError});
                lost = true;
            } catch (...) {
            }
        }
    }
    if (lost) CompleteLostOperations();
}

// Under m_cs: an operation of the kind (any kind when null) that the loss took. 1: taken back
// from the loss (the server completed it after all); 0: completed with the loss's error already;
// -1: neither.
int COPCGroup::TakeLostLocked(const AsyncKind* kind, DWORD transaction) noexcept {
    m_cs.AssertHeld();
    auto matches = [&](AsyncKind k, DWORD t) { return (!kind || k == *kind) && t == transaction; };
    for (auto it = m_lostOperations.begin(); it != m_lostOperations.end(); ++it) {
        if (matches(it->kind, it->operation.transaction)) {
            m_lostOperations.erase(it);
            return 1;
        }
    }
    for (auto it = m_failedOperations.begin(); it != m_failedOperations.end(); ++it) {
        if (matches(it->first, it->second)) {
            m_failedOperations.erase(it);
            return 0;
        }
    }
    return -1;
}

// A completion of a transaction the client never started (or one completed already) is dropped.
bool COPCGroup::TakeCompletion(AsyncKind kind, DWORD transaction, bool* known) noexcept {
    int lost;
    {
        CsLock lock(m_cs);
        lost = PendingOf(kind).Complete(transaction) ? 1 : TakeLostLocked(&kind, transaction);
    }
    if (known) *known = lost >= 0;
    // The 1.0 data stream asks for a read first, then for a refresh: the refresh's answer counts.
    if (lost < 0 && (kind != AsyncKind::Read || !known)) TraceUnknownCompletion(transaction);
    return lost > 0;
}

bool COPCGroup::TakeCancelCompletion(DWORD transaction) noexcept {
    int lost;
    {
        CsLock lock(m_cs);
        if (m_pendingReads.Remove(transaction) || m_pendingWrites.Remove(transaction) ||
            m_pendingRefreshes.Remove(transaction))
            return true;
        lost = TakeLostLocked(nullptr, transaction);
    }
    // A 2.0 refresh with transaction 0 is not kept: its cancellation is raised all the same.
    if (lost < 0 && transaction != 0) TraceUnknownCompletion(transaction);
    return lost > 0 || (lost < 0 && transaction == 0);
}

void COPCGroup::TraceUnknownCompletion(DWORD transaction) noexcept {
    TraceError(L"COPCGroup, 'Completion of Transaction=%u, which the client did not start or which was completed already: dropped'",
               static_cast<unsigned>(transaction));
}

void COPCGroup::InitializeLost(COPCGroups* pParent, Settings state, HRESULT lostError) noexcept {
    m_pItems->Lose(lostError);
    CsLock lock(m_cs);
    m_pParent = pParent;
    m_name.Swap(state.name);
    m_isActive = state.active;
    m_updateRate = state.updateRate;
    m_timeBias = state.timeBias;
    m_deadband = state.deadband;
    m_localeID = state.localeID;
    m_lostError = lostError;
}

bool COPCGroup::LostSettings(Settings& state) noexcept {
    CsLock lock(m_cs);
    if (!m_pParent || SUCCEEDED(m_lostError)) return false;
    state.name = Bstr::Copy(m_name.Get());
    state.active = m_isActive;
    state.updateRate = m_updateRate;
    state.timeBias = m_timeBias;
    state.deadband = m_deadband;
    state.localeID = m_localeID;
    return true;
}

HRESULT COPCGroup::Rebind(IUnknown* serverGroup, OPCHANDLE serverHandle, DWORD revisedRate) noexcept {
    MethodFrame frame(L"COPCGroup::Rebind");
    if (!CheckPtr(frame, L"pUnknown", serverGroup)) return E_INVALIDARG;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCSyncIO> syncIO;
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IOPCAsyncIO> asyncIO;
    serverGroup->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.PutVoid());
    if (!stateMgt) return frame.NoInterface(L"IOPCGroupStateMgt", E_NOINTERFACE);
    stateMgt.As(syncIO);
    stateMgt.As(asyncIO2);
    stateMgt.As(asyncIO);
    ComPtr<IConnectionPointContainer> container;
    stateMgt.As(container);
    // The items go in before the group is published as bound to the new server group, so that
    // a client's AddItems meanwhile waits for the next connection instead of being added twice.
    HRESULT hr = m_pItems->Recover(serverGroup);
    if (IsTransportError(hr)) return hr;
    {
        CsLock lock(m_cs);
        if (!m_pParent) return S_OK;  // removed meanwhile: the collection removes it
        m_useConnectionPoints = static_cast<bool>(container);
        m_pGroupStateMgt = stateMgt;
        m_pSyncIO = syncIO;
        m_pAsyncIO2 = asyncIO2;
        m_pAsyncIO = asyncIO;
        m_serverHandle = serverHandle;
        m_updateRate = revisedRate;
        m_lostError = S_OK;
        m_failedOperations.clear();  // the lost server's late completions can no longer come
    }
    // Subscribed again when the client wanted it, as a put of IsSubscribed would.
    StateChange change(*this, true);
    hr = change.Finish(&frame);
    if (IsTransportError(hr)) return hr;
    return frame.Succeed();
}

// ---- state ----

HRESULT COPCGroup::ReadState(const MethodFrame& frame, Bstr* name) noexcept {
    ComPtr<IOPCGroupStateMgt> stateMgt;
    {
        CsLock lock(m_cs);
        stateMgt = m_pGroupStateMgt;
        // While the connection is lost the cache is the group's state.
        if (!stateMgt && FAILED(m_lostError)) {
            if (name) *name = Bstr::Copy(m_name.Get());
            return S_OK;
        }
    }
    if (!stateMgt) return frame.NoInterface(L"IOPCGroupStateMgt", E_FAIL);
    DWORD updateRate = 0, localeID = 0;
    BOOL active = FALSE;
    LONG timeBias = 0;
    FLOAT deadband = 0.0f;
    OPCHANDLE clientGroup = 0, serverGroup = 0;
    TaskMem<wchar_t> read;
    DWORD generation;
    {
        CsLock lock(m_cs);
        generation = m_stateGeneration;
    }
    HRESULT hr = frame.Call(L"GetState", [&] {
        return stateMgt->GetState(&updateRate, &active, read.Put(), &timeBias, &deadband,
                                  &localeID, &clientGroup, &serverGroup);
    });
    if (FAILED(hr)) return hr;
    CsLock lock(m_cs);
    m_serverHandle = serverGroup;
    // A state written while this read was under way is newer than what it read.
    const bool current = generation == m_stateGeneration;
    if (current) {
        m_updateRate = updateRate;
        m_isActive = active;
        m_timeBias = timeBias;
        m_deadband = deadband;
        m_localeID = localeID;
    }
    // A server that reports no name leaves the one the client knows.
    if (!read) TraceError(L"%s, 'GetState returned no name: the group keeps its name'", frame.Name());
    if (name) {
        if (current && read) m_name = Bstr(read.Get());
        *name = current || !read ? Bstr::Copy(m_name.Get()) : Bstr(read.Get());
    }
    return S_OK;
}

HRESULT COPCGroup::WriteState(const MethodFrame& frame, DWORD* updateRate, BOOL* active,
                              LONG* timeBias, FLOAT* deadband, DWORD* localeID) noexcept {
    ComPtr<IOPCGroupStateMgt> stateMgt = GroupStateMgt();
    if (!stateMgt) return NotBound(frame, L"IOPCGroupStateMgt", E_FAIL);
    // One SetState at a time, so that the cache ends as the server's state does.
    StateChange change(*this, false);
    DWORD revised = 0;
    HRESULT hr = frame.Call(L"SetState", [&] {
        return stateMgt->SetState(updateRate, &revised, active, timeBias, deadband, localeID,
                                  nullptr);
    });
    if (SUCCEEDED(hr)) {
        CsLock lock(m_cs);
        ++m_stateGeneration;
        if (updateRate) m_updateRate = revised;
        if (active) m_isActive = *active;
        if (timeBias) m_timeBias = *timeBias;
        if (deadband) m_deadband = *deadband;
        if (localeID) m_localeID = *localeID;
    }
    change.Finish();
    return hr;
}

STDMETHODIMP COPCGroup::get_Parent(IOPCAutoServer** ppParent) {
    MethodFrame frame(L"COPCGroup::get_Parent");
    ComPtr<COPCGroups> parent = Parent();
    if (!parent) return E_FAIL;
    if (!CheckPtr(frame, L"ppParent", ppParent)) return E_INVALIDARG;
    *ppParent = nullptr;
    parent->get_Parent(ppParent);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_Name(BSTR* pName) {
    MethodFrame frame(L"COPCGroup::get_Name");
    if (!IsBound()) return E_FAIL;
    if (!CheckStringPtr(frame, L"pName", pName, false)) return E_INVALIDARG;
    *pName = nullptr;
    Bstr name;
    HRESULT hr = ReadState(frame, &name);
    if (FAILED(hr)) return hr;
    *pName = name.Detach();
    CheckStringPtr(frame, L"pName", pName, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::put_Name(BSTR Name) {
    MethodFrame frame(L"COPCGroup::put_Name");
    if (!IsBound()) return E_FAIL;
    TraceArgString(frame, L"Name", Name);
    ComPtr<IOPCGroupStateMgt> stateMgt = GroupStateMgt();
    if (!stateMgt) return NotBound(frame, L"IOPCGroupStateMgt", E_FAIL);
    Bstr current;
    {
        CsLock lock(m_cs);
        current = Bstr::Copy(m_name.Get());
    }
    if (VarBstrCmp(Name, current.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return frame.Succeed();
    StateChange change(*this, false);
    HRESULT hr = frame.Call(L"SetName", [&] { return stateMgt->SetName(Name ? Name : L""); });
    if (SUCCEEDED(hr)) {
        CsLock lock(m_cs);
        ++m_stateGeneration;
        m_name = Bstr::Copy(Name);
    }
    change.Finish();
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_IsPublic(VARIANT_BOOL* pIsPublic) {
    MethodFrame frame(L"COPCGroup::get_IsPublic");
    if (!IsBound()) return E_FAIL;
    if (!CheckShortPtr(frame, L"pIsPublic", pIsPublic, false)) return E_INVALIDARG;
    *pIsPublic = VARIANT_FALSE;
    CheckShortPtr(frame, L"pIsPublic", pIsPublic, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_IsActive(VARIANT_BOOL* pIsActive) {
    MethodFrame frame(L"COPCGroup::get_IsActive");
    if (!IsBound()) return E_FAIL;
    if (!CheckShortPtr(frame, L"pIsActive", pIsActive, false)) return E_INVALIDARG;
    *pIsActive = VARIANT_FALSE;
    HRESULT hr = ReadState(frame, nullptr);
    if (FAILED(hr)) return hr;
    {
        CsLock lock(m_cs);
        *pIsActive = m_isActive ? VARIANT_TRUE : VARIANT_FALSE;
    }
    CheckShortPtr(frame, L"pIsActive", pIsActive, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::put_IsActive(VARIANT_BOOL IsActive) {
    MethodFrame frame(L"COPCGroup::put_IsActive");
    if (!IsBound()) return E_FAIL;
    TraceArgShort(frame, L"IsActive", IsActive);
    BOOL active = IsActive == VARIANT_TRUE ? TRUE : FALSE;
    HRESULT hr = WriteState(frame, nullptr, &active, nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_IsSubscribed(VARIANT_BOOL* pIsSubscribed) {
    MethodFrame frame(L"COPCGroup::get_IsSubscribed");
    if (!IsBound()) return E_FAIL;
    if (!CheckShortPtr(frame, L"pIsSubscribed", pIsSubscribed, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pIsSubscribed = m_isSubscribed;
    }
    CheckShortPtr(frame, L"pIsSubscribed", pIsSubscribed, true);
    return frame.Succeed();
}

// Any non-zero value subscribes. Compared as subscribed / not subscribed, so that 1 after -1
// makes no second connection.
STDMETHODIMP COPCGroup::put_IsSubscribed(VARIANT_BOOL IsSubscribed) {
    MethodFrame frame(L"COPCGroup::put_IsSubscribed");
    if (!IsBound()) return E_FAIL;
    TraceArgShort(frame, L"IsSubscribed", IsSubscribed);
    // While the connection is lost the wish is kept for the next connection.
    if (!GroupStateMgt() && !IsLost()) return frame.NoInterface(L"IOPCGroupStateMgt", E_FAIL);
    return ChangeSubscription(frame, IsSubscribed != 0);
}

HRESULT COPCGroup::ChangeSubscription(const MethodFrame& frame, bool wanted) noexcept {
    {
        CsLock lock(m_cs);
        m_wantSubscribed = wanted;
    }
    StateChange change(*this, true);
    HRESULT hr = change.Finish(&frame);
    // Whichever thread's state change ended the subscription, the callbacks that were under way
    // on other threads are waited for here, with no lock held (new ones were turned away at
    // once): once the put of False returns, no event of the group reaches a sink.
    if (!wanted) {
        m_sink->Link().WaitIdle();
        // Unsubscribed: no completion of the operations under way reaches the client any more.
        CsLock lock(m_cs);
        if (!m_isSubscribed) ForgetOperationsLocked();
    }
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;  // a 1.0 group without IDataObject: no OUT line
    return frame.Succeed();
}

HRESULT COPCGroup::Subscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept {
    if (IsProxy(stateMgt)) {
        CsLock lock(m_cs);
        m_sinkMarshalled = true;
    }
    // Open before the advise: a server may send its first data from inside it.
    CallbackLink<COPCGroup>& link = m_sink->Link();
    link.Open();
    struct CloseUnlessAdvised {
        CallbackLink<COPCGroup>& link;
        bool advised = false;
        ~CloseUnlessAdvised() {
            if (!advised) link.Close();
        }
    } closeUnlessAdvised{link};

    if (m_useConnectionPoints) {
        frame.Invoke(L"QueryInterface");
        ComPtr<IConnectionPointContainer> container;
        stateMgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        DWORD cookie = 0;
        const bool advising = static_cast<bool>(container);
        if (!advising) {
            frame.NoInterface(L"IConnectionPointContainer", S_OK);
        } else {
            ComPtr<IConnectionPoint> point;
            HRESULT hr = frame.Call(L"FindConnectionPoint", [&] {
                return container->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
            });
            container.Reset();
            if (FAILED(hr)) return hr;
            if (!point) return frame.Failed(L"FindConnectionPoint", E_POINTER);
            hr = frame.Call(L"Advise", [&] { return point->Advise(m_sink->GetUnknown(), &cookie); });
            if (FAILED(hr)) return hr;
        }
        closeUnlessAdvised.advised = true;
        CsLock lock(m_cs);
        if (advising) m_adviseCookie = cookie;
        m_isSubscribed = VARIANT_TRUE;
        return S_OK;
    }

    // 1.0 path: the data stream and the write-complete stream, each its own advise.
    ComPtr<IDataObject> dataObject;
    stateMgt->QueryInterface(IID_IDataObject, dataObject.PutVoid());
    {
        CsLock lock(m_cs);
        m_pDataObject = dataObject;
    }
    if (!dataObject) {
        TraceNoInterface(frame, L"IDataObject");
        // The flag stays as it is: the wish is given up rather than tried again.
        CsLock lock(m_cs);
        m_wantSubscribed = m_isSubscribed != 0;
        return S_FALSE;
    }
    ComPtr<IAdviseSink> adviseSink;
    HRESULT hr = m_sink->QueryInterface(IID_IAdviseSink, adviseSink.PutVoid());
    if (FAILED(hr)) return frame.NoInterface(L"IAdviseSink", hr);
    FORMATETC format = {static_cast<CLIPFORMAT>(cfDataTime), nullptr, DVASPECT_CONTENT, -1,
                        TYMED_HGLOBAL};
    DWORD dataCookie = 0, writeCookie = 0;
    hr = frame.Call(L"DAdvise", [&] {
        return dataObject->DAdvise(&format, ADVF_PRIMEFIRST, adviseSink.Get(), &dataCookie);
    });
    if (SUCCEEDED(hr)) {
        format.cfFormat = static_cast<CLIPFORMAT>(cfWriteComplete);
        frame.Invoke(L"DAdvise");
        dataObject->DAdvise(&format, ADVF_PRIMEFIRST, adviseSink.Get(), &writeCookie);
    }
    closeUnlessAdvised.advised = true;
    CsLock lock(m_cs);
    m_adviseCookie = dataCookie;
    m_writeAdviseCookie = writeCookie;
    m_isSubscribed = VARIANT_TRUE;
    return S_OK;
}

void COPCGroup::Unsubscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept {
    if (m_useConnectionPoints) {
        frame.Invoke(L"QueryInterface");
        ComPtr<IConnectionPointContainer> container;
        stateMgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (!container) {
            TraceNoInterface(frame, L"IConnectionPointContainer");
        } else {
            ComPtr<IConnectionPoint> point;
            frame.Invoke(L"FindConnectionPoint");
            container->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
            if (point) {
                DWORD cookie;
                {
                    CsLock lock(m_cs);
                    cookie = m_adviseCookie;
                }
                frame.Invoke(L"Unadvise");
                point->Unadvise(cookie);
            }
        }
    } else {
        ComPtr<IDataObject> dataObject;
        DWORD dataCookie, writeCookie;
        {
            CsLock lock(m_cs);
            dataObject.Swap(m_pDataObject);
            dataCookie = m_adviseCookie;
            writeCookie = m_writeAdviseCookie;
            m_adviseCookie = 0;
            m_writeAdviseCookie = 0;
        }
        if (dataObject) {
            frame.Invoke(L"DUnadvise");
            dataObject->DUnadvise(dataCookie);
            frame.Invoke(L"DUnadvise");
            dataObject->DUnadvise(writeCookie);
        }
    }
    bool marshalled;
    {
        CsLock lock(m_cs);
        m_isSubscribed = VARIANT_FALSE;
        marshalled = m_sinkMarshalled;
    }
    m_sink->Link().Close();
    // A server in another process that cannot take the unadvise any more (its process ended)
    // keeps its references to the sink in the stub for good (Wine has no ping to drop them):
    // they are cut here, inside the state change, so that no later subscription's are.
    if (marshalled) CoDisconnectObject(m_sink->GetUnknown(), 0);
}

STDMETHODIMP COPCGroup::get_ClientHandle(LONG* pClientHandle) {
    MethodFrame frame(L"COPCGroup::get_ClientHandle");
    if (!IsBound()) return E_FAIL;
    if (!CheckLongPtr(frame, L"pClientHandle", pClientHandle, false)) return E_INVALIDARG;
    *pClientHandle = ClientHandle();
    CheckLongPtr(frame, L"pClientHandle", pClientHandle, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::put_ClientHandle(LONG ClientHandle) {
    MethodFrame frame(L"COPCGroup::put_ClientHandle");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"ClientHandle", ClientHandle);
    {
        CsLock lock(m_cs);
        m_clientHandle = ClientHandle;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_ServerHandle(LONG* pServerHandle) {
    MethodFrame frame(L"COPCGroup::get_ServerHandle");
    if (!IsBound()) return E_FAIL;
    if (!CheckLongPtr(frame, L"pServerHandle", pServerHandle, false)) return E_INVALIDARG;
    *pServerHandle = static_cast<LONG>(m_handle);
    CheckLongPtr(frame, L"pServerHandle", pServerHandle, true);
    return frame.Succeed();
}

// A long-valued state property: the cache refreshed from the server group, then the field.
template <class ReadField>
HRESULT COPCGroup::GetLongState(const wchar_t* label, const wchar_t* argument, LONG* out,
                                ReadField readField) noexcept {
    MethodFrame frame(label);
    if (!IsBound()) return E_FAIL;
    if (!CheckLongPtr(frame, argument, out, false)) return E_INVALIDARG;
    *out = 0;
    HRESULT hr = ReadState(frame, nullptr);
    if (FAILED(hr)) return hr;
    {
        CsLock lock(m_cs);
        *out = readField();
    }
    CheckLongPtr(frame, argument, out, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_LocaleID(LONG* pLocaleID) {
    return GetLongState(L"COPCGroup::get_LocaleID", L"pLocaleID", pLocaleID, [this] { return static_cast<LONG>(m_localeID); });
}

STDMETHODIMP COPCGroup::put_LocaleID(LONG LocaleID) {
    MethodFrame frame(L"COPCGroup::put_LocaleID");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"LocaleID", LocaleID);
    DWORD locale = static_cast<DWORD>(LocaleID);
    HRESULT hr = WriteState(frame, nullptr, nullptr, nullptr, nullptr, &locale);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_TimeBias(LONG* pTimeBias) {
    return GetLongState(L"COPCGroup::get_TimeBias", L"pTimeBias", pTimeBias, [this] { return static_cast<LONG>(m_timeBias); });
}

STDMETHODIMP COPCGroup::put_TimeBias(LONG TimeBias) {
    MethodFrame frame(L"COPCGroup::put_TimeBias");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"TimeBias", TimeBias);
    HRESULT hr = WriteState(frame, nullptr, nullptr, &TimeBias, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_DeadBand(float* pDeadBand) {
    MethodFrame frame(L"COPCGroup::get_DeadBand");
    if (!IsBound()) return E_FAIL;
    if (!CheckPtr(frame, L"pDeadBand", pDeadBand)) return E_INVALIDARG;
    *pDeadBand = 0.0f;
    HRESULT hr = ReadState(frame, nullptr);
    if (FAILED(hr)) return hr;
    {
        CsLock lock(m_cs);
        *pDeadBand = m_deadband;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::put_DeadBand(float DeadBand) {
    MethodFrame frame(L"COPCGroup::put_DeadBand");
    if (!IsBound()) return E_FAIL;
    TraceArgFloat(frame, L"DeadBand", DeadBand);
    HRESULT hr = WriteState(frame, nullptr, nullptr, nullptr, &DeadBand, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_UpdateRate(LONG* pUpdateRate) {
    // A server's rate above what a LONG holds reads as the largest one, never as negative.
    return GetLongState(L"COPCGroup::get_UpdateRate", L"pUpdateRate", pUpdateRate, [this] {
        return m_updateRate > static_cast<DWORD>(LONG_MAX) ? LONG_MAX : static_cast<LONG>(m_updateRate);
    });
}

STDMETHODIMP COPCGroup::put_UpdateRate(LONG UpdateRate) {
    MethodFrame frame(L"COPCGroup::put_UpdateRate");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"UpdateRate", UpdateRate);
    DWORD rate = static_cast<DWORD>(UpdateRate);
    HRESULT hr = WriteState(frame, &rate, nullptr, nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_OPCItems(OPCItems** ppItems) {
    MethodFrame frame(L"COPCGroup::get_OPCItems");
    if (!IsBound()) return E_FAIL;
    if (!CheckPtr(frame, L"ppItems", ppItems)) return E_INVALIDARG;
    *ppItems = nullptr;
    m_pItems->QueryInterface(IID_OPCItems, reinterpret_cast<void**>(ppItems));
    return frame.Succeed();
}
