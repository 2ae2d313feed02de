// COPCGroup: placeholder with its full COM identity; members answer E_NOTIMPL until built.
#pragma once
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroup : public ComObject<IAdviseSink, IOPCDataCallback, Dual<IOPCGroup>, EventSource<IOPCGroupEvent, &DIID_DIOPCGroupEvent>> {
public:
    // IOPCGroup
    STDMETHODIMP get_Parent(IOPCAutoServer **ppParent) override;
    STDMETHODIMP get_Name(BSTR *Name) override;
    STDMETHODIMP put_Name(BSTR a) override;
    STDMETHODIMP get_IsPublic(VARIANT_BOOL *IsPublic) override;
    STDMETHODIMP get_IsActive(VARIANT_BOOL *IsActive) override;
    STDMETHODIMP put_IsActive(VARIANT_BOOL a) override;
    STDMETHODIMP get_IsSubscribed(VARIANT_BOOL *IsSubscribed) override;
    STDMETHODIMP put_IsSubscribed(VARIANT_BOOL a) override;
    STDMETHODIMP get_ClientHandle(LONG *ClientHandle) override;
    STDMETHODIMP put_ClientHandle(LONG a) override;
    STDMETHODIMP get_ServerHandle(LONG *ServerHandle) override;
    STDMETHODIMP get_LocaleID(LONG *LocaleID) override;
    STDMETHODIMP put_LocaleID(LONG a) override;
    STDMETHODIMP get_TimeBias(LONG *TimeBias) override;
    STDMETHODIMP put_TimeBias(LONG a) override;
    STDMETHODIMP get_DeadBand(float *DeadBand) override;
    STDMETHODIMP put_DeadBand(float a) override;
    STDMETHODIMP get_UpdateRate(LONG *UpdateRate) override;
    STDMETHODIMP put_UpdateRate(LONG a) override;
    STDMETHODIMP get_OPCItems(OPCItems **ppItems) override;
    STDMETHODIMP SyncRead(short Source, LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, VARIANT *Qualities, VARIANT *TimeStamps) override;
    STDMETHODIMP SyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors) override;
    STDMETHODIMP AsyncRead(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncWrite(LONG NumItems, SAFEARRAY **ServerHandles, SAFEARRAY **Values, SAFEARRAY **Errors, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncRefresh(short Source, LONG TransactionID, LONG *CancelID) override;
    STDMETHODIMP AsyncCancel(LONG CancelID) override;

    // IAdviseSink
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP_(void) OnViewChange(DWORD aspect, LONG index) override;
    STDMETHODIMP_(void) OnRename(IMoniker* moniker) override;
    STDMETHODIMP_(void) OnSave() override;
    STDMETHODIMP_(void) OnClose() override;
    // IOPCDataCallback
    STDMETHODIMP OnDataChange(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                              HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                              VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                              HRESULT* errors) override;
    STDMETHODIMP OnReadComplete(DWORD transaction, OPCHANDLE group, HRESULT masterQuality,
                                HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                                VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                HRESULT* errors) override;
    STDMETHODIMP OnWriteComplete(DWORD transaction, OPCHANDLE group, HRESULT masterError,
                                 DWORD count, OPCHANDLE* clientItems, HRESULT* errors) override;
    STDMETHODIMP OnCancelComplete(DWORD transaction, OPCHANDLE group) override;
};
