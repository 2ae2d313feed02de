// Recovery of a connection whose server went away, with Reconnect = 1 in this program's recovery
// key: the local simulation server restarted gracefully (its shutdown request, the process ends,
// the next activation starts a new one), a hung server, 100 recoveries of 10 groups x 100 items
// in-process (where a server object's shutdown request plays the restart: the next activation
// makes a new server object with a fresh address space and call log), and recovery off. Each
// case runs for a client in the multithreaded apartment and for one in a single-threaded
// apartment that pumps messages in every wait (a script host's or a window application's
// situation), where every event must arrive on the client's own thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "common/sim_spy.h"
#include <psapi.h>
#include <tlhelp32.h>
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace {

void SetRecovery(DWORD reconnect, DWORD retry, DWORD watch) {
    std::wstring key = L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Recovery\\" + HostName();
    RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.Put(),
                              nullptr),
              ERROR_SUCCESS);
    auto set = [&](const wchar_t* name, DWORD value) {
        RegSetValueExW(k.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    };
    set(L"Reconnect", reconnect);
    set(L"RetryInterval", retry);
    set(L"WatchInterval", watch);
}

// Waits ms, dispatching the messages of the thread throughout (a single-threaded client's
// events, and the calls of other threads into its apartment, arrive through them). The whole
// time: a wait that ends at the first message lets no time pass where messages keep coming.
void Pump(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64();; now = GetTickCount64()) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (now >= end) return;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

template <class Pred>
bool WaitFor(Pred&& pred, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!pred()) {
        if (GetTickCount64() > end) return false;
        Pump(20);
    }
    return true;
}

// The thread every event must arrive on (a single-threaded client's; 0: any), and the events
// that arrived on another.
DWORD g_clientThread = 0;
std::atomic<int> g_foreignEvents{0};
std::atomic<int> g_events{0};
void NoteEvent() {
    ++g_events;
    if (g_clientThread && GetCurrentThreadId() != g_clientThread) ++g_foreignEvents;
}

template <class I>
class Sink : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, __uuidof(I)))
            return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // Advises this sink at the object's connection point for I.
    HRESULT Advise(IUnknown* source) {
        ComPtr<IConnectionPointContainer> container;
        HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
        if (FAILED(hr)) return hr;
        hr = container->FindConnectionPoint(__uuidof(I), m_point.Put());
        if (FAILED(hr)) return hr;
        return m_point->Advise(static_cast<I*>(this), &m_cookie);
    }
    void Unadvise() {
        if (m_point) m_point->Unadvise(m_cookie);
        m_point.Reset();
    }

protected:
    std::mutex m_mu;

private:
    volatile LONG m_refs = 0;
    ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

class ServerEvents final : public Sink<IOPCServerEvent> {
public:
    STDMETHODIMP ServerShutDown(BSTR reason) override {
        NoteEvent();
        std::lock_guard<std::mutex> lock(m_mu);
        m_reasons.push_back(ToString(reason));
        return S_OK;
    }
    std::vector<std::wstring> Reasons() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_reasons;
    }

private:
    std::vector<std::wstring> m_reasons;
};

// One DataChange as received: the client handles, the values as I4 (else 0), the qualities.
struct Change {
    LONG transaction = 0;
    std::vector<LONG> handles, values, qualities;
};

// One AsyncReadComplete or AsyncWriteComplete as received (qualities only for a read).
struct Completion {
    bool read = false;
    LONG transaction = 0;
    std::vector<LONG> handles, errors, qualities;
};

std::vector<LONG> LongsOf(SAFEARRAY* array, LONG n) {
    std::vector<LONG> out;
    for (LONG i = 0; array && i < n; ++i) {
        LONG x = 0;
        SafeArrayGetElement(array, &i, &x);
        out.push_back(x);
    }
    return out;
}

class GroupEvents final : public Sink<IOPCGroupEvent> {
public:
    STDMETHODIMP DataChange(LONG t, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q, SAFEARRAY**) override {
        NoteEvent();
        Change change;
        change.transaction = t;
        for (LONG i = 0; i < n; ++i) {
            LONG handle = 0, quality = 0;
            Variant value;
            SafeArrayGetElement(*h, &i, &handle);
            SafeArrayGetElement(*q, &i, &quality);
            SafeArrayGetElement(*v, &i, value.Get());
            change.handles.push_back(handle);
            change.qualities.push_back(quality);
            change.values.push_back(V_VT(value.Get()) == VT_I4 ? V_I4(value.Get()) : 0);
        }
        std::lock_guard<std::mutex> lock(m_mu);
        m_changes.push_back(std::move(change));
        return S_OK;
    }
    STDMETHODIMP AsyncReadComplete(LONG t, LONG n, SAFEARRAY** h, SAFEARRAY**, SAFEARRAY** q, SAFEARRAY**,
                                   SAFEARRAY** e) override {
        return Complete({true, t, LongsOf(*h, n), LongsOf(*e, n), LongsOf(*q, n)});
    }
    STDMETHODIMP AsyncWriteComplete(LONG t, LONG n, SAFEARRAY** h, SAFEARRAY** e) override {
        return Complete({false, t, LongsOf(*h, n), LongsOf(*e, n), {}});
    }
    STDMETHODIMP AsyncCancelComplete(LONG) override {
        NoteEvent();
        InterlockedIncrement(&m_cancels);
        return S_OK;
    }

    LONG Cancels() const { return m_cancels; }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_changes.size();
    }
    std::vector<Change> Changes() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_changes;
    }
    std::vector<Completion> Completions() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_completions;
    }
    bool WaitCompletions(size_t count, DWORD timeoutMs = 15000) {
        return WaitFor([&] { return Completions().size() >= count; }, timeoutMs);
    }
    // The first change from index `from` on that satisfies pred, waiting up to timeoutMs.
    template <class Pred>
    bool WaitChange(size_t from, Pred&& pred, Change* out, DWORD timeoutMs = 15000) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_mu);
            for (size_t i = from; i < m_changes.size(); ++i) {
                if (pred(m_changes[i])) {
                    if (out) *out = m_changes[i];
                    return true;
                }
            }
            return false;
        }, timeoutMs);
    }
    // The first change from index `from` on, waiting up to timeoutMs.
    bool WaitAny(size_t from, Change* out, DWORD timeoutMs = 15000) {
        return WaitChange(from, [](const Change&) { return true; }, out, timeoutMs);
    }

private:
    HRESULT Complete(Completion completion) {
        NoteEvent();
        std::lock_guard<std::mutex> lock(m_mu);
        m_completions.push_back(std::move(completion));
        return S_OK;
    }
    std::vector<Change> m_changes;
    std::vector<Completion> m_completions;
    volatile LONG m_cancels = 0;
};

LONG State(IOPCAutoServer* server) {
    LONG state = 0;
    server->get_ServerState(&state);
    return state;
}

struct Added {
    std::vector<LONG> handles;
    HRESULT hr = E_FAIL;
};

Added AddItems(OPCItems* items, const std::vector<std::wstring>& ids, LONG firstClient) {
    std::vector<const wchar_t*> raw;
    std::vector<LONG> clients;
    for (size_t i = 0; i < ids.size(); ++i) {
        raw.push_back(ids[i].c_str());
        clients.push_back(firstClient + static_cast<LONG>(i));
    }
    SafeArray idArray = Strings(raw), clientArray = Longs(clients);
    SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
    SafeArray serverHandles, errors;
    Added added;
    added.hr = items->AddItems(static_cast<LONG>(ids.size()), &idp, &cp, serverHandles.Put(), errors.Put(),
                               Missing(), Missing());
    for (LONG i = 0; SUCCEEDED(added.hr) && i < static_cast<LONG>(ids.size()); ++i) {
        LONG h = 0;
        SafeArrayGetElement(serverHandles.Get(), &i, &h);
        added.handles.push_back(h);
    }
    return added;
}

size_t PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {sizeof(counters)};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    return counters.PrivateUsage;
}

int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {sizeof(entry)};
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return n;
}

VARIANT Name(const Bstr& name) {
    VARIANT v;
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = name.Get();  // borrowed
    return v;
}

// The errors of a server that is gone or unreachable.
bool IsTransportError(HRESULT hr) {
    switch (static_cast<unsigned>(hr)) {
    case 0x80010007u: case 0x80010012u: case 0x80010108u: case 0x8001011Fu:
    case 0x800401FDu: case 0x800706BAu: case 0x800706BEu: case 0x800706BFu:
        return true;
    default:
        return false;
    }
}

int Creations(SimSpy& spy) { return *static_cast<volatile int*>(&spy.creations); }

// The client's apartment: multithreaded, or single-threaded and pumping in every wait.
struct Apartment {
    const char* name;
    DWORD model;
};
const Apartment kApartments[] = {{"MTA", COINIT_MULTITHREADED}, {"STA", COINIT_APARTMENTTHREADED}};
std::string ApartmentName(const ::testing::TestParamInfo<Apartment>& info) { return info.param.name; }

class RecoveryBase : public ::testing::Test {
protected:
    explicit RecoveryBase(const Apartment& apartment) : com(apartment.model), sta(apartment.model != COINIT_MULTITHREADED) {}
    ComApartment com;
    const bool sta;
    // The spy outlives the connection (TearDown disconnects first): the recovery thread may be
    // creating a server through it at any time.
    std::unique_ptr<SimSpy> spyHolder;
    SimSpy& Spy(REFCLSID clsid, DWORD realContext, SimSpy::Keep keep = SimSpy::KeepAll) {
        spyHolder.reset(new SimSpy(clsid, realContext, CLSCTX_INPROC_SERVER, keep));
        return *spyHolder;
    }
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ServerEvents serverEvents;

    // Recovering (RetryInterval 50 ms, no periodic checks), connected to the in-process
    // simulation through the spy, with one group of one item (Static.Int4).
    void ConnectWithOneItem(ComPtr<IOPCGroup>& group, Added& added) {
        SetRecovery(1, 50, 0);
        Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
        ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ComPtr<OPCItems> items;
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        added = AddItems(items.Get(), {L"Static.Int4"}, 1);
        ASSERT_EQ(added.hr, S_OK);
    }

    void SetUp() override {
        // The component joins the thread that loads it to the multithreaded apartment (ctest
        // runs the single-threaded cases in a process of their own).
        if (sta && com.hr == RPC_E_CHANGED_MODE) GTEST_SKIP() << "this thread is in the multithreaded apartment";
        ASSERT_TRUE(SUCCEEDED(com.hr));
        g_clientThread = sta ? GetCurrentThreadId() : 0;
        g_foreignEvents = 0;
        g_events = 0;
        EnableComponentTrace(0x1 | 0x100);
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()),
                  S_OK);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        ASSERT_EQ(serverEvents.Advise(server.Get()), S_OK);
    }
    void TearDown() override {
        serverEvents.Unadvise();
        if (server) EXPECT_EQ(server->Disconnect(), S_OK);
        groups.Reset();
        server.Reset();
        if (spyHolder) spyHolder->created.clear();
        SetRecovery(0, 5000, 10000);
        EXPECT_EQ(g_foreignEvents.load(), 0) << "of " << g_events.load() << " events, on another thread than the client's";
        g_clientThread = 0;
    }
};

class Recovery : public RecoveryBase, public ::testing::WithParamInterface<Apartment> {
protected:
    Recovery() : RecoveryBase(GetParam()) {}
    // endedFromOutside: every other loss is the local server ended from outside, not its restart.
    void ClientThreadsCallThroughLosses(bool endedFromOutside);
};

// ---------------------------------------------------------------------------------------------

TEST_P(Recovery, LocalServerRestartedGracefully) {
    SetRecovery(1, 300, 0);
    ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test is left";
    SimSpy& spy = Spy(kSimDA20Local, CLSCTX_LOCAL_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(spy.Status(), S_OK);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20.Local").Get(), Missing()), S_OK);
    ASSERT_EQ(server->put_ClientName(Bstr(L"recovering client").Get()), S_OK);
    DWORD firstPid = 0;
    ASSERT_EQ(SimServerProcesses(&firstPid), 1);

    // Two groups with their own state; items with client handles, one inactive, one with a
    // requested type; the first group subscribed.
    ASSERT_EQ(groups->put_DefaultGroupUpdateRate(200), S_OK);
    ASSERT_EQ(groups->put_DefaultGroupTimeBias(15), S_OK);
    ASSERT_EQ(groups->put_DefaultGroupDeadband(2.5f), S_OK);
    GroupEvents eventsA;  // outlives the group it is advised to
    ComPtr<IOPCGroup> a, b;
    Bstr nameA(L"A"), nameB(L"B");
    ASSERT_EQ(groups->Add(Name(nameA), a.Put()), S_OK);
    ASSERT_EQ(groups->put_DefaultGroupIsActive(VARIANT_FALSE), S_OK);
    ASSERT_EQ(groups->Add(Name(nameB), b.Put()), S_OK);
    ComPtr<OPCItems> itemsA, itemsB;
    ASSERT_EQ(a->get_OPCItems(itemsA.Put()), S_OK);
    ASSERT_EQ(b->get_OPCItems(itemsB.Put()), S_OK);
    Added addedA = AddItems(itemsA.Get(), {L"Writable.Int4", L"Static.Int4", L"Dynamic.Ramp"}, 11);
    ASSERT_EQ(addedA.hr, S_OK);
    Added addedB = AddItems(itemsB.Get(), {L"Static.Real8"}, 21);
    ASSERT_EQ(addedB.hr, S_OK);
    ComPtr<OPCItem> ramp;
    ASSERT_EQ(itemsA->GetOPCItem(addedA.handles[2], ramp.Put()), S_OK);
    ASSERT_EQ(ramp->put_IsActive(VARIANT_FALSE), S_OK);
    ComPtr<OPCItem> real8;
    ASSERT_EQ(itemsB->GetOPCItem(addedB.handles[0], real8.Put()), S_OK);
    ASSERT_EQ(real8->put_RequestedDataType(VT_BSTR), S_OK);
    LONG handleA = 0, handleB = 0;
    ASSERT_EQ(a->get_ServerHandle(&handleA), S_OK);
    ASSERT_EQ(b->get_ServerHandle(&handleB), S_OK);

    ASSERT_EQ(eventsA.Advise(a.Get()), S_OK);
    ASSERT_EQ(a->put_IsSubscribed(VARIANT_TRUE), S_OK);
    ComPtr<IOPCSimControl> first = spy.TakeLast();
    ASSERT_TRUE(first);
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = 4242;
    ASSERT_EQ(first->SetItemValue(L"Writable.Int4", v), S_OK);
    ASSERT_EQ(first->FireDataChange(0), S_OK);
    ASSERT_TRUE(eventsA.WaitChange(0, [](const Change& c) {
        return std::find(c.values.begin(), c.values.end(), 4242) != c.values.end();
    }, nullptr));

    // The restart: the shutdown request, then the process ends once the component let it go.
    const size_t before = eventsA.Count();
    ASSERT_EQ(first->FireShutdown(L"update"), S_OK);
    first.Reset();
    ASSERT_TRUE(WaitFor([&] { return serverEvents.Reasons().size() == 1; }, 10000));
    EXPECT_NE(serverEvents.Reasons()[0].find(L"update"), std::wstring::npos);
    EXPECT_NE(serverEvents.Reasons()[0].find(L"recovery is under way"), std::wstring::npos);

    // Back with a new process: the first DataChange carries every active item (Writable.Int4
    // and Static.Int4 of group A), with the new process's values.
    Change change;
    ASSERT_TRUE(eventsA.WaitAny(before, &change, 20000));
    EXPECT_EQ(Creations(spy), 2);
    // The old process ends once the component has let it go.
    DWORD secondPid = 0;
    EXPECT_TRUE(WaitFor([&] { return SimServerProcesses(&secondPid) == 1; }, 5000));
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(State(server.Get()), 1);
    std::vector<LONG> sorted = change.handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<LONG>{11, 12}));
    for (size_t i = 0; i < change.handles.size(); ++i) {
        if (change.handles[i] == 11) EXPECT_NE(change.values[i], 4242);  // the new process's value
        EXPECT_EQ(change.qualities[i], 0xC0);
    }
    EXPECT_EQ(serverEvents.Reasons().size(), 1u);  // once per loss

    // Every handle the client holds is still valid, and names the same objects.
    ComPtr<IOPCGroup> found;
    EXPECT_EQ(groups->GetOPCGroup(I4(handleA), found.Put()), S_OK);
    EXPECT_EQ(groups->GetOPCGroup(I4(handleB), found.Put()), S_OK);
    ComPtr<OPCItem> item;
    for (LONG h : addedA.handles) EXPECT_EQ(itemsA->GetOPCItem(h, item.Put()), S_OK);
    // The item's server handles work against the new server group.
    SafeArray readHandles = Longs({addedA.handles[0], addedA.handles[1]}), values, errors;
    SAFEARRAY* hp = readHandles.Get();
    Variant qualities, stamps;
    EXPECT_EQ(a->SyncRead(OPCDevice, 2, &hp, values.Put(), errors.Put(), qualities.Get(), stamps.Get()), S_OK);

    // The new process's call log: the client name and the locale again, both groups with their
    // state and their own handles, every item with its parameters, the subscription.
    ComPtr<IOPCSimControl> second = spy.TakeLast();
    ASSERT_TRUE(second);
    // The groups come back one after the other: group B's items follow group A's first change.
    EXPECT_TRUE(WaitFor([&] { return Calls(second.Get(), L"IOPCItemMgt::AddItems").size() == 2; }, 5000));
    std::vector<std::wstring> adds = Calls(second.Get(), L"IOPCServer::AddGroup");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_NE(adds[0].find(L"name=A active=1 rate=200 hClient=" + std::to_wstring(handleA) + L" bias=15 deadband=2.500000"),
              std::wstring::npos) << adds[0];
    EXPECT_NE(adds[1].find(L"name=B active=0 rate=200 hClient=" + std::to_wstring(handleB) + L" bias=15 deadband=2.500000"),
              std::wstring::npos) << adds[1];
    std::vector<std::wstring> items = Calls(second.Get(), L"IOPCItemMgt::AddItems");
    ASSERT_EQ(items.size(), 2u);
    auto itemLine = [](const std::vector<LONG>& h, const wchar_t* rest) {
        std::wstring clients;
        for (LONG x : h) clients += (clients.empty() ? L"" : L",") + std::to_wstring(x);
        return std::wstring(rest).replace(std::wstring(rest).find(L"#"), 1, clients);
    };
    EXPECT_NE(items[0].find(itemLine(addedA.handles,
                                     L"items=Writable.Int4,Static.Int4,Dynamic.Ramp active=1,1,0 hClient=# vt=0,0,0")),
              std::wstring::npos) << items[0];
    EXPECT_NE(items[1].find(itemLine(addedB.handles, L"items=Static.Real8 active=1 hClient=# vt=8")),
              std::wstring::npos) << items[1];
    EXPECT_EQ(CountCalls(second.Get(), L"IOPCCommon::SetClientName name=recovering client"), 1u);
    EXPECT_EQ(CountCalls(second.Get(), L"IOPCCommon::SetLocaleID"), 1u);
    EXPECT_EQ(CountCalls(second.Get(), L"IConnectionPoint::Advise iid=IOPCShutdown"), 1u);
    EXPECT_EQ(Calls(second.Get(), L"IConnectionPoint::Advise").size(), 2u);  // shutdown and group A

    second.Reset();
    eventsA.Unadvise();
    ramp.Reset();
    real8.Reset();
    item.Reset();
    found.Reset();
    itemsA.Reset();
    itemsB.Reset();
    a.Reset();
    b.Reset();
    EXPECT_EQ(server->Disconnect(), S_OK);
    EXPECT_TRUE(WaitForServerExit());
}

// A server object that the activator made around a server the client created: it recovers like
// one that connected itself, creating the server again from the ProgID it was given.
TEST_P(Recovery, ActivatorsServerObjectRecovers) {
    SetRecovery(1, 50, 0);
    SimSpy& spy = Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
    ComPtr<IUnknown> own;
    ASSERT_EQ(CoCreateInstance(kSimDA20InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, own.PutVoid()), S_OK);
    ComPtr<IOPCActivator> activator;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                               activator.PutVoid()),
              S_OK);
    ComPtr<IOPCAutoServer> wrapper;
    ASSERT_EQ(activator->Attach(own.Get(), Bstr(L"OPCSim.DA20").Get(), Missing(), wrapper.Put()), S_OK);
    own.Reset();
    ServerEvents wrapperEvents;
    ASSERT_EQ(wrapperEvents.Advise(wrapper.Get()), S_OK);
    ComPtr<IOPCGroups> wrapperGroups;
    ASSERT_EQ(wrapper->get_OPCGroups(wrapperGroups.Put()), S_OK);
    GroupEvents events;  // outlives the group
    ComPtr<IOPCGroup> group;
    ASSERT_EQ(wrapperGroups->Add(Missing(), group.Put()), S_OK);
    ComPtr<OPCItems> items;
    ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
    ASSERT_EQ(AddItems(items.Get(), {L"Static.Int4"}, 3).hr, S_OK);
    ASSERT_EQ(events.Advise(group.Get()), S_OK);
    ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    ASSERT_TRUE(events.WaitAny(0, nullptr));

    ComPtr<IOPCSimControl> control = spy.TakeLast();
    ASSERT_TRUE(control);
    const size_t before = events.Count();
    ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
    control.Reset();
    ASSERT_TRUE(WaitFor([&] { return wrapperEvents.Reasons().size() == 1; }, 10000));
    EXPECT_NE(wrapperEvents.Reasons()[0].find(L"recovery is under way"), std::wstring::npos);
    Change change;
    ASSERT_TRUE(events.WaitAny(before, &change));
    EXPECT_EQ(change.handles, std::vector<LONG>{3});
    EXPECT_EQ(Creations(spy), 2);
    EXPECT_EQ(State(wrapper.Get()), 1);
    Bstr name;
    EXPECT_EQ(wrapper->get_ServerName(name.Put()), S_OK);
    EXPECT_EQ(ToString(name.Get()), L"OPCSim.DA20");

    spy.created.clear();
    events.Unadvise();
    wrapperEvents.Unadvise();
    group.Reset();
    items.Reset();
    EXPECT_EQ(wrapper->Disconnect(), S_OK);
}

// A server that refuses the reconnection is asked again every RetryInterval without memory or
// threads growing; a client that lets everything go meanwhile, without Disconnect, ends the
// recovery with it: no attempt follows and the component can unload.
TEST_P(Recovery, RefusedReconnectStaysFlatAndEndsWithTheClient) {
    SetRecovery(1, 10, 0);
    SimSpy& spy = Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
    for (int g = 0; g < 2; ++g) {
        ComPtr<IOPCGroup> group;
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ComPtr<OPCItems> items;
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        ASSERT_EQ(AddItems(items.Get(), {L"Static.Int4", L"Dynamic.Ramp", L"Writable.Int4"}, 1).hr, S_OK);
        ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    }
    ComPtr<IOPCSimControl> control = spy.TakeLast();
    ASSERT_TRUE(control);
    spy.refusal = static_cast<LONG>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    ASSERT_EQ(control->FireShutdown(L"gone"), S_OK);
    control.Reset();
    ASSERT_TRUE(WaitFor([&] { return serverEvents.Reasons().size() == 1; }, 10000));

    ASSERT_TRUE(WaitFor([&] { return spy.refusals >= 20; }, 10000));
    const size_t memoryBefore = PrivateBytes();
    const int threadsBefore = ThreadCount();
    ASSERT_TRUE(WaitFor([&] { return spy.refusals >= 220; }, 20000));
    EXPECT_LT(PrivateBytes(), memoryBefore + 1024 * 1024) << memoryBefore << " -> " << PrivateBytes();
    EXPECT_LE(ThreadCount(), threadsBefore + 1);
    EXPECT_EQ(State(server.Get()), 6);
    EXPECT_EQ(serverEvents.Reasons().size(), 1u);

    serverEvents.Unadvise();
    groups.Reset();
    server.Reset();
    EXPECT_TRUE(WaitFor([] { return CanUnloadComponent() == S_OK; }, 5000)) << "the component stays loaded";
    const LONG attempts = spy.refusals;
    Sleep(200);
    EXPECT_EQ(spy.refusals, attempts) << "attempts after the client let go";
}

// A completion that the server is delivering just as the connection is lost reaches the client
// once: either the server's own or the component's error completion, never both (a 2.0 refresh
// and a 1.0 read of 20,000 items, whose callbacks take long enough for the loss to land inside
// them; the delay before the loss varies from round to round).
TEST_P(Recovery, CompletionInFlightAtTheLossArrivesOnce) {
    struct Case {
        const char* name;
        const CLSID* clsid;
        const wchar_t* progId;
        bool read;  // an AsyncRead (1.0), else an AsyncRefresh (2.0)
    };
    const Case cases[] = {{"2.0 refresh", &kSimDA20InProc, L"OPCSim.DA20", false},
                          {"1.0 read", &kSimDA10InProc, L"OPCSim.DA10", true}};
    SetRecovery(1, 20, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSpy& spy = Spy(*c.clsid, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
        ASSERT_EQ(server->Connect(Bstr(c.progId).Get(), Missing()), S_OK);
        ASSERT_EQ(spy.Last()->SetBulkAddressSpace(2, 10000), S_OK);
        spy.onCreate = [](IOPCSimControl* control) { control->SetBulkAddressSpace(2, 10000); };
        GroupEvents events;  // outlives the group
        ComPtr<IOPCGroup> group;
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ComPtr<OPCItems> items;
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        std::vector<std::wstring> ids;
        for (int i = 0; i < 20000; ++i) {
            wchar_t id[64];
            swprintf(id, 64, L"Bulk.B%04d.L%04d", i / 10000, i % 10000);
            ids.push_back(id);
        }
        Added added = AddItems(items.Get(), ids, 1);
        ASSERT_EQ(added.hr, S_OK);
        ASSERT_EQ(events.Advise(group.Get()), S_OK);
        ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        ASSERT_TRUE(events.WaitAny(0, nullptr));
        for (int round = 0; round < 30 && !HasFatalFailure(); ++round) {
            ComPtr<IOPCSimControl> control = spy.TakeLast();
            ASSERT_TRUE(control);
            const int made = Creations(spy);
            const size_t changesBefore = events.Count(), completionsBefore = events.Completions().size();
            ASSERT_EQ(control->HoldCompletions(TRUE), S_OK);
            LONG cancel = 0, t = 1000 + round;
            if (c.read) {
                SafeArray handles = Longs(added.handles), errors;
                SAFEARRAY* hp = handles.Get();
                ASSERT_EQ(group->AsyncRead(20000, &hp, errors.Put(), t, &cancel), S_OK);
                t = cancel;  // the 1.0 path's completions carry the server's transaction
            } else {
                ASSERT_EQ(group->AsyncRefresh(OPCDevice, t, &cancel), S_OK);
            }
            IOPCSimControl* raw = control.Get();
            std::thread release([raw] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                raw->HoldCompletions(FALSE);
                CoUninitialize();
            });
            Sleep(static_cast<DWORD>(round % 10));
            ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
            release.join();
            control.Reset();
            ASSERT_TRUE(WaitFor([&] {
                VARIANT_BOOL subscribed = VARIANT_FALSE;
                group->get_IsSubscribed(&subscribed);
                return Creations(spy) == made + 1 && subscribed == VARIANT_TRUE;
            }, 10000)) << "round " << round;
            Sleep(100);
            const std::vector<Change> changes = events.Changes();
            const std::vector<Completion> completions = events.Completions();
            const auto asData = std::count_if(changes.begin() + static_cast<std::ptrdiff_t>(changesBefore), changes.end(),
                                              [&](const Change& x) { return x.transaction == t; });
            const auto asRead = std::count_if(completions.begin() + static_cast<std::ptrdiff_t>(completionsBefore),
                                              completions.end(), [&](const Completion& x) { return x.transaction == t; });
            EXPECT_EQ(asData + asRead, 1) << "round " << round << ": " << asData << " data changes, " << asRead << " reads";
            if (c.read) EXPECT_EQ(asData, 0) << "round " << round << ": the read's data came as a data change";
        }
        spy.created.clear();
        events.Unadvise();
        items.Reset();
        group.Reset();
        ASSERT_EQ(server->Disconnect(), S_OK);
        spy.onCreate = nullptr;
    }
}

// Recovery off (the default): the shutdown request is passed on as it came, and the connection
// stays as it is until the client disconnects; nothing is created again.
TEST_P(Recovery, OffByDefault) {
    SetRecovery(0, 100, 100);
    SimSpy& spy = Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
    ASSERT_EQ(spy.Last()->FireShutdown(L"maintenance"), S_OK);
    EXPECT_EQ(serverEvents.Reasons(), std::vector<std::wstring>{L"maintenance"});
    Sleep(500);
    EXPECT_EQ(spy.creations, 1);
    EXPECT_EQ(State(server.Get()), 1);
    EXPECT_EQ(CountCalls(spy.Last(), L"IOPCServer::GetStatus"), 1u);  // only the one just made
}

// 100 recoveries in a row of 10 subscribed groups x 100 items, in-process: every recovery brings
// every group and item back; memory and threads stay flat; after Disconnect nothing is left.
TEST_P(Recovery, HundredRecoveriesStayFlat) {
    SetRecovery(1, 50, 0);
    SimSpy& spy = Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
    ASSERT_EQ(spy.Last()->SetBulkAddressSpace(10, 100), S_OK);
    std::vector<ComPtr<IOPCGroup>> list;
    for (int g = 0; g < 10; ++g) {
        ComPtr<IOPCGroup> group;
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ComPtr<OPCItems> items;
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        std::vector<std::wstring> ids;
        for (int i = 0; i < 100; ++i) {
            wchar_t id[64];
            swprintf(id, 64, L"Bulk.B%04d.L%04d", g, i);
            ids.push_back(id);
        }
        ASSERT_EQ(AddItems(items.Get(), ids, 1).hr, S_OK);
        ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        list.push_back(group);
    }
    // The new server object's generated address space comes with it (the spy sets it up).
    spy.onCreate = [](IOPCSimControl* control) { control->SetBulkAddressSpace(10, 100); };

    auto recover = [&](int round) {
        ComPtr<IOPCSimControl> control = spy.TakeLast();
        ASSERT_TRUE(control);
        const int made = Creations(spy);
        ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
        control.Reset();
        // Back once the new server object has every group subscribed again.
        DWORD servers = 0, groupCount = 0, threads = 0;
        size_t advises = 0;
        ASSERT_TRUE(WaitFor([&] {
            if (Creations(spy) != made + 1 || State(server.Get()) != 1) return false;
            spy.Last()->GetCounts(&servers, &groupCount, &threads);
            advises = Calls(spy.Last(), L"IConnectionPoint::Advise").size();
            // (Server objects are not counted: the hung server's check may still hold one.)
            return groupCount == 10 && advises == 11;
        }, 20000)) << "round " << round << ": " << Creations(spy) - made << " new, state " << State(server.Get())
                   << ", " << servers << " servers, " << groupCount << " groups, " << advises << " advises";
    };
    for (int round = 0; round < 10 && !HasFatalFailure(); ++round) recover(round);
    const size_t memoryAfter10 = PrivateBytes();
    const int threadsAfter10 = ThreadCount();
    for (int round = 10; round < 100 && !HasFatalFailure(); ++round) recover(round);
    const size_t memoryAfter100 = PrivateBytes();
    EXPECT_EQ(serverEvents.Reasons().size(), 100u);
    EXPECT_LT(memoryAfter100, memoryAfter10 + 4 * 1024 * 1024)
        << memoryAfter10 << " -> " << memoryAfter100;
    EXPECT_LE(ThreadCount(), threadsAfter10 + 2);

    // Every group and item is the client's own still, and the last server has all of them.
    LONG count = 0;
    EXPECT_EQ(groups->get_Count(&count), S_OK);
    EXPECT_EQ(count, 10);
    for (auto& group : list) {
        ComPtr<OPCItems> items;
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        EXPECT_EQ(items->get_Count(&count), S_OK);
        EXPECT_EQ(count, 100);
    }
    EXPECT_EQ(Calls(spy.Last(), L"IOPCItemMgt::AddItems").size(), 10u);

    list.clear();
    EXPECT_EQ(server->Disconnect(), S_OK);
    ComPtr<IOPCSimControl> probe = spy.Probe();
    DWORD servers = 0, groupCount = 0, threads = 0;
    spy.created.clear();
    ASSERT_TRUE(WaitFor([&] {
        probe->GetCounts(&servers, &groupCount, &threads);
        return groupCount == 0;
    }, 5000)) << servers << " " << groupCount;
    probe.Reset();
    serverEvents.Unadvise();
    groups.Reset();
    server.Reset();
    EXPECT_TRUE(WaitFor([] { return CanUnloadComponent() == S_OK; }, 5000)) << "the component stays loaded";
}

// The local server ended from outside (TerminateProcess) while data changes flow: recovery waits
// and retries. This platform keeps the class registration of a server ended from outside until
// its RPC service restarts, so the attempts fail meanwhile; the test restarts that service to
// play "the server's machine is back", and then sees the recovery complete. Meanwhile the client
// sees the lost state: ServerState 6, calls that need the server fail at once with the
// transport's error, cached members work, groups and items added now are applied later.
// (Runs in a Wine session of its own: see CMakeLists.txt.)
TEST_P(Recovery, LocalServerEndedFromOutside) {
    SetRecovery(1, 300, 0);
    ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test is left";
    SimSpy& spy = Spy(kSimDA20Local, CLSCTX_LOCAL_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(spy.Status(), S_OK);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20.Local").Get(), Missing()), S_OK);
    ASSERT_EQ(groups->put_DefaultGroupUpdateRate(100), S_OK);
    GroupEvents events, laterEvents;  // outlive the groups they are advised to
    ComPtr<IOPCGroup> group;
    Bstr name(L"Plant");
    ASSERT_EQ(groups->Add(Name(name), group.Put()), S_OK);
    ComPtr<OPCItems> items;
    ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
    Added added = AddItems(items.Get(), {L"Dynamic.Ramp", L"Static.Int4"}, 1);
    ASSERT_EQ(added.hr, S_OK);
    ASSERT_EQ(events.Advise(group.Get()), S_OK);
    ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    spy.created.clear();
    ASSERT_TRUE(events.WaitAny(0, nullptr));

    ASSERT_TRUE(KillSimServer());
    // A call that meets the loss returns the transport's error; the loss follows at once.
    SafeArray handles = Longs({added.handles[1]}), values, errors;
    SAFEARRAY* hp = handles.Get();
    Variant qualities, stamps;
    HRESULT hr = group->SyncRead(OPCDevice, 1, &hp, values.Put(), errors.Put(), qualities.Get(), stamps.Get());
    EXPECT_TRUE(IsTransportError(hr)) << std::hex << hr;
    ASSERT_TRUE(WaitFor([&] { return serverEvents.Reasons().size() == 1; }, 10000));
    EXPECT_EQ(State(server.Get()), 6);

    // Lost: the server's members fail at once with the transport's error, cached ones work.
    const ULONGLONG start = GetTickCount64();
    hr = group->SyncRead(OPCDevice, 1, &hp, values.Put(), errors.Put(), qualities.Get(), stamps.Get());
    EXPECT_TRUE(IsTransportError(hr)) << std::hex << hr;
    hr = group->put_UpdateRate(500);
    EXPECT_TRUE(IsTransportError(hr)) << std::hex << hr;
    Bstr vendor;
    hr = server->get_VendorInfo(vendor.Put());
    EXPECT_TRUE(IsTransportError(hr)) << std::hex << hr;
    EXPECT_LT(GetTickCount64() - start, 2000u);
    Bstr groupName;
    EXPECT_EQ(group->get_Name(groupName.Put()), S_OK);
    EXPECT_EQ(ToString(groupName.Get()), L"Plant");
    LONG rate = 0, count = 0;
    EXPECT_EQ(group->get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 100);
    EXPECT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    // Added while lost: applied when the connection is back.
    ComPtr<IOPCGroup> later;
    Bstr laterName(L"Later");
    ASSERT_EQ(groups->Add(Name(laterName), later.Put()), S_OK);
    ComPtr<OPCItems> laterItems;
    ASSERT_EQ(later->get_OPCItems(laterItems.Put()), S_OK);
    Added laterAdded = AddItems(laterItems.Get(), {L"Static.Int2"}, 7);
    ASSERT_EQ(laterAdded.hr, S_OK);
    ASSERT_EQ(laterEvents.Advise(later.Get()), S_OK);
    ASSERT_EQ(later->put_IsSubscribed(VARIANT_TRUE), S_OK);  // kept for the next connection
    ComPtr<OPCItem> pending;
    ASSERT_EQ(laterItems->GetOPCItem(laterAdded.handles[0], pending.Put()), S_OK);
    LONG quality = 0;
    EXPECT_EQ(pending->get_Quality(&quality), S_OK);
    EXPECT_EQ(quality, 0x08);  // not connected

    // The attempts fail until the machine is "back".
    Sleep(1500);
    EXPECT_EQ(State(server.Get()), 6);
    EXPECT_EQ(Creations(spy), 1);
    const size_t before = events.Count();
    system("net stop RpcSs >nul 2>&1");
    system("net start RpcSs >nul 2>&1");
    // An attempt that began just before the restart waits about 30 s in Wine's activation of
    // the ended server's class before it fails; the next one succeeds.
    Change change;
    ASSERT_TRUE(events.WaitAny(before, &change, 60000));
    // The later group comes back after the first, subscribed as asked while the connection was lost.
    Change laterChange;
    ASSERT_TRUE(laterEvents.WaitAny(0, &laterChange, 10000));
    EXPECT_EQ(laterChange.handles, std::vector<LONG>{7});
    EXPECT_EQ(State(server.Get()), 1);
    EXPECT_EQ(serverEvents.Reasons().size(), 1u);
    IOPCSimControl* second = spy.Last();
    ASSERT_TRUE(second);
    std::vector<std::wstring> adds = Calls(second, L"IOPCServer::AddGroup");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_NE(adds[1].find(L"name=Later"), std::wstring::npos);
    EXPECT_EQ(CountCalls(second, L"IOPCItemMgt::AddItems group=2 count=1 items=Static.Int2"), 1u);
    SafeArray laterHandles = Longs({laterAdded.handles[0]});
    SAFEARRAY* lp = laterHandles.Get();
    EXPECT_EQ(later->SyncRead(OPCDevice, 1, &lp, values.Put(), errors.Put(), qualities.Get(), stamps.Get()), S_OK);
    EXPECT_EQ(pending->get_Quality(&quality), S_OK);
    EXPECT_EQ(quality, 0xC0);
    spy.created.clear();
    events.Unadvise();
    laterEvents.Unadvise();
}

// Asynchronous operations that the server accepted and had not completed when the connection
// was lost end with the loss's error (the server restarting: its shutdown request);
// operations completed before, also during their own call, are not completed again; and the
// next connection's operations complete as usual.
class PendingAtTheLoss : public RecoveryBase,
                         public ::testing::WithParamInterface<std::tuple<Apartment, Flavour>> {
protected:
    PendingAtTheLoss() : RecoveryBase(std::get<0>(GetParam())) {}
};

TEST_P(PendingAtTheLoss, EndWithTheLossError) {
    const Flavour& flavour = std::get<1>(GetParam());
    SetRecovery(1, 50, 0);
    if (flavour.local) ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test is left";
    SimSpy& spy = Spy(*flavour.clsid, flavour.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(spy.Status(), S_OK);
    ASSERT_EQ(server->Connect(Bstr(flavour.progId).Get(), Missing()), S_OK);
    GroupEvents events;  // outlives the group
    ComPtr<IOPCGroup> group;
    ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
    ComPtr<OPCItems> items;
    ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
    Added added = AddItems(items.Get(), {L"Static.Int4", L"Writable.Int4"}, 1);
    ASSERT_EQ(added.hr, S_OK);
    ASSERT_EQ(events.Advise(group.Get()), S_OK);
    ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    ComPtr<IOPCSimControl> control = spy.TakeLast();
    ASSERT_TRUE(control);

    // On the 2.0 path a completion carries the client's transaction, on the 1.0 path the
    // server's (the CancelID).
    auto read = [&](std::vector<LONG> handles, LONG transaction) {
        SafeArray handleArray = Longs(handles), errors;
        SAFEARRAY* hp = handleArray.Get();
        LONG cancel = 0;
        EXPECT_EQ(group->AsyncRead(static_cast<LONG>(handles.size()), &hp, errors.Put(), transaction, &cancel), S_OK);
        return flavour.da10 ? cancel : transaction;
    };
    const LONG done = read({added.handles[0]}, 5);
    ASSERT_TRUE(events.WaitCompletions(1));
    ASSERT_EQ(control->SetEarlyCompletion(TRUE), S_OK);
    const LONG early = read({added.handles[0]}, 6);
    ASSERT_EQ(events.Completions().size(), 2u);  // it came during the call
    ASSERT_EQ(control->SetEarlyCompletion(FALSE), S_OK);

    ASSERT_EQ(control->HoldCompletions(TRUE), S_OK);
    const LONG pendingRead = read({added.handles[0], 9999, added.handles[1]}, 17);
    SafeArray writeHandles = Longs({added.handles[1]}), writeErrors;
    SAFEARRAYBOUND bound{1, 0};
    SafeArray writeValues = SafeArray::Attach(SafeArrayCreate(VT_VARIANT, 1, &bound));
    LONG first = 0;
    VARIANT value = I4(77);
    ASSERT_EQ(SafeArrayPutElement(writeValues.Get(), &first, &value), S_OK);
    SAFEARRAY *wh = writeHandles.Get(), *wv = writeValues.Get();
    LONG cancel = 0;
    ASSERT_EQ(group->AsyncWrite(1, &wh, &wv, writeErrors.Put(), 18, &cancel), S_OK);
    const LONG pendingWrite = flavour.da10 ? cancel : 18;
    ASSERT_EQ(group->AsyncRefresh(OPCDevice, 19, &cancel), S_OK);
    const LONG pendingRefresh = flavour.da10 ? cancel : 19;
    // A read cancelled before the loss is not completed by it (the 2.0 path has the cancel's own
    // completion, the 1.0 path none).
    SafeArray cancelHandles = Longs({added.handles[0]}), cancelErrors;
    SAFEARRAY* ch = cancelHandles.Get();
    ASSERT_EQ(group->AsyncRead(1, &ch, cancelErrors.Put(), 20, &cancel), S_OK);
    ASSERT_EQ(group->AsyncCancel(cancel), S_OK);
    if (!flavour.da10) ASSERT_TRUE(WaitFor([&] { return events.Cancels() == 1; }, 5000));
    const size_t changesBefore = events.Count();
    const size_t traceBefore = TraceLength();

    ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
    control.Reset();
    ASSERT_TRUE(events.WaitCompletions(4));
    Change refreshed;
    ASSERT_TRUE(events.WaitChange(changesBefore, [&](const Change& c) { return c.transaction == pendingRefresh; },
                                  &refreshed));
    EXPECT_EQ(refreshed.handles, (std::vector<LONG>{1, 2}));
    EXPECT_EQ(refreshed.qualities, (std::vector<LONG>{0x08, 0x08}));  // not connected
    std::vector<Completion> completions = events.Completions();
    ASSERT_EQ(completions.size(), 4u);
    EXPECT_EQ(completions[0].transaction, done);
    EXPECT_EQ(completions[1].transaction, early);
    const Completion& lostRead = completions[2].read ? completions[2] : completions[3];
    const Completion& lostWrite = completions[2].read ? completions[3] : completions[2];
    EXPECT_TRUE(lostRead.read);
    EXPECT_FALSE(lostWrite.read);
    const LONG lost = static_cast<LONG>(RPC_E_DISCONNECTED);
    EXPECT_EQ(lostRead.transaction, pendingRead);
    EXPECT_EQ(lostRead.handles, (std::vector<LONG>{1, 2}));  // the position the server never saw is left out
    EXPECT_EQ(lostRead.errors, (std::vector<LONG>{lost, lost}));
    EXPECT_EQ(lostRead.qualities, (std::vector<LONG>{0x08, 0x08}));
    EXPECT_EQ(lostWrite.transaction, pendingWrite);
    EXPECT_EQ(lostWrite.handles, std::vector<LONG>{2});
    EXPECT_EQ(lostWrite.errors, std::vector<LONG>{lost});
    const std::wstring trace = ComponentTraceText().substr(traceBefore);
    for (auto [kind, t] : {std::pair{L"AsyncRead", pendingRead}, {L"AsyncWrite", pendingWrite}, {L"AsyncRefresh", pendingRefresh}})
        EXPECT_NE(trace.find(std::wstring(L"COPCGroup::CompleteLostOperations, '") + kind + L" Transaction=" +
                             std::to_wstring(t) + L" completed with Error=[0x80010108]"),
                  std::wstring::npos)
            << kind;

    // The next connection: its reads complete once, as usual; nothing of the old one follows.
    ASSERT_TRUE(WaitFor([&] {
        VARIANT_BOOL subscribed = VARIANT_FALSE;
        group->get_IsSubscribed(&subscribed);
        return Creations(spy) == 2 && subscribed == VARIANT_TRUE;
    }, 10000));
    const LONG after = read({added.handles[0]}, 21);
    ASSERT_TRUE(events.WaitCompletions(5));
    Sleep(300);
    completions = events.Completions();
    ASSERT_EQ(completions.size(), 5u);
    const std::vector<Change> changes = events.Changes();
    EXPECT_EQ(std::count_if(changes.begin() + static_cast<std::ptrdiff_t>(changesBefore), changes.end(),
                            [&](const Change& c) { return c.transaction == pendingRefresh; }),
              1);  // the refresh completed once
    EXPECT_EQ(completions[4].transaction, after);
    EXPECT_EQ(completions[4].errors, std::vector<LONG>{S_OK});
    spy.created.clear();
    events.Unadvise();
    items.Reset();
    group.Reset();
    EXPECT_EQ(server->Disconnect(), S_OK);
    if (flavour.local) EXPECT_TRUE(WaitForServerExit());
}

INSTANTIATE_TEST_SUITE_P(All, PendingAtTheLoss, ::testing::Combine(::testing::ValuesIn(kApartments), ::testing::ValuesIn(kFlavours)),
                         [](const ::testing::TestParamInfo<std::tuple<Apartment, Flavour>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A health check that does not answer (the stall fault on GetStatus): the loss is noticed within
// WatchInterval and the check's time-out (WatchInterval again), and the connection recovers.
// Last of the fixture's own tests: the stalled check holds the old in-process server (and the
// sinks it was given) until the stall ends, 30 s later; the parameterised tests, which gtest runs
// after it, count nothing of the whole simulation module.
TEST_P(Recovery, HungServerNoticedWithinTheWatch) {
    constexpr DWORD kWatch = 1000;
    SetRecovery(1, 200, kWatch);
    SimSpy& spy = Spy(kSimDA20InProc, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
    ASSERT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
    ASSERT_EQ(spy.Last()->SetFault(L"IOPCServer::GetStatus", S_OK, SIM_FAULT_STALL, 1), S_OK);
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(WaitFor([&] { return !serverEvents.Reasons().empty(); }, 3 * kWatch + 2000));
    const ULONGLONG noticed = GetTickCount64() - start;
    EXPECT_LE(noticed, 2 * kWatch + 500);
    EXPECT_NE(serverEvents.Reasons()[0].find(L"0x8001011F"), std::wstring::npos) << serverEvents.Reasons()[0];
    EXPECT_TRUE(WaitFor([&] { return Creations(spy) == 2 && State(server.Get()) == 1; }, 5000));
}

// A server call that fails with a transport error makes the connection check itself at once,
// whichever member made it (here with no periodic checks: a GetStatus follows the failure).
TEST_P(Recovery, FailedCallsMakeTheConnectionCheckItself) {
    ComPtr<IOPCGroup> group;
    Added added;
    ASSERT_NO_FATAL_FAILURE(ConnectWithOneItem(group, added));
    SimSpy& spy = *spyHolder;
    IOPCSimControl* control = spy.Last();
    const HRESULT unavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    struct Case {
        const wchar_t* call;
        std::function<HRESULT()> member;
    };
    const Case cases[] = {
        {L"IOPCAsyncIO2::Read", [&] {
             SafeArray handles = Longs({added.handles[0]}), errors;
             SAFEARRAY* hp = handles.Get();
             LONG cancel = 0;
             return group->AsyncRead(1, &hp, errors.Put(), 7, &cancel);
         }},
        {L"IOPCAsyncIO2::Write", [&] {
             SafeArray handles = Longs({added.handles[0]}), errors;
             SAFEARRAYBOUND bound{1, 0};
             SafeArray values = SafeArray::Attach(SafeArrayCreate(VT_VARIANT, 1, &bound));
             LONG first = 0, cancel = 0;
             VARIANT value = I4(5);
             SafeArrayPutElement(values.Get(), &first, &value);
             SAFEARRAY *hp = handles.Get(), *vp = values.Get();
             return group->AsyncWrite(1, &hp, &vp, errors.Put(), 8, &cancel);
         }},
        {L"IOPCCommon::SetLocaleID", [&] { return server->put_LocaleID(0x409); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.call);
        const size_t checks = Calls(control, L"IOPCServer::GetStatus").size();
        ASSERT_EQ(control->SetFault(c.call, unavailable, 0, 1), S_OK);
        EXPECT_EQ(c.member(), unavailable);
        EXPECT_TRUE(WaitFor([&] { return Calls(control, L"IOPCServer::GetStatus").size() > checks; }, 3000));
    }
    EXPECT_EQ(State(server.Get()), 1);  // the check found the server well
    EXPECT_TRUE(serverEvents.Reasons().empty());
}

// Client threads call throughout (reads, writes, async operations, items and groups added and
// removed, subscriptions toggled) while the server is restarted again and again, in-process
// and as the local server: no crash, no call that waits more than a few seconds, no event of a
// group after its IsSubscribed = False has returned, and the connection back after each
// restart. A client in a single-threaded apartment owns the connection there and its other
// threads call it through marshalled references.
TEST_P(Recovery, ClientThreadsCallThroughRestarts) { ClientThreadsCallThroughLosses(false); }

// The same with the local server ended from outside at every other loss (in a Wine session of its
// own, as LocalServerEndedFromOutside: this platform's RPC service is restarted to let the
// attempts through).
TEST_P(Recovery, ClientThreadsCallThroughRestartsAndEndedFromOutside) { ClientThreadsCallThroughLosses(true); }

void Recovery::ClientThreadsCallThroughLosses(bool endedFromOutside) {
    constexpr int kThreads = 3, kRestarts = 4;
    SetRecovery(1, 50, 0);
    // DA 2.0 in-process and local; the local server alone where it is ended from outside.
    std::vector<const Flavour*> flavours = {&kFlavours[2]};
    if (!endedFromOutside) flavours.insert(flavours.begin(), &kFlavours[0]);
    for (const Flavour* flavour : flavours) {
        SCOPED_TRACE(flavour->name);
        if (flavour->local) ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test is left";
        SimSpy& spy = Spy(*flavour->clsid, flavour->local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
        ASSERT_EQ(server->Connect(Bstr(flavour->progId).Get(), Missing()), S_OK);
        ComPtr<IGlobalInterfaceTable> table;
        ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, table.PutVoid()),
                  S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(table->RegisterInterfaceInGlobal(server.Get(), IID_IOPCAutoServer, &cookie), S_OK);
        std::atomic<bool> stop{false};
        std::atomic<LONG> calls{0}, lateEvents{0}, slowest{0}, ended{0};
        std::atomic<LONG> callsOf[kThreads] = {};
        // Counts the DataChanges that arrive while its group is not subscribed. For a
        // single-threaded owner, a DataChange the owner's thread is raising when the other
        // thread's IsSubscribed = False comes in is overtaken by it (COM dispatches the incoming
        // call while the event's outgoing call waits), so it may arrive just after that call
        // returned: such an event in flight, within inFlightMs, is not counted.
        class LateSink final : public Sink<IOPCGroupEvent> {
        public:
            std::atomic<bool> unsubscribed{true};
            std::atomic<ULONGLONG> unsubscribedAt{0};
            ULONGLONG inFlightMs = 0;
            std::atomic<LONG>* late = nullptr;
            STDMETHODIMP DataChange(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override {
                if (unsubscribed && GetTickCount64() - unsubscribedAt > inFlightMs) ++*late;
                return S_OK;
            }
            STDMETHODIMP AsyncReadComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override {
                return S_OK;
            }
            STDMETHODIMP AsyncWriteComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
            STDMETHODIMP AsyncCancelComplete(LONG) override { return S_OK; }
        };
        auto client = [&](int id) {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                ComPtr<IOPCAutoServer> own;
                table->GetInterfaceFromGlobal(cookie, IID_IOPCAutoServer, own.PutVoid());
                ComPtr<IOPCGroups> ownGroups;
                if (own) own->get_OPCGroups(ownGroups.Put());
                LateSink sink;
                sink.late = &lateEvents;
                sink.inFlightMs = sta ? 50 : 0;
                auto timed = [&](auto&& call) {
                    const ULONGLONG start = GetTickCount64();
                    call();
                    const LONG took = static_cast<LONG>(GetTickCount64() - start);
                    for (LONG seen = slowest; took > seen && !slowest.compare_exchange_weak(seen, took);) {
                    }
                    ++calls;
                    ++callsOf[id];
                };
                for (int round = 0; ownGroups && !stop; ++round) {
                    ComPtr<IOPCGroup> group;
                    timed([&] { ownGroups->Add(Missing(), group.Put()); });
                    if (!group) continue;
                    ComPtr<OPCItems> items;
                    group->get_OPCItems(items.Put());
                    Added added;
                    timed([&] { added = AddItems(items.Get(), {L"Static.Int4", L"Writable.Int4", L"Dynamic.Ramp"}, 1); });
                    if (added.handles.size() == 3) {
                        SafeArray handles = Longs(added.handles), values, errors;
                        SAFEARRAY* hp = handles.Get();
                        Variant qualities, stamps;
                        LONG cancel = 0;
                        timed([&] { group->SyncRead(OPCDevice, 3, &hp, values.Put(), errors.Put(), qualities.Get(), stamps.Get()); });
                        timed([&] { group->AsyncRead(3, &hp, errors.Put(), round, &cancel); });
                        SafeArray writeHandles = Longs({added.handles[1]});
                        SAFEARRAYBOUND bound{1, 0};
                        SafeArray writeValues = SafeArray::Attach(SafeArrayCreate(VT_VARIANT, 1, &bound));
                        LONG first = 0;
                        VARIANT value = I4(id * 1000 + round);
                        SafeArrayPutElement(writeValues.Get(), &first, &value);
                        SAFEARRAY *wh = writeHandles.Get(), *wv = writeValues.Get();
                        timed([&] { group->AsyncWrite(1, &wh, &wv, errors.Put(), round, &cancel); });
                        SafeArray one = Longs({added.handles[2]});
                        SAFEARRAY* op = one.Get();
                        timed([&] { items->Remove(1, &op, errors.Put()); });
                    }
                    if (round % 4 == 0 && SUCCEEDED(sink.Advise(group.Get()))) {
                        sink.unsubscribed = false;
                        timed([&] { group->put_IsSubscribed(VARIANT_TRUE); });
                        Sleep(30);
                        timed([&] { group->put_IsSubscribed(VARIANT_FALSE); });
                        sink.unsubscribedAt = GetTickCount64();
                        sink.unsubscribed = true;
                        sink.Unadvise();
                    }
                    LONG handle = 0;
                    group->get_ServerHandle(&handle);
                    items.Reset();
                    group.Reset();
                    timed([&] { ownGroups->Remove(I4(handle)); });
                }
            }
            CoUninitialize();
            ++ended;
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(client, t);
        size_t memoryAfterFirst = 0;
        int threadsAfterFirst = 0;
        LONG callsBeforeFirst[kThreads] = {};
        for (int restart = 0; restart < kRestarts && !HasFatalFailure(); ++restart) {
            Pump(300);
            ComPtr<IOPCSimControl> control = spy.TakeLast();
            ASSERT_TRUE(control) << "restart " << restart;
            if (restart == 0)
                for (int t = 0; t < kThreads; ++t) callsBeforeFirst[t] = callsOf[t];
            const int made = Creations(spy);
            // A reconnect attempt that Wine starts just before its RPC service restarts waits in
            // the activation of the ended server's class for about 30 s before it fails; the
            // next attempt then succeeds.
            const bool endsFromOutside = endedFromOutside && restart % 2 == 1;
            if (endsFromOutside) {
                control.Reset();
                ASSERT_TRUE(KillSimServer()) << "restart " << restart;
                ASSERT_TRUE(WaitFor([&] { return State(server.Get()) == 6; }, 10000)) << "restart " << restart;
                Pump(300);
                system("net stop RpcSs >nul 2>&1");
                system("net start RpcSs >nul 2>&1");
            } else {
                ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
                control.Reset();
            }
            ASSERT_TRUE(WaitFor([&] { return Creations(spy) > made && State(server.Get()) == 1; },
                                endsFromOutside ? 60000 : 20000))
                << "restart " << restart;
            if (restart == 0) {
                memoryAfterFirst = PrivateBytes();
                threadsAfterFirst = ThreadCount();
            }
        }
        Pump(300);
        stop = true;
        // The threads end while this thread pumps (a single-threaded owner serves their calls).
        EXPECT_TRUE(WaitFor([&] { return ended == kThreads; }, 20000)) << "a client thread does not end";
        for (std::thread& t : threads) t.join();
        table->RevokeInterfaceFromGlobal(cookie);
        EXPECT_GT(calls.load(), 50);
        // Every thread is still served after the restarts (by the owner's pump, for a
        // single-threaded owner), not only before them.
        for (int t = 0; t < kThreads; ++t)
            EXPECT_GE(callsOf[t] - callsBeforeFirst[t], 10) << "client thread " << t;
        EXPECT_LT(slowest.load(), 5000) << "a call waited " << slowest.load() << " ms";
        EXPECT_EQ(lateEvents.load(), 0);
        EXPECT_LT(PrivateBytes(), memoryAfterFirst + 8 * 1024 * 1024);
        EXPECT_LE(ThreadCount(), threadsAfterFirst + 2);
        EXPECT_EQ(State(server.Get()), 1);
        spy.created.clear();
        EXPECT_EQ(server->Disconnect(), S_OK);
        if (flavour->local) {
            EXPECT_TRUE(WaitForServerExit());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Apartments, Recovery, ::testing::ValuesIn(kApartments), ApartmentName);

// A single-threaded client that does not pump: the steps of a recovery wait for its next call
// into the component, which runs them first; a call made once the server is back succeeds.
class RecoveryWithoutPump : public Recovery {};

TEST_P(RecoveryWithoutPump, CallAfterTheServerIsBackSucceeds) {
    ComPtr<IOPCGroup> group;
    Added added;
    ASSERT_NO_FATAL_FAILURE(ConnectWithOneItem(group, added));
    SimSpy& spy = *spyHolder;
    ComPtr<IOPCSimControl> control = spy.TakeLast();
    ASSERT_TRUE(control);
    spy.refusal = static_cast<LONG>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    ASSERT_EQ(control->FireShutdown(L"restart"), S_OK);
    control.Reset();
    Sleep(300);  // no messages dispatched: the loss waits for this thread
    EXPECT_TRUE(serverEvents.Reasons().empty());
    // The next call takes the loss first (ServerShutDown raised on this thread inside it) and
    // the first attempt, which the server refuses.
    EXPECT_EQ(State(server.Get()), 6);
    EXPECT_EQ(serverEvents.Reasons().size(), 1u);
    spy.refusal = S_OK;
    Sleep(300);
    SafeArray handles = Longs({added.handles[0]}), values, errors;
    SAFEARRAY* hp = handles.Get();
    Variant qualities, stamps;
    EXPECT_EQ(group->SyncRead(OPCDevice, 1, &hp, values.Put(), errors.Put(), qualities.Get(), stamps.Get()), S_OK);
    EXPECT_EQ(State(server.Get()), 1);
    EXPECT_EQ(Creations(spy), 2);
}

INSTANTIATE_TEST_SUITE_P(NotPumping, RecoveryWithoutPump, ::testing::Values(kApartments[1]), ApartmentName);


}  // namespace
