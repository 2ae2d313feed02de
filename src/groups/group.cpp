#include "groups/group.h"

STDMETHODIMP COPCGroup::get_Parent(IOPCAutoServer **ppParent) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_Name(BSTR *Name) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_Name(BSTR a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_IsPublic(VARIANT_BOOL *IsPublic) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_IsActive(VARIANT_BOOL *IsActive) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_IsActive(VARIANT_BOOL a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_IsSubscribed(VARIANT_BOOL *IsSubscribed) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_IsSubscribed(VARIANT_BOOL a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_ClientHandle(LONG *ClientHandle) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_ClientHandle(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_ServerHandle(LONG *ServerHandle) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_LocaleID(LONG *LocaleID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_LocaleID(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_TimeBias(LONG *TimeBias) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_TimeBias(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_DeadBand(float *DeadBand) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_DeadBand(float a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_UpdateRate(LONG *UpdateRate) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::put_UpdateRate(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::get_OPCItems(OPCItems **ppItems) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::SyncRead(short Source, LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, VARIANT *Qualities, VARIANT *TimeStamps) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::SyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::AsyncRead(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::AsyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::AsyncRefresh(short Source, LONG TransactionID, LONG *CancelID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroup::AsyncCancel(LONG CancelID) {
    return E_NOTIMPL;
}
STDMETHODIMP_(void) COPCGroup::OnDataChange(FORMATETC*, STGMEDIUM*) {}
STDMETHODIMP_(void) COPCGroup::OnViewChange(DWORD, LONG) {}
STDMETHODIMP_(void) COPCGroup::OnRename(IMoniker*) {}
STDMETHODIMP_(void) COPCGroup::OnSave() {}
STDMETHODIMP_(void) COPCGroup::OnClose() {}

STDMETHODIMP COPCGroup::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*,
                                     VARIANT*, WORD*, FILETIME*, HRESULT*) {
    return E_NOTIMPL;
}
STDMETHODIMP COPCGroup::OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*,
                                       VARIANT*, WORD*, FILETIME*, HRESULT*) {
    return E_NOTIMPL;
}
STDMETHODIMP COPCGroup::OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) {
    return E_NOTIMPL;
}
STDMETHODIMP COPCGroup::OnCancelComplete(DWORD, OPCHANDLE) {
    return E_NOTIMPL;
}
