/*
 * Hands out class factories from a table of classes and type information from the type library,
 * making both on first use and keeping them. Init has to supply the table before GetClassObject
 * can find a class. Creating a factory and loading the library happen under the same lock, and
 * Term lets go of everything that was kept.
 */
#include "module/module.h"
#include <new>
#include "module/com_ptr.h"
#include "module/dispatch.h"
#include "VantorOPCAutomation.h"

CAutoModule g_module;

namespace {

// The class object of one table row. The module keeps one cached reference, which does not
// hold the module; every further reference, held by a client, does.
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(CreateInstanceFn create) noexcept : m_create(create) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        LONG refs = InterlockedIncrement(&m_refs);
        // The cached reference is the first, so going from 1 to 2 means a client has arrived and
        // locks the module once; a third reference adds no lock. Release undoes it when the count
        // falls back to 1.
        if (refs == 2) g_module.Lock();
        return static_cast<ULONG>(refs);
    }
    STDMETHODIMP_(ULONG) Release() override {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 1) g_module.Unlock();
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return m_create(riid, ppv);
    }
    // Changes the module's count but not the factory's, so each TRUE needs a matching FALSE.
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) g_module.Lock();
        else g_module.Unlock();
        return S_OK;
    }

private:
    CreateInstanceFn m_create;
    // Starts at 0; the ComPtr made in GetClassObject brings it to 1.
    volatile LONG m_refs = 0;
};

}  // namespace

void CAutoModule::Init(const ClassEntry* table, size_t count, HINSTANCE instance) noexcept {
    m_instance = instance;
    m_table = table;
    // Rows beyond kMaxClasses are dropped, and asking for one of them gives
    // CLASS_E_CLASSNOTAVAILABLE.
    m_count = count < kMaxClasses ? count : kMaxClasses;
}

// Dropping a cached reference that is the last one takes the count from 1 to 0, which deletes the
// factory without touching the module's lock count. The type information goes before the library
// it came from.
void CAutoModule::Term() noexcept {
    for (auto& cached : m_classObjects) cached.Reset();
    dispatch::ReleaseCaches();
    m_typeLib.Reset();
}

HRESULT CAutoModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < m_count; ++i) {
        if (!IsEqualCLSID(clsid, *m_table[i].clsid)) continue;
        if (!m_classObjects[i]) {
            CsLock lock(m_classObjectLock);
            // Tested again because another thread may have made the factory while this one waited
            // for the lock.
            if (!m_classObjects[i]) {
                auto* factory = new (std::nothrow) ClassFactory(m_table[i].createInstance);
                if (!factory) return E_OUTOFMEMORY;
                m_classObjects[i] = ComPtr<IUnknown>(factory);
            }
        }
        // The client gets its own reference through QueryInterface; if riid is not supported the
        // factory still stays cached for the next request.
        return m_classObjects[i]->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CAutoModule::GetTypeInfo(REFIID iid, ITypeInfo** info) noexcept {
    if (!info) return E_POINTER;
    *info = nullptr;
    CsLock lock(m_classObjectLock);
    if (!m_typeLib) {
        HRESULT hr = LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, m_typeLib.Put());
        if (FAILED(hr)) {
            // Not registered: our own resource carries the library.
            wchar_t path[MAX_PATH];
            DWORD n = GetModuleFileNameW(m_instance, path, MAX_PATH);
            // A result equal to the buffer size means the path was cut short, so it is refused
            // like an outright failure.
            if (n == 0 || n == MAX_PATH) return E_FAIL;
            // REGKIND_NONE loads the library without writing to the registry.
            hr = LoadTypeLibEx(path, REGKIND_NONE, m_typeLib.Put());
            if (FAILED(hr)) return hr;
        }
    }
    return m_typeLib->GetTypeInfoOfGuid(iid, info);
}
