// OPCSimListHost.exe: the DLL surrogate of the server list. COM starts it as
// "OPCSimListHost.exe /PROCESSID:{clsid}" when a client asks for the list as a local server.
// It serves the DLL's class object and ends as soon as the DLL has no object left; the
// system's surrogate would stay alive for good under Wine.
#include <windows.h>
#include <objbase.h>
#include <string>
#include "module/com_ptr.h"
#include "interface_pins.h"
#include "registry.h"
#include "opcda.h"

namespace {

constexpr DWORD kStartGraceMs = 3000;  // time for the activating client to create its object
constexpr DWORD kPollMs = 250;

bool ParseClsid(CLSID& clsid) {
    std::wstring cmd = GetCommandLineW();
    size_t at = cmd.find(L'{');
    if (at == std::wstring::npos) return false;
    return SUCCEEDED(CLSIDFromString(cmd.substr(at, 38).c_str(), &clsid));
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    CLSID clsid;
    if (!ParseClsid(clsid)) return 1;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int rc = 0;
    simpin::InterfacePins pins;  // the interfaces the server list hands out
    pins.Hold({IID_IUnknown, IID_IClassFactory, IID_IOPCServerList, IID_IEnumGUID});
    {
        std::wstring path;
        simreg::GetString(L"CLSID\\" + simreg::GuidString(clsid) + L"\\InprocServer32", nullptr, path);
        HMODULE dll = path.empty() ? nullptr : LoadLibraryW(path.c_str());
        using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
        auto canUnload = dll ? reinterpret_cast<CanUnloadFn>(GetProcAddress(dll, "DllCanUnloadNow")) : nullptr;
        ComPtr<IUnknown> factory;
        DWORD cookie = 0;
        if (!canUnload ||
            FAILED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, factory.PutVoid())) ||
            FAILED(CoRegisterClassObject(clsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
            rc = 2;
        } else {
            Sleep(kStartGraceMs);
            while (canUnload() != S_OK) Sleep(kPollMs);
            CoRevokeClassObject(cookie);
        }
        factory.Reset();
        if (dll) FreeLibrary(dll);
    }
    pins.Release();
    CoUninitialize();
    return rc;
}
