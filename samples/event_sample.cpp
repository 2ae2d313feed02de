// VantorOPCAutomation sample in C++: subscribe to a group and receive its events.
// Connects to the simulation server, adds a group with a changing item, receives DataChange
// events, starts an asynchronous read and receives its AsyncReadComplete, then disconnects.
// (Script hosts here cannot receive events; a C++ client implements the event interface.)
//   event_sample.exe [ProgID]      (default: "OPCSim.DA20")
#include <windows.h>
#include <objbase.h>
#include <olectl.h>
#include <cstdio>
#include "VantorOPCAutomation.h"

namespace {

// Prints a VARIANT of the kinds the sample's items hold.
void PrintValue(const VARIANT& v) {
    // Initialised first because VariantChangeType clears its destination. If the conversion fails,
    // the text stays VT_EMPTY and the final VariantClear has nothing to free.
    VARIANT text;
    VariantInit(&text);
    if (SUCCEEDED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR)))
        std::printf("%ls", V_BSTR(&text));
    else
        std::printf("<type %u>", V_VT(&v));
    // Frees the BSTR that the conversion allocated; the caller's value is left as it was.
    VariantClear(&text);
}

// The group's event sink: prints every event and counts them.
class GroupEvents final : public IOPCGroupEvent {
public:
    // Auto-reset events: each releases one wait, and a signal set while nobody waits is kept. Two
    // signals before a wait merge into one, which is why the changes are counted separately.
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE readDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    volatile LONG changes = 0;

    // The handles must outlive every callback, so the sink may be destroyed only after Unadvise.
    ~GroupEvents() {
        CloseHandle(changed);
        CloseHandle(readDone);
    }
    // One pointer serves all three interfaces, since IOPCGroupEvent derives from IDispatch. No
    // AddRef is needed on success because the reference counts are constants.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, IID_IOPCGroupEvent))
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCGroupEvent*>(this);
        return S_OK;
    }
    // Lives on main's stack for the whole connection.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The IDispatch part is only a stub: events reach this sink through direct calls of the
    // interface's methods, not through Invoke.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    // The arrays belong to the component and live only for the call: read them here.
    STDMETHODIMP DataChange(LONG transaction, LONG count, SAFEARRAY** handles, SAFEARRAY** values,
                            SAFEARRAY** qualities, SAFEARRAY** timeStamps) override {
        std::printf("DataChange (transaction %ld, %ld items)\n", transaction, count);
        // A data change carries no error array, so Print gets null and leaves out the error
        // column.
        Print(count, *handles, *values, *qualities, nullptr);
        // Counted before the signal, so that a thread woken by it already sees the new count.
        InterlockedIncrement(&changes);
        SetEvent(changed);
        return S_OK;
    }
    STDMETHODIMP AsyncReadComplete(LONG transaction, LONG count, SAFEARRAY** handles,
                                   SAFEARRAY** values, SAFEARRAY** qualities,
                                   SAFEARRAY** timeStamps, SAFEARRAY** errors) override {
        std::printf("AsyncReadComplete (transaction %ld, %ld items)\n", transaction, count);
        Print(count, *handles, *values, *qualities, *errors);
        SetEvent(readDone);
        return S_OK;
    }
    STDMETHODIMP AsyncWriteComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncCancelComplete(LONG) override { return S_OK; }

private:
    // Indexes run from 0 to count - 1 in every array, so the arrays need a lower bound of 0.
    static void Print(LONG count, SAFEARRAY* handles, SAFEARRAY* values, SAFEARRAY* qualities,
                      SAFEARRAY* errors) {
        for (LONG i = 0; i < count; ++i) {
            // The results of SafeArrayGetElement are not checked; an element that can't be read
            // shows these zeros, or an empty value.
            LONG handle = 0, quality = 0, error = 0;
            VARIANT value;
            VariantInit(&value);
            SafeArrayGetElement(handles, &i, &handle);
            SafeArrayGetElement(values, &i, &value);
            SafeArrayGetElement(qualities, &i, &quality);
            if (errors) SafeArrayGetElement(errors, &i, &error);
            std::printf("  item %ld = ", handle);
            PrintValue(value);
            std::printf("  quality 0x%02lX", quality);
            if (errors) std::printf("  error 0x%08lX", static_cast<unsigned long>(error));
            std::printf("\n");
            // SafeArrayGetElement made a copy of the VARIANT, including any string in it, and that
            // copy is freed here on each pass.
            VariantClear(&value);
        }
        std::fflush(stdout);
    }
};

// Hands the result back unchanged, so a call can be wrapped in place and its HRESULT still tested.
HRESULT Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) std::printf("%s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
    return hr;
}

// Once the component exists, hr chains the steps: after the first failure the later ones are
// skipped, and control still reaches the common clean-up. Returns 0 only when three data changes
// and the asynchronous read have arrived.
int Run(const wchar_t* progId) {
    IOPCAutoServer* server = nullptr;
    if (FAILED(Check(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IOPCAutoServer, reinterpret_cast<void**>(&server)),
                     "CreateInstance")))
        return 1;
    // VT_ERROR with DISP_E_PARAMNOTFOUND is Automation's form of an optional argument left out. It
    // owns no memory, so it needs no VariantClear.
    VARIANT noNode;
    V_VT(&noNode) = VT_ERROR;
    V_ERROR(&noNode) = DISP_E_PARAMNOTFOUND;
    BSTR name = SysAllocString(progId);
    HRESULT hr = Check(server->Connect(name, noNode), "Connect");
    SysFreeString(name);
    int status = 1;
    IOPCGroups* groups = nullptr;
    IOPCGroup* group = nullptr;
    OPCItems* items = nullptr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    GroupEvents events;
    DWORD cookie = 0;
    if (SUCCEEDED(hr)) hr = Check(server->get_OPCGroups(&groups), "OPCGroups");
    if (SUCCEEDED(hr)) {
        VARIANT groupName;
        V_VT(&groupName) = VT_BSTR;
        V_BSTR(&groupName) = SysAllocString(L"Events");
        hr = Check(groups->Add(groupName, &group), "OPCGroups.Add");
        VariantClear(&groupName);
    }
    if (SUCCEEDED(hr)) hr = Check(group->put_UpdateRate(200), "UpdateRate");
    if (SUCCEEDED(hr)) hr = Check(group->get_OPCItems(&items), "OPCItems");

    // Two items: a ramp that changes at every update and a fixed value.
    SAFEARRAY* ids = SafeArrayCreateVector(VT_BSTR, 0, 2);
    SAFEARRAY* clients = SafeArrayCreateVector(VT_I4, 0, 2);
    SAFEARRAY* serverHandles = nullptr;
    SAFEARRAY* errors = nullptr;
    const wchar_t* itemIds[] = {L"Dynamic.Ramp", L"Static.Real8"};
    for (LONG i = 0; i < 2; ++i) {
        BSTR id = SysAllocString(itemIds[i]);
        LONG client = i + 1;
        // The array stores its own copy of the string, so the local one is freed below. A BSTR is
        // passed as itself, a LONG by its address.
        SafeArrayPutElement(ids, &i, id);
        SafeArrayPutElement(clients, &i, &client);
        SysFreeString(id);
    }
    VARIANT missing;
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
    if (SUCCEEDED(hr))
        hr = Check(items->AddItems(2, &ids, &clients, &serverHandles, &errors, missing, missing), "AddItems");
    if (SUCCEEDED(hr)) {
        std::printf("Added Dynamic.Ramp (client handle 1) and Static.Real8 (client handle 2)\n");
        hr = Check(group->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
                   "IConnectionPointContainer");
    }
    if (SUCCEEDED(hr)) hr = Check(container->FindConnectionPoint(IID_IOPCGroupEvent, &point), "FindConnectionPoint");
    if (SUCCEEDED(hr)) hr = Check(point->Advise(&events, &cookie), "Advise");
    // Subscribed only after Advise, so the sink is in place for the first data change.
    if (SUCCEEDED(hr)) hr = Check(group->put_IsSubscribed(VARIANT_TRUE), "IsSubscribed");

    // The count is tested again after each wake: if two changes merge into one signal, the loop
    // sees 2 and waits once more. The 10 seconds apply to each wait, not to the whole loop. After
    // a timeout the read is still tried, but the status stays 1.
    if (SUCCEEDED(hr)) {
        // Events arrive on the server's thread while this one waits.
        while (events.changes < 3 && WaitForSingleObject(events.changed, 10000) == WAIT_OBJECT_0) {
        }
        SAFEARRAY* readErrors = nullptr;
        LONG cancelID = 0;
        std::printf("Starting AsyncRead (transaction 7)\n");
        std::fflush(stdout);
        // Items are named here by the server handles from AddItems, whereas the events print the
        // client handles 1 and 2.
        hr = Check(group->AsyncRead(2, &serverHandles, &readErrors, 7, &cancelID), "AsyncRead");
        if (readErrors) SafeArrayDestroy(readErrors);
        if (SUCCEEDED(hr)) {
            if (WaitForSingleObject(events.readDone, 10000) == WAIT_OBJECT_0 && events.changes >= 3)
                status = 0;
        }
        group->put_IsSubscribed(VARIANT_FALSE);
    }
    // Must come before the sink leaves scope: its constant reference count can't keep it alive,
    // and a later event would reach a dead stack object. A cookie of 0 means that Advise never
    // succeeded.
    if (point && cookie) point->Unadvise(cookie);
    if (point) point->Release();
    if (container) container->Release();
    if (serverHandles) SafeArrayDestroy(serverHandles);
    if (errors) SafeArrayDestroy(errors);
    SafeArrayDestroy(ids);
    SafeArrayDestroy(clients);
    if (items) items->Release();
    if (group) group->Release();
    if (groups) groups->Release();
    server->Disconnect();
    server->Release();
    std::printf(status == 0 ? "Done: events received\n" : "Done: events missing\n");
    return status;
}

}  // namespace

// The multithreaded apartment lets Run block in its waits without pumping messages while events
// arrive on another thread.
int wmain(int argc, wchar_t** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int status = Run(argc > 1 ? argv[1] : L"OPCSim.DA20");
    // Run has released all its interface pointers by now, as COM requires before this call.
    CoUninitialize();
    return status;
}
