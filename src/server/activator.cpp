#include "server/activator.h"
#include "server/server.h"

// Writes no trace lines of its own: the new server object's Attach traces the work.
STDMETHODIMP COPCActivator::Attach(IUnknown* Server, BSTR ProgID, VARIANT NodeName, IOPCAutoServer** ppWrapper) {
    // The error object of the wrapper's Attach, or of the arguments, in this member's name.
    errorinfo::Scope errors(L"COPCActivator::Attach");
    if (!Server || !ppWrapper) {
        errorinfo::NoteText(L"%s is NULL.", Server ? L"ppWrapper" : L"Server");
        return E_INVALIDARG;
    }
    *ppWrapper = nullptr;
    ComPtr<COPCAutoServer> wrapper;
    if (FAILED(Make(wrapper)) || !wrapper) return E_UNEXPECTED;
    HRESULT hr = wrapper->Attach(Server, ProgID, NodeName);
    if (FAILED(hr)) return hr;  // the last reference goes with wrapper
    errors.Succeeded();
    return wrapper->QueryInterface(IID_IOPCAutoServer, reinterpret_cast<void**>(ppWrapper));
}
