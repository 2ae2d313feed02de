/*
 * Presents one OPC server group to an Automation client as COPCGroup: its properties, its items
 * and its subscription. A group counts as bound while it has a parent, and as lost while it also
 * has no state interface on a lost connection. Initialize binds it, Lose takes the server
 * interfaces away, Rebind puts new ones in, and Uninitialize ends the binding. State properties
 * pass through ReadState and WriteState, which keep a cache that answers during a loss. Fields
 * shared between threads are guarded by m_cs, which the subscription and the operations share;
 * interfaces are copied out under it and called after it.
 */
#include "groups/group.h"

#include <cwchar>
#include "groups/groups.h"
#include "groups/server_group_path.h"
#include "items/items.h"
#include "module/handle_table.h"
#include "module/transport_error.h"
#include "trace/frame.h"

namespace {

// The process-wide table of group handles.
HandleTable<COPCGroup>& GroupHandles() noexcept {
    // Built on first use, so a group created early finds the table ready.
    static HandleTable<COPCGroup> table;
    return table;
}

}  // namespace

// The connection and the path start as placeholder objects instead of null, since methods such as
// AwaitsConnectionLocked and TakeInterfacesLocked dereference them without a check, even on a
// group that was never bound.
COPCGroup::COPCGroup() noexcept
    : m_connection(ConnectionState::None()),
      m_path(ServerGroupPath::NotBoundYet()),
      m_subscription(*this, m_cs),
      m_operations(*this, m_cs) {}

COPCGroup::~COPCGroup() {
    // The handle is zero when FinalConstruct could not insert the group, and then there is no
    // entry to erase.
    if (m_handle) GroupHandles().Erase(m_handle);
}

// Inserts the group in the handle table first, because the handle also serves as the initial
// client handle until put_ClientHandle changes it. The sink and the items object follow; a failure
// at any step is returned, so later members may still be empty when the object is torn down.
HRESULT COPCGroup::FinalConstruct() {
    m_handle = GroupHandles().Insert(this);
    if (!m_handle) return E_OUTOFMEMORY;
    HRESULT sinkMade = m_subscription.MakeSink();
    if (FAILED(sinkMade)) return sinkMade;
    m_clientHandle = static_cast<LONG>(m_handle);
    HRESULT hr = Make(m_pItems);
    if (FAILED(hr)) return hr;
    m_pItems->SetGroup(this);
    return S_OK;
}

void COPCGroup::FinalRelease() {
    Uninitialize();
    m_subscription.CutSink();
    // Tested because construction may have ended before the items were made. A client can hold the
    // items object longer than the group, so its way back to the group is cut here.
    if (m_pItems) m_pItems->SetGroup(nullptr);
}

ComPtr<COPCGroup> COPCGroup::FromHandle(DWORD handle) noexcept {
    return GroupHandles().Lookup(handle);
}

// Bound means having a parent, not having server interfaces: a group whose connection is lost
// still passes, and its methods then answer from the cache or through NotBound.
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
    // TryAddRef can refuse, and the caller then gets null. When it succeeds, Attach takes over
    // that one reference without adding another.
    if (!TryAddRef()) return nullptr;
    return ComPtr<IOPCGroup>::Attach(this);
}

ComPtr<IOPCServer> COPCGroup::ServerForErrorText(LCID& locale) noexcept {
    // Parent returns a counted copy, so the call into the collection runs without m_cs and the
    // collection stays alive through it.
    ComPtr<COPCGroups> parent = Parent();
    return parent ? parent->ServerForErrorText(locale) : nullptr;
}

// The handle the server gave its group, not the one get_ServerHandle shows the client.
OPCHANDLE COPCGroup::ServerGroupHandle() noexcept {
    CsLock lock(m_cs);
    return m_serverHandle;
}

bool COPCGroup::NameEquals(BSTR name) noexcept {
    if (!name) return false;
    CsLock lock(m_cs);
    if (!m_name) return false;
    // Lengths are compared first and then every character, so case counts and an embedded null
    // does not end the comparison. A null name matches nothing, not even a group without a name.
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

std::shared_ptr<ServerGroupPath> COPCGroup::Path() noexcept {
    CsLock lock(m_cs);
    return m_path;
}

bool COPCGroup::AwaitsConnectionLocked() noexcept {
    m_cs.AssertHeld();
    // Both conditions are needed: a group Rebind has already given its new interface no longer
    // waits, even if the connection still reports the loss.
    return !m_pGroupStateMgt && m_connection->IsLost();
}

bool COPCGroup::WantsCompletions() noexcept {
    CsLock lock(m_cs);
    return m_pParent && m_subscription.WantedLocked();
}

bool COPCGroup::TracksOperations() noexcept {
    CsLock lock(m_cs);
    // Operations are tracked only on a connection with recovery on, and only while the group has a
    // parent.
    return m_pParent && m_connection->RecoveryOn();
}

// Moves the server interfaces into the result, leaving the members null, so that the caller can
// release them after the lock. The path is replaced by its unbound form and not by null, so Path
// keeps returning an object that can be called.
COPCGroup::Interfaces COPCGroup::TakeInterfacesLocked() noexcept {
    m_cs.AssertHeld();
    Interfaces taken;
    taken.stateMgt.Swap(m_pGroupStateMgt);
    taken.syncIO.Swap(m_pSyncIO);
    taken.path = m_path;
    m_path = m_path->Unbound();
    return taken;
}

// Sets parent, connection and interfaces first, then connects the items, reads the state and
// chooses the asynchronous path. A failure after the two pointer checks returns with the parent
// already set; Uninitialize is what clears it.
HRESULT COPCGroup::Initialize(COPCGroups* pParent, IUnknown* pUnknown, const wchar_t* name) noexcept {
    MethodFrame frame(L"COPCGroup::Initialize");
    if (!CheckPtr(frame, L"pParent", pParent)) return E_INVALIDARG;
    if (!CheckPtr(frame, L"pUnknown", pUnknown)) return E_INVALIDARG;

    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCSyncIO> syncIO;
    pUnknown->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.PutVoid());
    if (stateMgt) stateMgt.As(syncIO);
    {
        CsLock lock(m_cs);
        m_pParent = pParent;
        m_connection = pParent->Connection();
        m_pGroupStateMgt = stateMgt;
        m_pSyncIO = syncIO;
        // The name the group was added with, until the server reports its own.
        if (name) m_name = Bstr(name);
    }
    m_pItems->SetConnection(pParent->Connection());
    m_pItems->Connect(pUnknown);
    if (!stateMgt) return frame.NoInterface(L"IOPCGroupStateMgt", E_INVALIDARG);

    // The state cache, the name included, as the server group reports it.
    Bstr reported;
    // Passing a name is what makes ReadState store the server's name in m_name; the copy returned
    // in reported is not used further. The same call fills in the server's group handle.
    HRESULT hr = ReadState(frame, &reported);
    if (FAILED(hr)) return hr;

    if (!BindPath(frame, stateMgt.Get())) return E_OUTOFMEMORY;
    return frame.Succeed();
}

// Asks the server group which asynchronous interfaces it has and lets Choose pick the path; of the
// connection point container only its presence matters. False means that no path object could be
// made.
bool COPCGroup::BindPath(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept {
    ComPtr<IOPCAsyncIO2> asyncIO2;
    ComPtr<IOPCAsyncIO> asyncIO;
    stateMgt->QueryInterface(IID_IOPCAsyncIO2, asyncIO2.PutVoid());
    stateMgt->QueryInterface(IID_IOPCAsyncIO, asyncIO.PutVoid());
    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    stateMgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    std::shared_ptr<ServerGroupPath> path = ServerGroupPath::Choose(
        static_cast<bool>(container), std::move(asyncIO2), std::move(asyncIO));
    if (!path) return false;
    CsLock lock(m_cs);
    // path was declared before the lock and so is destroyed after it: the old path, which it holds
    // after the swap, is let go with m_cs free.
    m_path.swap(path);
    return true;
}

void COPCGroup::Uninitialize() noexcept {
    MethodFrame frame(L"COPCGroup::Uninitialize");
    // A group that was never bound gets E_FAIL here, which is ignored, and the rest of the
    // teardown still runs.
    put_IsSubscribed(VARIANT_FALSE);
    // Unbound inside one state change, so that no subscription made meanwhile by another thread
    // outlives the binding.
    GroupSubscription::StateChange change(m_subscription, false);
    {
        CsLock lock(m_cs);
        m_subscription.GiveUpLocked();
    }
    change.Apply(nullptr);
    if (m_pItems) m_pItems->Disconnect();
    Interfaces taken;
    ComPtr<COPCGroups> parent;
    {
        // Taken out under the lock, released after it (a release may reach the OPC server).
        CsLock lock(m_cs);
        taken = TakeInterfacesLocked();
        m_name.Reset();
        parent.Swap(m_pParent);
        // Given up a second time because the parent was still set between the two locked blocks,
        // so a put_IsSubscribed on another thread could pass IsBound meanwhile. From here on the
        // parent is gone as well.
        m_subscription.GiveUpLocked();
        // Pending operations are forgotten, not completed with an error as after a loss: the
        // client ended this binding itself.
        m_operations.ForgetLocked();
    }
    change.Finish();
    m_subscription.WaitIdle();
    // The interfaces are released only here, after WaitIdle has returned and with m_cs free; the
    // reference to the parent goes last.
    taken = Interfaces();
    parent.Reset();
    frame.Succeed();
}

// ---- recovery ----

bool COPCGroup::IsLost() noexcept {
    CsLock lock(m_cs);
    // The parent is tested too, so a group removed during a loss is not reported as lost.
    return m_pParent && AwaitsConnectionLocked();
}

HRESULT COPCGroup::NotBound(const MethodFrame& frame, const wchar_t* interfaceName,
                            HRESULT fallback) noexcept {
    HRESULT lost;
    {
        // The error is copied out under the lock, so that AnswerWithout runs without it.
        CsLock lock(m_cs);
        lost = m_connection->LostError();
    }
    return AnswerWithout(frame, interfaceName, lost, fallback, Missing::ServerGroup);
}

// Moves the group to the lost state but keeps its parent, name and cached settings, which
// LostSettings later hands out for making the group anew. Does nothing to a group without a
// parent.
void COPCGroup::Lose(HRESULT lostError) noexcept {
    // Inside a state change, so that a subscription under way on another thread ends first.
    GroupSubscription::StateChange change(m_subscription, false);
    Interfaces taken;
    {
        CsLock lock(m_cs);
        if (!m_pParent) return;
        taken = TakeInterfacesLocked();
        // The wish stays: the next connection subscribes again.
        m_subscription.LostLocked();
        // Only takes the operations; their completions reach the client through CompleteLost,
        // which must run with no lock held and so cannot be called here.
        m_operations.TakeLostLocked(lostError);
    }
    m_subscription.CutLostServer();
    m_pItems->Lose();
    change.Finish();
}

// Sets up a group that is added while there is no server. No interface is stored, so the group
// waits for the next connection, and the given settings become the cache that ReadState answers
// from. The items are marked lost before the parent is set, so the group does not count as bound
// earlier.
void COPCGroup::InitializeLost(COPCGroups* pParent, Settings state) noexcept {
    m_pItems->SetConnection(pParent->Connection());
    m_pItems->Lose();
    CsLock lock(m_cs);
    m_pParent = pParent;
    m_connection = pParent->Connection();
    m_name.Swap(state.name);
    m_isActive = state.active;
    m_updateRate = state.updateRate;
    m_timeBias = state.timeBias;
    m_deadband = state.deadband;
    m_localeID = state.localeID;
}

bool COPCGroup::LostSettings(Settings& state) noexcept {
    CsLock lock(m_cs);
    // The settings are copied under one lock, so they belong together; when false is returned,
    // state is untouched.
    if (!m_pParent || !AwaitsConnectionLocked()) return false;
    state.name = Bstr::Copy(m_name.Get());
    state.active = m_isActive;
    state.updateRate = m_updateRate;
    state.timeBias = m_timeBias;
    state.deadband = m_deadband;
    state.localeID = m_localeID;
    return true;
}

// Binds a lost group to the server group made for it on the new connection. Interfaces and path
// are collected in locals first, so a failure before the items are recovered leaves the group as
// it was, still lost.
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
    std::shared_ptr<ServerGroupPath> path =
        ServerGroupPath::Choose(static_cast<bool>(container), std::move(asyncIO2), std::move(asyncIO));
    if (!path) return E_OUTOFMEMORY;
    // The items go in before the group is published as bound to the new server group, so that
    // a client's AddItems meanwhile waits for the next connection instead of being added twice.
    HRESULT hr = m_pItems->Recover(serverGroup);
    // Only a transport error stops the rebinding, since the new connection is then gone as well.
    // With any other result the group is still bound.
    if (IsTransportError(hr)) return hr;
    {
        CsLock lock(m_cs);
        if (!m_pParent) return S_OK;  // removed meanwhile: the collection removes it
        m_path.swap(path);
        m_pGroupStateMgt = stateMgt;
        m_pSyncIO = syncIO;
        m_serverHandle = serverHandle;
        m_updateRate = revisedRate;
        // Done in the same locked block that publishes the new interfaces, so the new server's
        // completions are not dropped as late ones of the lost server.
        m_operations.RestoredLocked();
    }
    // Subscribed again when the client wanted it, as a put of IsSubscribed would.
    GroupSubscription::StateChange change(m_subscription, true);
    hr = change.Finish(&frame);
    // As with the items, a subscription that fails for a reason other than transport leaves the
    // group bound and Rebind successful.
    if (IsTransportError(hr)) return hr;
    return frame.Succeed();
}

// ---- state ----

HRESULT COPCGroup::ReadState(const MethodFrame& frame, Bstr* name) noexcept {
    // Refreshes the cache from the server and returns the name if asked. During a loss the cache
    // is left alone and the call succeeds; without an interface and without a loss it fails.
    ComPtr<IOPCGroupStateMgt> stateMgt;
    {
        CsLock lock(m_cs);
        stateMgt = m_pGroupStateMgt;
        // While the connection is lost the cache is the group's state.
        if (!stateMgt && m_connection->IsLost()) {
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
        // Noted before GetState, which runs without the lock. If 4 is noted here and a WriteState
        // or put_Name raises the count to 5 meanwhile, the comparison below fails and the written
        // values stay in the cache.
        generation = m_stateGeneration;
    }
    HRESULT hr = frame.Call(L"GetState", [&] {
        return stateMgt->GetState(&updateRate, &active, read.Put(), &timeBias, &deadband,
                                  &localeID, &clientGroup, &serverGroup);
    });
    if (FAILED(hr)) return hr;
    CsLock lock(m_cs);
    // Stored even when the read is out of date, because no write here changes the server's handle.
    // The client handle GetState returns is not used: the client's own is kept only in
    // m_clientHandle.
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
        // The server's name enters the cache only from a current read. An outdated read leaves
        // m_name alone and returns the name it read; a read without a name returns the cached one.
        if (current && read) m_name = Bstr(read.Get());
        *name = current || !read ? Bstr::Copy(m_name.Get()) : Bstr(read.Get());
    }
    return S_OK;
}

// Writes the settings whose pointers are not null; a null one tells the server to leave that
// setting unchanged, and the cache follows the same rule. During a loss nothing is written or kept
// for later: NotBound gives the answer.
HRESULT COPCGroup::WriteState(const MethodFrame& frame, DWORD* updateRate, BOOL* active,
                              LONG* timeBias, FLOAT* deadband, DWORD* localeID) noexcept {
    ComPtr<IOPCGroupStateMgt> stateMgt = GroupStateMgt();
    if (!stateMgt) return NotBound(frame, L"IOPCGroupStateMgt", E_FAIL);
    // One SetState at a time, so that the cache ends as the server's state does.
    GroupSubscription::StateChange change(m_subscription, false);
    DWORD revised = 0;
    HRESULT hr = frame.Call(L"SetState", [&] {
        return stateMgt->SetState(updateRate, &revised, active, timeBias, deadband, localeID,
                                  nullptr);
    });
    if (SUCCEEDED(hr)) {
        CsLock lock(m_cs);
        // Raised under the same lock as the cache update, so a ReadState under way sees that its
        // values are older.
        ++m_stateGeneration;
        // The cache takes the rate the server granted, not the one asked for: asking for 100 and
        // being given 250 stores 250. A success code that reports such a revision comes through
        // here too.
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
    // The client's Parent is the server object, which the collection supplies; the collection
    // itself is not handed out.
    parent->get_Parent(ppParent);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_Name(BSTR* pName) {
    MethodFrame frame(L"COPCGroup::get_Name");
    if (!IsBound()) return E_FAIL;
    if (!CheckStringPtr(frame, L"pName", pName, false)) return E_INVALIDARG;
    *pName = nullptr;
    // Owns the string until Detach passes it to the caller, who must free it.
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
    // A null name and an empty one compare as equal, so neither renames an unnamed group. Case
    // counts: changing Tank to tank does go to the server.
    if (VarBstrCmp(Name, current.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return frame.Succeed();
    GroupSubscription::StateChange change(m_subscription, false);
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

// Always answers false, without asking the server.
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
        // The cache holds a BOOL, where true is 1, while Automation expects -1, hence the
        // conversion.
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
    // Only VARIANT_TRUE (-1) activates the group; any other value, 1 included, deactivates it,
    // whereas put_IsSubscribed takes any non-zero value as true.
    BOOL active = IsActive == VARIANT_TRUE ? TRUE : FALSE;
    HRESULT hr = WriteState(frame, nullptr, &active, nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

// Answered by the subscription object without a ReadState, so it needs no server call.
STDMETHODIMP COPCGroup::get_IsSubscribed(VARIANT_BOOL* pIsSubscribed) {
    MethodFrame frame(L"COPCGroup::get_IsSubscribed");
    if (!IsBound()) return E_FAIL;
    if (!CheckShortPtr(frame, L"pIsSubscribed", pIsSubscribed, false)) return E_INVALIDARG;
    *pIsSubscribed = m_subscription.IsSubscribed();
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
    return m_subscription.Change(frame, IsSubscribed != 0);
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
        // Kept in this object only: the server is not told, so the handle can be changed during a
        // loss.
        m_clientHandle = ClientHandle;
    }
    return frame.Succeed();
}

// Returns the group's handle in the process-wide table, which FromHandle resolves. It stays the
// same when Rebind stores a new server handle.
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
    // The output is zeroed before the read, so a failed read leaves 0 there. readField runs under
    // m_cs because the lambdas passed in read guarded members.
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
    // No range is checked here; the server's result decides, and the cache changes only on
    // success.
    HRESULT hr = WriteState(frame, nullptr, nullptr, nullptr, &DeadBand, nullptr);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::get_UpdateRate(LONG* pUpdateRate) {
    // A server's rate above what a LONG holds reads as the largest one, never as negative.
    return GetLongState(L"COPCGroup::get_UpdateRate", L"pUpdateRate", pUpdateRate, [this] {
        // For example, a rate of 3000000000 reads as 2147483647, where a plain cast would give
        // -1294967296.
        return m_updateRate > static_cast<DWORD>(LONG_MAX) ? LONG_MAX : static_cast<LONG>(m_updateRate);
    });
}

STDMETHODIMP COPCGroup::put_UpdateRate(LONG UpdateRate) {
    MethodFrame frame(L"COPCGroup::put_UpdateRate");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"UpdateRate", UpdateRate);
    // The cast keeps the bits, so -1 is requested as 4294967295; what is cached is the rate the
    // server answers with.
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
    // QueryInterface adds the reference the client will release. The items object is made once in
    // FinalConstruct and survives a loss, so the client's pointer stays good across a
    // reconnection.
    m_pItems->QueryInterface(IID_OPCItems, reinterpret_cast<void**>(ppItems));
    return frame.Succeed();
}
