// CAutoModule: the module object with the lock count and the class-object table.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oaidl.h>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/recursive_lock.h"

using CreateInstanceFn = HRESULT (*)(REFIID riid, void** ppv);

// One row per creatable class; drives DllGetClassObject and registration alike.
struct ClassEntry {
    const CLSID* clsid;
    const wchar_t* progId;
    const wchar_t* versionIndependentProgId;
    UINT descriptionId;
    CreateInstanceFn createInstance;
};

class CAutoModule {
public:
    void Init(const ClassEntry* table, size_t count, HINSTANCE instance) noexcept;
    // Releases the cached class objects.
    void Term() noexcept;

    LONG Lock() noexcept { return InterlockedIncrement(&m_lockCount); }
    LONG Unlock() noexcept { return InterlockedDecrement(&m_lockCount); }
    LONG GetLockCount() const noexcept { return m_lockCount; }

    HINSTANCE GetModuleInstance() const noexcept { return m_instance; }
    const ClassEntry* Table() const noexcept { return m_table; }
    size_t TableSize() const noexcept { return m_count; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;

    // Type information of an interface of our type library, which is loaded once: from the
    // registered library, else from this module's own TYPELIB resource. Not kept here: the one
    // cache of type information is the dispatch layer's (dispatch.cpp), per interface.
    HRESULT GetTypeInfo(REFIID iid, ITypeInfo** info) noexcept;

private:
    static constexpr size_t kMaxClasses = 8;

    HINSTANCE m_instance = nullptr;
    volatile LONG m_lockCount = 0;
    const ClassEntry* m_table = nullptr;
    size_t m_count = 0;
    ComPtr<IUnknown> m_classObjects[kMaxClasses];
    RecursiveLock m_classObjectLock;

    ComPtr<ITypeLib> m_typeLib;
};

extern CAutoModule g_module;
