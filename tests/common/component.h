// Test helpers: the component DLL loaded by path, COM apartments, and a few checks.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <gtest/gtest.h>
#include <string>
#include "module/com_ptr.h"
#include "module/owners.h"

// The built component beside the test program (tests run in bin/).
inline std::wstring ComponentPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"VantorOPCAutomation.dll";
}

// The component's four exports from a module loaded by path.
struct ComponentDll {
    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* GetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* CanUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* RegisterServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* UnregisterServer)() = nullptr;

    ComponentDll() {
        module = LoadLibraryW(ComponentPath().c_str());
        if (!module) return;
        GetClassObject = reinterpret_cast<decltype(GetClassObject)>(GetProcAddress(module, "DllGetClassObject"));
        CanUnloadNow = reinterpret_cast<decltype(CanUnloadNow)>(GetProcAddress(module, "DllCanUnloadNow"));
        RegisterServer = reinterpret_cast<decltype(RegisterServer)>(GetProcAddress(module, "DllRegisterServer"));
        UnregisterServer = reinterpret_cast<decltype(UnregisterServer)>(GetProcAddress(module, "DllUnregisterServer"));
    }
    ~ComponentDll() { if (module) FreeLibrary(module); }
    ComponentDll(const ComponentDll&) = delete;
    ComponentDll& operator=(const ComponentDll&) = delete;

    template <class I>
    HRESULT Create(REFCLSID clsid, ComPtr<I>& out) {
        ComPtr<IClassFactory> factory;
        HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.PutVoid());
        if (FAILED(hr)) return hr;
        return factory->CreateInstance(nullptr, __uuidof(I), out.PutVoid());
    }
};

// COM for the current thread, for the scope of a test.
struct ComApartment {
    HRESULT hr;
    explicit ComApartment(DWORD model = COINIT_MULTITHREADED) : hr(CoInitializeEx(nullptr, model)) {}
    ~ComApartment() { if (SUCCEEDED(hr)) CoUninitialize(); }
};
