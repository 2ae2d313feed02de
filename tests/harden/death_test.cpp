// A server that dies while data callbacks are in flight: the simulation's EXE is ended with
// TerminateProcess while a thread makes it send data changes to a subscribed group. Every member
// must then return within 10 s with the transport's error, Disconnect and the release of every
// object must complete, and the server object must connect again: to another server, and to the
// same local server where the platform lets a new EXE start (Wine does not: see ConnectAgain).
// The program runs in a Wine session of its own (tests/run_isolated.sh).
#include <functional>
#include <thread>
#include "harden/harden.h"

using namespace harden;

namespace {

// The errors a dead server may give, whatever the transport passes on.
bool TransportError(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
           hr == RPC_S_SERVER_UNAVAILABLE || hr == E_FAIL || hr == RPC_E_SERVER_DIED ||
           hr == RPC_E_SERVER_DIED_DNE || hr == CO_E_OBJNOTCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
           hr == RPC_E_CALL_REJECTED;
}

struct Client {
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    ComPtr<OPCItem> item;
    std::vector<LONG> handles;

    void Connect(const wchar_t* progId) {
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()), S_OK);
        ASSERT_EQ(server->Connect(Bstr(progId).Get(), Missing()), S_OK);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        ASSERT_EQ(AddItems(items.Get(), {L"Static.Int4", L"Dynamic.Ramp", L"Writable.Int4"}, &handles), S_OK);
        ASSERT_EQ(items->GetOPCItem(handles[0], item.Put()), S_OK);
    }

    // Every member that reaches the server, once; the names of those that did not fail with a
    // transport error.
    std::string CallEverything(Watchdog& dog) {
        std::string wrong;
        auto call = [&](const char* name, const std::function<HRESULT()>& f) {
            Watched watch(dog, std::string("after the server died: ") + name);
            HRESULT hr = f();
            if (!TransportError(hr)) wrong += std::string(" ") + name + "=" + Hex(hr);
        };
        SafeArray h = Longs(handles), values, errors;
        SAFEARRAY* hp = h.Get();
        LONG n = static_cast<LONG>(handles.size()), number = 0;
        call("OPCItem.Read", [&] {
            VARIANT v;
            VariantInit(&v);
            HRESULT hr = ReadItem(item.Get(), &v);
            VariantClear(&v);
            return hr;
        });
        call("OPCItem.Write", [&] { return item->Write(I4(1)); });
        call("put_IsActive", [&] { return group->put_IsActive(VARIANT_FALSE); });
        call("get_UpdateRate", [&] { return group->get_UpdateRate(&number); });
        call("SyncRead", [&] {
            VARIANT qualities = Missing(), stamps = Missing();
            return group->SyncRead(OPCDevice, n, &hp, values.Put(), errors.Put(), &qualities, &stamps);
        });
        call("SetActive", [&] { return items->SetActive(n, &hp, VARIANT_TRUE, errors.Put()); });
        call("AddItems", [&] { return AddItems(items.Get(), {L"Static.Int2"}, nullptr); });
        call("get_LocaleID", [&] {
            // get_LocaleID answers S_OK with its cached value when the server fails.
            HRESULT hr = server->get_LocaleID(&number);
            return hr == S_OK ? E_FAIL : hr;
        });
        call("put_ClientName", [&] { return server->put_ClientName(Bstr(L"x").Get()); });
        call("groups.Add", [&] {
            ComPtr<IOPCGroup> g;
            return groups->Add(Missing(), g.Put());
        });
        return wrong;
    }

    // Disconnect and release everything, each step watched.
    void Release(Watchdog& dog) {
        {
            Watched watch(dog, "Disconnect after the server died");
            EXPECT_EQ(server->Disconnect(), S_OK);
        }
        Watched watch(dog, "releasing the objects after the server died");
        item.Reset();
        items.Reset();
        group.Reset();
        groups.Reset();
    }
};

class Death : public ::testing::Test {
protected:
    ComApartment com;
    Watchdog dog;
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
    }
    // The same server object connects again: to the local server (when a new EXE can start) and
    // to the in-process one.
    void ConnectAgain(IOPCAutoServer* server) {
        HRESULT local;
        {
            Watched watch(dog, "Connect to the local server again");
            local = server->Connect(Bstr(L"OPCSim.DA20.Local").Get(), Missing());
        }
        // Wine keeps the class registration of a local server ended from outside, also by its own
        // TerminateProcess: the next activation in this session fails. Nothing the client can
        // change; the component returns the failure and stays usable.
        printf("[ death ] Connect to the local server after TerminateProcess: %s\n", Hex(local).c_str());
        EXPECT_TRUE(local == S_OK || local == REGDB_E_CLASSNOTREG || local == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))
            << Hex(local);
        server->Disconnect();
        Watched watch(dog, "Connect to the in-process server");
        EXPECT_EQ(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), S_OK);
        ComPtr<IOPCGroups> groups;
        ComPtr<IOPCGroup> group;
        server->get_OPCGroups(groups.Put());
        EXPECT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        EXPECT_EQ(server->Disconnect(), S_OK);
    }
    void ExpectClean() {
        EXPECT_EQ(CanUnloadComponent(), S_OK);
        EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
    }
};

TEST_F(Death, WithCallbacksInFlight) {
    {
        Client c;
        ComPtr<IOPCSimControl> control;
        {
            SimSpy spy(kSimDA20Local, CLSCTX_LOCAL_SERVER, CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
            ASSERT_EQ(spy.Status(), S_OK);
            c.Connect(L"OPCSim.DA20.Local");
            control = spy.TakeLast();
        }
        if (HasFatalFailure()) return;
        ASSERT_TRUE(control);
        ASSERT_EQ(c.group->put_UpdateRate(10), S_OK);
        ASSERT_EQ(c.group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        // A second client thread keeps the server sending data changes until it dies.
        std::atomic<bool> stop{false};
        std::atomic<int> fired{0};
        std::thread firing([&] {
            ComApartment mta;
            while (!stop) {
                if (FAILED(control->FireDataChange(0))) break;
                ++fired;
            }
        });
        Sleep(1000);
        {
            Watched watch(dog, "ending the server while it sends data changes");
            EXPECT_TRUE(KillSimServer());
            stop = true;
            firing.join();
        }
        printf("[ death ] %d data changes sent before the server died\n", fired.load());
        EXPECT_GT(fired.load(), 0);
        {
            Watched watch(dog, "releasing the control interface of the dead server");
            control.Reset();
        }
        std::string wrong = c.CallEverything(dog);
        EXPECT_EQ(wrong, "") << "members that did not fail with a transport error";
        c.Release(dog);
        ConnectAgain(c.server.Get());
        Watched watch(dog, "releasing the server object");
        c.server.Reset();
    }
    ExpectClean();
}

}  // namespace
