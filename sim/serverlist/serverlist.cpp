// OPCSimServerList.dll: the server-list class under its published CLSID, answering
// IOPCServerList from the registry. It serves in-process, and through its DLL surrogate
// (OPCSimListHost.exe) for callers that ask for a local server.
#include <windows.h>
#include <objbase.h>
#include <comcat.h>
#include <new>
#include <string>
#include <vector>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "opcda.h"
#include "registry.h"

namespace {

// Set when the DLL is loaded; DllRegisterServer needs it to find the path of this DLL rather than
// of the host process.
HMODULE g_instance = nullptr;
volatile LONG g_objects = 0;  // live objects and server locks

// The published server-list class (opcda.h declares it without defining it).
const CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Shared reference counting; every live object keeps the DLL loaded.
template <class Derived>
class RefCounted {
public:
    RefCounted() noexcept { InterlockedIncrement(&g_objects); }
    virtual ~RefCounted() { InterlockedDecrement(&g_objects); }
    ULONG AddRefImpl() noexcept { return InterlockedIncrement(&m_refs); }
    ULONG ReleaseImpl() noexcept {
        LONG refs = InterlockedDecrement(&m_refs);
        // Derived must be the class that inherits from this template, or the cast is invalid.
        if (refs == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(refs);
    }

private:
    // Starts at 1, so the creator owns the first reference. Code that hands a new object out
    // passes that reference on and must not call AddRef for it.
    volatile LONG m_refs = 1;
};

// IEnumGUID over a snapshot of class identifiers.
class GuidEnum final : public IEnumGUID, public RefCounted<GuidEnum> {
public:
    // Owns its copy of the list, so later registry changes do not affect an enumeration in
    // progress.
    GuidEnum(std::vector<GUID> items, size_t pos) : m_items(std::move(items)), m_pos(pos) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumGUID)) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IEnumGUID*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP Next(ULONG celt, GUID* rgelt, ULONG* fetched) override {
        // Cleared before the checks, so a failed call reports 0 items.
        if (fetched) *fetched = 0;
        if (celt && !rgelt) return E_POINTER;
        // Without the count a caller asking for several items could not tell how many it got; for
        // a single item the return code says it.
        if (celt > 1 && !fetched) return E_INVALIDARG;
        ULONG n = 0;
        while (n < celt && m_pos < m_items.size()) rgelt[n++] = m_items[m_pos++];
        if (fetched) *fetched = n;
        // Asking for 5 with 3 left copies 3 and returns S_FALSE; asking for 0 returns S_OK.
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        // m_pos never passes the size, so this cannot wrap. Comparing with what is left also
        // avoids an overflow from adding a huge celt.
        size_t left = m_items.size() - m_pos;
        if (celt > left) { m_pos = m_items.size(); return S_FALSE; }
        m_pos += celt;
        return S_OK;
    }
    STDMETHODIMP Reset() override { m_pos = 0; return S_OK; }
    STDMETHODIMP Clone(IEnumGUID** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) GuidEnum(m_items, m_pos);
        // The copy starts at the current position and moves independently from then on; its first
        // reference belongs to the caller.
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::vector<GUID> m_items;
    size_t m_pos;
};

// The category subkeys (as GUIDs) under HKCR\CLSID\<clsid>\<which>.
std::vector<GUID> ReadCategories(HKEY clsidKey, const wchar_t* which) {
    std::vector<GUID> found;
    RegKey key;
    // A missing subkey gives an empty list, which the caller reads as "implements nothing" or
    // "requires nothing".
    if (RegOpenKeyExW(clsidKey, which, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return found;
    wchar_t name[64];
    for (DWORD i = 0;; ++i) {
        // Must be set again on each pass, because RegEnumKeyExW overwrites it with the length of
        // the name it returned.
        DWORD len = 64;
        LONG rc = RegEnumKeyExW(key.Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer cannot be a GUID, whose text has 38 characters; the loop
        // goes on to the next index.
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        GUID cat;
        if (SUCCEEDED(CLSIDFromString(name, &cat))) found.push_back(cat);
    }
    return found;
}

// With a count of 0 the list is not touched, so it may then be null.
bool Contains(const GUID* list, ULONG count, const GUID& g) {
    for (ULONG i = 0; i < count; ++i)
        if (IsEqualGUID(list[i], g)) return true;
    return false;
}

// Keeps no data between calls: each method reads the registry afresh, so newly registered classes
// show up in the next call.
class ServerList final : public IOPCServerList, public RefCounted<ServerList> {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOPCServerList))
            return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IOPCServerList*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    // Classes implementing any of the given categories (all classes for a count of -1) whose
    // required categories are all among the given ones (no restriction for a count of -1).
    STDMETHODIMP EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[], ULONG cRequired,
                                         CATID rgcatidReq[], IEnumGUID** ppenumClsid) override {
        if (!ppenumClsid) return E_INVALIDARG;
        *ppenumClsid = nullptr;
        // The largest ULONG, used as a marker. It has to be tested before a count is used as an
        // array length, or Contains would run far past the list.
        const ULONG any = static_cast<ULONG>(-1);
        // Zero implemented categories is an error, but zero required categories is a valid
        // request: it selects the classes that require nothing.
        if (cImplemented == 0 || (cImplemented != any && !rgcatidImpl)) return E_INVALIDARG;
        if (cRequired != any && cRequired != 0 && !rgcatidReq) return E_INVALIDARG;

        RegKey clsidRoot;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, clsidRoot.Put()) != ERROR_SUCCESS)
            return REGDB_E_READREGDB;
        std::vector<GUID> result;
        wchar_t name[64];
        for (DWORD i = 0;; ++i) {
            DWORD len = 64;
            LONG rc = RegEnumKeyExW(clsidRoot.Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_MORE_DATA) continue;
            if (rc != ERROR_SUCCESS) break;
            GUID clsid;
            // Subkeys whose names are not class identifiers are passed over.
            if (FAILED(CLSIDFromString(name, &clsid))) continue;
            RegKey classKey;
            // A class whose key cannot be opened is left out instead of failing the whole
            // enumeration.
            if (RegOpenKeyExW(clsidRoot.Get(), name, 0, KEY_READ, classKey.Put()) != ERROR_SUCCESS)
                continue;
            bool implemented = cImplemented == any;
            if (!implemented) {
                // One match is enough here; the break leaves only this inner loop.
                for (const GUID& cat : ReadCategories(classKey.Get(), L"Implemented Categories"))
                    if (Contains(rgcatidImpl, cImplemented, cat)) { implemented = true; break; }
            }
            if (!implemented) continue;
            bool requirementsMet = true;
            if (cRequired != any) {
                // Here every category must be matched: a class requiring A and B is dropped when
                // the caller offers only A.
                for (const GUID& cat : ReadCategories(classKey.Get(), L"Required Categories"))
                    if (!Contains(rgcatidReq, cRequired, cat)) { requirementsMet = false; break; }
            }
            if (requirementsMet) result.push_back(clsid);
        }
        // No matching class is still a success, with an empty enumerator. The new object's first
        // reference goes to the caller.
        auto* e = new (std::nothrow) GuidEnum(std::move(result), 0);
        if (!e) return E_OUTOFMEMORY;
        *ppenumClsid = e;
        return S_OK;
    }

    STDMETHODIMP GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) override {
        // Whichever pointer was given is cleared before the argument check, so the caller never
        // reads stale values after an error.
        if (ppszProgID) *ppszProgID = nullptr;
        if (ppszUserType) *ppszUserType = nullptr;
        if (!ppszProgID || !ppszUserType) return E_INVALIDARG;
        std::wstring base = L"CLSID\\" + simreg::GuidString(clsid);
        if (!simreg::KeyExists(base)) return REGDB_E_CLASSNOTREG;
        std::wstring progId, userType;
        // Falls back to the version-independent name. If neither exists progId stays empty, and
        // the caller receives an empty string, not an error.
        if (!simreg::GetString(base + L"\\ProgID", nullptr, progId))
            simreg::GetString(base + L"\\VersionIndependentProgID", nullptr, progId);
        simreg::GetString(base, nullptr, userType);
        // Both copies are made before either is handed over, so running out of memory leaves both
        // results null. After Detach the caller owns the strings.
        TaskMem<wchar_t> p = Copy(progId), u = Copy(userType);
        if (!p || !u) return E_OUTOFMEMORY;
        *ppszProgID = p.Detach();
        *ppszUserType = u.Detach();
        return S_OK;
    }

    STDMETHODIMP CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
        if (!clsid) return E_INVALIDARG;
        *clsid = GUID_NULL;
        if (!szProgId || !*szProgId) return E_INVALIDARG;
        std::wstring text;
        // The class identifier is the default value of HKCR\<ProgID>\CLSID.
        if (!simreg::GetString(std::wstring(szProgId) + L"\\CLSID", nullptr, text))
            return REGDB_E_CLASSNOTREG;
        // Text that is not a valid identifier is reported like a missing class, and the result is
        // reset in case the conversion wrote to it.
        if (FAILED(CLSIDFromString(text.c_str(), clsid))) {
            *clsid = GUID_NULL;
            return REGDB_E_CLASSNOTREG;
        }
        return S_OK;
    }

private:
    static TaskMem<wchar_t> Copy(const std::wstring& s) {
        // One more for the terminator, so an empty string still gets a one-character block.
        TaskMem<wchar_t> m = TaskMem<wchar_t>::Alloc(s.size() + 1);
        if (m) memcpy(m.Get(), s.c_str(), (s.size() + 1) * sizeof(wchar_t));
        return m;
    }
};

// Has no reference count: the single instance g_factory lives as long as the DLL is loaded, which
// is why QueryInterface does not call AddRef.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // A static object: its references do not hold the DLL, LockServer does.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* created = new (std::nothrow) ServerList;
        if (!created) return E_OUTOFMEMORY;
        ComPtr<ServerList> list = ComPtr<ServerList>::Attach(created);  // its first reference
        // Adds the caller's reference. The local one goes when list is destroyed, so the object
        // lives on if this succeeded and is deleted if the interface is unknown.
        return list->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        // Locks share the counter with live objects, so DllCanUnloadNow has one number to test.
        // Each lock needs its matching unlock.
        if (lock) InterlockedIncrement(&g_objects);
        else InterlockedDecrement(&g_objects);
        return S_OK;
    }
};

Factory g_factory;

// Shared by registration and removal, so both work on the same keys. Built while the DLL's globals
// are initialised, from the identifier defined above.
const std::wstring kClsidKey = L"CLSID\\" + simreg::GuidString(kServerListClsid);
const std::wstring kAppIdKey = L"AppID\\" + simreg::GuidString(kServerListClsid);

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        // Nothing here needs thread attach and detach calls, so they are turned off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kServerListClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

// The class with its in-process server, and an AppID naming our DLL surrogate so that
// callers asking for a local server (as OPC clients do) get it too.
STDAPI DllRegisterServer() {
    // Empty when the path cannot be read or does not fit in MAX_PATH; registration then stops
    // before writing anything.
    std::wstring path = simreg::ModulePath(g_instance);
    if (path.empty()) return E_FAIL;
    std::wstring appId = simreg::GuidString(kServerListClsid);
    HRESULT hr;
    // Each step stops at the first failure and returns its error; values written earlier stay, and
    // DllUnregisterServer removes both trees.
    if (FAILED(hr = simreg::SetString(kClsidKey, nullptr, L"OPC Server List (simulation)"))) return hr;
    // Links the class to its AppID key, where COM looks up the surrogate for local activation.
    if (FAILED(hr = simreg::SetString(kClsidKey, L"AppID", appId))) return hr;
    if (FAILED(hr = simreg::SetString(kClsidKey + L"\\InprocServer32", nullptr, path))) return hr;
    if (FAILED(hr = simreg::SetString(kClsidKey + L"\\InprocServer32", L"ThreadingModel", L"Both"))) return hr;
    if (FAILED(hr = simreg::SetString(kAppIdKey, nullptr, L"OPC Server List (simulation)"))) return hr;
    // Our own surrogate beside this DLL: the system's one would never end under Wine.
    size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return E_FAIL;
    // Keeps the backslash: C:\sim\list.dll gives C:\sim\OPCSimListHost.exe. The surrogate must
    // therefore stay in the same folder as this DLL.
    return simreg::SetString(kAppIdKey, L"DllSurrogate", path.substr(0, slash + 1) + L"OPCSimListHost.exe");
}

STDAPI DllUnregisterServer() {
    // Both trees are tried even if the first fails, and the first error is returned. Missing keys
    // count as success, so unregistering twice works.
    HRESULT hr = simreg::DeleteTree(kClsidKey);
    HRESULT hr2 = simreg::DeleteTree(kAppIdKey);
    return FAILED(hr) ? hr : hr2;
}

}  // extern "C"
