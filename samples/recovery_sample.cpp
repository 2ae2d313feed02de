// VantorOPCAutomation sample in C++: a connection that survives its server.
// With recovery turned on for this program (Reconnect = 1 under
// HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Recovery\recovery_sample; scripts/demo.sh sets it),
// the sample subscribes to a changing item of the simulation server's EXE, then restarts that
// server mid-run (its shutdown request through the simulation's control interface: the process
// stops serving and ends). The component notices the loss, raises ServerShutDown, starts the
// server again, adds the group and its item again and subscribes again; the DataChange events
// resume without any call here. Like a script host, the sample's thread is a single-threaded
// apartment that dispatches its messages while it waits: the component raises every event on
// this thread, before the restart and after it.
//   recovery_sample.exe [ProgID]      (default: "OPCSim.DA20.Local")
#include <windows.h>
#include <objbase.h>
#include <olectl.h>
#include <cstdio>
#include "VantorOPCAutomation.h"
#include "simcontrol.h"

namespace {

// The thread of the client (the events must arrive on it), and the events that came elsewhere.
DWORD g_clientThread = 0;
volatile LONG g_foreignEvents = 0;

// A sink object on main's stack, for both event interfaces it is advised to.
template <class I>
class Sink : public I {
public:
    HANDLE signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    volatile LONG count = 0;
    ~Sink() { CloseHandle(signal); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, __uuidof(I)))
            return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

protected:
    void Note() {
        if (GetCurrentThreadId() != g_clientThread) InterlockedIncrement(&g_foreignEvents);
        InterlockedIncrement(&count);
        SetEvent(signal);
    }
};

class ServerEvents final : public Sink<IOPCServerEvent> {
public:
    STDMETHODIMP ServerShutDown(BSTR reason) override {
        std::printf("ServerShutDown: %ls\n", reason ? reason : L"");
        std::fflush(stdout);
        Note();
        return S_OK;
    }
};

class GroupEvents final : public Sink<IOPCGroupEvent> {
public:
    STDMETHODIMP DataChange(LONG, LONG count, SAFEARRAY** handles, SAFEARRAY** values, SAFEARRAY** qualities,
                            SAFEARRAY**) override {
        for (LONG i = 0; i < count; ++i) {
            LONG handle = 0, quality = 0;
            VARIANT value, text;
            VariantInit(&value);
            VariantInit(&text);
            SafeArrayGetElement(*handles, &i, &handle);
            SafeArrayGetElement(*values, &i, &value);
            SafeArrayGetElement(*qualities, &i, &quality);
            VariantChangeType(&text, &value, 0, VT_BSTR);
            std::printf("DataChange: item %ld = %ls  quality 0x%02lX\n", handle,
                        V_VT(&text) == VT_BSTR ? V_BSTR(&text) : L"?", quality);
            VariantClear(&text);
            VariantClear(&value);
        }
        std::fflush(stdout);
        Note();
        return S_OK;
    }
    STDMETHODIMP AsyncReadComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override {
        return S_OK;
    }
    STDMETHODIMP AsyncWriteComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncCancelComplete(LONG) override { return S_OK; }
};

// Waits until the sink has counted `total` events (or the time is up), dispatching this
// thread's messages meanwhile: the events and the recovery's steps arrive through them.
template <class S>
bool WaitCount(S& sink, LONG total, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (sink.count < total) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        MsgWaitForMultipleObjects(1, &sink.signal, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

HRESULT Advise(IUnknown* source, REFIID iid, IUnknown* sink, IConnectionPoint** point, DWORD* cookie) {
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(iid, point);
    if (container) container->Release();
    if (SUCCEEDED(hr)) hr = (*point)->Advise(sink, cookie);
    return hr;
}

// The simulation's own way to restart: a control object of the same server process sends the
// shutdown request; the process then stops serving and ends.
bool RestartSimulation(const wchar_t* progId) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(progId, &clsid))) return false;
    IOPCSimControl* control = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCSimControl,
                                reinterpret_cast<void**>(&control))))
        return false;
    HRESULT hr = control->FireShutdown(L"restart for an update");
    control->Release();
    return SUCCEEDED(hr);
}

int Run(const wchar_t* progId) {
    IOPCAutoServer* server = nullptr;
    if (FAILED(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                reinterpret_cast<void**>(&server))))
        return 1;
    ServerEvents serverEvents;
    GroupEvents groupEvents;
    IConnectionPoint *serverPoint = nullptr, *groupPoint = nullptr;
    DWORD serverCookie = 0, groupCookie = 0;
    IOPCGroups* groups = nullptr;
    IOPCGroup* group = nullptr;
    OPCItems* items = nullptr;
    OPCItem* item = nullptr;
    VARIANT missing;
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
    BSTR name = SysAllocString(progId);
    HRESULT hr = server->Connect(name, missing);
    SysFreeString(name);
    if (SUCCEEDED(hr)) hr = Advise(server, IID_IOPCServerEvent, &serverEvents, &serverPoint, &serverCookie);
    if (SUCCEEDED(hr)) hr = server->get_OPCGroups(&groups);
    if (SUCCEEDED(hr)) hr = groups->put_DefaultGroupUpdateRate(250);
    if (SUCCEEDED(hr)) hr = groups->Add(missing, &group);
    if (SUCCEEDED(hr)) hr = group->get_OPCItems(&items);
    BSTR id = SysAllocString(L"Dynamic.Ramp");
    if (SUCCEEDED(hr)) hr = items->AddItem(id, 1, &item);
    SysFreeString(id);
    if (SUCCEEDED(hr)) hr = Advise(group, IID_IOPCGroupEvent, &groupEvents, &groupPoint, &groupCookie);
    if (SUCCEEDED(hr)) hr = group->put_IsSubscribed(VARIANT_TRUE);
    int status = 1;
    if (FAILED(hr)) {
        std::printf("Setting up failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else if (WaitCount(groupEvents, 3, 10000)) {
        std::printf("Restarting the simulation server mid-run\n");
        std::fflush(stdout);
        // The old process serves on for a moment; the events that count come after the loss.
        if (RestartSimulation(progId) && WaitCount(serverEvents, 1, 30000) &&
            WaitCount(groupEvents, groupEvents.count + 3, 30000)) {
            LONG state = 0;
            server->get_ServerState(&state);
            std::printf("Done: events resumed after the recovery (ServerState %ld), %s\n", state,
                        g_foreignEvents ? "but some arrived on another thread" : "all on this thread");
            status = g_foreignEvents ? 1 : 0;
        } else {
            std::printf("Done: no recovery\n");
        }
    }
    if (groupPoint) {
        groupPoint->Unadvise(groupCookie);
        groupPoint->Release();
    }
    if (serverPoint) {
        serverPoint->Unadvise(serverCookie);
        serverPoint->Release();
    }
    if (item) item->Release();
    if (items) items->Release();
    if (group) group->Release();
    if (groups) groups->Release();
    server->Disconnect();
    server->Release();
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    g_clientThread = GetCurrentThreadId();
    int status = Run(argc > 1 ? argv[1] : L"OPCSim.DA20.Local");
    CoUninitialize();
    return status;
}
