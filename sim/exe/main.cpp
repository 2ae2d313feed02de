// OPCSimServer.exe: the simulation OPC DA server as a local server. It serves the DA 2.0 and
// DA 1.0 flavours of sim_core under their local-server CLSIDs, registers itself with
// /RegServer and /UnregServer, and ends when its last object goes.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <shellapi.h>
#include <string>
#include "module/com_ptr.h"
#include "server/sim_clsid.h"
#include "interface_pins.h"
#include "opcda.h"
#include "registry.h"
#include "server/sim_server.h"
#include "simcontrol.h"

namespace {

// OPC Data Access server categories, versions 1.0 and 2.0.
const GUID kCatDA10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
const GUID kCatDA20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

struct LocalClass {
    const CLSID* clsid;
    bool da10;
    const wchar_t* progId;
    const wchar_t* versionIndependentProgId;
    const wchar_t* description;
    const GUID* category;
    const wchar_t* categoryName;
};

const LocalClass kClasses[] = {
    {&kSimDA20Local, false, L"OPCSim.DA20.Local.1", L"OPCSim.DA20.Local",
     L"Vantor Simulation OPC DA 2.0 Server (local)", &kCatDA20, L"OPC Data Access Servers Version 2.0"},
    {&kSimDA10Local, true, L"OPCSim.DA10.Local.1", L"OPCSim.DA10.Local",
     L"Vantor Simulation OPC DA 1.0 Server (local)", &kCatDA10, L"OPC Data Access Servers Version 1.0"},
};

// Without any client object for this long after start, the server ends by itself.
constexpr UINT kGraceMs = 10000;
constexpr UINT WM_SIM_IDLE = WM_APP + 1;
constexpr UINT WM_SIM_SHUTDOWN = WM_APP + 2;
// After its shutdown request the server ends once idle, or this long after it at the latest
// (a real server's process ends whether its clients let go or not).
constexpr UINT kShutdownMs = 5000;

DWORD g_mainThread = 0;

HRESULT Register() {
    std::wstring path = simreg::ModulePath(nullptr);
    if (path.empty()) return E_FAIL;
    HRESULT hr = S_OK;
    auto step = [&hr](HRESULT r) { if (SUCCEEDED(hr) && FAILED(r)) hr = r; };
    for (const LocalClass& c : kClasses) {
        std::wstring clsid = simreg::GuidString(*c.clsid);
        std::wstring cat = simreg::GuidString(*c.category);
        std::wstring key = L"CLSID\\" + clsid;
        step(simreg::SetString(key, nullptr, c.description));
        step(simreg::SetString(key + L"\\LocalServer32", nullptr, L"\"" + path + L"\""));
        step(simreg::SetString(key + L"\\ProgID", nullptr, c.progId));
        step(simreg::SetString(key + L"\\VersionIndependentProgID", nullptr, c.versionIndependentProgId));
        step(simreg::CreateKey(key + L"\\Implemented Categories\\" + cat));
        step(simreg::SetString(L"Component Categories\\" + cat, L"409", c.categoryName));
        for (const wchar_t* progId : {c.progId, c.versionIndependentProgId}) {
            std::wstring p = progId;
            step(simreg::SetString(p, nullptr, c.description));
            step(simreg::SetString(p + L"\\CLSID", nullptr, clsid));
            // Real OPC servers mark their ProgID keys this way; server lists look for it.
            step(simreg::SetString(p + L"\\OPC", nullptr, c.description));
        }
        step(simreg::SetString(std::wstring(c.versionIndependentProgId) + L"\\CurVer", nullptr, c.progId));
    }
    return hr;
}

HRESULT Unregister() {
    HRESULT hr = S_OK;
    auto step = [&hr](HRESULT r) { if (SUCCEEDED(hr) && FAILED(r)) hr = r; };
    for (const LocalClass& c : kClasses) {
        step(simreg::DeleteTree(L"CLSID\\" + simreg::GuidString(*c.clsid)));
        step(simreg::DeleteTree(c.progId));
        step(simreg::DeleteTree(c.versionIndependentProgId));
    }
    return hr;
}

// Runs on any thread whenever the simulation's live count falls to 0.
void OnIdle() { PostThreadMessageW(g_mainThread, WM_SIM_IDLE, 0, 0); }
// Runs on the thread of the FireShutdown call once the shutdown requests were sent.
void OnShutdown() { PostThreadMessageW(g_mainThread, WM_SIM_SHUTDOWN, 0, 0); }

int Serve() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return 1;
    g_mainThread = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the message queue
    SimSetIdleCallback(OnIdle);
    SimSetShutdownCallback(OnShutdown);
    // Every interface this server hands out to its clients. Left to the process's end: it ends
    // by TerminateProcess below, and releasing them would unregister each one with that wait.
    simpin::InterfacePins pins;
    pins.Hold({IID_IUnknown, IID_IClassFactory, IID_IOPCServer, IID_IOPCCommon, IID_IOPCItemProperties,
               IID_IOPCBrowseServerAddressSpace, IID_IConnectionPointContainer, IID_IOPCSimControl,
               IID_IConnectionPoint, IID_IEnumConnectionPoints, IID_IEnumConnections, IID_IEnumString,
               IID_IEnumUnknown, IID_IOPCGroupStateMgt, IID_IOPCItemMgt, IID_IOPCSyncIO, IID_IOPCAsyncIO,
               IID_IOPCAsyncIO2, IID_IDataObject, IID_IEnumFORMATETC, IID_IEnumOPCItemAttributes});

    DWORD cookies[2] = {};
    int rc = 0;
    for (size_t i = 0; i < 2 && rc == 0; ++i) {
        ComPtr<IUnknown> factory;
        hr = SimGetClassObject(kClasses[i].da10, IID_IUnknown, factory.PutVoid());
        if (SUCCEEDED(hr))
            hr = CoRegisterClassObject(*kClasses[i].clsid, factory.Get(), CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookies[i]);
        if (FAILED(hr)) rc = 2;
    }

    UINT_PTR grace = SetTimer(nullptr, 0, kGraceMs, nullptr);
    UINT_PTR ending = 0;
    while (rc == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && ending && msg.wParam == ending) {
            break;
        } else if (msg.message == WM_TIMER && msg.wParam == grace) {
            KillTimer(nullptr, grace);
            grace = 0;
            if (SimCanUnload()) break;
        } else if (msg.message == WM_SIM_IDLE) {
            if (SimCanUnload()) break;
        } else if (msg.message == WM_SIM_SHUTDOWN) {
            // Shutting down: no new client reaches this process; it ends once idle.
            for (DWORD& cookie : cookies) {
                if (cookie) CoRevokeClassObject(cookie);
                cookie = 0;
            }
            if (SimCanUnload()) break;
            if (!ending) ending = SetTimer(nullptr, 0, kShutdownMs, nullptr);
        } else {
            DispatchMessageW(&msg);
        }
    }
    if (grace) KillTimer(nullptr, grace);
    SimSetIdleCallback(nullptr);
    SimSetShutdownCallback(nullptr);
    for (DWORD cookie : cookies)
        if (cookie) CoRevokeClassObject(cookie);
    // No CoUninitialize: the last object went inside a client's call (its final Release), and
    // that call may still be sending its reply on an RPC thread. CoUninitialize unregisters the
    // interface that call runs on and waits for the call to end; Wine's RPC runtime can miss
    // the end of a call that finishes just then and wait forever, and the EXE never ended.
    // With the class objects revoked no client reaches this process any more, and nothing
    // here needs COM's or the DLLs' clean-up, so the process ends at once instead.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
    return rc;
}

bool IsSwitch(const wchar_t* arg, const wchar_t* name) {
    return (arg[0] == L'/' || arg[0] == L'-') && lstrcmpiW(arg + 1, name) == 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int rc = -1;
    for (int i = 1; argv && i < argc && rc < 0; ++i) {
        if (IsSwitch(argv[i], L"RegServer")) rc = SUCCEEDED(Register()) ? 0 : 1;
        else if (IsSwitch(argv[i], L"UnregServer")) rc = SUCCEEDED(Unregister()) ? 0 : 1;
    }
    if (argv) LocalFree(argv);
    // -Embedding (started by COM) or no switch at all: serve.
    return rc >= 0 ? rc : Serve();
}
