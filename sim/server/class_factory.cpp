// The class objects of the two flavours, shared by the in-process DLL and the EXE host.
#include "sim.h"
#include "sim_server.h"

// {0250EEC2-7D95-4B4A-98A6-D86F7AEC4A30}
const CLSID CLSID_OPCSimDA20 = {0x0250EEC2, 0x7D95, 0x4B4A, {0x98, 0xA6, 0xD8, 0x6F, 0x7A, 0xEC, 0x4A, 0x30}};
// {2C770B38-3445-4694-BBBF-250F417B346D}
const CLSID CLSID_OPCSimDA10 = {0x2C770B38, 0x3445, 0x4694, {0xBB, 0xBF, 0x25, 0x0F, 0x41, 0x7B, 0x34, 0x6D}};

namespace {

// Static: its references do not keep the module alive; LockServer does.
class SimClassFactory : public IClassFactory {
public:
    explicit SimClassFactory(bool da10) : m_da10(da10) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Constant counts suit a static object: nothing is destroyed when a client releases its last
    // reference.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Set once a host with a shutdown callback begins to stop, so no new server object starts
        // while it goes down.
        if (SimStopping()) return CO_E_SERVER_STOPPING;
        return sim::CreateServer(m_da10, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        // Uses the same counter as live objects; a lock without its matching unlock keeps the
        // module from unloading for good.
        SimLockModule(lock != FALSE);
        return S_OK;
    }

private:
    const bool m_da10;
};

SimClassFactory g_da20(false);
SimClassFactory g_da10(true);

}  // namespace

// Picks the flavour's static factory; its QueryInterface accepts IUnknown and IClassFactory, and
// *ppv stays null for other interfaces.
HRESULT SimGetClassObject(bool da10, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return (da10 ? g_da10 : g_da20).QueryInterface(riid, ppv);
}
