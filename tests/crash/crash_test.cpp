// What must never take a client down: a batch count far larger than its arrays, an OPC server
// process that dies under a calling client, and a subscription switched on and off while the
// server sends data. The registered DLL through COM against the simulation server, in-process
// and as its local-server EXE (OPCSimServer.exe), which the tests end with TerminateProcess.
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "trace/trace.h"

namespace {

// A call into a dead server, a Disconnect or a release after it must be back within this.
constexpr ULONGLONG kBoundMs = 10000;

// What the RPC runtime reports for a server that is gone (the server is unavailable, the call
// failed), returned as the call's HRESULT.
bool IsRpcFailure(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
}

// Runs an action and returns how long it took.
template <class F>
ULONGLONG Timed(F&& action) {
    ULONGLONG start = GetTickCount64();
    action();
    return GetTickCount64() - start;
}

// The HRESULT a member returned through IDispatch::Invoke (a member failure arrives as
// DISP_E_EXCEPTION carrying it).
HRESULT MemberResult(HRESULT hr, const EXCEPINFO& excep) {
    if (hr != DISP_E_EXCEPTION) return hr;
    if (excep.pfnDeferredFillIn) {
        EXCEPINFO copy = excep;
        copy.pfnDeferredFillIn(&copy);
        return copy.scode;
    }
    return excep.scode;
}

// Pumps this thread's messages for a while (a single-threaded apartment's incoming calls).
void Pump(DWORD ms) {
    ULONGLONG end = GetTickCount64() + ms;
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    } while (GetTickCount64() < end);
}

// A client of the component in the calling thread's apartment: server, groups, one group with
// its items, connected to a simulation flavour through a spy.
struct Client {
    std::unique_ptr<SimSpy> spy;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    std::vector<LONG> handles;

    // false (with a test failure) when the client could not be set up.
    bool Open(const wchar_t* progId, REFCLSID clsid, bool local,
              const std::vector<const wchar_t*>& ids) {
        spy.reset(new SimSpy(clsid, local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, CLSCTX_INPROC_SERVER,
                             SimSpy::KeepLast));
        EXPECT_EQ(spy->Status(), S_OK);
        if (FAILED(spy->Status())) return false;
        EXPECT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IOPCAutoServer, server.PutVoid()), S_OK);
        if (!server) return false;
        HRESULT hr = server->Connect(Bstr(progId).Get(), Missing());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr) || !spy->Last()) return false;
        EXPECT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        if (!groups) return false;
        EXPECT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        if (!group) return false;
        EXPECT_EQ(group->get_OPCItems(items.Put()), S_OK);
        if (!items) return false;
        SafeArray idArray = Strings(ids);
        std::vector<LONG> clients;
        for (size_t i = 0; i < ids.size(); ++i) clients.push_back(static_cast<LONG>(i + 1));
        SafeArray clientArray = Longs(clients);
        SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
        SafeArray serverHandles, errors;
        hr = items->AddItems(static_cast<LONG>(ids.size()), &idp, &cp, serverHandles.Put(), errors.Put(),
                             Missing(), Missing());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return false;
        for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
            LONG h = 0;
            SafeArrayGetElement(serverHandles.Get(), &i, &h);
            handles.push_back(h);
        }
        return true;
    }

    // Disconnect and every release, each bounded.
    void Close() {
        if (server) {
            HRESULT hr = S_OK;
            EXPECT_LT(Timed([&] { hr = server->Disconnect(); }), kBoundMs) << "Disconnect";
        }
        EXPECT_LT(Timed([&] {
            items.Reset();
            group.Reset();
            groups.Reset();
            server.Reset();
        }), kBoundMs) << "final releases";
        EXPECT_LT(Timed([&] { spy.reset(); }), kBoundMs) << "release of the control interface";
    }
};

// The component's error lines go to a trace file of this program, in a folder of its own. Set
// before the component is loaded: it reads its settings once.
const wchar_t kTraceKey[] = L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Trace\\crash_test";
const wchar_t kTraceFile[] = L"crash_test_VantorOPCAutomation_LOG.htm";

class TraceErrors : public ::testing::Environment {
public:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        std::wstring folder = std::wstring(temp) + L"crash_test";
        CreateDirectoryW(folder.c_str(), nullptr);
        SetCurrentDirectoryW(folder.c_str());
        DeleteFileW(kTraceFile);
        RegKey key;
        DWORD level = TRACE_ERROR;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTraceKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.Put(), nullptr) ==
            ERROR_SUCCESS)
            RegSetValueExW(key.Get(), L"TraceLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    }
    void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTraceKey); }
};
::testing::Environment* const g_traceErrors = ::testing::AddGlobalTestEnvironment(new TraceErrors);

std::string TraceText() { return ReadFileBytes(kTraceFile); }

// ---------------------------------------------------------------------------------------------
// Batch counts. A count larger than an input array is refused before anything is allocated or
// sent: directly, and through IDispatch::Invoke where a NaN coerces to the count.

// The arguments of a batch member, in declaration order.
enum class Param { Count, Ids, Longs, Bool, Out };
struct BatchMember {
    const char* name;
    std::vector<Param> args;
};
const BatchMember kBatchMembers[] = {
    {"AddItems", {Param::Count, Param::Ids, Param::Longs, Param::Out, Param::Out}},
    {"Validate", {Param::Count, Param::Ids, Param::Out}},
    {"Remove", {Param::Count, Param::Longs, Param::Out}},
    {"SetActive", {Param::Count, Param::Longs, Param::Bool, Param::Out}},
    {"SetClientHandles", {Param::Count, Param::Longs, Param::Longs, Param::Out}},
    {"SetDataTypes", {Param::Count, Param::Longs, Param::Longs, Param::Out}},
};

class BatchCounts : public ::testing::Test {
protected:
    ComApartment com;
    Client client;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        ASSERT_TRUE(client.Open(L"OPCSim.DA20", kSimDA20InProc, false, {L"Static.Int4", L"Static.Int2"}));
        ASSERT_EQ(client.spy->Last()->ClearCallLog(), S_OK);
    }
    void TearDown() override { client.Close(); }

    // Calls the member through Invoke with every input array holding two elements (item IDs,
    // or the two items' handles) and the count given as a VARIANT.
    HRESULT Invoke(const BatchMember& member, const VARIANT& count, std::vector<SafeArray>& outputs) {
        ComPtr<IDispatch> dispatch;
        if (FAILED(client.items.As(dispatch))) return E_NOINTERFACE;
        Bstr name(std::wstring(member.name, member.name + strlen(member.name)).c_str());
        LPOLESTR names[] = {name.Get()};
        DISPID id = 0;
        HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return hr;

        std::vector<SafeArray> inputs;
        std::vector<SAFEARRAY*> pointers(member.args.size(), nullptr);
        outputs.clear();
        outputs.resize(member.args.size());
        std::vector<VARIANT> args(member.args.size());
        for (size_t i = 0; i < member.args.size(); ++i) {
            VARIANT& v = args[member.args.size() - 1 - i];  // DISPPARAMS hold them in reverse
            VariantInit(&v);
            switch (member.args[i]) {
            case Param::Count: v = count; break;
            case Param::Bool: V_VT(&v) = VT_BOOL; V_BOOL(&v) = VARIANT_TRUE; break;
            case Param::Ids:
            case Param::Longs:
                inputs.push_back(member.args[i] == Param::Ids ? Strings({L"Static.Int4", L"Static.Int2"})
                                                            : Longs(client.handles));
                pointers[i] = inputs.back().Get();
                V_VT(&v) = VT_BYREF | VT_ARRAY | (member.args[i] == Param::Ids ? VT_BSTR : VT_I4);
                V_ARRAYREF(&v) = &pointers[i];
                break;
            case Param::Out:
                V_VT(&v) = VT_BYREF | VT_ARRAY | VT_I4;
                V_ARRAYREF(&v) = outputs[i].Put();
                break;
            }
        }
        DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        EXCEPINFO excep = {};
        Variant result;
        UINT argErr = 0;
        hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.Put(),
                              &excep, &argErr);
        hr = MemberResult(hr, excep);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        return hr;
    }
};

TEST_F(BatchCounts, LargerThanAnInputArrayIsRefusedBeforeAnythingIsSent) {
    VARIANT huge = {}, nan = {}, oneMore = {}, exact = {};
    V_VT(&huge) = VT_I4;
    V_I4(&huge) = 0x7FFFFFFF;
    V_VT(&nan) = VT_R8;
    V_R8(&nan) = std::numeric_limits<double>::quiet_NaN();
    V_VT(&oneMore) = VT_I4;
    V_I4(&oneMore) = 3;  // the arrays hold two elements
    V_VT(&exact) = VT_I4;
    V_I4(&exact) = 2;
    const struct { const char* what; VARIANT count; } kBadCounts[] = {
        {"0x7FFFFFFF", huge}, {"NaN", nan}, {"one more than the arrays", oneMore}};

    for (const BatchMember& member : kBatchMembers) {
        for (const auto& bad : kBadCounts) {
            std::vector<SafeArray> outputs;
            ULONGLONG ms = Timed([&] {
                EXPECT_EQ(Invoke(member, bad.count, outputs), E_INVALIDARG) << member.name << ", " << bad.what;
            });
            EXPECT_LT(ms, 2000u) << member.name << ", " << bad.what;
            for (const SafeArray& out : outputs) EXPECT_EQ(out.Get(), nullptr) << member.name << ", " << bad.what;
        }
    }
    Bstr log;
    ASSERT_EQ(client.spy->Last()->GetCallLog(log.Put()), S_OK);
    EXPECT_EQ(ToString(log.Get()), L"");  // nothing reached the server
    // Each refusal wrote its line.
    const std::string trace = TraceText();
    for (const BatchMember& member : kBatchMembers) {
        for (const char* count : {"2147483647", "3"}) {
            std::string line = std::string("OPCItems::") + member.name + ", NumItems (" + count +
                               ") exceeds the 2 elements of ";
            EXPECT_NE(trace.find(line), std::string::npos) << line;
        }
    }
    LONG count = 0;
    EXPECT_EQ(client.items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);

    // A count that fits is served, also through Invoke; Remove last, it empties the collection.
    for (const BatchMember& member : kBatchMembers) {
        if (std::string(member.name) == "Remove" || std::string(member.name) == "AddItems") continue;
        std::vector<SafeArray> outputs;
        EXPECT_EQ(Invoke(member, exact, outputs), S_OK) << member.name;
    }
    std::vector<SafeArray> outputs;
    EXPECT_EQ(Invoke(kBatchMembers[2], exact, outputs), S_OK);
    EXPECT_EQ(client.items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
}

// The optional arrays of AddItems and Validate bound the count as well, when they are given;
// the items of a removed group keep the bound.
TEST_F(BatchCounts, OptionalArraysAndRemovedGroups) {
    SafeArray ids = Strings({L"Static.Int4", L"Static.Int2"});
    SafeArray clients = Longs({1, 2});
    SAFEARRAY *idp = ids.Get(), *cp = clients.Get();
    SafeArray shortTypes = SafeArray::Create(VT_I2, 1);
    VARIANT types = {};
    V_VT(&types) = VT_ARRAY | VT_I2;
    V_ARRAY(&types) = shortTypes.Get();
    SafeArray handles, errors;
    EXPECT_EQ(client.items->AddItems(2, &idp, &cp, handles.Put(), errors.Put(), types, Missing()), E_INVALIDARG);
    EXPECT_EQ(client.items->Validate(2, &idp, errors.Put(), types, Missing()), E_INVALIDARG);
    EXPECT_EQ(handles.Get(), nullptr);
    EXPECT_EQ(errors.Get(), nullptr);
    Bstr log;
    ASSERT_EQ(client.spy->Last()->GetCallLog(log.Put()), S_OK);
    EXPECT_EQ(ToString(log.Get()), L"");

    // SetClientHandles of a removed group's items: served without a server, bounded all the same.
    ComPtr<OPCItems> orphan = client.items;
    ASSERT_EQ(client.groups->RemoveAll(), S_OK);
    SafeArray serverHandles = Longs(client.handles);
    SAFEARRAY* sh = serverHandles.Get();
    EXPECT_EQ(orphan->SetClientHandles(0x7FFFFFFF, &sh, &cp, errors.Put()), E_INVALIDARG);
    EXPECT_EQ(orphan->SetClientHandles(3, &sh, &cp, errors.Put()), E_INVALIDARG);
    EXPECT_EQ(errors.Get(), nullptr);
    EXPECT_EQ(orphan->SetClientHandles(2, &sh, &cp, errors.Put()), S_OK);
}

// ---------------------------------------------------------------------------------------------
// The local server ended under a calling client: every call comes back with an error in time,
// Disconnect and the final releases complete, and this process lives on.

// The 2.0 and the 1.0 flavour (its subscription is the data stream through IDataObject).
struct LocalFlavour {
    const char* name;
    const wchar_t* progId;
    const CLSID* clsid;
};
const LocalFlavour kLocalFlavours[] = {
    {"DA20", L"OPCSim.DA20.Local", &kSimDA20Local},
    {"DA10", L"OPCSim.DA10.Local", &kSimDA10Local},
};

class ServerDeath : public ::testing::TestWithParam<LocalFlavour> {
protected:
    ComApartment com;
    Client client;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test is left";
        ASSERT_TRUE(client.Open(GetParam().progId, *GetParam().clsid, true, {L"Dynamic.Ramp", L"Static.Int4"}));
    }
    void TearDown() override {
        client.Close();
        KillSimServer();  // when a test failed before it ended the server
    }

    // Calls that reach the server: each fails, within the bound.
    void ExpectCallsFail() {
        // rpc: the member's failure is the server call's own.
        struct Call { const char* name; bool rpc; std::function<HRESULT()> run; };
        SafeArray ids = Strings({L"Static.Int4"});
        SafeArray clients = Longs({9});
        SafeArray handles = Longs({client.handles[1]});
        SAFEARRAY *idp = ids.Get(), *cp = clients.Get(), *hp = handles.Get();
        const Call calls[] = {
            {"UpdateRate", true, [&] { return client.group->put_UpdateRate(250); }},
            {"AddItems", true, [&] {
                 SafeArray h, e;
                 return client.items->AddItems(1, &idp, &cp, h.Put(), e.Put(), Missing(), Missing());
             }},
            {"Validate", true, [&] { SafeArray e; return client.items->Validate(1, &idp, e.Put(), Missing(), Missing()); }},
            {"SetActive", true, [&] { SafeArray e; return client.items->SetActive(1, &hp, VARIANT_FALSE, e.Put()); }},
            {"ServerState", false, [&] { LONG state = 0; return client.server->get_ServerState(&state); }},
            {"Groups.Add", true, [&] { ComPtr<IOPCGroup> g; return client.groups->Add(Missing(), g.Put()); }},
        };
        for (const Call& call : calls) {
            HRESULT hr = S_OK;
            EXPECT_LT(Timed([&] { hr = call.run(); }), kBoundMs) << call.name;
            EXPECT_TRUE(FAILED(hr)) << call.name << " 0x" << std::hex << hr;
            if (call.rpc) {
                EXPECT_TRUE(IsRpcFailure(hr)) << call.name << " 0x" << std::hex << hr;
            }
        }
    }
};

TEST_P(ServerDeath, BetweenCalls) {
    ASSERT_TRUE(KillSimServer());
    ExpectCallsFail();
}

TEST_P(ServerDeath, DuringACall) {
    ASSERT_EQ(client.spy->Last()->SetFault(L"IOPCGroupStateMgt::SetState", S_OK, SIM_FAULT_STALL, 1), S_OK);
    ASSERT_EQ(client.spy->Last()->ClearCallLog(), S_OK);
    std::atomic<HRESULT> result{S_OK};
    std::atomic<bool> done{false};
    std::atomic<ULONGLONG> afterKill{0};
    std::thread caller([&] {
        ComApartment mta;
        result = client.group->put_UpdateRate(300);  // held in the server
        afterKill = GetTickCount64();
        done = true;
    });
    // Wait until the server holds the call.
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        Bstr log;
        if (SUCCEEDED(client.spy->Last()->GetCallLog(log.Put())))
            held = ToString(log.Get()).find(L"IOPCGroupStateMgt::SetState") != std::wstring::npos;
        if (!held) Sleep(50);
    }
    EXPECT_TRUE(held);
    EXPECT_FALSE(done);
    ULONGLONG killed = GetTickCount64();
    EXPECT_TRUE(KillSimServer());
    caller.join();
    EXPECT_LT(afterKill - killed, kBoundMs);
    EXPECT_TRUE(FAILED(result)) << std::hex << result;
    EXPECT_TRUE(IsRpcFailure(result)) << std::hex << result;
    ExpectCallsFail();
}

TEST_P(ServerDeath, WithASubscriptionActive) {
    ASSERT_EQ(client.group->put_UpdateRate(100), S_OK);
    ASSERT_EQ(client.group->put_IsActive(VARIANT_TRUE), S_OK);
    ASSERT_EQ(client.group->put_IsSubscribed(VARIANT_TRUE), S_OK);
    // Data changes flow into this process meanwhile.
    for (int i = 0; i < 10; ++i) {
        client.spy->Last()->FireDataChange(0);
        Sleep(30);
    }
    ASSERT_TRUE(KillSimServer());
    HRESULT hr = S_OK;
    EXPECT_LT(Timed([&] { hr = client.group->put_IsSubscribed(VARIANT_FALSE); }), kBoundMs);
    ExpectCallsFail();
}

INSTANTIATE_TEST_SUITE_P(Local, ServerDeath, ::testing::ValuesIn(kLocalFlavours),
                         [](const ::testing::TestParamInfo<LocalFlavour>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// IsSubscribed switched on and off while the server sends data changes, for a bounded while:
// callbacks that meet a connection just cut come back as errors to the server, never as a crash.

constexpr DWORD kStormMs = 3000;

// Keeps the server sending until stopped (its own worker adds one update per 100 ms).
class Firing {
public:
    explicit Firing(IOPCSimControl* control) : m_control(control) {
        m_thread = std::thread([this] {
            ComApartment mta;
            while (!m_stop) {
                m_control->FireDataChange(0);
                Sleep(1);
            }
            m_done = true;
        });
    }
    ~Firing() { Stop(false); }
    // A single-threaded apartment pumps meanwhile: a last call of the thread may wait for it.
    void Stop(bool pump) {
        m_stop = true;
        if (!m_thread.joinable()) return;
        while (pump && !m_done) Pump(5);
        m_thread.join();
    }

private:
    IOPCSimControl* m_control;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

void Storm(IOPCGroup* group, bool pump) {
    ULONGLONG end = GetTickCount64() + kStormMs;
    int rounds = 0;
    while (GetTickCount64() < end) {
        EXPECT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        if (pump) Pump(2);
        EXPECT_EQ(group->put_IsSubscribed(VARIANT_FALSE), S_OK);
        if (pump) Pump(1);
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
}

// In-process, from a single-threaded apartment: the server's threads reach the group through
// proxies into this apartment, which pumps between the switches. At the end the client lets a
// subscribed group go without pumping.
TEST(SubscribeStorm, InProcessFromASingleThreadedApartment) {
    std::thread sta([] {
        ComApartment com(COINIT_APARTMENTTHREADED);
        ASSERT_TRUE(SUCCEEDED(com.hr));
        Client client;
        ASSERT_TRUE(client.Open(L"OPCSim.DA20", kSimDA20InProc, false, {L"Dynamic.Ramp", L"Dynamic.Random"}));
        ASSERT_EQ(client.group->put_UpdateRate(100), S_OK);
        ASSERT_EQ(client.group->put_IsActive(VARIANT_TRUE), S_OK);
        // The in-process simulation is free-threaded: its control interface serves any thread.
        Firing firing(client.spy->Last());
        Storm(client.group.Get(), true);
        EXPECT_EQ(client.group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        Sleep(200);  // calls into this apartment wait meanwhile
        EXPECT_LT(Timed([&] {
            client.server->Disconnect();
            client.items.Reset();
            client.group.Reset();
            client.groups.Reset();
            client.server.Reset();
        }), kBoundMs);
        firing.Stop(true);
        client.Close();
    });
    sta.join();
}

TEST(SubscribeStorm, AcrossProcesses) {
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    ASSERT_TRUE(WaitForServerExit());
    Client client;
    ASSERT_TRUE(client.Open(L"OPCSim.DA20.Local", kSimDA20Local, true, {L"Dynamic.Ramp", L"Dynamic.Random"}));
    ASSERT_EQ(client.group->put_UpdateRate(100), S_OK);
    ASSERT_EQ(client.group->put_IsActive(VARIANT_TRUE), S_OK);
    {
        Firing firing(client.spy->Last());
        Storm(client.group.Get(), false);
        firing.Stop(false);
    }
    client.Close();
    EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still runs after its last client";
}

}  // namespace
