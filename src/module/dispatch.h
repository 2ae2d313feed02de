// IDispatch of every dual interface, handed to the type information of our type library.
// Invoke also lets script callers pass script arrays where a member takes SAFEARRAY(T)*
// (see dispatch.cpp).
#pragma once
#include <windows.h>
#include <oaidl.h>

// Shared, non-template part: type information lookup and the late-bound invocation.
namespace dispatch {
HRESULT GetTypeInfoCount(UINT* count) noexcept;
HRESULT GetTypeInfo(REFIID iid, UINT index, LCID lcid, ITypeInfo** info) noexcept;
HRESULT GetIDsOfNames(REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                      DISPID* ids) noexcept;
HRESULT Invoke(REFIID iid, void* self, DISPID id, REFIID riid, LCID lcid, WORD flags,
               DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr) noexcept;
}  // namespace dispatch

template <class I>
class DispatchImpl : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override { return dispatch::GetTypeInfoCount(count); }
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return dispatch::GetTypeInfo(__uuidof(I), index, lcid, info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* ids) override {
        return dispatch::GetIDsOfNames(__uuidof(I), riid, names, count, lcid, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
        return dispatch::Invoke(__uuidof(I), static_cast<I*>(this), id, riid, lcid, flags,
                                params, result, excep, argErr);
    }
};
