// The one COM object template: reference count, module lock, QueryInterface over an
// interface list, the object's critical section, FinalConstruct/FinalRelease; and Make<T>().
// The simulation server builds its objects on the same template with its own lock policy.
#pragma once
#include <climits>
#include <new>
#include <type_traits>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/module.h"
#include "module/dispatch.h"

// List entry: the dual interface I, answered for IDispatch and then for I.
template <class I> struct Dual {};
// List entry: the dual interface I, answered for I only (IDispatch refused by QueryInterface).
template <class I> struct DualNoDispatch {};

// List entry, last: ISupportErrorInfo, answering S_OK for the dual interfaces I (whose failing
// members leave an error object, trace/error_info.h) and S_FALSE for any other.
template <class... I> struct ErrorInfoFor {};

namespace detail {
// An entry is an interface, or an implementation class that names its interface as
// `using Interface = ...` (the event sources' IConnectionPointContainer).
template <class E, class = void> struct InterfaceOf { using type = E; };
template <class E> struct InterfaceOf<E, std::void_t<typename E::Interface>> {
    using type = typename E::Interface;
};
template <class E> struct Entry {
    using Base = E;
    using Cast = typename InterfaceOf<E>::type;
    static bool Matches(REFIID iid) noexcept { return IsEqualIID(iid, __uuidof(Cast)); }
};
template <class I> struct Entry<Dual<I>> {
    using Base = DispatchImpl<I>;
    using Cast = I;
    static bool Matches(REFIID iid) noexcept {
        return IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, __uuidof(I));
    }
};
template <class I> struct Entry<DualNoDispatch<I>> {
    using Base = DispatchImpl<I>;
    using Cast = I;
    static bool Matches(REFIID iid) noexcept { return IsEqualIID(iid, __uuidof(I)); }
};
template <class... I> class SupportErrorInfoImpl : public ISupportErrorInfo {
public:
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return (IsEqualIID(riid, __uuidof(I)) || ...) ? S_OK : S_FALSE;
    }
};
template <class... I> struct Entry<ErrorInfoFor<I...>> {
    using Base = SupportErrorInfoImpl<I...>;
    using Cast = ISupportErrorInfo;
    static bool Matches(REFIID iid) noexcept { return IsEqualIID(iid, IID_ISupportErrorInfo); }
};
template <class First, class...> struct FirstOf { using type = First; };
}  // namespace detail

// Module-lock policy of the component: every live object holds a lock on g_module, taken as it
// is made and given back once the object is deleted (a DllCanUnloadNow on another thread must
// never let the DLL go while a destructor still runs its code). Inline, so that a binary built
// on ComObjectT with another policy never refers to g_module.
// A policy also names what an enumerator's Next answers to a missing array or count.
struct ComponentLock {
    static void Lock() noexcept { g_module.Lock(); }
    static void Unlock() noexcept { g_module.Unlock(); }
    static constexpr HRESULT kBadPointer = E_POINTER;
};

template <class ModuleLock, class... Entries>
class ComObjectT : public detail::Entry<Entries>::Base... {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        IUnknown* hit = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            hit = GetUnknown();
        } else {
            // First match in list order.
            ((hit == nullptr && detail::Entry<Entries>::Matches(riid)
                  ? (hit = static_cast<typename detail::Entry<Entries>::Cast*>(this), 0) : 0), ...);
        }
        if (!hit) return E_NOINTERFACE;
        hit->AddRef();
        *ppv = hit;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0) {
            // Pinned, so references taken and dropped during FinalRelease cannot destroy twice.
            m_refs = LONG_MIN / 2;
            FinalRelease();
            delete this;
            ModuleLock::Unlock();
        }
        return static_cast<ULONG>(refs);
    }

    // The object's identity: the first entry of its interface list.
    IUnknown* GetUnknown() noexcept {
        using FirstCast = typename detail::Entry<typename detail::FirstOf<Entries...>::type>::Cast;
        return static_cast<FirstCast*>(this);
    }
    HRESULT InternalFinalConstruct() noexcept { return FinalConstruct(); }

    // Takes a reference only while the object is alive (count above 0): lets a lookup table
    // hand out objects that may be in their final release on another thread.
    bool TryAddRef() noexcept {
        LONG refs = m_refs;
        while (refs > 0) {
            LONG seen = InterlockedCompareExchange(&m_refs, refs + 1, refs);
            if (seen == refs) return true;
            refs = seen;
        }
        return false;
    }

    // The current count: lets an owner tell whether others still hold the object.
    LONG RefCount() const noexcept { return m_refs; }

protected:
    ComObjectT() noexcept { ModuleLock::Lock(); }
    virtual ~ComObjectT() = default;
    virtual HRESULT FinalConstruct() { return S_OK; }
    virtual void FinalRelease() {}

    // The object's own lock, and the threading rule of the whole object tree (server, groups
    // collection, groups, items collections, items, browser). The DLL registers the threading
    // model "Both": clients of the multithreaded apartment call any member of any object from
    // any number of threads at once, while out-of-process OPC servers deliver callbacks on
    // their own threads. So:
    // - Each object guards its own fields with m_cs, held only for the few instructions that
    //   read or change them. A thread holds at most one such lock at a time, and never while it
    //   calls into the OPC server, into a client's sink or into another object of the tree.
    // - A call into the OPC server is made on a reference taken under the lock (never on a
    //   field read twice); strings and arrays handed out are copied under it.
    // - Members whose server calls must not overlap each other (connecting and disconnecting;
    //   a group's subscription and state changes) are serialized by a second lock of their
    //   object, held across those calls and never taken under m_cs or by a server callback.
    //   A call from inside a server callback does not wait for it (see COPCGroup::StateChange).
    // - The server holds sinks of their own, never our objects (CallbackLink): a subscription
    //   or connection that ends cuts its sink, waits for the callbacks under way and cuts the
    //   server's references to it, so no event follows the member that ended it.
    // One exception keeps batches cheap: the value caches of the items of one collection share
    // a lock of their own (GroupLink::CacheLock), which a thread takes alone or inside that
    // collection's m_cs, never the other way round, and under which nothing is called; the
    // group's IO and callbacks hold both, and inside them the item handle table's lock
    // (innermost: nothing else is taken under it), for one pass over a batch
    // (COPCItems::ForEachHandle), which copies values but never copies or releases one that
    // holds an interface, and never makes or destroys an item.
    RecursiveLock m_cs;

private:
    volatile LONG m_refs = 0;
};

template <class... Entries>
using ComObject = ComObjectT<ComponentLock, Entries...>;

// Creates an object; the caller gets the only reference. A failing FinalConstruct destroys it.
template <class T, class... Args>
HRESULT Make(ComPtr<T>& out, Args&&... args) noexcept {
    out.Reset();
    T* raw = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!raw) return E_OUTOFMEMORY;
    ComPtr<T> object(raw);
    HRESULT hr = object->InternalFinalConstruct();
    if (FAILED(hr)) return hr;
    out = std::move(object);
    return S_OK;
}

// Creates an instance and answers riid: the creation routine of a class-table row.
template <class T>
HRESULT CreateInstanceOf(REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<T> object;
    HRESULT hr = Make(object);
    if (FAILED(hr)) return hr;
    return object->QueryInterface(riid, ppv);
}
