// OPCSim.dll: the in-process simulation server, DA 2.0 and DA 1.0 flavours.
#include <windows.h>
#include <objbase.h>
#include <string>
#include "module/owners.h"
#include "sim_server.h"

namespace {

// Exposes the class factories to COM and writes their registry entries. DllGetClassObject maps a
// CLSID to its flavour, and DllCanUnloadNow follows the count of live objects, threads and locks
// kept in the core. Registration and removal both walk kClasses, so a new class needs a row there
// and a branch in DllGetClassObject. DllMain has to have stored the module handle before
// DllRegisterServer asks for the DLL's path.
HINSTANCE g_instance = nullptr;

struct SimClass {
    const CLSID* clsid;
    const wchar_t* name;
    const wchar_t* progId;
    const wchar_t* versionIndependent;
};

const SimClass kClasses[] = {
    {&CLSID_OPCSimDA20, L"Vantor OPC DA 2.0 Simulation Server", L"OPCSim.DA20.1", L"OPCSim.DA20"},
    {&CLSID_OPCSimDA10, L"Vantor OPC DA 1.0 Simulation Server", L"OPCSim.DA10.1", L"OPCSim.DA10"},
};

std::wstring ClsidString(REFCLSID clsid) {
    // The braced text form takes 38 characters plus the terminator, so 40 is enough.
    wchar_t buf[40];
    StringFromGUID2(clsid, buf, 40);
    return buf;
}

// A null name sets the key's default value. The size is in bytes and counts the terminator: Both
// is stored as (4 + 1) * 2 = 10 bytes.
LONG SetKey(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    RegKey key;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              key.Put(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Errors are ignored, so keys that were never written do not stop the rest from going; this lets a
// half-done registration be undone too.
void Unregister() {
    for (const SimClass& c : kClasses) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + ClsidString(*c.clsid)).c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progId);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, c.versionIndependent);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualCLSID(rclsid, CLSID_OPCSimDA20)) return SimGetClassObject(false, riid, ppv);
    if (IsEqualCLSID(rclsid, CLSID_OPCSimDA10)) return SimGetClassObject(true, riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return SimCanUnload() ? S_OK : S_FALSE; }

// In-process CLSIDs (ThreadingModel Both) and both ProgIDs per flavour, each with the "OPC"
// subkey by which OPC servers are found in the registry.
STDAPI DllRegisterServer() {
    wchar_t path[MAX_PATH];
    // The DLL's own handle is needed here; a null one would give the path of the host EXE.
    if (!GetModuleFileNameW(g_instance, path, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
    for (const SimClass& c : kClasses) {
        const std::wstring clsid = ClsidString(*c.clsid);
        const std::wstring key = L"CLSID\\" + clsid;
        LONG rc = SetKey(key, nullptr, c.name);
        // rc keeps the first error, and the writes after it are skipped.
        if (!rc) rc = SetKey(key + L"\\InprocServer32", nullptr, path);
        if (!rc) rc = SetKey(key + L"\\InprocServer32", L"ThreadingModel", L"Both");
        if (!rc) rc = SetKey(key + L"\\ProgID", nullptr, c.progId);
        if (!rc) rc = SetKey(key + L"\\VersionIndependentProgID", nullptr, c.versionIndependent);
        for (const wchar_t* progId : {c.progId, c.versionIndependent}) {
            if (!rc) rc = SetKey(progId, nullptr, c.name);
            if (!rc) rc = SetKey(std::wstring(progId) + L"\\CLSID", nullptr, clsid);
            if (!rc) rc = SetKey(std::wstring(progId) + L"\\OPC", L"Vendor", L"Vantor");
        }
        if (!rc) rc = SetKey(std::wstring(c.versionIndependent) + L"\\CurVer", nullptr, c.progId);
        if (rc) {
            // Removes both classes, so a failure on the second also undoes the first.
            Unregister();
            return HRESULT_FROM_WIN32(rc);
        }
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    Unregister();
    return S_OK;
}
