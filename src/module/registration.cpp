#include "module/registration.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/registry.h"

namespace {

HRESULT FromWin32(LONG error) noexcept { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

LONG SetDefaultValue(HKEY key, const wchar_t* name, const wchar_t* value) noexcept {
    // REG_SZ data is sized in bytes and includes the terminator: "both" gives (4 + 1) * 2 = 10.
    DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

// Creates parent\name (with value-setting access) and sets its default value.
LONG WriteKey(HKEY parent, const wchar_t* name, const wchar_t* value, RegKey* opened = nullptr) noexcept {
    RegKey key;
    // Opens the key if it already exists, so registering again overwrites the old values.
    LONG rc = RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                              nullptr, key.Put(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetDefaultValue(key.Get(), nullptr, value);
    // The caller gets the open key only on success; otherwise the local owner closes it on return.
    if (rc == ERROR_SUCCESS && opened) *opened = std::move(key);
    return rc;
}

// The ProgID key with its description and its CLSID subkey.
LONG WriteProgId(const wchar_t* progId, const wchar_t* description, const wchar_t* clsid) noexcept {
    RegKey key;
    LONG rc = WriteKey(HKEY_CLASSES_ROOT, progId, description, &key);
    if (rc != ERROR_SUCCESS) return rc;
    return WriteKey(key.Get(), L"CLSID", clsid);
}

HRESULT RegisterClass(const ClassEntry& entry, HINSTANCE module) noexcept {
    wchar_t description[256] = L"";
    // If the string cannot be loaded, the description stays empty and registration goes on.
    LoadStringW(module, entry.descriptionId, description, 256);
    wchar_t path[MAX_PATH + 1] = L"";
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    path[n] = L'\0';
    wchar_t clsid[40];
    if (!StringFromGUID2(*entry.clsid, clsid, 40)) return E_UNEXPECTED;

    LONG rc = WriteProgId(entry.progId, description, clsid);
    if (rc == ERROR_SUCCESS) rc = WriteProgId(entry.versionIndependentProgId, description, clsid);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);

    RegKey clsidRoot;
    rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ | KEY_WRITE, clsidRoot.Put());
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    RegKey classKey;
    rc = WriteKey(clsidRoot.Get(), clsid, description, &classKey);
    // From here each step runs only if the one before succeeded, so rc keeps the first error;
    // ERROR_SUCCESS becomes S_OK at the end.
    if (rc == ERROR_SUCCESS) rc = WriteKey(classKey.Get(), L"ProgID", entry.progId);
    if (rc == ERROR_SUCCESS)
        rc = WriteKey(classKey.Get(), L"VersionIndependentProgID", entry.versionIndependentProgId);
    RegKey inproc;
    if (rc == ERROR_SUCCESS) rc = WriteKey(classKey.Get(), L"InprocServer32", path, &inproc);
    if (rc == ERROR_SUCCESS) rc = SetDefaultValue(inproc.Get(), L"ThreadingModel", L"both");
    return FromWin32(rc);
}

HRESULT RegisterTypeLibrary(HINSTANCE module) noexcept {
    wchar_t path[MAX_PATH + 1] = L"";
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    path[n] = L'\0';
    ComPtr<ITypeLib> library;
    // REGKIND_NONE only loads the library; registering is left to the call below, which also
    // passes the help directory.
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, library.Put());
    if (FAILED(hr)) return hr;
    // The help directory: the path up to and including its last separator.
    wchar_t helpDir[MAX_PATH + 1];
    wcscpy(helpDir, path);
    wchar_t* cut = nullptr;
    for (wchar_t* p = helpDir; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':') cut = p;
    // "C:\app\x.dll" becomes "C:\app\"; a path with no separator gives an empty directory.
    if (cut) cut[1] = L'\0';
    else helpDir[0] = L'\0';
    return RegisterTypeLib(library.Get(), path, helpDir);
}

bool IsMissing(LONG rc) noexcept { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

HRESULT RegisterServer() noexcept {
    HINSTANCE module = g_module.GetModuleInstance();
    for (size_t i = 0; i < ClassTableSize(); ++i) {
        HRESULT hr = RegisterClass(ClassTable()[i], module);
        if (FAILED(hr)) return hr;
    }
    return RegisterTypeLibrary(module);
}

HRESULT UnregisterServer() noexcept {
    for (size_t i = 0; i < ClassTableSize(); ++i) {
        const ClassEntry& entry = ClassTable()[i];
        wchar_t clsid[40];
        StringFromGUID2(*entry.clsid, clsid, 40);
        wchar_t classKey[48] = L"CLSID\\";
        wcscat(classKey, clsid);
        LONG rc = DeleteKeyTree(HKEY_CLASSES_ROOT, entry.progId);
        if (rc == ERROR_SUCCESS || IsMissing(rc)) rc = DeleteKeyTree(HKEY_CLASSES_ROOT, entry.versionIndependentProgId);
        if (rc == ERROR_SUCCESS || IsMissing(rc)) rc = DeleteKeyTree(HKEY_CLASSES_ROOT, classKey);
        if (rc != ERROR_SUCCESS && !IsMissing(rc)) break;
    }
    return S_OK;
}
