// COPCAutoServer: placeholder with its full COM identity; members answer E_NOTIMPL until built.
#pragma once
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCAutoServer : public ComObject<IOPCShutdown, Dual<IOPCAutoServer>, EventSource<IOPCServerEvent, &DIID_DIOPCServerEvent>> {
public:
    // IOPCAutoServer
    STDMETHODIMP get_StartTime(DATE *StartTime) override;
    STDMETHODIMP get_CurrentTime(DATE *CurrentTime) override;
    STDMETHODIMP get_LastUpdateTime(DATE *LastUpdateTime) override;
    STDMETHODIMP get_MajorVersion(short *MajorVersion) override;
    STDMETHODIMP get_MinorVersion(short *MinorVersion) override;
    STDMETHODIMP get_BuildNumber(short *BuildNumber) override;
    STDMETHODIMP get_VendorInfo(BSTR *VendorInfo) override;
    STDMETHODIMP get_ServerState(LONG *ServerState) override;
    STDMETHODIMP get_ServerName(BSTR *ServerName) override;
    STDMETHODIMP get_ServerNode(BSTR *ServerNode) override;
    STDMETHODIMP get_ClientName(BSTR *ClientName) override;
    STDMETHODIMP put_ClientName(BSTR a) override;
    STDMETHODIMP get_LocaleID(LONG *LocaleID) override;
    STDMETHODIMP put_LocaleID(LONG a) override;
    STDMETHODIMP get_Bandwidth(LONG *Bandwidth) override;
    STDMETHODIMP get_OPCGroups(IOPCGroups **ppGroups) override;
    STDMETHODIMP get_PublicGroupNames(VARIANT *PublicGroups) override;
    STDMETHODIMP GetOPCServers(VARIANT Node, VARIANT *OPCServers) override;
    STDMETHODIMP Connect(BSTR ProgID, VARIANT Node) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP CreateBrowser(OPCBrowser **ppBrowser) override;
    STDMETHODIMP GetErrorString(LONG ErrorCode, BSTR *ErrorString) override;
    STDMETHODIMP QueryAvailableLocaleIDs(VARIANT *LocaleIDs) override;
    STDMETHODIMP QueryAvailableProperties(BSTR ItemID, LONG *Count, SAFEARRAY **PropertyIDs, SAFEARRAY **Descriptions, SAFEARRAY **DataTypes) override;
    STDMETHODIMP GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **PropertyValues, SAFEARRAY **Errors) override;
    STDMETHODIMP LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **NewItemIDs, SAFEARRAY **Errors) override;

    // IOPCShutdown
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override;
};
