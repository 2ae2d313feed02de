#include "server/server.h"

STDMETHODIMP COPCAutoServer::get_StartTime(DATE *StartTime) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_CurrentTime(DATE *CurrentTime) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_LastUpdateTime(DATE *LastUpdateTime) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_MajorVersion(short *MajorVersion) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_MinorVersion(short *MinorVersion) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_BuildNumber(short *BuildNumber) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_VendorInfo(BSTR *VendorInfo) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_ServerState(LONG *ServerState) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_ServerName(BSTR *ServerName) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_ServerNode(BSTR *ServerNode) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_ClientName(BSTR *ClientName) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::put_ClientName(BSTR a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_LocaleID(LONG *LocaleID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::put_LocaleID(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_Bandwidth(LONG *Bandwidth) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_OPCGroups(IOPCGroups **ppGroups) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::get_PublicGroupNames(VARIANT *PublicGroups) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::GetOPCServers(VARIANT Node, VARIANT *OPCServers) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::Connect(BSTR ProgID, VARIANT Node) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::Disconnect() {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::CreateBrowser(OPCBrowser **ppBrowser) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::GetErrorString(LONG ErrorCode, BSTR *ErrorString) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::QueryAvailableLocaleIDs(VARIANT *LocaleIDs) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::QueryAvailableProperties(BSTR ItemID, LONG *Count, SAFEARRAY **PropertyIDs, SAFEARRAY **Descriptions, SAFEARRAY **DataTypes) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **PropertyValues, SAFEARRAY **Errors) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY **PropertyIDs, SAFEARRAY **NewItemIDs, SAFEARRAY **Errors) {
    return E_NOTIMPL;
}
STDMETHODIMP COPCAutoServer::ShutdownRequest(LPCWSTR) {
    return E_NOTIMPL;
}
