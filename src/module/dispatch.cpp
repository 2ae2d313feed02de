#include "module/dispatch.h"
#include "module/com_ptr.h"
#include "module/module.h"

namespace dispatch {

HRESULT GetTypeInfoCount(UINT* count) noexcept {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT GetTypeInfo(REFIID iid, UINT index, LCID, ITypeInfo** info) noexcept {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return g_module.GetTypeInfo(iid, info);
}

HRESULT GetIDsOfNames(REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID,
                      DISPID* ids) noexcept {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = g_module.GetTypeInfo(iid, info.Put());
    if (FAILED(hr)) return hr;
    return info->GetIDsOfNames(names, count, ids);
}

HRESULT Invoke(REFIID iid, void* self, DISPID id, REFIID riid, LCID, WORD flags,
               DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr) noexcept {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> info;
    HRESULT hr = g_module.GetTypeInfo(iid, info.Put());
    if (FAILED(hr)) return hr;
    return info->Invoke(self, id, flags, params, result, excep, argErr);
}

}  // namespace dispatch
