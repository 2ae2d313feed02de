// IDispatch of every dual interface, handed to the type information of our type library.
// Invoke also lets script callers pass script arrays where a member takes SAFEARRAY(T)*
// (see dispatch.cpp).
#pragma once
#include <windows.h>
#include <oaidl.h>
#include <atomic>

// Shared, non-template part: type information lookup and the late-bound invocation.
//
// Each dual interface has one slot that points, once built, at its cached type information and
// member plans. The late-bound path reads the slot with one atomic load and takes no lock; the
// lock is taken only by the first call on an interface, which builds the cache.
namespace dispatch {
struct TypeCache;
using Slot = std::atomic<const TypeCache*>;

HRESULT GetTypeInfoCount(UINT* count) noexcept;
HRESULT GetTypeInfo(Slot& slot, REFIID iid, UINT index, LCID lcid, ITypeInfo** info) noexcept;
HRESULT GetIDsOfNames(Slot& slot, REFIID iid, REFIID riid, LPOLESTR* names, UINT count,
                      LCID lcid, DISPID* ids) noexcept;
HRESULT Invoke(Slot& slot, REFIID iid, void* self, DISPID id, REFIID riid, LCID lcid,
               WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
               UINT* argErr) noexcept;
// Empties every slot and releases the type information; at module end, when no object lives.
void ReleaseCaches() noexcept;
}  // namespace dispatch

template <class I>
class DispatchImpl : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override { return dispatch::GetTypeInfoCount(count); }
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return dispatch::GetTypeInfo(s_cache, __uuidof(I), index, lcid, info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* ids) override {
        return dispatch::GetIDsOfNames(s_cache, __uuidof(I), riid, names, count, lcid, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
        return dispatch::Invoke(s_cache, __uuidof(I), static_cast<I*>(this), id, riid, lcid,
                                flags, params, result, excep, argErr);
    }

private:
    static inline dispatch::Slot s_cache{nullptr};
};
