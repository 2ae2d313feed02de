// COPCActivator: wraps an OPC server that the client already holds in a new server object.
#pragma once
#include "module/object.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCActivator : public ComObject<Dual<IOPCActivator>, ErrorInfoFor<IOPCActivator>> {
public:
    // IOPCActivator
    STDMETHODIMP Attach(IUnknown* Server, BSTR ProgID, VARIANT NodeName, IOPCAutoServer** ppWrapper) override;
};
