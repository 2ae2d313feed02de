// COPCActivator: placeholder with its full COM identity; members answer E_NOTIMPL until built.
#pragma once
#include "module/object.h"
#include "module/connection_points.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCActivator : public ComObject<Dual<IOPCActivator>> {
public:
    // IOPCActivator
    STDMETHODIMP Attach(IUnknown *Server, BSTR ProgID, VARIANT NodeName, IOPCAutoServer **ppWrapper) override;

};
