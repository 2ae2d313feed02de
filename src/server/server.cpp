#include "server/server.h"

#include <cwchar>
#include "groups/groups.h"
#include "trace/frame.h"

// The OPC server holds the shutdown sink it is advised. Were that sink the server object
// itself, the OPC server's reference would keep a server object alive that every client has
// released (and with it the connection, its groups and the DLL). So the advised sink is this
// small forwarder, which reaches the server object through a link that the server object
// clears in its final release.
class ShutdownForwarder : public ComObject<IOPCShutdown> {
public:
    void SetTarget(COPCAutoServer* target) noexcept {
        CsLock lock(m_cs);
        m_target = target;
    }
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
        ComPtr<COPCAutoServer> target;
        {
            CsLock lock(m_cs);
            if (m_target && m_target->TryAddRef()) target = ComPtr<COPCAutoServer>::Attach(m_target);
        }
        return target ? target->ShutdownRequest(reason) : S_OK;
    }

private:
    COPCAutoServer* m_target = nullptr;  // no reference
};

namespace {

// The server-list class (the header declares it without defining it).
const CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

HRESULT NotBuilt(const wchar_t* label) noexcept {
    MethodFrame frame(label);
    TraceError(L"%s, 'E_NOTIMPL'", frame.Name());
    return E_NOTIMPL;
}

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
    Disconnect();
    TraceArgString(frame, L"ProgID", ProgID);
    if (!CheckVariantArg(frame, L"Node", &Node, VT_BSTR, true)) return E_INVALIDARG;

    const wchar_t* node = nullptr;
    if (V_VT(&Node) == VT_BSTR && V_BSTR(&Node) && *V_BSTR(&Node) && !IsLocalName(V_BSTR(&Node)))
        node = V_BSTR(&Node);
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

    m_serverName = Bstr::Copy(ProgID);
    m_serverNode = Bstr(node);
    m_pServer = server;
    m_pServer.As(m_pCommon);
    m_pServer.As(m_pItemProperties);
    m_groups->SetServer(m_pServer.Get());
    LONG locale = 0;
    get_LocaleID(&locale);
    entry.Reset();

    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    m_pServer.As(container);
    if (container) {
        ComPtr<IConnectionPoint> point;
        frame.Invoke(L"FindConnectionPoint");
        container->FindConnectionPoint(IID_IOPCShutdown, point.Put());
        container.Reset();
        if (point) {
            ComPtr<ShutdownForwarder> sink;
            hr = Make(sink);
            if (SUCCEEDED(hr)) {
                sink->SetTarget(this);
                DWORD cookie = 0;
                hr = frame.Call(L"Advise", [&] { return point->Advise(sink->GetUnknown(), &cookie); });
                if (SUCCEEDED(hr)) {
                    m_shutdownCookie = cookie;
                    m_shutdownSink = std::move(sink);
                }
            }
            if (FAILED(hr)) return hr;
        }
    }
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::Disconnect() {
    MethodFrame frame(L"COPCAutoServer::Disconnect");
    if (!m_pServer) return frame.Succeed();

    frame.Invoke(L"QueryInterface");
    ComPtr<IConnectionPointContainer> container;
    m_pServer.As(container);
    if (container) {
        ComPtr<IConnectionPoint> point;
        frame.Invoke(L"FindConnectionPoint");
        container->FindConnectionPoint(IID_IOPCShutdown, point.Put());
        if (point) {
            frame.Invoke(L"Unadvise");
            point->Unadvise(m_shutdownCookie);
        }
    }
    if (m_shutdownSink) {
        m_shutdownSink->SetTarget(nullptr);
        // References a server that is gone still holds through the stub are cut (see
        // COPCGroup::Unsubscribe).
        CoDisconnectObject(m_shutdownSink->GetUnknown(), 0);
        m_shutdownSink.Reset();
    }
    m_groups->Disconnect();
    m_pServer.Reset();
    m_pCommon.Reset();
    m_pItemProperties.Reset();
    m_serverName.Reset();
    m_serverNode.Reset();
    m_shutdownCookie = 0;
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_ServerName(BSTR* pServerName) {
    MethodFrame frame(L"COPCAutoServer::get_ServerName");
    if (!CheckStringPtr(frame, L"pServerName", pServerName, false)) return E_INVALIDARG;
    *pServerName = Bstr::Copy(m_serverName.Get()).Detach();
    CheckStringPtr(frame, L"pServerName", pServerName, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_ServerNode(BSTR* pServerNode) {
    MethodFrame frame(L"COPCAutoServer::get_ServerNode");
    if (!CheckStringPtr(frame, L"pServerNode", pServerNode, false)) return E_INVALIDARG;
    *pServerNode = Bstr::Copy(m_serverNode.Get()).Detach();
    CheckStringPtr(frame, L"pServerNode", pServerNode, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_ClientName(BSTR* pClientName) {
    MethodFrame frame(L"COPCAutoServer::get_ClientName");
    if (!CheckStringPtr(frame, L"pClientName", pClientName, false)) return E_INVALIDARG;
    *pClientName = Bstr::Copy(m_clientName.Get()).Detach();
    CheckStringPtr(frame, L"pClientName", pClientName, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::put_ClientName(BSTR ClientName) {
    MethodFrame frame(L"COPCAutoServer::put_ClientName");
    TraceArgString(frame, L"ClientName", ClientName);
    m_clientName = Bstr::Copy(ClientName);
    if (m_pCommon) {
        HRESULT hr = frame.Call(L"SetClientName", [&] { return m_pCommon->SetClientName(m_clientName.c_str()); });
        if (FAILED(hr)) return hr;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_LocaleID(LONG* pLocaleID) {
    MethodFrame frame(L"COPCAutoServer::get_LocaleID");
    if (!CheckLongPtr(frame, L"pLocaleID", pLocaleID, false)) return E_INVALIDARG;
    *pLocaleID = static_cast<LONG>(m_localeID);
    if (m_pCommon) {
        LCID locale = 0;
        HRESULT hr = frame.Call(L"GetLocaleID", [&] { return m_pCommon->GetLocaleID(&locale); });
        if (SUCCEEDED(hr)) {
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
    m_localeID = static_cast<LCID>(LocaleID);
    if (m_pCommon) {
        TraceInvoke(L"%s, Calling %s", label, L"SetLocaleID");
        HRESULT hr = m_pCommon->SetLocaleID(static_cast<LCID>(LocaleID));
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

// ---- status, queries, discovery, shutdown: built with the server-level queries ----

STDMETHODIMP COPCAutoServer::get_StartTime(DATE*) { return NotBuilt(L"COPCAutoServer::get_StartTime"); }
STDMETHODIMP COPCAutoServer::get_CurrentTime(DATE*) { return NotBuilt(L"COPCAutoServer::get_CurrentTime"); }
STDMETHODIMP COPCAutoServer::get_LastUpdateTime(DATE*) { return NotBuilt(L"COPCAutoServer::get_LastUpdateTime"); }
STDMETHODIMP COPCAutoServer::get_MajorVersion(short*) { return NotBuilt(L"COPCAutoServer::get_MajorVersion"); }
STDMETHODIMP COPCAutoServer::get_MinorVersion(short*) { return NotBuilt(L"COPCAutoServer::get_MinorVersion"); }
STDMETHODIMP COPCAutoServer::get_BuildNumber(short*) { return NotBuilt(L"COPCAutoServer::get_BuildNumber"); }
STDMETHODIMP COPCAutoServer::get_VendorInfo(BSTR*) { return NotBuilt(L"COPCAutoServer::get_VendorInfo"); }
STDMETHODIMP COPCAutoServer::get_ServerState(LONG*) { return NotBuilt(L"COPCAutoServer::get_ServerState"); }
STDMETHODIMP COPCAutoServer::get_Bandwidth(LONG*) { return NotBuilt(L"COPCAutoServer::get_Bandwidth"); }
STDMETHODIMP COPCAutoServer::get_PublicGroupNames(VARIANT*) { return NotBuilt(L"COPCAutoServer::get_PublicGroupNames"); }
STDMETHODIMP COPCAutoServer::GetOPCServers(VARIANT, VARIANT*) { return NotBuilt(L"COPCAutoServer::GetOPCServers"); }
STDMETHODIMP COPCAutoServer::CreateBrowser(OPCBrowser**) { return NotBuilt(L"COPCAutoServer::CreateBrowser"); }
STDMETHODIMP COPCAutoServer::GetErrorString(LONG, BSTR*) { return NotBuilt(L"COPCAutoServer::GetErrorString"); }
STDMETHODIMP COPCAutoServer::QueryAvailableLocaleIDs(VARIANT*) { return NotBuilt(L"COPCAutoServer::QueryAvailableLocaleIDs"); }
STDMETHODIMP COPCAutoServer::QueryAvailableProperties(BSTR, LONG*, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) {
    return NotBuilt(L"COPCAutoServer::QueryAvailableProperties");
}
STDMETHODIMP COPCAutoServer::GetItemProperties(BSTR, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) {
    return NotBuilt(L"COPCAutoServer::GetItemProperties");
}
STDMETHODIMP COPCAutoServer::LookupItemIDs(BSTR, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) {
    return NotBuilt(L"COPCAutoServer::LookupItemIDs");
}
STDMETHODIMP COPCAutoServer::ShutdownRequest(LPCWSTR) { return NotBuilt(L"COPCAutoServer::ShutdownRequest"); }
