#include "groups/groups.h"

STDMETHODIMP COPCGroups::get_Parent(IOPCAutoServer **ppParent) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_DefaultGroupIsActive(VARIANT_BOOL *DefaultGroupIsActive) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::put_DefaultGroupIsActive(VARIANT_BOOL a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_DefaultGroupUpdateRate(LONG *DefaultGroupUpdateRate) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::put_DefaultGroupUpdateRate(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_DefaultGroupDeadband(float *DefaultGroupDeadband) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::put_DefaultGroupDeadband(float a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_DefaultGroupLocaleID(LONG *DefaultGroupLocaleID) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::put_DefaultGroupLocaleID(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_DefaultGroupTimeBias(LONG *DefaultGroupTimeBias) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::put_DefaultGroupTimeBias(LONG a) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get_Count(LONG *Count) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::get__NewEnum(IUnknown **ppUnk) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::Item(VARIANT ItemSpecifier, IOPCGroup **ppGroup) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::Add(VARIANT Name, IOPCGroup **ppGroup) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::GetOPCGroup(VARIANT ItemSpecifier, IOPCGroup **ppGroup) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::RemoveAll() {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::Remove(VARIANT ItemSpecifier) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::ConnectPublicGroup(BSTR Name, IOPCGroup **ppGroup) {
    return E_NOTIMPL;
}

STDMETHODIMP COPCGroups::RemovePublicGroup(VARIANT ItemSpecifier) {
    return E_NOTIMPL;
}
