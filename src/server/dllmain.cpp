// The DLL entry point and the four exports: the top of the layers, beside the class table.
#include <windows.h>
#include "convert/stream10_variant.h"
#include "module/module.h"
#include "module/registration.h"
#include "trace/trace.h"

namespace {
// COM is initialised on the loading thread at attach; we uninitialise only what that call
// actually initialised, on that same thread, and not while the process is exiting: an
// unbalanced CoUninitialize would tear down the host's own apartment.
bool g_comInitialized = false;
DWORD g_attachThread = 0;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        g_comInitialized = SUCCEEDED(hr);
        g_attachThread = GetCurrentThreadId();
        RegisterStream10Formats();
        g_module.Init(ClassTable(), ClassTableSize(), instance);
        DisableThreadLibraryCalls(instance);
        CTrace::Instance().Initialize(instance);
        break;
    }
    case DLL_PROCESS_DETACH:
        if (g_comInitialized && reserved == nullptr && GetCurrentThreadId() == g_attachThread)
            CoUninitialize();
        g_comInitialized = false;
        CTrace::Instance().Shutdown();
        g_module.Term();
        break;
    default:
        break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return g_module.GetClassObject(clsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return g_module.GetLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    return RegisterServer();
}

STDAPI DllUnregisterServer() {
    HRESULT hr = UnregisterServer();
    // The trace's settings go with the classes' registration.
    CTrace::Instance().RemoveSettings();
    return hr;
}
