// COPCGroups: placeholder with its full COM identity; members answer E_NOTIMPL until built.
#pragma once
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroups : public ComObject<Dual<IOPCGroups>, EventSource<IOPCGroupsEvent, &DIID_DIOPCGroupsEvent>> {
public:
    // IOPCGroups
    STDMETHODIMP get_Parent(IOPCAutoServer **ppParent) override;
    STDMETHODIMP get_DefaultGroupIsActive(VARIANT_BOOL *DefaultGroupIsActive) override;
    STDMETHODIMP put_DefaultGroupIsActive(VARIANT_BOOL a) override;
    STDMETHODIMP get_DefaultGroupUpdateRate(LONG *DefaultGroupUpdateRate) override;
    STDMETHODIMP put_DefaultGroupUpdateRate(LONG a) override;
    STDMETHODIMP get_DefaultGroupDeadband(float *DefaultGroupDeadband) override;
    STDMETHODIMP put_DefaultGroupDeadband(float a) override;
    STDMETHODIMP get_DefaultGroupLocaleID(LONG *DefaultGroupLocaleID) override;
    STDMETHODIMP put_DefaultGroupLocaleID(LONG a) override;
    STDMETHODIMP get_DefaultGroupTimeBias(LONG *DefaultGroupTimeBias) override;
    STDMETHODIMP put_DefaultGroupTimeBias(LONG a) override;
    STDMETHODIMP get_Count(LONG *Count) override;
    STDMETHODIMP get__NewEnum(IUnknown **ppUnk) override;
    STDMETHODIMP Item(VARIANT ItemSpecifier, IOPCGroup **ppGroup) override;
    STDMETHODIMP Add(VARIANT Name, IOPCGroup **ppGroup) override;
    STDMETHODIMP GetOPCGroup(VARIANT ItemSpecifier, IOPCGroup **ppGroup) override;
    STDMETHODIMP RemoveAll() override;
    STDMETHODIMP Remove(VARIANT ItemSpecifier) override;
    STDMETHODIMP ConnectPublicGroup(BSTR Name, IOPCGroup **ppGroup) override;
    STDMETHODIMP RemovePublicGroup(VARIANT ItemSpecifier) override;

};
