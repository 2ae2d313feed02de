/*
 * Keeps the list of a client's groups, creates and removes their counterparts on the OPC server,
 * and carries the groups over a lost connection. The list, the server pointer, the parent pointer
 * and the defaults for new groups share the lock m_cs; AddGroup and RemoveGroup are called on
 * copies taken under it, after it is released. Add lists a new group only if the server it used is
 * still the current one. Lose drops the server but leaves the groups listed, and Recover then adds
 * the lost ones to the new server. Removal takes a group off the list first, and then unsubscribes
 * it, removes it from the server and unbinds it.
 */
#include "groups/groups.h"

#include "groups/group.h"
#include "module/enumerator.h"
#include "module/transport_error.h"
#include "trace/frame.h"

COPCGroups::COPCGroups() noexcept = default;
COPCGroups::~COPCGroups() = default;

// Runs after the constructor, which has no way to report a failure. Add uses m_connection without
// a test, so the collection must not be put to use if this fails.
HRESULT COPCGroups::FinalConstruct() {
    m_connection = ConnectionState::Make();
    return m_connection ? S_OK : E_OUTOFMEMORY;
}

void COPCGroups::FinalRelease() {
    // The locals are declared outside the lock's scope, so the last references are dropped after
    // m_cs is free. They go in reverse order, the server before the groups. No group is removed
    // from the server here.
    std::vector<ComPtr<COPCGroup>> groups;
    ComPtr<IOPCServer> server;
    {
        CsLock lock(m_cs);
        groups.swap(m_groups);
        server.Swap(m_pOPCServer);
    }
}

// Null is accepted: the readers test the pointer and ask LiveParent under this same lock.
void COPCGroups::SetParent(GroupsParent* server) noexcept {
    CsLock lock(m_cs);
    m_pAutoServer = server;
}

void COPCGroups::SetServer(IUnknown* server) noexcept {
    {
        CsLock lock(m_cs);
        // The pointer already held is kept, which saves a query. A different pointer to the same
        // server is not recognised and simply goes through the query again.
        if (m_pOPCServer && static_cast<IUnknown*>(m_pOPCServer.Get()) == server) return;
    }
    ComPtr<IOPCServer> opcServer;
    // Queried without the lock, since this can be a call into another process. A null server or a
    // failed query leaves opcServer empty, and the swap below then leaves the collection without a
    // server.
    if (server) server->QueryInterface(IID_IOPCServer, opcServer.PutVoid());
    CsLock lock(m_cs);
    // The swap moves the old pointer into opcServer, which was declared before the lock and is
    // therefore released after it.
    m_pOPCServer.Swap(opcServer);
}

// The server goes first, so that an Add under way on another thread does not list its group
// after the groups have been removed (it removes it again itself).
void COPCGroups::Disconnect(bool lost) noexcept {
    ComPtr<IOPCServer> server;
    {
        CsLock lock(m_cs);
        server.Swap(m_pOPCServer);
    }
    MethodFrame frame(L"COPCGroups::RemoveAll");
    // Without a server there is nothing to call RemoveGroup on. The listed groups are dropped only
    // when the connection was lost, and RemoveEvery then gets a null server and unbinds them
    // locally.
    if (!server) {
        frame.NoInterface(L"IOPCServer", E_FAIL);
        if (lost) RemoveEvery(server);  // the groups kept for a connection that never came back
        return;
    }
    RemoveEvery(server);
    frame.Succeed();
}

// The server is swapped out but the list is merely copied, so the groups stay visible to the
// client and are there for Recover to find. The groups are told after the lock is released.
void COPCGroups::Lose(HRESULT lostError) noexcept {
    ComPtr<IOPCServer> server;
    std::vector<ComPtr<COPCGroup>> groups;
    {
        CsLock lock(m_cs);
        server.Swap(m_pOPCServer);
        groups = m_groups;
    }
    for (const ComPtr<COPCGroup>& group : groups) group->Lose(lostError);
}

void COPCGroups::CompleteLostOperations() noexcept {
    std::vector<ComPtr<COPCGroup>> groups;
    {
        CsLock lock(m_cs);
        groups = m_groups;
    }
    // Runs on the copy, so m_cs is free while the groups do their work and the list may change
    // meanwhile.
    for (const ComPtr<COPCGroup>& group : groups) group->CompleteLostOperations();
}

HRESULT COPCGroups::Recover(const ComPtr<IOPCServer>& server) noexcept {
    MethodFrame frame(L"COPCGroups::Recover");
    {
        // The server is set before the passes, so an Add that reads it from now on takes the
        // normal way. One that found it null before this may still list a lost group, and the
        // second pass is there for that one.
        CsLock lock(m_cs);
        m_pOPCServer = server;
    }
    // Groups added meanwhile by a client that still saw the connection lost are listed after
    // the first pass: a second one takes them too.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<ComPtr<COPCGroup>> groups;
        {
            CsLock lock(m_cs);
            groups = m_groups;
        }
        for (const ComPtr<COPCGroup>& group : groups) {
            // This test makes the second pass cheap. If two lost groups are added in the first
            // pass and a third is listed meanwhile, the second pass skips the two and adds the
            // third. A group whose AddGroup the server refused is still lost and gets a second
            // try.
            if (!group->IsLost()) continue;
            HRESULT hr = AddToServer(frame, server, group);
            // A transport error means the connection is gone again, so the remaining groups are
            // left for another recovery. Any other error concerns this group alone, and the loop
            // goes on.
            if (IsTransportError(hr)) return hr;
        }
    }
    return frame.Succeed();
}

// A lost group added again with the state it had, under its own handle; its items and its
// subscription follow.
HRESULT COPCGroups::AddToServer(const MethodFrame& frame, const ComPtr<IOPCServer>& server,
                                const ComPtr<COPCGroup>& group) noexcept {
    COPCGroup::Settings state;
    if (!group->LostSettings(state)) return S_OK;  // removed meanwhile
    OPCHANDLE serverGroup = 0;
    DWORD revisedRate = 0;
    ComPtr<IUnknown> unknown;
    HRESULT hr = frame.Call(L"AddGroup", [&] {
        // The group's own handle is passed as the client handle, so callbacks from the new server
        // group carry the number the client already knows.
        return server->AddGroup(state.name.c_str(), state.active, state.updateRate, group->Handle(),
                                &state.timeBias, &state.deadband, state.localeID, &serverGroup,
                                &revisedRate, IID_IOPCGroupStateMgt, unknown.Put());
    });
    if (FAILED(hr)) return hr;
    hr = group->Rebind(unknown.Get(), serverGroup, revisedRate);
    // After a transport error there is no point in asking the same connection to remove the group.
    // For other errors the server group exists but nothing is bound to it, so it is taken away
    // again.
    if (FAILED(hr) && !IsTransportError(hr)) {
        // The group stays without a server group (and is tried again at the next recovery).
        frame.Call(L"RemoveGroup", [&] { return server->RemoveGroup(serverGroup, FALSE); });
    }
    return hr;
}

ComPtr<IOPCServer> COPCGroups::Server() noexcept {
    errorinfo::UseServerOf(this);
    CsLock lock(m_cs);
    return m_pOPCServer;
}

ComPtr<IOPCServer> COPCGroups::ServerForErrorText(LCID& locale) noexcept {
    GroupsParent* parent = nullptr;
    // The reference is taken under the lock, and the parent is asked only after the lock is
    // released. If the parent is missing or no longer live, the collection's own server is
    // returned and locale is left as the caller set it.
    ComPtr<IOPCAutoServer> alive;  // keeps the server object while it is asked
    {
        CsLock lock(m_cs);
        if (m_pAutoServer) alive = m_pAutoServer->LiveParent();
        if (alive) parent = m_pAutoServer;
    }
    if (parent) return parent->ServerForErrorText(locale);
    CsLock lock(m_cs);
    return m_pOPCServer;
}

ComPtr<COPCGroup> COPCGroups::Find(Match how, LONG number, BSTR name) noexcept {
    std::vector<ComPtr<COPCGroup>> groups;
    {
        CsLock lock(m_cs);
        if (how == Match::Position) {
            // Positions count from 1: with three groups, 1 to 3 are valid and 0 or 4 finds
            // nothing. The lower test has to come before the subtraction, which would wrap around
            // for 0.
            if (number < 1 || static_cast<size_t>(number) > m_groups.size()) return nullptr;
            return m_groups[static_cast<size_t>(number) - 1];
        }
        if (how == Match::Handle) {
            // Both sides are compared as DWORD, so a handle above 2147483647, which a client sees
            // as a negative LONG, still matches.
            for (const ComPtr<COPCGroup>& group : m_groups)
                if (group->Handle() == static_cast<DWORD>(number)) return group;
            return nullptr;
        }
        // A copy, since asking for the name takes the group's lock. If two groups share a name,
        // the one listed first is found.
        groups = m_groups;
    }
    // By name: the group's own lock guards its name, and only one lock is held at a time.
    for (const ComPtr<COPCGroup>& group : groups)
        if (group->NameEquals(name)) return group;
    return nullptr;
}

HRESULT COPCGroups::Fire_GlobalDataChange(LONG transactionID, LONG groupHandle, LONG numItems,
                                          SAFEARRAY** clientHandles, SAFEARRAY** itemValues,
                                          SAFEARRAY** qualities, SAFEARRAY** timeStamps) noexcept {
    return Raise([&](IOPCGroupsEvent* sink) {
        return sink->GlobalDataChange(transactionID, groupHandle, numItems, clientHandles,
                                      itemValues, qualities, timeStamps);
    });
}

STDMETHODIMP COPCGroups::get_Parent(IOPCAutoServer** ppParent) {
    MethodFrame frame(L"COPCGroups::get_Parent");
    if (!CheckPtr(frame, L"ppParent", ppParent)) return E_INVALIDARG;
    *ppParent = nullptr;
    ComPtr<IOPCAutoServer> server;
    {
        // The server object may be in its final release on another thread: only a live one
        // is asked.
        CsLock lock(m_cs);
        if (m_pAutoServer) server = m_pAutoServer->LiveParent();
    }
    if (!server) return frame.NoInterface(L"IOPCAutoServer", E_FAIL);
    server->QueryInterface(IID_IOPCAutoServer, reinterpret_cast<void**>(ppParent));
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::get_DefaultGroupIsActive(VARIANT_BOOL* pDefaultGroupIsActive) {
    MethodFrame frame(L"COPCGroups::get_DefaultGroupIsActive");
    if (!CheckShortPtr(frame, L"pDefaultGroupIsActive", pDefaultGroupIsActive, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pDefaultGroupIsActive = m_defaultGroupIsActive;
    }
    CheckShortPtr(frame, L"pDefaultGroupIsActive", pDefaultGroupIsActive, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::put_DefaultGroupIsActive(VARIANT_BOOL value) {
    MethodFrame frame(L"COPCGroups::put_DefaultGroupIsActive");
    TraceArgShort(frame, L"DefaultGroupIsActive", value);
    {
        CsLock lock(m_cs);
        m_defaultGroupIsActive = value;
    }
    return frame.Succeed();
}

// The long-valued defaults: plain values under the collection's lock.
HRESULT COPCGroups::GetDefault(const wchar_t* label, const wchar_t* argument, LONG* out,
                               const LONG& field) noexcept {
    MethodFrame frame(label);
    if (!CheckLongPtr(frame, argument, out, false)) return E_INVALIDARG;
    {
        // The field comes in by reference so that it is read here, under the lock. Passed by
        // value, it would be read unguarded at the call.
        CsLock lock(m_cs);
        *out = field;
    }
    CheckLongPtr(frame, argument, out, true);
    return frame.Succeed();
}

HRESULT COPCGroups::PutDefault(const wchar_t* label, const wchar_t* argument, LONG value,
                               LONG& field) noexcept {
    MethodFrame frame(label);
    TraceArgLong(frame, argument, value);
    {
        CsLock lock(m_cs);
        // The value is stored without a range check and is used by later calls of Add. Groups that
        // already exist keep their own settings.
        field = value;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::get_DefaultGroupUpdateRate(LONG* pDefaultGroupUpdateRate) {
    return GetDefault(L"COPCGroups::get_DefaultGroupUpdateRate", L"pDefaultGroupUpdateRate", pDefaultGroupUpdateRate, m_defaultGroupUpdateRate);
}

STDMETHODIMP COPCGroups::put_DefaultGroupUpdateRate(LONG value) {
    return PutDefault(L"COPCGroups::put_DefaultGroupUpdateRate", L"DefaultGroupUpdateRate", value, m_defaultGroupUpdateRate);
}

STDMETHODIMP COPCGroups::get_DefaultGroupDeadband(float* pDefaultGroupDeadband) {
    MethodFrame frame(L"COPCGroups::get_DefaultGroupDeadband");
    if (!CheckPtr(frame, L"pDefaultGroupDeadband", pDefaultGroupDeadband)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pDefaultGroupDeadband = m_defaultGroupDeadband;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::put_DefaultGroupDeadband(float value) {
    MethodFrame frame(L"COPCGroups::put_DefaultGroupDeadband");
    TraceArgFloat(frame, L"DefaultGroupDeadband", value);
    {
        CsLock lock(m_cs);
        m_defaultGroupDeadband = value;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::get_DefaultGroupLocaleID(LONG* pDefaultGroupLocaleID) {
    return GetDefault(L"COPCGroups::get_DefaultGroupLocaleID", L"pDefaultGroupLocaleID", pDefaultGroupLocaleID, m_defaultGroupLocaleID);
}

STDMETHODIMP COPCGroups::put_DefaultGroupLocaleID(LONG value) {
    return PutDefault(L"COPCGroups::put_DefaultGroupLocaleID", L"DefaultGroupLocaleID", value, m_defaultGroupLocaleID);
}

STDMETHODIMP COPCGroups::get_DefaultGroupTimeBias(LONG* pDefaultGroupTimeBias) {
    return GetDefault(L"COPCGroups::get_DefaultGroupTimeBias", L"pDefaultGroupTimeBias", pDefaultGroupTimeBias, m_defaultGroupTimeBias);
}

STDMETHODIMP COPCGroups::put_DefaultGroupTimeBias(LONG value) {
    return PutDefault(L"COPCGroups::put_DefaultGroupTimeBias", L"DefaultGroupTimeBias", value, m_defaultGroupTimeBias);
}

STDMETHODIMP COPCGroups::get_Count(LONG* pCount) {
    MethodFrame frame(L"COPCGroups::get_Count");
    if (!CheckLongPtr(frame, L"pCount", pCount, false)) return E_INVALIDARG;
    {
        // Groups kept through a lost connection are counted too, although they have no server
        // group at the time.
        CsLock lock(m_cs);
        *pCount = static_cast<LONG>(m_groups.size());
    }
    CheckLongPtr(frame, L"pCount", pCount, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::get__NewEnum(IUnknown** ppUnk) {
    MethodFrame frame(L"COPCGroups::get__NewEnum");
    if (!CheckPtr(frame, L"ppUnk", ppUnk)) return E_INVALIDARG;
    *ppUnk = nullptr;
    // The enumeration works on a snapshot: groups added or removed after this point do not change
    // what it yields.
    std::vector<ComPtr<COPCGroup>> groups;
    {
        CsLock lock(m_cs);
        groups = m_groups;
    }
    std::vector<Variant> elements;
    HRESULT hr = S_OK;
    try {
        elements.resize(groups.size());
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    for (size_t i = 0; SUCCEEDED(hr) && i < groups.size(); ++i) {
        IOPCGroup* group = nullptr;
        hr = groups[i]->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(&group));
        if (SUCCEEDED(hr)) {
            // The reference from QueryInterface passes to the variant, so it is not released here.
            V_VT(elements[i].Get()) = VT_DISPATCH;
            V_DISPATCH(elements[i].Get()) = group;
        }
    }
    ComPtr<IEnumVARIANT> enumerator;
    if (SUCCEEDED(hr)) {
        // Variant is laid out as one VARIANT, so the vector is an array of them.
        static_assert(sizeof(Variant) == sizeof(VARIANT), "Variant must wrap one VARIANT");
        // An empty vector has no element 0 to take the address of, so an empty collection passes
        // null with a size of 0 and still gets an enumerator.
        hr = VariantEnumerator::Create(elements.empty() ? nullptr : elements[0].Get(),
                                       elements.size(), enumerator.Put());
    }
    if (FAILED(hr)) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    *ppUnk = enumerator.Detach();
    return frame.Succeed();
}

// Item and GetOPCGroup: a group named by a number (its position for Item, a VT_I2 or VT_I4;
// its handle for GetOPCGroup, a VT_I4) or by its name.
HRESULT COPCGroups::Lookup(const wchar_t* label, const VARIANT& ItemSpecifier, Match byNumber,
                           IOPCGroup** ppGroup) noexcept {
    MethodFrame frame(label);
    VARIANT specifier;
    if (!CheckVariantArg(frame, L"ItemSpecifier", ItemSpecifier, &specifier, VT_VARIANT, false)) return E_INVALIDARG;
    if (!CheckPtr(frame, L"ppGroup", ppGroup)) return E_INVALIDARG;
    *ppGroup = nullptr;
    ComPtr<COPCGroup> group;
    // The meaning of a VT_I4 depends on the caller: 2 is the second group of the list for Item,
    // but the group whose handle is 2 for GetOPCGroup.
    if (V_VT(&specifier) == VT_I4) {
        group = Find(byNumber, V_I4(&specifier), nullptr);
    } else if (V_VT(&specifier) == VT_I2 && byNumber == Match::Position) {
        group = Find(byNumber, V_I2(&specifier), nullptr);
    } else if (V_VT(&specifier) == VT_BSTR) {
        group = Find(Match::Name, 0, V_BSTR(&specifier));
    } else {
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        errorinfo::NoteText(L"ItemSpecifier is neither a number nor a name.");
        return E_INVALIDARG;
    }
    if (!group) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        errorinfo::NoteText(L"no group of the collection is named by ItemSpecifier.");
        return E_INVALIDARG;
    }
    group->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(ppGroup));
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::Item(VARIANT ItemSpecifier, IOPCGroup** ppGroup) {
    return Lookup(L"COPCGroups::Item", ItemSpecifier, Match::Position, ppGroup);
}

STDMETHODIMP COPCGroups::GetOPCGroup(VARIANT ItemSpecifier, IOPCGroup** ppGroup) {
    return Lookup(L"COPCGroups::GetOPCGroup", ItemSpecifier, Match::Handle, ppGroup);
}

// There are three ways through. With a server the group is created there and then listed; with a
// lost connection it is listed with its settings alone; with neither the call fails.
STDMETHODIMP COPCGroups::Add(VARIANT Name, IOPCGroup** ppGroup) {
    MethodFrame frame(L"COPCGroups::Add");
    VARIANT nameArg;
    if (!CheckVariantArg(frame, L"Name", Name, &nameArg, VT_BSTR, true)) return E_INVALIDARG;
    if (!CheckPtr(frame, L"ppGroup", ppGroup)) return E_INVALIDARG;
    *ppGroup = nullptr;
    ComPtr<IOPCServer> server;
    {
        CsLock lock(m_cs);
        server = m_pOPCServer;
    }
    // A failure code here means the connection is lost and may return. Success together with no
    // server means there is no connection to wait for.
    const HRESULT lost = m_connection->LostError();
    if (!server && SUCCEEDED(lost)) return frame.NoInterface(L"IOPCServer", E_FAIL);

    ComPtr<COPCGroup> group;
    HRESULT hr = Make(group);
    if (FAILED(hr)) {
        TraceError(L"%s, 'CreateInstance failed - hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    // A Name that was omitted or is a null BSTR becomes an empty string, so AddGroup gets a valid
    // pointer.
    const wchar_t* name = V_VT(&nameArg) == VT_BSTR && V_BSTR(&nameArg) ? V_BSTR(&nameArg) : L"";
    BOOL active;
    LONG updateRate, timeBias;
    float deadband;
    DWORD localeID;
    {
        // The defaults are read in one go under the lock, so a change on another thread falls
        // before or after this group's settings. Local copies are needed anyway, as AddGroup takes
        // two of them by address.
        CsLock lock(m_cs);
        // VARIANT_TRUE is -1 and stays -1 as a BOOL, which is nonzero and so still means active.
        active = static_cast<BOOL>(m_defaultGroupIsActive);  // widened with its sign
        updateRate = m_defaultGroupUpdateRate;
        timeBias = m_defaultGroupTimeBias;
        deadband = m_defaultGroupDeadband;
        localeID = static_cast<DWORD>(m_defaultGroupLocaleID);
    }
    if (!server) {
        // The connection is lost: the group is kept with its state and added to the server
        // when the connection is back.
        COPCGroup::Settings state{Bstr(name), active, static_cast<DWORD>(updateRate), timeBias,
                                  deadband, localeID};
        if (name && !state.name) return E_OUTOFMEMORY;
        group->InitializeLost(this, std::move(state));
        {
            // A recovery may have set a new server since it was read above. The group is listed as
            // lost all the same, and the second pass of Recover is what picks it up.
            CsLock lock(m_cs);
            try {
                m_groups.push_back(group);
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
        }
        if (FAILED(hr)) {
            // The group was bound to this collection by InitializeLost and has to be unbound,
            // since it will not be in the list.
            group->Uninitialize();
            return hr;
        }
        group->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(ppGroup));
        TraceMisc(L"%s, 'Connection lost: the group is added when it is back'", frame.Name());
        return frame.Succeed();
    }
    OPCHANDLE serverGroup = 0;
    DWORD revisedRate = 0;
    ComPtr<IUnknown> unknown;
    hr = frame.Call(L"AddGroup", [&] {
        return server->AddGroup(name, active, static_cast<DWORD>(updateRate), group->Handle(),
                                &timeBias, &deadband, localeID, &serverGroup, &revisedRate,
                                IID_IOPCGroupStateMgt, unknown.Put());
    });
    if (FAILED(hr)) return hr;

    hr = group->Initialize(this, unknown.Get(), name);
    // Dropped before a possible RemoveGroup: FALSE asks the server not to force the removal, so no
    // reference should remain here. On a failure the group is released first for the same reason.
    unknown.Reset();
    if (FAILED(hr)) {
        TraceError(L"%s, 'pGroup->Initialize failed - hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        group.Reset();
        // The server's group would be left behind with nobody to remove it.
        frame.Call(L"RemoveGroup", [&] { return server->RemoveGroup(serverGroup, FALSE); });
        return hr;
    }
    bool connected;
    {
        CsLock lock(m_cs);
        // The comparison and the listing happen under one lock, the one under which Disconnect
        // takes the server out. Either Disconnect comes later and finds the group in the list, or
        // it came first and the pointers differ here. Split over two locks, a group could slip in
        // after the list had been emptied.
        connected = m_pOPCServer == server;
        try {
            if (connected) m_groups.push_back(group);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (!connected) {
        // Disconnected (or connected anew) meanwhile: the group is not kept.
        frame.Call(L"RemoveGroup", [&] { return server->RemoveGroup(serverGroup, FALSE); });
        group->Uninitialize();
        return frame.NoInterface(L"IOPCServer", E_FAIL);
    }
    // The list could not grow. The steps are undone in the order of a normal removal: unsubscribe,
    // remove on the server, unbind.
    if (FAILED(hr)) {
        group->put_IsSubscribed(VARIANT_FALSE);
        frame.Call(L"RemoveGroup", [&] { return server->RemoveGroup(serverGroup, FALSE); });
        group->Uninitialize();
        return hr;
    }
    group->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(ppGroup));
    return frame.Succeed();
}

STDMETHODIMP COPCGroups::Remove(VARIANT ItemSpecifier) {
    MethodFrame frame(L"COPCGroups::Remove");
    VARIANT specifier;
    if (!CheckVariantArg(frame, L"ItemSpecifier", ItemSpecifier, &specifier, VT_VARIANT, false)) return E_INVALIDARG;
    ComPtr<COPCGroup> group;
    // A number means the handle here, as in GetOPCGroup and unlike Item, so a client must not pass
    // a position. A VT_I2 is refused.
    switch (V_VT(&specifier)) {
    case VT_I4: group = Find(Match::Handle, V_I4(&specifier), nullptr); break;
    case VT_BSTR: group = Find(Match::Name, 0, V_BSTR(&specifier)); break;
    default:
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        errorinfo::NoteText(L"ItemSpecifier is neither a number nor a name.");
        return E_INVALIDARG;
    }
    // Taken out of the list first: of two threads removing one group, one removes it.
    if (!group || !TakeOut(group)) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        errorinfo::NoteText(L"no group of the collection is named by ItemSpecifier.");
        return E_INVALIDARG;
    }
    // Server() may give null while the connection is lost. The group then just goes from the list
    // and is unbound, and Recover will not find it any more.
    return RemoveTaken(frame, group, Server());
}

// Compares the object itself and not its name or handle. True goes to the one caller that erased
// the entry, and that caller then owns the rest of the removal.
bool COPCGroups::TakeOut(const ComPtr<COPCGroup>& group) noexcept {
    CsLock lock(m_cs);
    for (auto it = m_groups.begin(); it != m_groups.end(); ++it) {
        if (*it == group) {
            m_groups.erase(it);
            return true;
        }
    }
    return false;
}

// A group taken out of the list: unsubscribed, removed from the server, unbound.
HRESULT COPCGroups::RemoveTaken(const MethodFrame& frame, const ComPtr<COPCGroup>& group,
                                const ComPtr<IOPCServer>& server) noexcept {
    // Done while the server group still exists, so that the subscription can be ended on it. The
    // result is not used, as the removal goes on in any case.
    group->put_IsSubscribed(VARIANT_FALSE);
    HRESULT hr = S_OK;
    if (server) {
        // Read before Uninitialize below, while the group is still bound to its server group.
        OPCHANDLE serverGroup = group->ServerGroupHandle();
        hr = frame.Call(L"RemoveGroup", [&] { return server->RemoveGroup(serverGroup, FALSE); });
    }
    // Runs even if the server refused the removal, because the group has already left the list.
    // The server's code is still returned to the caller.
    group->Uninitialize();
    TraceOut(L"%s", frame.Name());
    return hr;
}

STDMETHODIMP COPCGroups::RemoveAll() {
    MethodFrame frame(L"COPCGroups::RemoveAll");
    ComPtr<IOPCServer> server = Server();
    if (!server) return frame.NoInterface(L"IOPCServer", E_FAIL);
    // The results of the single removals are not passed on, so success here means that the list
    // was emptied, not that the server accepted each removal.
    RemoveEvery(server);
    return frame.Succeed();
}

// Removes the groups one by one, each with the lines of Remove, until the list is empty.
void COPCGroups::RemoveEvery(const ComPtr<IOPCServer>& server) noexcept {
    // The lock is held only to take out the front group, and not while it is removed from the
    // server. Because the list is looked at afresh on each turn, a group added meanwhile is
    // removed too, and a Remove on another thread cannot get the same group.
    for (;;) {
        ComPtr<COPCGroup> group;
        {
            CsLock lock(m_cs);
            if (m_groups.empty()) break;
            group = std::move(m_groups.front());
            m_groups.erase(m_groups.begin());
        }
        MethodFrame remove(L"COPCGroups::Remove");
        RemoveTaken(remove, group, server);
    }
}

STDMETHODIMP COPCGroups::ConnectPublicGroup(BSTR Name, IOPCGroup** ppGroup) {
    const wchar_t* label = L"COPCGroups::ConnectPublicGroup";
    errorinfo::Scope errors(label);
    TraceArgString(label, L"Name", Name);
    // The argument is still checked and the output cleared, so the client finds null there along
    // with E_NOTIMPL.
    if (!CheckPtr(label, L"ppGroup", ppGroup)) return E_INVALIDARG;
    *ppGroup = nullptr;
    TraceError(L"%s, 'E_NOTIMPL'", label);
    errorinfo::NoteText(L"public groups are not supported.");
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::RemovePublicGroup(VARIANT ItemSpecifier) {
    const wchar_t* label = L"COPCGroups::RemovePublicGroup";
    errorinfo::Scope errors(label);
    VARIANT specifier;
    // An unusable argument is reported as such before the member answers that it is not
    // implemented.
    if (!CheckVariantArg(label, L"ItemSpecifier", ItemSpecifier, &specifier, VT_VARIANT, false)) return E_INVALIDARG;
    TraceError(L"%s, 'E_NOTIMPL'", label);
    errorinfo::NoteText(L"public groups are not supported.");
    return E_NOTIMPL;
}
