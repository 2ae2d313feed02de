#include "server/server.h"

#include <cwchar>
#include <new>
#include "browser/browser.h"
#include "convert/convert.h"
#include "groups/groups.h"
#include "module/callback_link.h"
#include "trace/frame.h"

// The OPC server holds the shutdown sink it is advised. Were that sink the server object
// itself, the OPC server's reference would keep a server object alive that every client has
// released (and with it the connection, its groups and the DLL). So the advised sink is this
// small forwarder, which reaches the server object through a CallbackLink.
class ShutdownForwarder : public ComObject<IOPCShutdown> {
public:
    explicit ShutdownForwarder(COPCAutoServer* target) noexcept : m_link(target, true) {}
    CallbackLink<COPCAutoServer>& Link() noexcept { return m_link; }
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
        auto target = m_link.Enter();
        return target ? target->ShutdownRequest(reason) : S_OK;
    }

private:
    CallbackLink<COPCAutoServer> m_link;
};

namespace {

// The server-list class (the header declares it without defining it).
const CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

bool IsLocalName(const wchar_t* node) noexcept {
    return _wcsicmp(node, L"localhost") == 0 || _wcsicmp(node, L"127.0.0.1") == 0;
}

// Reads the default value of a key below HKEY_CLASSES_ROOT into a 522-byte buffer.
bool ReadClassesValue(const wchar_t* key, const wchar_t* subkey, wchar_t (&buffer)[261]) noexcept {
    wmemset(buffer, 0, 261);
    RegKey outer, inner;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, outer.Put()) != ERROR_SUCCESS) return false;
    if (RegOpenKeyExW(outer.Get(), subkey, 0, KEY_READ, inner.Put()) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);  // always terminated
    if (RegQueryValueExW(inner.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS)
        return false;
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// True when the class's registered in-process server is "opcdisp.dll": such a class is then
// activated as a local server only.
bool IsInprocWrapper(REFCLSID clsid) noexcept {
    wchar_t key[64] = L"CLSID\\";
    if (!StringFromGUID2(clsid, key + 6, 58)) return false;
    wchar_t path[261];
    if (!ReadClassesValue(key, L"InprocServer32", path)) return false;
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash && _wcsicmp(slash + 1, L"opcdisp.dll") == 0;
}

}  // namespace

COPCAutoServer::COPCAutoServer() noexcept {
    if (SUCCEEDED(Make(m_groups))) m_groups->SetParent(this);
}

COPCAutoServer::~COPCAutoServer() = default;

HRESULT COPCAutoServer::FinalConstruct() {
    TraceSpecial(L"%s", L"COPCAutoServer::FinalConstruct");
    return m_groups ? S_OK : E_OUTOFMEMORY;
}

void COPCAutoServer::FinalRelease() {
    TraceSpecial(L"%s", L"COPCAutoServer::FinalRelease");
    Disconnect();
    if (m_groups) m_groups->SetParent(nullptr);
    m_groups.Reset();
}

ComPtr<IOPCServer> COPCAutoServer::Server() noexcept {
    CsLock lock(m_cs);
    return m_pServer;
}

ComPtr<IOPCCommon> COPCAutoServer::Common() noexcept {
    CsLock lock(m_cs);
    return m_pCommon;
}

ComPtr<IOPCItemProperties> COPCAutoServer::ItemProperties() noexcept {
    CsLock lock(m_cs);
    return m_pItemProperties;
}

LCID COPCAutoServer::LocaleID() noexcept {
    CsLock lock(m_cs);
    return m_localeID;
}

HRESULT COPCAutoServer::NotConnected(const MethodFrame& frame, const wchar_t* interfaceName,
                                     HRESULT fallback) noexcept {
    HRESULT lost;
    {
        CsLock lock(m_cs);
        lost = m_lostError;
    }
    if (FAILED(lost)) return frame.Failed(interfaceName, lost);
    return frame.NoInterface(interfaceName, fallback);
}

ComPtr<IOPCServerList> COPCAutoServer::CreateEnumerator(const wchar_t* node) noexcept {
    MethodFrame frame(L"CCOPCAutoServer::CreateEnumerator");
    DWORD context = CLSCTX_LOCAL_SERVER;
    COSERVERINFO info = {0, nullptr, nullptr, 0};
    COSERVERINFO* serverInfo = nullptr;
    if (node && *node) {
        context = CLSCTX_REMOTE_SERVER;
        info.pwszName = const_cast<wchar_t*>(node);
        serverInfo = &info;
    }
    TraceMisc(L"Creating a server enumerator on Node '%s'", node ? node : L"");
    MULTI_QI mqi = {&IID_IOPCServerList, nullptr, S_OK};
    HRESULT hr = frame.Call(L"CoCreateInstanceEx", [&] {
        return CoCreateInstanceEx(kServerListClsid, nullptr, context, serverInfo, 1, &mqi);
    });
    ComPtr<IUnknown> entry = ComPtr<IUnknown>::Attach(mqi.pItf);
    if (FAILED(hr)) return nullptr;
    if (FAILED(mqi.hr)) {
        frame.Failed(L"mqi.hr", mqi.hr);
        return nullptr;
    }
    ComPtr<IOPCServerList> list;
    entry.As(list);
    if (!list) return nullptr;
    frame.Succeed();
    return list;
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
    const wchar_t* progID = ProgID ? ProgID : L"";

    CLSID clsid = GUID_NULL;
    if (ComPtr<IOPCServerList> list = CreateEnumerator(node)) {
        HRESULT hr = frame.Call(L"CLSIDFromProgID", [&] { return list->CLSIDFromProgID(progID, &clsid); });
        if (FAILED(hr)) return hr;
    } else {
        frame.Invoke(L"RegConnectRegistry");
        wchar_t text[261];
        if (*progID && ReadClassesValue(progID, L"CLSID", text) && FAILED(CLSIDFromString(text, &clsid)))
            clsid = GUID_NULL;
    }
    if (IsEqualGUID(clsid, GUID_NULL)) {
        TraceError(L"%s, 'Lookup CLSID for %s Failed'", frame.Name(), progID);
        return E_FAIL;
    }

    DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    COSERVERINFO info = {0, nullptr, nullptr, 0};
    COSERVERINFO* serverInfo = nullptr;
    if (node) {
        context = CLSCTX_REMOTE_SERVER;
        info.pwszName = const_cast<wchar_t*>(node);
        serverInfo = &info;
    } else if (IsInprocWrapper(clsid)) {
        context = CLSCTX_LOCAL_SERVER;
    }
    MULTI_QI mqi = {&IID_IOPCServer, nullptr, S_OK};
    HRESULT hr = frame.Call(L"CoCreateInstanceEx", [&] {
        return CoCreateInstanceEx(clsid, nullptr, context, serverInfo, 1, &mqi);
    });
    ComPtr<IUnknown> entry = ComPtr<IUnknown>::Attach(mqi.pItf);
    if (FAILED(hr)) return hr;
    if (FAILED(mqi.hr)) return frame.Failed(L"mqi.hr", mqi.hr);
    ComPtr<IOPCServer> server;
    entry.As(server);
    if (!server) return frame.Failed(L"mqi.hr", E_NOINTERFACE);

    Bind(server, ProgID, node);
    entry.Reset();
    hr = AdviseShutdown(frame);
    if (FAILED(hr)) return hr;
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
    std::shared_ptr<RecoveryThread> recovery = RecoveryThread::Start(this, settings);
    if (recovery) m_groups->SetRecovery(true);
    CsLock lock(m_cs);
    m_recovery.swap(recovery);
}

void COPCAutoServer::Bind(const ComPtr<IOPCServer>& server, BSTR progID, const wchar_t* node) noexcept {
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    server.As(common);
    server.As(properties);
    Bstr name = Bstr::Copy(progID);
    Bstr nodeName(node && *node ? node : nullptr);
    {
        CsLock lock(m_cs);
        m_pServer = server;
        m_pCommon.Swap(common);
        m_pItemProperties.Swap(properties);
        m_serverName.Swap(name);
        m_serverNode.Swap(nodeName);
    }
    m_groups->SetServer(server.Get());
    LONG locale = 0;
    get_LocaleID(&locale);
}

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
        sink->Link().Cut();
        return hr;
    }
    CsLock lock(m_cs);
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
        m_groups->SetRecovery(false);
    }
    recovery.reset();
    CsLock change(m_changes);
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    ComPtr<ShutdownForwarder> sink;
    DWORD cookie;
    bool lost;
    {
        CsLock lock(m_cs);
        lost = FAILED(m_lostError);
        m_lostError = S_OK;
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
        if (lost) m_groups->Disconnect();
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
    Bstr name = Bstr::Copy(ClientName);
    {
        CsLock lock(m_cs);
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
    const wchar_t* label = L"OPCAutoServer::put_LocaleID";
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
    return S_OK;
}

STDMETHODIMP COPCAutoServer::get_OPCGroups(IOPCGroups** ppGroups) {
    MethodFrame frame(L"COPCAutoServer::get_OPCGroups");
    if (!CheckPtr(frame, L"ppGroups", ppGroups)) return E_INVALIDARG;
    *ppGroups = nullptr;
    HRESULT hr = m_groups->QueryInterface(IID_IOPCGroups, reinterpret_cast<void**>(ppGroups));
    if (FAILED(hr)) return frame.NoInterface(L"IOPCGroups", hr);
    return frame.Succeed();
}

// ---- status and server-level queries ----

namespace {

// The server's status record (task memory) with its vendor string.
class ServerStatus {
public:
    ~ServerStatus() {
        if (m_status) TaskMem<wchar_t> vendor(m_status.Get()->szVendorInfo);
    }
    OPCSERVERSTATUS** Put() noexcept { return m_status.Put(); }
    const OPCSERVERSTATUS& Get() const noexcept { return *m_status.Get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_status); }

private:
    TaskMem<OPCSERVERSTATUS> m_status;
};

// An array of task-memory strings returned by a server: each string, then the array.
class TaskStrings {
public:
    explicit TaskStrings(const DWORD& count) noexcept : m_count(count) {}
    ~TaskStrings() {
        for (DWORD i = 0; m_strings && i < m_count; ++i) TaskMem<wchar_t> owned(m_strings[i]);
    }
    LPWSTR** Put() noexcept { return m_strings.Put(); }
    LPWSTR operator[](DWORD i) const noexcept { return m_strings[i]; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_strings); }

private:
    const DWORD& m_count;  // read when freed: the server sets it with the array
    TaskMem<LPWSTR> m_strings;
};

// An array of VARIANTs returned by a server: each cleared, then the array freed.
class TaskVariants {
public:
    explicit TaskVariants(DWORD count) noexcept : m_count(count) {}
    ~TaskVariants() {
        for (DWORD i = 0; m_values && i < m_count; ++i) VariantClear(&m_values[i]);
    }
    VARIANT** Put() noexcept { return m_values.Put(); }
    VARIANT* At(DWORD i) const noexcept { return &m_values[i]; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_values); }

private:
    DWORD m_count;
    TaskMem<VARIANT> m_values;
};

// The long, short and date results of the status properties through one check helper each.
bool CheckResult(const wchar_t* method, const wchar_t* argument, const DATE* p, bool trace) noexcept {
    return CheckDatePtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const SHORT* p, bool trace) noexcept {
    return CheckShortPtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const LONG* p, bool trace) noexcept {
    return CheckLongPtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const BSTR* p, bool trace) noexcept {
    return CheckStringPtr(method, argument, p, trace);
}

}  // namespace

template <class Take>
HRESULT COPCAutoServer::ReadStatus(const MethodFrame& frame, const ComPtr<IOPCServer>& server,
                                   Take&& take) noexcept {
    if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);
    ServerStatus status;
    HRESULT hr = frame.Call(L"GetStatus", [&] { return server->GetStatus(status.Put()); });
    if (FAILED(hr)) return hr;
    if (!status) return frame.Failed(L"GetStatus", E_POINTER);
    take(status.Get());
    return S_OK;
}

// One status property: the out check, the record's field, the value trace.
#define VANTOR_STATUS_PROPERTY(Member, Type, Arg, Expression)                                  \
    STDMETHODIMP COPCAutoServer::Member(Type* p) {                                             \
        MethodFrame frame(L"COPCAutoServer::" #Member);                                        \
        if (!CheckResult(frame, Arg, p, false)) return E_INVALIDARG;                           \
        ComPtr<IOPCServer> server = Server();                                                  \
        if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);                         \
        *p = 0;                                                                                \
        HRESULT hr = ReadStatus(frame, server, [&](const OPCSERVERSTATUS& s) { *p = (Expression); }); \
        if (FAILED(hr)) return hr;                                                             \
        CheckResult(frame, Arg, p, true);                                                      \
        return frame.Succeed();                                                                \
    }

VANTOR_STATUS_PROPERTY(get_StartTime, DATE, L"pStartTime", FileTimeToDate(s.ftStartTime))
VANTOR_STATUS_PROPERTY(get_CurrentTime, DATE, L"pCurrentTime", FileTimeToDate(s.ftCurrentTime))
VANTOR_STATUS_PROPERTY(get_LastUpdateTime, DATE, L"pLastUpdateTime", FileTimeToDate(s.ftLastUpdateTime))
VANTOR_STATUS_PROPERTY(get_MajorVersion, SHORT, L"pMajorVersion", static_cast<SHORT>(s.wMajorVersion))
VANTOR_STATUS_PROPERTY(get_MinorVersion, SHORT, L"pMinorVersion", static_cast<SHORT>(s.wMinorVersion))
VANTOR_STATUS_PROPERTY(get_BuildNumber, SHORT, L"pBuildNumber", static_cast<SHORT>(s.wBuildNumber))
VANTOR_STATUS_PROPERTY(get_Bandwidth, LONG, L"pBandwidth", static_cast<LONG>(s.dwBandWidth))
VANTOR_STATUS_PROPERTY(get_VendorInfo, BSTR, L"pVendorInfo", Bstr(s.szVendorInfo).Detach())
#undef VANTOR_STATUS_PROPERTY

STDMETHODIMP COPCAutoServer::get_ServerState(LONG* pServerState) {
    MethodFrame frame(L"COPCAutoServer::get_ServerState");
    if (!CheckLongPtr(frame, L"pServerState", pServerState, false)) return E_INVALIDARG;
    *pServerState = 6;  // OPCDisconnected
    if (ComPtr<IOPCServer> server = Server()) {
        HRESULT hr = ReadStatus(frame, server, [&](const OPCSERVERSTATUS& s) {
            // Outside OPCRunning..OPCTest a state reads as OPCFailed.
            *pServerState = s.dwServerState >= 1 && s.dwServerState <= 5 ? static_cast<LONG>(s.dwServerState) : 2;
        });
        if (FAILED(hr)) return hr;
    }
    CheckLongPtr(frame, L"pServerState", pServerState, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::GetErrorString(LONG ErrorCode, BSTR* ErrorString) {
    MethodFrame frame(L"COPCAutoServer::GetErrorString");
    TraceArgLong(frame, L"ErrorCode", ErrorCode);
    if (!CheckStringPtr(frame, L"ErrorString", ErrorString, false)) return E_INVALIDARG;
    *ErrorString = nullptr;
    const unsigned code = static_cast<unsigned>(ErrorCode);

    // A text of our own table (and the system's) first: it needs no server.
    TaskMem<wchar_t> text;
    const LCID locale = LocaleID();
    if (SUCCEEDED(GetErrorText(ErrorCode, locale, false, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> Message : [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    ComPtr<IOPCServer> server = Server();
    if (!server) return NotConnected(frame, L"IOPCServer", E_NOINTERFACE);

    frame.Invoke(L"GetErrorString");
    // A success without a string counts as a failure of the server.
    if (SUCCEEDED(server->GetErrorString(ErrorCode, locale, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> from OPC Server: [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    if (SUCCEEDED(GetErrorText(ErrorCode, locale, true, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> Message: [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    TraceMisc(L"%s -> Couldn't resolve ErrorCode:[0x%08X]", frame.Name(), code);
    return E_FAIL;
}

STDMETHODIMP COPCAutoServer::QueryAvailableLocaleIDs(VARIANT* LocaleIDs) {
    MethodFrame frame(L"COPCAutoServer::QueryAvailableLocaleIDs");
    if (!CheckVariantPtr(frame, L"LocaleIDs", LocaleIDs, false)) return E_INVALIDARG;
    VariantInit(LocaleIDs);
    ComPtr<IOPCCommon> common = Common();
    if (!common) return NotConnected(frame, L"IOPCCommon", E_FAIL);
    DWORD count = 0;
    TaskMem<LCID> locales;
    HRESULT hr = frame.Call(L"QueryAvailableLocaleIDs", [&] {
        return common->QueryAvailableLocaleIDs(&count, locales.Put());
    });
    if (FAILED(hr)) return hr;
    if (!locales) return frame.Failed(L"QueryAvailableLocaleIDs", E_POINTER);
    ResultArray<LONG> array(static_cast<LONG>(count));
    if (!array.Valid()) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < count; ++i) array.Set(static_cast<LONG>(i), static_cast<LONG>(locales[i]));
    StoreArray(LocaleIDs, array.Detach(), VT_I4);
    CheckVariantPtr(frame, L"LocaleIDs", LocaleIDs, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::QueryAvailableProperties(BSTR ItemID, LONG* pCount, SAFEARRAY** ppPropertyIDs,
                                                      SAFEARRAY** ppDescriptions, SAFEARRAY** ppDataTypes) {
    MethodFrame frame(L"COPCAutoServer::QueryAvailableProperties");
    TraceArgString(frame, L"ItemID", ItemID);
    if (!CheckLongPtr(frame, L"pCount", pCount, false) ||
        !CheckPtrPtr(frame, L"ppPropertyIDs", ppPropertyIDs, false) ||
        !CheckPtrPtr(frame, L"ppDescriptions", ppDescriptions, false) ||
        !CheckPtrPtr(frame, L"ppDataTypes", ppDataTypes, false))
        return E_INVALIDARG;
    *pCount = 0;
    *ppPropertyIDs = *ppDescriptions = *ppDataTypes = nullptr;
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    if (!properties) return NotConnected(frame, L"IOPCItemProperties", E_FAIL);

    DWORD count = 0;
    TaskMem<DWORD> ids;
    TaskStrings descriptions(count);
    TaskMem<VARTYPE> types;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    HRESULT hr = frame.Call(L"QueryAvailableProperties", [&] {
        return properties->QueryAvailableProperties(item.Get(), &count, ids.Put(), descriptions.Put(), types.Put());
    });
    if (FAILED(hr)) return hr;
    if (!ids || !descriptions || !types) return frame.Failed(L"QueryAvailableProperties", E_POINTER);

    const LONG n = static_cast<LONG>(count);
    ResultArray<LONG> idArray(n);
    ResultArray<BSTR> textArray(n);
    ResultArray<SHORT> typeArray(n);
    if (n < 0 || !idArray.Valid() || !textArray.Valid() || !typeArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < n; ++i) {
        idArray.Set(i, static_cast<LONG>(ids[i]));
        if (FAILED(textArray.Set(i, Bstr(descriptions[i]).Get()))) return E_OUTOFMEMORY;
        typeArray.Set(i, static_cast<SHORT>(types[i]));
    }
    *pCount = n;
    *ppPropertyIDs = idArray.Detach();
    *ppDescriptions = textArray.Detach();
    *ppDataTypes = typeArray.Detach();
    CheckLongPtr(frame, L"pCount", pCount, true);
    CheckPtrPtr(frame, L"ppPropertyIDs", ppPropertyIDs, true);
    CheckPtrPtr(frame, L"ppDescriptions", ppDescriptions, true);
    CheckPtrPtr(frame, L"ppDataTypes", ppDataTypes, true);
    return frame.Succeed();
}

// GetItemProperties and LookupItemIDs: the interface, and Count property IDs read from the
// client's array at indices 0 to Count - 1 (refused when the array holds fewer elements, before
// the server is asked).
HRESULT COPCAutoServer::CheckPropertyCall(const MethodFrame& frame, const ComPtr<IOPCItemProperties>& properties,
                                          LONG Count, SAFEARRAY** ppPropertyIDs,
                                          std::vector<DWORD>& ids) noexcept {
    if (!properties) return NotConnected(frame, L"IOPCItemProperties", E_FAIL);
    SAFEARRAY* array = ppPropertyIDs ? *ppPropertyIDs : nullptr;
    if (!CheckCount(frame, L"Count", Count)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"Count", Count, L"ppPropertyIDs", array)) return E_INVALIDARG;
    try {
        ids.resize(static_cast<size_t>(Count));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ArrayReader<LONG> reader(array);
    for (LONG i = 0; i < Count; ++i) ids[i] = static_cast<DWORD>(reader[i]);
    return S_OK;
}

STDMETHODIMP COPCAutoServer::GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY** ppPropertyIDs,
                                               SAFEARRAY** ppPropertyValues, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"COPCAutoServer::GetItemProperties");
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"Count", Count);
    if (!CheckPtrPtr(frame, L"ppPropertyValues", ppPropertyValues, false) ||
        !CheckPtrPtr(frame, L"ppErrors", ppErrors, false))
        return E_INVALIDARG;
    *ppPropertyValues = *ppErrors = nullptr;
    // One reference for the check and the call: another thread may disconnect meanwhile.
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    std::vector<DWORD> ids;
    HRESULT hr = CheckPropertyCall(frame, properties, Count, ppPropertyIDs, ids);
    if (FAILED(hr)) return hr;

    TaskVariants values(static_cast<DWORD>(Count));
    TaskMem<HRESULT> errors;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    hr = frame.Call(L"GetItemProperties", [&] {
        return properties->GetItemProperties(item.Get(), static_cast<DWORD>(Count), ids.data(), values.Put(),
                                             errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!values || !errors) return frame.Failed(L"GetItemProperties", E_POINTER);

    ResultArray<VARIANT> valueArray(Count);
    ResultArray<LONG> errorArray(Count);
    if (!valueArray.Valid() || !errorArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        ToAutomationVariant(values.At(i));
        valueArray.Move(i, values.At(i));
        errorArray.Set(i, errors[i]);
    }
    *ppPropertyValues = valueArray.Detach();
    *ppErrors = errorArray.Detach();
    CheckPtrPtr(frame, L"ppPropertyValues", ppPropertyValues, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY** ppPropertyIDs,
                                           SAFEARRAY** ppNewItemIDs, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"COPCAutoServer::LookupItemIDs");
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"Count", Count);
    if (!CheckPtrPtr(frame, L"ppNewItemIDs", ppNewItemIDs, false) ||
        !CheckPtrPtr(frame, L"ppErrors", ppErrors, false))
        return E_INVALIDARG;
    *ppNewItemIDs = *ppErrors = nullptr;
    // One reference for the check and the call: another thread may disconnect meanwhile.
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    std::vector<DWORD> ids;
    HRESULT hr = CheckPropertyCall(frame, properties, Count, ppPropertyIDs, ids);
    if (FAILED(hr)) return hr;

    DWORD count = static_cast<DWORD>(Count);
    TaskStrings newIDs(count);
    TaskMem<HRESULT> errors;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    hr = frame.Call(L"LookupItemIDs", [&] {
        return properties->LookupItemIDs(item.Get(), count, ids.data(), newIDs.Put(), errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!newIDs || !errors) return frame.Failed(L"LookupItemIDs", E_POINTER);

    ResultArray<BSTR> idArray(Count);
    ResultArray<LONG> errorArray(Count);
    if (!idArray.Valid() || !errorArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        if (newIDs[i] && FAILED(idArray.Set(i, Bstr(newIDs[i]).Get()))) return E_OUTOFMEMORY;
        errorArray.Set(i, errors[i]);
    }
    *ppNewItemIDs = idArray.Detach();
    *ppErrors = errorArray.Detach();
    CheckPtrPtr(frame, L"ppNewItemIDs", ppNewItemIDs, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_PublicGroupNames(VARIANT* pPublicGroups) {
    MethodFrame frame(L"COPCAutoServer::get_PublicGroupNames");
    if (!CheckVariantPtr(frame, L"pPublicGroups", pPublicGroups, false)) return E_INVALIDARG;
    TraceError(L"%s, 'E_NOTIMPL'", frame.Name());
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::CreateBrowser(OPCBrowser** ppBrowser) {
    MethodFrame frame(L"COPCAutoServer::CreateBrowser");
    if (!CheckPtr(frame, L"ppBrowser", ppBrowser)) return E_INVALIDARG;
    *ppBrowser = nullptr;
    ComPtr<IOPCServer> server = Server();
    if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);
    ComPtr<COPCBrowser> browser;
    HRESULT hr = Make(browser);
    if (FAILED(hr)) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    if (!browser->Initialize(server.Get())) {
        TraceError(L"%s, '!pBrowser->Initialize'", frame.Name());
        return E_FAIL;
    }
    hr = browser->QueryInterface(IID_OPCBrowser, reinterpret_cast<void**>(ppBrowser));
    if (FAILED(hr)) return frame.NoInterface(L"OPCBrowser", hr);
    return frame.Succeed();
}

// ---- discovery ----

STDMETHODIMP COPCAutoServer::GetOPCServers(VARIANT Node, VARIANT* pOPCServers) {
    MethodFrame frame(L"COPCAutoServer::GetOPCServers");
    // Node is checked and otherwise unused: the list is this machine's.
    VARIANT nodeArg;
    if (!CheckVariantArg(frame, L"Node", Node, &nodeArg, VT_BSTR, true)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pOPCServers", pOPCServers, false)) return E_INVALIDARG;
    VariantInit(pOPCServers);  // [out, retval]: initialised, never cleared
    std::vector<Bstr> names;
    frame.Invoke(L"RegConnectRegistry");
    try {
        wchar_t name[260];
        for (DWORD index = 0;; ++index) {
            DWORD length = 260;
            if (RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            RegKey key, opc;
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) continue;
            if (RegOpenKeyExW(key.Get(), L"OPC", 0, KEY_READ, opc.Put()) != ERROR_SUCCESS) continue;
            Bstr copy(name);
            if (!copy) throw std::bad_alloc();
            names.push_back(std::move(copy));
        }
    } catch (...) {
        TraceError(L"%s, 'pArray == NULL'", frame.Name());
        return E_OUTOFMEMORY;
    }
    ResultArray<BSTR> array(static_cast<LONG>(names.size()));
    bool filled = array.Valid();
    for (size_t i = 0; filled && i < names.size(); ++i)
        filled = SUCCEEDED(array.Set(static_cast<LONG>(i), names[i].Get()));
    if (!filled) {
        TraceError(L"%s, 'pArray == NULL'", frame.Name());
        return E_OUTOFMEMORY;
    }
    StoreArray(pOPCServers, array.Detach(), VT_BSTR);
    CheckVariantPtr(frame, L"pOPCServers", pOPCServers, true);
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
        recovery = m_recovery;
    }
    if (recovery) {
        // The connection counts as lost: the recovery thread takes it out and raises the event.
        recovery->NoteShutdown(reason);
        frame.Succeed();
        return S_OK;
    }
    Bstr text(reason);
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
    return frame.Succeed();
}

// ---- recovery ----

bool COPCAutoServer::EnterChanges(HANDLE stop) noexcept {
    while (!m_changes.TryEnter()) {
        if (WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return false;
    }
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
        m_changes.Leave();
        return false;
    }
    return true;
}

HRESULT COPCAutoServer::CheckHealth(DWORD timeout, HANDLE stop) noexcept {
    ComPtr<IOPCServer> server = Server();
    if (!server) return S_OK;
    HRESULT hr = CheckServerHealth(server.Get(), timeout, stop);
    if (FAILED(hr))
        TraceError(L"%s, 'Health check Failed, Error=[0x%08X]'", L"COPCAutoServer::CheckHealth",
                   static_cast<unsigned>(hr));
    return hr;
}

bool COPCAutoServer::TakeOutConnection(HRESULT lostError) noexcept {
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    ComPtr<IOPCItemProperties> properties;
    ComPtr<ShutdownForwarder> sink;
    {
        CsLock lock(m_cs);
        if (!m_pServer) return false;
        server.Swap(m_pServer);
        common.Swap(m_pCommon);
        properties.Swap(m_pItemProperties);
        sink.Swap(m_shutdownSink);
        m_shutdownCookie = 0;
        m_lostError = lostError;
    }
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
    m_changes.Leave();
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
    m_changes.Leave();
    // Operations that a connection lost again on the way accepted end with its error.
    m_groups->CompleteLostOperations();
    return done;
}

bool COPCAutoServer::ReconnectHeld() noexcept {
    MethodFrame frame(L"COPCAutoServer::Reconnect");
    CLSID clsid;
    DWORD context;
    Bstr node, clientName;
    LCID locale;
    {
        CsLock lock(m_cs);
        if (SUCCEEDED(m_lostError)) return true;  // disconnected meanwhile: nothing to recover
        clsid = m_clsid;
        context = m_context;
        node = Bstr::Copy(m_activationNode.Get());
        clientName = Bstr::Copy(m_clientName.Get());
        locale = m_localeID;
    }
    COSERVERINFO info = {0, node.Get(), nullptr, 0};
    MULTI_QI mqi = {&IID_IOPCServer, nullptr, S_OK};
    HRESULT hr = frame.Call(L"CoCreateInstanceEx", [&] {
        return CoCreateInstanceEx(clsid, nullptr, context, node ? &info : nullptr, 1, &mqi);
    });
    ComPtr<IUnknown> entry = ComPtr<IUnknown>::Attach(mqi.pItf);
    if (FAILED(hr)) return false;
    if (FAILED(mqi.hr)) {
        frame.Failed(L"mqi.hr", mqi.hr);
        return false;
    }
    ComPtr<IOPCServer> server;
    entry.As(server);
    entry.Reset();
    if (!server) return false;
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
    hr = m_groups->Recover(server);
    if (SUCCEEDED(hr)) hr = AdviseShutdown(frame);
    if (IsTransportError(hr)) {
        TakeOutConnection(hr);  // lost again on the way: the same loss, no second event
        return false;
    }
    {
        CsLock lock(m_cs);
        m_lostError = S_OK;
    }
    TraceMisc(L"%s, 'Connection recovered'", frame.Name());
    frame.Succeed();
    return true;
}
