#include "server/activator.h"

STDMETHODIMP COPCActivator::Attach(IUnknown *Server, BSTR ProgID, VARIANT NodeName, IOPCAutoServer **ppWrapper) {
    return E_NOTIMPL;
}
