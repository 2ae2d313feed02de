#include "server/server.h"

#include <cwchar>
#include "groups/groups.h"
#include "server/discovery.h"
#include "server/shutdown_forwarder.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

COPCAutoServer::COPCAutoServer() noexcept {
    if (SUCCEEDED(Make(m_groups))) {
        m_groups->SetParent(this);
        m_connection = m_groups->Connection();
    }
}

COPCAutoServer::~COPCAutoServer() = default;

HRESULT COPCAutoServer::FinalConstruct() {
    TraceSpecial(L"%s", L"COPCAutoServer::FinalConstruct");
    return m_groups ? S_OK : E_OUTOFMEMORY;
}

void COPCAutoServer::FinalRelease() {
    TraceSpecial(L"%s", L"COPCAutoServer::FinalRelease");
    // Comes first because it stops the recovery thread and still needs m_groups. The groups object
    // may outlive this one in a client's hands, so its pointer back to the parent is cleared
    // before the reference is dropped.
    Disconnect();
    if (m_groups) m_groups->SetParent(nullptr);
    m_groups.Reset();
}

ComPtr<IOPCServer> COPCAutoServer::Server() noexcept {
    errorinfo::UseServerOf(this);
    CsLock lock(m_cs);
    return m_pServer;
}

ComPtr<IOPCCommon> COPCAutoServer::Common() noexcept {
    errorinfo::UseServerOf(this);
    CsLock lock(m_cs);
    return m_pCommon;
}

ComPtr<IOPCItemProperties> COPCAutoServer::ItemProperties() noexcept {
    errorinfo::UseServerOf(this);
    CsLock lock(m_cs);
    return m_pItemProperties;
}

ComPtr<IOPCAutoServer> COPCAutoServer::LiveParent() noexcept {
    if (!TryAddRef()) return nullptr;
    return ComPtr<IOPCAutoServer>::Attach(this);
}

ComPtr<IOPCServer> COPCAutoServer::ServerForErrorText(LCID& locale) noexcept {
    CsLock lock(m_cs);
    locale = m_localeID;
    return m_pServer;
}

LCID COPCAutoServer::LocaleID() noexcept {
    CsLock lock(m_cs);
    return m_localeID;
}

HRESULT COPCAutoServer::NotConnected(const MethodFrame& frame, const wchar_t* interfaceName,
                                     HRESULT fallback) noexcept {
    return AnswerWithout(frame, interfaceName, m_connection->LostError(), fallback, Missing::Server);
}

STDMETHODIMP COPCAutoServer::Connect(BSTR ProgID, VARIANT Node) {
    MethodFrame frame(L"COPCAutoServer::Connect");
    CsLock change(m_changes);
    Disconnect();
    TraceArgString(frame, L"ProgID", ProgID);
    VARIANT nodeArg;
    if (!CheckVariantArg(frame, L"Node", Node, &nodeArg, VT_BSTR, true)) return E_INVALIDARG;

    const wchar_t* node = nullptr;
    if (V_VT(&nodeArg) == VT_BSTR && V_BSTR(&nodeArg) && *V_BSTR(&nodeArg) && !IsLocalName(V_BSTR(&nodeArg)))
        node = V_BSTR(&nodeArg);

    CLSID clsid = GUID_NULL;
    if (HRESULT hr = FindServerClsid(frame, ProgID, node, clsid); FAILED(hr)) return hr;

    const DWORD context = ActivationContext(clsid, node);
    ComPtr<IOPCServer> server;
    if (HRESULT hr = CreateServer(frame, clsid, context, node, server); FAILED(hr)) return hr;

    Bind(server, ProgID, node);
    if (HRESULT hr = AdviseShutdown(frame); FAILED(hr)) return hr;
    StartRecovery(clsid, context, node);
    return frame.Succeed();
}

// Recovery is read when the server object connects, and needs the activation's parameters.
void COPCAutoServer::StartRecovery(REFCLSID clsid, DWORD context, const wchar_t* node) noexcept {
    RecoverySettings settings = RecoverySettings::Load();
    if (!settings.reconnect) return;
    Bstr activationNode(node);
    {
        CsLock lock(m_cs);
        m_recoverySettings = settings;
        m_clsid = clsid;
        m_context = context;
        m_activationNode.Swap(activationNode);
    }
    std::shared_ptr<RecoveryThread> recovery = RecoveryThread::Start(this, settings, Server().Get());
    if (recovery) m_connection->SetRecovery(true);
    CsLock lock(m_cs);
    m_recovery.swap(recovery);
}

void COPCAutoServer::Bind(const ComPtr<IOPCServer>& server, BSTR progID, const wchar_t* node) noexcept {
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    // Both interfaces are optional. A server without them leaves the pointers null, and the
    // methods that depend on them answer through NotConnected or skip the server call.
    server.As(common);
    server.As(properties);
    Bstr name = Bstr::Copy(progID);
    Bstr nodeName(node && *node ? node : nullptr);
    {
        // The copies were made beforehand, so under the lock there are only assignments and swaps,
        // and other threads see the whole new connection or none of it.
        CsLock lock(m_cs);
        m_pServer = server;
        m_pCommon.Swap(common);
        m_pItemProperties.Swap(properties);
        m_serverName.Swap(name);
        m_serverNode.Swap(nodeName);
    }
    m_groups->SetServer(server.Get());
    LONG locale = 0;
    // Called for its side effect: it stores the server's locale in m_localeID, which
    // GetErrorString and Reconnect use later. The returned value itself is not needed.
    get_LocaleID(&locale);
}

// Connects the shutdown sink to the server already stored by Bind. A server without connection
// points, or without one for shutdown, is accepted with S_OK and just never announces anything.
HRESULT COPCAutoServer::AdviseShutdown(const MethodFrame& frame) noexcept {
    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    Server().As(container);
    if (!container) return S_OK;
    ComPtr<IConnectionPoint> point;
    frame.Invoke(L"FindConnectionPoint");
    container->FindConnectionPoint(IID_IOPCShutdown, point.Put());
    container.Reset();
    if (!point) return S_OK;
    ComPtr<ShutdownForwarder> sink;
    HRESULT hr = Make(sink, this);
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = frame.Call(L"Advise", [&] { return point->Advise(sink->GetUnknown(), &cookie); });
    if (FAILED(hr)) {
        // The server may have kept a reference to the sink although it refused the call, so the
        // link back to this object is cut before the sink is given up.
        sink->Link().Cut();
        return hr;
    }
    CsLock lock(m_cs);
    // Cookie and sink are kept as a pair: Disconnect needs the cookie for Unadvise and the sink to
    // cut off what the server still holds.
    m_shutdownCookie = cookie;
    m_shutdownSink = std::move(sink);
    return S_OK;
}

// Everything of the connection is taken out under the lock first, so that calls on other threads
// see "not connected" from then on; the server is then released by the last of them.
STDMETHODIMP COPCAutoServer::Disconnect() {
    MethodFrame frame(L"COPCAutoServer::Disconnect");
    // Disconnect ends recovery first (the thread never waits for m_changes once stopped).
    std::shared_ptr<RecoveryThread> recovery;
    {
        CsLock lock(m_cs);
        recovery.swap(m_recovery);
    }
    if (recovery) {
        recovery->Stop();
        m_connection->SetRecovery(false);
    }
    recovery.reset();
    CsLock change(m_changes);
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    ComPtr<ShutdownForwarder> sink;
    DWORD cookie;
    const bool lost = m_connection->Restore();
    {
        CsLock lock(m_cs);
        if (m_pServer) {
            server.Swap(m_pServer);
            common.Swap(m_pCommon);
            properties.Swap(m_pItemProperties);
            sink.Swap(m_shutdownSink);
        }
        cookie = m_shutdownCookie;
        m_shutdownCookie = 0;
        m_serverName.Reset();
        m_serverNode.Reset();
    }
    if (!server) {
        // Lost: the groups and items kept for the next connection go without a server.
        if (lost) m_groups->Disconnect(true);
        return frame.Succeed();
    }

    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    server.As(container);
    if (container) {
        ComPtr<IConnectionPoint> point;
        frame.Invoke(L"FindConnectionPoint");
        container->FindConnectionPoint(IID_IOPCShutdown, point.Put());
        if (point) {
            frame.Invoke(L"Unadvise");
            point->Unadvise(cookie);
        }
    }
    if (sink) {
        // A shutdown request under way is let finish; the references a server that is gone
        // still holds through the stub are cut.
        sink->Link().Cut();
        sink->Link().WaitIdle();
        CoDisconnectObject(sink->GetUnknown(), 0);
    }
    m_groups->Disconnect();
    return frame.Succeed();
}

// Copies a string field under the lock for a getter.
HRESULT COPCAutoServer::GetStringField(const wchar_t* label, const wchar_t* argument,
                                       const Bstr& field, BSTR* out) noexcept {
    MethodFrame frame(label);
    if (!CheckStringPtr(frame, argument, out, false)) return E_INVALIDARG;
    {
        // The field comes in as a reference to the member, so it is read only here, under the
        // lock. Disconnect may reset it on another thread at any other moment.
        CsLock lock(m_cs);
        *out = Bstr::Copy(field.Get()).Detach();
    }
    CheckStringPtr(frame, argument, out, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_ServerName(BSTR* pServerName) {
    return GetStringField(L"COPCAutoServer::get_ServerName", L"pServerName", m_serverName, pServerName);
}

STDMETHODIMP COPCAutoServer::get_ServerNode(BSTR* pServerNode) {
    return GetStringField(L"COPCAutoServer::get_ServerNode", L"pServerNode", m_serverNode, pServerNode);
}

STDMETHODIMP COPCAutoServer::get_ClientName(BSTR* pClientName) {
    return GetStringField(L"COPCAutoServer::get_ClientName", L"pClientName", m_clientName, pClientName);
}

STDMETHODIMP COPCAutoServer::put_ClientName(BSTR ClientName) {
    MethodFrame frame(L"COPCAutoServer::put_ClientName");
    TraceArgString(frame, L"ClientName", ClientName);
    // One put at a time, so that the name kept is the one the server was sent last.
    CsLock change(m_changes);
    // A separate copy for the server call, so that SetClientName runs without m_cs.
    Bstr name = Bstr::Copy(ClientName);
    {
        CsLock lock(m_cs);
        // Kept with or without a connection, and also when the server refuses it. Reconnect sends
        // this name to the server it activates.
        m_clientName = Bstr::Copy(name.Get());
    }
    if (ComPtr<IOPCCommon> common = Common()) {
        HRESULT hr = frame.Call(L"SetClientName", [&] { return common->SetClientName(name.c_str()); });
        if (FAILED(hr)) return hr;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_LocaleID(LONG* pLocaleID) {
    MethodFrame frame(L"COPCAutoServer::get_LocaleID");
    if (!CheckLongPtr(frame, L"pLocaleID", pLocaleID, false)) return E_INVALIDARG;
    *pLocaleID = static_cast<LONG>(LocaleID());
    // The kept locale is already in the result. A server's answer replaces both, while a failing
    // or absent server leaves the kept value and the method still succeeds.
    if (ComPtr<IOPCCommon> common = Common()) {
        LCID locale = 0;
        HRESULT hr = frame.Call(L"GetLocaleID", [&] { return common->GetLocaleID(&locale); });
        if (SUCCEEDED(hr)) {
            CsLock lock(m_cs);
            m_localeID = locale;
            *pLocaleID = static_cast<LONG>(locale);
        }
    }
    CheckLongPtr(frame, L"pLocaleID", pLocaleID, true);
    return frame.Succeed();
}

// Its label has no leading C and it writes no IN line: the frame is opened by hand.
STDMETHODIMP COPCAutoServer::put_LocaleID(LONG LocaleID) {
    const wchar_t* label = log_wording::kServerPutLocaleID;
    errorinfo::Scope errors(L"COPCAutoServer::put_LocaleID");
    TraceArgLong(label, L"LocaleID", LocaleID);
    CsLock change(m_changes);
    {
        CsLock lock(m_cs);
        m_localeID = static_cast<LCID>(LocaleID);
    }
    if (ComPtr<IOPCCommon> common = Common()) {
        TraceInvoke(L"%s, Calling %s", label, L"SetLocaleID");
        HRESULT hr = common->SetLocaleID(static_cast<LCID>(LocaleID));
        if (FAILED(hr)) {
            TraceFailure(label, L"SetLocaleID", hr);
            return hr;
        }
    }
    TraceOut(L"%s", label);
    errors.Succeeded();
    return S_OK;
}

STDMETHODIMP COPCAutoServer::get_OPCGroups(IOPCGroups** ppGroups) {
    MethodFrame frame(L"COPCAutoServer::get_OPCGroups");
    if (!CheckPtr(frame, L"ppGroups", ppGroups)) return E_INVALIDARG;
    *ppGroups = nullptr;
    // The same groups object is handed out for the whole life of the server object, connected or
    // not. QueryInterface adds the client's own reference.
    HRESULT hr = m_groups->QueryInterface(IID_IOPCGroups, reinterpret_cast<void**>(ppGroups));
    if (FAILED(hr)) return frame.NoInterface(L"IOPCGroups", hr);
    return frame.Succeed();
}

// ---- shutdown and attach ----

// The server's announcement becomes ServerShutDown; the connection stays until the client
// disconnects.
STDMETHODIMP COPCAutoServer::ShutdownRequest(LPCWSTR reason) {
    MethodFrame frame(L"COPCAutoServer::ShutdownRequest");
    TraceArgString(frame, L"szReason", reason);
    std::shared_ptr<RecoveryThread> recovery;
    {
        CsLock lock(m_cs);
        // The copied share keeps the thread object alive for NoteShutdown even if Disconnect takes
        // m_recovery out at the same time.
        recovery = m_recovery;
    }
    if (recovery) {
        // The connection counts as lost: the recovery thread takes it out and raises the event.
        recovery->NoteShutdown(reason);
        frame.Succeed();
        return S_OK;
    }
    Bstr text(reason);
    // Raised on the thread of the server's call and with no lock of this object held, so a handler
    // may call Disconnect.
    Raise([&](IOPCServerEvent* sink) { return sink->ServerShutDown(text.Get()); });
    frame.Succeed();
    return S_OK;
}

HRESULT COPCAutoServer::Attach(IUnknown* Server, BSTR ProgID, VARIANT NodeName) {
    MethodFrame frame(L"COPCAutoServer::Attach");
    TraceArgString(frame, L"ProgID", ProgID);
    VARIANT nodeName;
    if (!CheckVariantArg(frame, L"NodeName", NodeName, &nodeName, VT_BSTR, true)) return E_INVALIDARG;
    CsLock change(m_changes);
    Disconnect();
    if (!Server) return E_INVALIDARG;
    ComPtr<IOPCServer> server;
    HRESULT hr = frame.Call(L"QueryInterface", [&] {
        return Server->QueryInterface(IID_IOPCServer, server.PutVoid());
    });
    if (FAILED(hr)) return hr;
    // The node is kept as given: no remote activation is involved here.
    const wchar_t* node = V_VT(&nodeName) == VT_BSTR ? V_BSTR(&nodeName) : nullptr;
    Bind(server, ProgID, node);
    server.Reset();
    hr = AdviseShutdown(frame);
    if (FAILED(hr)) return hr;
    // Recovery creates the server again from its ProgID, on the node when one is named; the
    // class is looked up when it is first needed. Without a ProgID there is nothing to create.
    if (ProgID && *ProgID) StartRecovery(GUID_NULL, 0, node && *node && !IsLocalName(node) ? node : nullptr);
    return frame.Succeed();
}

// ---- recovery ----

bool COPCAutoServer::EnterChanges(HANDLE stop) noexcept {
    while (!m_changes.try_lock()) {
        if (WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return false;
    }
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        m_changes.unlock();
        return false;
    }
    return true;
}

bool COPCAutoServer::TakeOutConnection(HRESULT lostError) noexcept {
    m_changes.AssertHeld();
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    ComPtr<ShutdownForwarder> sink;
    std::shared_ptr<RecoveryThread> recovery;
    {
        CsLock lock(m_cs);
        if (!m_pServer) return false;
        server.Swap(m_pServer);
        common.Swap(m_pCommon);
        properties.Swap(m_pItemProperties);
        sink.Swap(m_shutdownSink);
        m_shutdownCookie = 0;
        m_connection->Lose(lostError);
        recovery = m_recovery;
    }
    if (recovery) recovery->SetHealthTarget(nullptr);
    // Nothing is asked of a server that is gone: its references to our sink are cut, and ours
    // to it released (after every lock).
    if (sink) {
        sink->Link().Cut();
        CoDisconnectObject(sink->GetUnknown(), 0);
    }
    m_groups->Lose(lostError);
    return true;
}

bool COPCAutoServer::LoseConnection(HRESULT cause, const wchar_t* reason, HANDLE stop) noexcept {
    MethodFrame frame(L"COPCAutoServer::LoseConnection");
    const HRESULT lostError = IsTransportError(cause) ? cause : RPC_E_DISCONNECTED;
    if (!EnterChanges(stop)) return false;
    bool taken = TakeOutConnection(lostError);
    DWORD retry;
    {
        CsLock lock(m_cs);
        retry = m_recoverySettings.retryInterval;
    }
    m_changes.unlock();
    if (!taken) return false;
    wchar_t text[512];
    if (reason && *reason)
        swprintf(text, 512, L"The connection to the OPC server was lost (the server shut down: %ls); "
                 L"recovery is under way, retrying every %u ms", reason, retry);
    else
        swprintf(text, 512, L"The connection to the OPC server was lost (Error 0x%08X); recovery is "
                 L"under way, retrying every %u ms", static_cast<unsigned>(cause), retry);
    TraceError(L"%s, '%s'", frame.Name(), text);
    Bstr event(text);
    Raise([&](IOPCServerEvent* sink) { return sink->ServerShutDown(event.Get()); });
    m_groups->CompleteLostOperations();
    frame.Succeed();
    return true;
}

bool COPCAutoServer::Reconnect(HANDLE stop) noexcept {
    if (!EnterChanges(stop)) return false;
    const bool done = ReconnectHeld();
    m_changes.unlock();
    // Operations that a connection lost again on the way accepted end with its error.
    m_groups->CompleteLostOperations();
    return done;
}

bool COPCAutoServer::ReconnectHeld() noexcept {
    m_changes.AssertHeld();
    MethodFrame frame(L"COPCAutoServer::Reconnect");
    CLSID clsid;
    DWORD context;
    Bstr node, clientName, progID;
    LCID locale;
    {
        CsLock lock(m_cs);
        if (!m_connection->IsLost()) return true;  // disconnected meanwhile: nothing to recover
        clsid = m_clsid;
        context = m_context;
        node = Bstr::Copy(m_activationNode.Get());
        clientName = Bstr::Copy(m_clientName.Get());
        progID = Bstr::Copy(m_serverName.Get());
        locale = m_localeID;
    }
    if (IsEqualGUID(clsid, GUID_NULL)) {
        // The activator's server object: the class of the ProgID it was given, found once.
        if (FAILED(FindServerClsid(frame, progID.Get(), node.Get(), clsid))) return false;
        context = ActivationContext(clsid, node.Get());
        CsLock lock(m_cs);
        m_clsid = clsid;
        m_context = context;
    }
    ComPtr<IOPCServer> server;
    HRESULT hr = CreateServer(frame, clsid, context, node.Get(), server);
    if (FAILED(hr)) return false;
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    server.As(common);
    server.As(properties);
    // What the client told the server before is told again.
    if (common) {
        if (clientName) {
            hr = frame.Call(L"SetClientName", [&] { return common->SetClientName(clientName.c_str()); });
            if (IsTransportError(hr)) return false;
        }
        hr = frame.Call(L"SetLocaleID", [&] { return common->SetLocaleID(locale); });
        if (IsTransportError(hr)) return false;
    }
    {
        CsLock lock(m_cs);
        m_pServer = server;
        m_pCommon.Swap(common);
        m_pItemProperties.Swap(properties);
    }
    // The shutdown sink before the groups, so that a shutdown request during their recovery is
    // seen (and the sink is there whatever a group's recovery answers).
    hr = AdviseShutdown(frame);
    if (!IsTransportError(hr)) hr = m_groups->Recover(server);
    if (IsTransportError(hr)) {
        TakeOutConnection(hr);  // lost again on the way: the same loss, no second event
        return false;
    }
    std::shared_ptr<RecoveryThread> recovery;
    {
        CsLock lock(m_cs);
        m_connection->Restore();
        recovery = m_recovery;
    }
    if (recovery) recovery->SetHealthTarget(server.Get());
    TraceMisc(L"%s, 'Connection recovered'", frame.Name());
    frame.Succeed();
    return true;
}
