// The server connection, the groups collection and the group, as a client uses them: the
// registered DLL through COM, against the simulation OPC server (DA 2.0 and DA 1.0, in-process
// and, when its EXE is built, across processes), checked through the simulation's call log.
//
// To reach the simulation server object that the component creates, the test registers a
// class object of its own for the simulation's CLSID in this apartment (COM asks registered
// class objects first): it creates the real server through the real class object and keeps
// the server's control interface.
#include <functional>
#include <thread>
#include <string>
#include <vector>
#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include <olectl.h>

namespace {

class Connected : public ::testing::TestWithParam<Flavour> {
protected:
    ComApartment com;
    std::unique_ptr<SimSpy> spy;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        const Flavour& f = GetParam();
        // The EXE of an earlier test must have ended with its last client.
        if (f.local) {
            ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
        }
        spy.reset(new SimSpy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER));
        if (f.local && FAILED(spy->Status())) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(spy->Status(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IOPCAutoServer, server.PutVoid()), S_OK);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
    }
    void TearDown() override {
        groups.Reset();
        server.Reset();
        if (spy) spy->created.clear();
        spy.reset();
    }
    HRESULT Connect(Arg node = Arg::Missing()) {
        Bstr progId(GetParam().progId);
        return server->Connect(progId.Get(), node);
    }
    IOPCSimControl* Sim() { return spy->Last(); }
    ComPtr<IOPCGroup> Add(const wchar_t* name = nullptr) {
        ComPtr<IOPCGroup> group;
        EXPECT_EQ(groups->Add(name ? Arg::Str(name) : Arg::Missing(), group.Put()), S_OK);
        return group;
    }
    LONG Count() {
        LONG n = -1;
        EXPECT_EQ(groups->get_Count(&n), S_OK);
        return n;
    }
    static LONG Handle(IOPCGroup* group) {
        LONG h = 0;
        EXPECT_EQ(group->get_ServerHandle(&h), S_OK);
        return h;
    }
    static std::wstring Name(IOPCGroup* group) {
        Bstr name;
        EXPECT_EQ(group->get_Name(name.Put()), S_OK);
        return ToString(name.Get());
    }
    // In-process: the module-wide live counts of the simulation (the probe itself is one
    // server). Across processes: the EXE exits once its last client is gone.
    void ExpectSimEmpty() {
        if (GetParam().local) {
            spy.reset();  // its class object proxy too
            EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
            return;
        }
        ComPtr<IOPCSimControl> probe = spy->Probe();
        ASSERT_TRUE(probe);
        DWORD servers = 0, groupCount = 0, threads = 0;
        ASSERT_EQ(probe->GetCounts(&servers, &groupCount, &threads), S_OK);
        EXPECT_EQ(servers, 1u);
        EXPECT_EQ(groupCount, 0u);
    }
};

// ---------------------------------------------------------------------------------------------

TEST_P(Connected, ConnectionPropertiesAndDisconnect) {
    Bstr text;
    EXPECT_EQ(server->put_ClientName(Bstr(L"early").Get()), S_OK);  // kept, not sent by Connect
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_NE(Sim(), nullptr);
    EXPECT_EQ(server->get_ServerName(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), GetParam().progId);
    EXPECT_EQ(server->get_ServerNode(text.Put()), S_OK);
    EXPECT_EQ(text.Get(), nullptr);
    EXPECT_EQ(CountCalls(Sim(), L"IOPCCommon::SetClientName"), 0u);
    EXPECT_EQ(CountCalls(Sim(), L"IOPCCommon::GetLocaleID"), 1u);
    EXPECT_EQ(CountCalls(Sim(), L"IConnectionPoint::Advise iid=IOPCShutdown"), 1u);

    EXPECT_EQ(server->put_ClientName(Bstr(L"tester").Get()), S_OK);
    EXPECT_EQ(CountCalls(Sim(), L"IOPCCommon::SetClientName name=tester"), 1u);
    EXPECT_EQ(server->put_LocaleID(0x407), S_OK);
    LONG locale = 0;
    EXPECT_EQ(server->get_LocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 0x407);
    EXPECT_EQ(server->get_LocaleID(nullptr), E_INVALIDARG);
    EXPECT_EQ(server->get_ServerName(nullptr), E_INVALIDARG);

    EXPECT_EQ(server->Disconnect(), S_OK);
    EXPECT_EQ(CountCalls(Sim(), L"IConnectionPoint::Unadvise iid=IOPCShutdown"), 1u);
    EXPECT_EQ(server->get_ServerName(text.Put()), S_OK);
    EXPECT_EQ(text.Get(), nullptr);
    EXPECT_EQ(server->get_ClientName(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"tester");
    EXPECT_EQ(server->Disconnect(), S_OK);  // already disconnected
}

TEST_P(Connected, GroupLifecycleWithSubscription) {
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    ComPtr<IOPCGroup> group = Add();
    ASSERT_TRUE(group);
    EXPECT_EQ(Count(), 1);

    // The group's handle is its ServerHandle, its initial ClientHandle and the client group
    // handle given to AddGroup.
    LONG handle = Handle(group.Get()), clientHandle = 0;
    EXPECT_NE(handle, 0);
    EXPECT_EQ(group->get_ClientHandle(&clientHandle), S_OK);
    EXPECT_EQ(clientHandle, handle);
    std::vector<std::wstring> adds = Calls(sim, L"IOPCServer::AddGroup");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0], L"IOPCServer::AddGroup name= active=-1 rate=1000 hClient=" +
                           std::to_wstring(static_cast<DWORD>(handle)) +
                           L" bias=0 deadband=0.000000 lcid=0x400");
    std::wstring name = Name(group.Get());
    EXPECT_FALSE(name.empty());  // the server chose it

    VARIANT_BOOL flag = 1;
    EXPECT_EQ(group->get_IsSubscribed(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(group->get_IsPublic(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    LONG rate = 0;
    EXPECT_EQ(group->get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 1000);

    // Found again by position, name and handle.
    ComPtr<IOPCGroup> found;
    EXPECT_EQ(groups->Item(Arg::I4(1), found.Put()), S_OK);
    EXPECT_EQ(found.Get(), group.Get());
    EXPECT_EQ(groups->Item(Arg::Str(name.c_str()), found.Put()), S_OK);
    EXPECT_EQ(found.Get(), group.Get());
    EXPECT_EQ(groups->GetOPCGroup(Arg::I4(handle), found.Put()), S_OK);
    EXPECT_EQ(found.Get(), group.Get());
    ComPtr<IOPCAutoServer> parent;
    EXPECT_EQ(group->get_Parent(parent.Put()), S_OK);
    EXPECT_EQ(parent.Get(), server.Get());

    // Subscribe: one connection whatever non-zero value and however often.
    const wchar_t* advise = GetParam().da10 ? L"IDataObject::DAdvise" : L"IConnectionPoint::Advise group=";
    const wchar_t* unadvise = GetParam().da10 ? L"IDataObject::DUnadvise" : L"IConnectionPoint::Unadvise group=";
    size_t connections = GetParam().da10 ? 2 : 1;
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    EXPECT_EQ(group->put_IsSubscribed(1), S_OK);
    EXPECT_EQ(group->get_IsSubscribed(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    std::vector<std::wstring> advises = Calls(sim, advise);
    ASSERT_EQ(advises.size(), connections);
    if (GetParam().da10) {
        EXPECT_NE(advises[0].find(L"format=datatime advf=2"), std::wstring::npos) << advises[0];
        EXPECT_NE(advises[1].find(L"format=writecomplete advf=2"), std::wstring::npos) << advises[1];
    }
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_FALSE), S_OK);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_FALSE), S_OK);
    EXPECT_EQ(CountCalls(sim, unadvise), connections);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);  // Remove unsubscribes it

    // Remove by name: unsubscribed, removed at the server without force, out of the list.
    // (OPC_S_INUSE: the group lets go of the server's group only after RemoveGroup.)
    EXPECT_TRUE(SUCCEEDED(groups->Remove(Arg::Str(name.c_str()))));
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(CountCalls(sim, unadvise), 2 * connections);
    std::vector<std::wstring> removes = Calls(sim, L"IOPCServer::RemoveGroup");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_NE(removes[0].find(L" force=0"), std::wstring::npos);

    // The client's reference lives on and answers E_FAIL.
    Bstr text;
    LONG number = 0;
    ComPtr<OPCItems> items;
    EXPECT_EQ(group->get_Name(text.Put()), E_FAIL);
    EXPECT_EQ(group->get_IsActive(&flag), E_FAIL);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), E_FAIL);
    EXPECT_EQ(group->get_ServerHandle(&number), E_FAIL);
    EXPECT_EQ(group->get_OPCItems(items.Put()), E_FAIL);
    EXPECT_EQ(group->get_Parent(parent.Put()), E_FAIL);
    EXPECT_EQ(group->SyncRead(OPC_DS_CACHE, 0, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(group->AsyncCancel(1), E_FAIL);

    EXPECT_EQ(server->Disconnect(), S_OK);
    group.Reset();
    found.Reset();
    parent.Reset();
    groups.Reset();
    server.Reset();
    EXPECT_EQ(CanUnloadComponent(), S_OK);
    spy->created.clear();
    ExpectSimEmpty();
}

// A client in another apartment holds the group through a proxy. Ending a subscription cuts the
// server's references to the group's callback sink (a dead server never drops them), and only
// those: the other apartment's proxy keeps working.
TEST_P(Connected, UnsubscribingKeepsOtherApartmentsProxies) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<IOPCGroup> group = Add(L"Shared");
    ASSERT_TRUE(group);
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IOPCGroup, group.Get(), &stream), S_OK);
    HANDLE unsubscribed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT before = E_UNEXPECTED, after = E_UNEXPECTED;
    std::wstring name;
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IOPCGroup> proxy;
            if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IOPCGroup, proxy.PutVoid()))) {
                VARIANT_BOOL active = 0;
                before = proxy->get_IsActive(&active);
                WaitForSingleObject(unsubscribed, 30000);
                Bstr read;
                after = proxy->get_Name(read.Put());
                name = ToString(read.Get());
            }
        }
        CoUninitialize();
    });
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_FALSE), S_OK);
    SetEvent(unsubscribed);
    other.join();
    CloseHandle(unsubscribed);
    EXPECT_EQ(before, S_OK);
    EXPECT_EQ(after, S_OK);
    EXPECT_EQ(name, L"Shared");
    EXPECT_EQ(server->Disconnect(), S_OK);
}

TEST_P(Connected, StateProperties) {
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    ComPtr<IOPCGroup> group = Add(L"State");
    ASSERT_TRUE(group);
    sim->ClearCallLog();

    // Each getter reads the whole state once.
    LONG number = 0;
    float deadband = -1.0f;
    VARIANT_BOOL flag = 0;
    EXPECT_EQ(group->get_TimeBias(&number), S_OK);
    EXPECT_EQ(group->get_DeadBand(&deadband), S_OK);
    EXPECT_EQ(group->get_LocaleID(&number), S_OK);
    EXPECT_EQ(number, 0x400);
    EXPECT_EQ(group->get_IsActive(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    EXPECT_EQ(CountCalls(sim, L"IOPCGroupStateMgt::GetState"), 4u);

    // Each setter sends only its own field; IsActive is TRUE only for VARIANT_TRUE.
    struct { std::function<HRESULT()> set; const wchar_t* logged; } writes[] = {
        {[&] { return group->put_UpdateRate(50); }, L"rate=50 active=null bias=null deadband=null lcid=null"},
        {[&] { return group->put_IsActive(1); }, L"rate=null active=0 bias=null"},
        {[&] { return group->put_IsActive(VARIANT_TRUE); }, L"rate=null active=1 bias=null"},
        {[&] { return group->put_TimeBias(-60); }, L"active=null bias=-60 deadband=null"},
        {[&] { return group->put_DeadBand(2.5f); }, L"bias=null deadband=2.500000 lcid=null"},
        {[&] { return group->put_LocaleID(0x409); }, L"deadband=null lcid=0x409 hClient=null"},
    };
    for (auto& w : writes) {
        sim->ClearCallLog();
        EXPECT_EQ(w.set(), S_OK) << w.logged;
        std::vector<std::wstring> calls = Calls(sim, L"IOPCGroupStateMgt::SetState");
        ASSERT_EQ(calls.size(), 1u) << w.logged;
        EXPECT_NE(calls[0].find(w.logged), std::wstring::npos) << calls[0];
    }
    EXPECT_EQ(group->get_UpdateRate(&number), S_OK);
    EXPECT_EQ(number, 100);  // revised by the server
    EXPECT_EQ(group->get_TimeBias(&number), S_OK);
    EXPECT_EQ(number, -60);
    EXPECT_EQ(group->get_DeadBand(&deadband), S_OK);
    EXPECT_EQ(deadband, 2.5f);

    // ClientHandle is the client's own: nothing reaches the server.
    sim->ClearCallLog();
    LONG handle = Handle(group.Get());
    EXPECT_EQ(group->put_ClientHandle(7), S_OK);
    EXPECT_EQ(group->get_ClientHandle(&number), S_OK);
    EXPECT_EQ(number, 7);
    EXPECT_EQ(Handle(group.Get()), handle);
    EXPECT_TRUE(LogLines(sim).empty());

    // Name: the current one makes no call; a refused one keeps the old.
    Add(L"Other");
    sim->ClearCallLog();
    EXPECT_EQ(group->put_Name(Bstr(L"State").Get()), S_OK);
    EXPECT_EQ(CountCalls(sim, L"IOPCGroupStateMgt::SetName"), 0u);
    EXPECT_EQ(group->put_Name(Bstr(L"Other").Get()), OPC_E_DUPLICATENAME);
    EXPECT_EQ(Name(group.Get()), L"State");
    EXPECT_EQ(group->put_Name(Bstr(L"Renamed").Get()), S_OK);
    ComPtr<IOPCGroup> found;
    EXPECT_EQ(groups->Item(Arg::Str(L"Renamed"), found.Put()), S_OK);
    EXPECT_EQ(found.Get(), group.Get());

    // Failing server calls return the server's code and leave the cache alone.
    sim->SetFault(L"SetState", E_ACCESSDENIED, 0, 1);
    EXPECT_EQ(group->put_TimeBias(5), E_ACCESSDENIED);
    sim->SetFault(L"GetState", E_ACCESSDENIED, 0, 1);
    EXPECT_EQ(group->get_TimeBias(&number), E_ACCESSDENIED);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(group->get_TimeBias(&number), S_OK);
    EXPECT_EQ(number, -60);
    EXPECT_EQ(group->get_TimeBias(nullptr), E_INVALIDARG);
}

TEST_P(Connected, CollectionLookupsAndSpecifiers) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<IOPCGroup> a = Add(L"Alpha"), b = Add(L"Beta"), c = Add(L"Gamma");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(Count(), 3);

    struct Row { const char* what; std::function<HRESULT(IOPCGroup**)> call; HRESULT hr; IOPCGroup* expected; };
    LONG hb = Handle(b.Get());
    Row rows[] = {
        {"Item(2)", [&](IOPCGroup** g) { return groups->Item(Arg::I4(2), g); }, S_OK, b.Get()},
        {"Item(I2 3)", [&](IOPCGroup** g) { return groups->Item(Arg::I2(3), g); }, S_OK, c.Get()},
        {"Item(0)", [&](IOPCGroup** g) { return groups->Item(Arg::I4(0), g); }, E_INVALIDARG, nullptr},
        {"Item(4)", [&](IOPCGroup** g) { return groups->Item(Arg::I4(4), g); }, E_INVALIDARG, nullptr},
        {"Item(-1)", [&](IOPCGroup** g) { return groups->Item(Arg::I4(-1), g); }, E_INVALIDARG, nullptr},
        {"Item(R8)", [&](IOPCGroup** g) { return groups->Item(Arg::R8(1.0), g); }, E_INVALIDARG, nullptr},
        {"Item(alpha)", [&](IOPCGroup** g) { return groups->Item(Arg::Str(L"alpha"), g); }, E_INVALIDARG, nullptr},
        {"Item(Alpha)", [&](IOPCGroup** g) { return groups->Item(Arg::Str(L"Alpha"), g); }, S_OK, a.Get()},
        {"GetOPCGroup(handle)", [&](IOPCGroup** g) { return groups->GetOPCGroup(Arg::I4(hb), g); }, S_OK, b.Get()},
        {"GetOPCGroup(2)", [&](IOPCGroup** g) { return groups->GetOPCGroup(Arg::I4(2), g); }, E_INVALIDARG, nullptr},
        {"GetOPCGroup(I2)", [&](IOPCGroup** g) { return groups->GetOPCGroup(Arg::I2(1), g); }, E_INVALIDARG, nullptr},
        {"GetOPCGroup(Gamma)", [&](IOPCGroup** g) { return groups->GetOPCGroup(Arg::Str(L"Gamma"), g); }, S_OK, c.Get()},
        {"ConnectPublicGroup", [&](IOPCGroup** g) { return groups->ConnectPublicGroup(Bstr(L"P").Get(), g); }, E_NOTIMPL, nullptr},
    };
    for (Row& row : rows) {
        IOPCGroup* out = reinterpret_cast<IOPCGroup*>(0x1234);
        EXPECT_EQ(row.call(&out), row.hr) << row.what;
        EXPECT_EQ(out, row.expected) << row.what;
        if (SUCCEEDED(row.hr) && out) out->Release();
    }
    EXPECT_EQ(groups->Item(Arg::I4(1), nullptr), E_INVALIDARG);
    EXPECT_EQ(groups->Remove(Arg::I2(1)), E_INVALIDARG);
    EXPECT_EQ(groups->Remove(Arg::Str(L"beta")), E_INVALIDARG);
    EXPECT_EQ(groups->RemovePublicGroup(Arg::I4(1)), E_NOTIMPL);
    ComPtr<IOPCGroup> none;
    EXPECT_EQ(groups->Add(Arg::I4(5), none.Put()), E_INVALIDARG);
    EXPECT_EQ(Count(), 3);

    // _NewEnum: IDispatch VARIANTs of the groups in order; a snapshot.
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(groups->get__NewEnum(unknown.Put()), S_OK);
    ComPtr<IEnumVARIANT> e;
    ASSERT_EQ(unknown.As(e), S_OK);
    Add(L"Delta");
    VARIANT got[5];
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(5, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    IOPCGroup* expected[] = {a.Get(), b.Get(), c.Get()};
    for (ULONG i = 0; i < fetched; ++i) {
        Variant v = Variant::Attach(&got[i]);
        ASSERT_EQ(v.Type(), VT_DISPATCH);
        ComPtr<IOPCGroup> g;
        V_DISPATCH(v.Get())->QueryInterface(IID_IOPCGroup, g.PutVoid());
        EXPECT_EQ(g.Get(), expected[i]);
    }

    // RemoveAll: every group, first to last, each with RemoveGroup.
    IOPCSimControl* sim = Sim();
    sim->ClearCallLog();
    EXPECT_EQ(groups->RemoveAll(), S_OK);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(CountCalls(sim, L"IOPCServer::RemoveGroup"), 4u);
    EXPECT_EQ(groups->RemoveAll(), S_OK);  // empty and connected
    EXPECT_EQ(groups->Item(Arg::I4(1), none.Put()), E_INVALIDARG);
}

TEST_P(Connected, DefaultsReachNewGroupsAndSurviveReconnect) {
    EXPECT_EQ(groups->RemoveAll(), E_FAIL);  // not connected yet
    ComPtr<IOPCGroup> none;
    EXPECT_EQ(groups->Add(Arg::Missing(), none.Put()), E_FAIL);
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(groups->put_DefaultGroupUpdateRate(500), S_OK);
    EXPECT_EQ(groups->put_DefaultGroupIsActive(VARIANT_FALSE), S_OK);
    EXPECT_EQ(groups->put_DefaultGroupTimeBias(30), S_OK);
    EXPECT_EQ(groups->put_DefaultGroupDeadband(1.5f), S_OK);
    EXPECT_EQ(groups->put_DefaultGroupLocaleID(0x407), S_OK);

    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* first = Sim();
    Add(L"One");
    Add(L"Two");
    std::vector<std::wstring> adds = Calls(first, L"IOPCServer::AddGroup name=One");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_NE(adds[0].find(L"active=0 rate=500"), std::wstring::npos) << adds[0];
    EXPECT_NE(adds[0].find(L"bias=30 deadband=1.500000 lcid=0x407"), std::wstring::npos) << adds[0];

    // A second Connect removes the groups of the first connection.
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_EQ(CountCalls(first, L"IOPCServer::RemoveGroup"), 2u);
    EXPECT_EQ(Count(), 0);
    LONG rate = 0;
    EXPECT_EQ(groups->get_DefaultGroupUpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 500);
    VARIANT_BOOL active = 1;
    EXPECT_EQ(groups->get_DefaultGroupIsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_FALSE);
    ComPtr<IOPCAutoServer> parent;
    EXPECT_EQ(groups->get_Parent(parent.Put()), S_OK);
    EXPECT_EQ(parent.Get(), server.Get());
}

TEST_P(Connected, ForcedServerFailures) {
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    ComPtr<IOPCGroup> group;

    // AddGroup refused: its code, no group.
    sim->SetFault(L"AddGroup", E_OUTOFMEMORY, 0, 1);
    EXPECT_EQ(groups->Add(Arg::Str(L"G"), group.Put()), E_OUTOFMEMORY);
    EXPECT_EQ(group.Get(), nullptr);
    EXPECT_EQ(Count(), 0);

    // The group cannot read its state: Add fails and the server's group is not left behind.
    sim->ClearCallLog();
    sim->SetFault(L"GetState", E_UNEXPECTED, 0, 1);
    EXPECT_EQ(groups->Add(Arg::Str(L"G"), group.Put()), E_UNEXPECTED);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(CountCalls(sim, L"IOPCServer::RemoveGroup"), 1u);

    group = Add(L"G");
    ASSERT_TRUE(group);
    VARIANT_BOOL flag = 1;
    if (GetParam().da10) {
        // The data advise fails: subscribed all the same, the write advise not tried.
        sim->ClearCallLog();
        sim->SetFault(L"DAdvise", E_UNEXPECTED, 0, 1);
        EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        EXPECT_EQ(CountCalls(sim, L"IDataObject::DAdvise"), 1u);
        EXPECT_EQ(group->get_IsSubscribed(&flag), S_OK);
        EXPECT_EQ(flag, VARIANT_TRUE);
    } else {
        // The advise is refused: its code, not subscribed.
        sim->SetFault(L"IConnectionPoint::Advise", CONNECT_E_ADVISELIMIT, 0, 1);
        EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), CONNECT_E_ADVISELIMIT);
        EXPECT_EQ(group->get_IsSubscribed(&flag), S_OK);
        EXPECT_EQ(flag, VARIANT_FALSE);
        sim->SetFault(L"FindConnectionPoint", E_NOINTERFACE, 0, 1);
        EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), E_NOINTERFACE);
    }

    // RemoveGroup refused: its code, and the group has left the collection all the same.
    sim->SetFault(L"RemoveGroup", E_ACCESSDENIED, 0, 1);
    EXPECT_EQ(groups->Remove(Arg::I4(Handle(group.Get()))), E_ACCESSDENIED);
    EXPECT_EQ(Count(), 0);
    LONG number;
    EXPECT_EQ(group->get_UpdateRate(&number), E_FAIL);
}

// A server without the shutdown point: connected, nothing advised, nothing reported.
TEST_P(Connected, ServerWithoutShutdownPoint) {
    spy->onCreate = [](IOPCSimControl* control) {
        control->SetFault(L"IConnectionPointContainer::FindConnectionPoint", CONNECT_E_NOCONNECTION, 0, 1);
    };
    EXPECT_EQ(Connect(), S_OK);
    EXPECT_EQ(CountCalls(Sim(), L"IConnectionPoint::Advise"), 0u);
    Bstr name;
    EXPECT_EQ(server->get_ServerName(name.Put()), S_OK);
    EXPECT_EQ(ToString(name.Get()), GetParam().progId);
    EXPECT_TRUE(Add(L"Still"));
    EXPECT_EQ(server->Disconnect(), S_OK);
}

// Releasing the server object without Disconnect ends the connection, its groups and their
// subscriptions, and the DLL may unload.
TEST_P(Connected, ReleasingEverythingWithoutDisconnect) {
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    ComPtr<IOPCGroup> kept = Add(L"Kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->put_IsSubscribed(VARIANT_TRUE), S_OK);
    Add(L"Dropped")->put_IsSubscribed(VARIANT_TRUE);
    EXPECT_EQ(CanUnloadComponent(), S_FALSE);

    groups.Reset();
    server.Reset();  // the last client reference of the server object
    EXPECT_EQ(CountCalls(sim, L"IOPCServer::RemoveGroup"), 2u);
    EXPECT_EQ(CountCalls(sim, L"IConnectionPoint::Unadvise iid=IOPCShutdown"), 1u);
    // The group the client still holds answers E_FAIL, then goes with its last reference.
    LONG number;
    EXPECT_EQ(kept->get_ClientHandle(&number), E_FAIL);
    EXPECT_EQ(CanUnloadComponent(), S_FALSE);
    kept.Reset();
    EXPECT_EQ(CanUnloadComponent(), S_OK);
    spy->created.clear();
    ExpectSimEmpty();
}

INSTANTIATE_TEST_SUITE_P(Sim, Connected, ::testing::ValuesIn(kFlavours), FlavourName);

// ---------------------------------------------------------------------------------------------

class NodeRules : public Connected {};

TEST_P(NodeRules, LocalNamesConnectLocallyAndBadNodesDisconnect) {
    Bstr referenced(L"LocalHost");
    Arg byRef;
    V_VT(byRef.v.Get()) = VT_BSTR | VT_BYREF;
    V_BSTRREF(byRef.v.Get()) = referenced.Put();
    *V_BSTRREF(byRef.v.Get()) = SysAllocString(L"LocalHost");
    std::vector<std::pair<const char*, Arg>> locals;
    locals.emplace_back("missing", Arg::Missing());
    locals.emplace_back("empty", Arg::Str(L""));
    locals.emplace_back("LOCALHOST", Arg::Str(L"LOCALHOST"));
    locals.emplace_back("127.0.0.1", Arg::Str(L"127.0.0.1"));
    locals.emplace_back("by reference", std::move(byRef));
    for (auto& row : locals) {
        EXPECT_EQ(Connect(Arg()), S_OK);  // VT_EMPTY
        Bstr progId(GetParam().progId);
        EXPECT_EQ(server->Connect(progId.Get(), row.second), S_OK) << row.first;
        Bstr node;
        EXPECT_EQ(server->get_ServerNode(node.Put()), S_OK);
        EXPECT_EQ(node.Get(), nullptr) << row.first;
    }
    V_VT(locals.back().second.v.Get()) = VT_EMPTY;  // the Bstr owns the referenced string

    // A number is refused, and the earlier connection is gone.
    EXPECT_EQ(Connect(Arg::I4(5)), E_INVALIDARG);
    Bstr name;
    EXPECT_EQ(server->get_ServerName(name.Put()), S_OK);
    EXPECT_EQ(name.Get(), nullptr);

    // A node that cannot be reached fails and leaves the object disconnected.
    EXPECT_TRUE(FAILED(Connect(Arg::Str(L"no-such-node"))));
    EXPECT_EQ(server->get_ServerName(name.Put()), S_OK);
    EXPECT_EQ(name.Get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sim, NodeRules, ::testing::Values(kFlavours[0]), FlavourName);

// ---------------------------------------------------------------------------------------------

// The server list DLL beside the test, unregistered and registered again by its own exports.
struct ServerListDll {
    HMODULE module = LoadLibraryW(L"OPCSimServerList.dll");
    HRESULT Call(const char* name) {
        auto fn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, name));
        return fn ? fn() : E_FAIL;
    }
    ~ServerListDll() { if (module) FreeLibrary(module); }
};

// The component asks for the server list as a local server, as the real one runs. Wine cannot
// start the simulation's list in its DLL surrogate, so the test serves it as a local class
// object of its own process while the list DLL is registered.
TEST(ClsidLookup, ThroughTheServerListElseTheRegistry) {
    ComApartment com;
    SimSpy sim(kSimDA20InProc, CLSCTX_INPROC_SERVER);
    ASSERT_EQ(sim.Status(), S_OK);
    ServerListDll listDll;
    ASSERT_NE(listDll.module, nullptr);
    ComPtr<IOPCAutoServer> server;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IOPCAutoServer, server.PutVoid()), S_OK);
    Bstr known(L"OPCSim.DA20"), unknown(L"No.Such.Server");
    {
        // With the server list: its answer, also its refusal.
        SimSpy list(kServerListClsid, CLSCTX_INPROC_SERVER, CLSCTX_LOCAL_SERVER);
        ASSERT_EQ(list.Status(), S_OK);
        EXPECT_EQ(server->Connect(known.Get(), Arg::Missing()), S_OK);
        EXPECT_EQ(server->Connect(unknown.Get(), Arg::Missing()), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(list.creations, 2);
    }
    // Without it: the local registry, and E_FAIL when that has no CLSID.
    ASSERT_EQ(listDll.Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(server->Connect(known.Get(), Arg::Missing()), S_OK);
    EXPECT_EQ(server->Connect(unknown.Get(), Arg::Missing()), E_FAIL);
    EXPECT_EQ(listDll.Call("DllRegisterServer"), S_OK);
    ComPtr<IUnknown> restored;
    EXPECT_EQ(CoCreateInstance(kServerListClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               restored.PutVoid()), S_OK);
    EXPECT_EQ(server->Disconnect(), S_OK);
}

// ---------------------------------------------------------------------------------------------

TEST(Unbound, GroupsAndGroupMadeDirectly) {
    ComApartment com;
    ComPtr<IOPCGroup> group;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCGroup, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCGroup,
                               group.PutVoid()), S_OK);
    Bstr name;
    LONG number;
    VARIANT_BOOL flag;
    EXPECT_EQ(group->get_Name(name.Put()), E_FAIL);
    EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), E_FAIL);
    EXPECT_EQ(group->get_IsPublic(&flag), E_FAIL);
    EXPECT_EQ(group->get_ServerHandle(&number), E_FAIL);
    EXPECT_EQ(group->AsyncRefresh(OPC_DS_CACHE, 1, &number), E_FAIL);

    ComPtr<IOPCGroups> groups;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCGroups, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCGroups,
                               groups.PutVoid()), S_OK);
    EXPECT_EQ(groups->get_Count(&number), S_OK);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(groups->get_DefaultGroupLocaleID(&number), S_OK);
    EXPECT_EQ(number, 0x400);
    ComPtr<IOPCAutoServer> parent;
    EXPECT_EQ(groups->get_Parent(parent.Put()), E_FAIL);  // there is no server object
    EXPECT_EQ(parent.Get(), nullptr);
    EXPECT_EQ(groups->RemoveAll(), E_FAIL);
    group.Reset();
    groups.Reset();
    EXPECT_EQ(CanUnloadComponent(), S_OK);
}

TEST(Unbound, CollectionOutlivingItsServerObject) {
    ComApartment com;
    ComPtr<IOPCAutoServer> server;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IOPCAutoServer, server.PutVoid()), S_OK);
    ComPtr<IOPCGroups> groups;
    ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
    server.Reset();
    ComPtr<IOPCAutoServer> parent;
    EXPECT_EQ(groups->get_Parent(parent.Put()), E_FAIL);
    EXPECT_EQ(parent.Get(), nullptr);
    groups.Reset();
    EXPECT_EQ(CanUnloadComponent(), S_OK);
}

}  // namespace
