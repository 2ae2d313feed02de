// Concurrent callbacks: four subscribed groups on the local-server EXE receive data changes every
// 10 ms (one server thread per group sends them, so they arrive side by side) while two client
// threads call SyncRead, AddItems/Remove, SetActive, the group state setters and the groups'
// Remove (of two more groups they keep adding). No crash, no deadlock (a watchdog names a call
// that takes longer than 10 s), and at the end every item's cache holds the last value the server
// sent for it.
//
// HARDEN_CONCURRENT_SECONDS sets the duration (default 20; 60 for the long run);
// HARDEN_CONCURRENT_INPROC=1 uses the in-process simulation instead, whose worker thread calls the
// groups directly (no proxy between the callbacks and the object tree).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include "harden/harden.h"

using namespace harden;

namespace {

struct Group {
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    std::vector<LONG> handles;  // Writable.Int4, Dynamic.Ramp, Static.Int4
};

HRESULT AddGroup(IOPCGroups* groups, Group& g) {
    HRESULT hr = groups->Add(Missing(), g.group.Put());
    if (FAILED(hr)) return hr;
    g.group->put_UpdateRate(10);
    g.group->get_OPCItems(g.items.Put());
    hr = AddItems(g.items.Get(), {L"Writable.Int4", L"Dynamic.Ramp", L"Static.Int4"}, &g.handles);
    if (FAILED(hr)) return hr;
    return g.group->put_IsSubscribed(VARIANT_TRUE);
}

// One client thread: random calls on the four groups and on two groups of its own that it
// removes and adds again.
void Client(IOPCGroups* groups, std::vector<Group>* shared, ULONGLONG until, unsigned seed, size_t* calls,
            std::string* failure) {
    ComApartment mta;
    Watchdog dog;
    std::mt19937 random(seed);
    Group own[2];
    while (GetTickCount64() < until && failure->empty()) {
        Group& g = (*shared)[random() % shared->size()];
        Group& mine = own[random() % 2];
        unsigned op = random() % 8;
        Watched watch(dog, "client thread operation " + std::to_string(op));
        HRESULT hr = S_OK;
        switch (op) {
        case 0: {
            SafeArray h = Longs(g.handles), values, errors;
            SAFEARRAY* hp = h.Get();
            VARIANT q = Missing(), t = Missing();
            hr = g.group->SyncRead(random() % 2 ? OPCCache : OPCDevice, 3, &hp, values.Put(), errors.Put(), &q, &t);
            break;
        }
        case 1: {
            std::vector<LONG> added;
            hr = AddItems(g.items.Get(), {L"Static.Real8", L"Writable.String"}, &added);
            if (SUCCEEDED(hr)) hr = RemoveItems(g.items.Get(), added);
            break;
        }
        case 2: {
            SafeArray h = Longs(g.handles), errors;
            SAFEARRAY* hp = h.Get();
            hr = g.items->SetActive(3, &hp, VARIANT_TRUE, errors.Put());
            break;
        }
        case 3: hr = g.group->put_UpdateRate(10 + static_cast<LONG>(random() % 50)); break;
        case 4: hr = g.group->put_DeadBand(0.0f); break;
        case 5: hr = g.group->put_IsActive(VARIANT_TRUE); break;
        case 6:
            if (mine.group) {
                LONG handle = 0;
                mine.group->get_ServerHandle(&handle);
                hr = groups->Remove(I4(handle));
                mine = Group();
            } else {
                hr = AddGroup(groups, mine);
            }
            break;
        default: hr = g.group->put_IsSubscribed(VARIANT_TRUE); break;
        }
        ++*calls;
        if (FAILED(hr)) *failure = "operation " + std::to_string(op) + " failed";
    }
    for (Group& mine : own) {
        if (!mine.group) continue;
        LONG handle = 0;
        mine.group->get_ServerHandle(&handle);
        groups->Remove(I4(handle));
    }
}

LONG CachedValue(OPCItems* items, LONG handle) {
    ComPtr<OPCItem> item;
    if (FAILED(items->GetOPCItem(handle, item.Put()))) return -1;
    VARIANT v;
    VariantInit(&v);
    LONG value = -1;
    if (SUCCEEDED(item->get_Value(&v)) && SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4))) value = V_I4(&v);
    VariantClear(&v);
    return value;
}

TEST(Concurrent, CallbacksAndTwoClientThreads) {
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
    const char* text = getenv("HARDEN_CONCURRENT_SECONDS");
    ULONGLONG seconds = text ? strtoull(text, nullptr, 10) : 20;
    Watchdog dog;
    std::atomic<size_t> delivered[4] = {};
    size_t calls[2] = {0, 0};
    std::string failures[2];
    LONG last = 0;
    {
        ComPtr<IOPCAutoServer> server;
        ComPtr<IOPCSimControl> control;
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()), S_OK);
        {
            const bool inproc = getenv("HARDEN_CONCURRENT_INPROC") != nullptr;
            SimSpy spy(inproc ? kSimDA20InProc : kSimDA20Local, inproc ? CLSCTX_INPROC_SERVER : CLSCTX_LOCAL_SERVER,
                       CLSCTX_INPROC_SERVER, SimSpy::KeepLast);
            if (FAILED(spy.Status())) GTEST_SKIP() << "local simulation server not available";
            ASSERT_EQ(server->Connect(Bstr(inproc ? L"OPCSim.DA20" : L"OPCSim.DA20.Local").Get(), Missing()), S_OK);
            control = spy.TakeLast();
        }
        ASSERT_TRUE(control);
        ComPtr<IOPCGroups> groups;
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        std::vector<Group> shared(4);
        for (Group& g : shared) ASSERT_EQ(AddGroup(groups.Get(), g), S_OK);

        // The simulation's own handle of each group, found by the group's name.
        std::vector<DWORD> serverHandles(shared.size());
        {
            ComPtr<IOPCServer> simServer;
            ASSERT_EQ(control->QueryInterface(IID_IOPCServer, simServer.PutVoid()), S_OK);
            for (size_t i = 0; i < shared.size(); ++i) {
                Bstr name;
                ASSERT_EQ(shared[i].group->get_Name(name.Put()), S_OK);
                ComPtr<IOPCGroupStateMgt> state;
                ASSERT_EQ(simServer->GetGroupByName(name.Get(), IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(state.PutVoid())), S_OK);
                DWORD rate = 0;
                BOOL active = FALSE;
                TaskMem<wchar_t> stateName;
                LONG bias = 0;
                FLOAT deadband = 0;
                DWORD lcid = 0;
                OPCHANDLE client = 0;
                ASSERT_EQ(state->GetState(&rate, &active, stateName.Put(), &bias, &deadband, &lcid, &client, &serverHandles[i]),
                          S_OK);
            }
        }
        ULONGLONG until = GetTickCount64() + seconds * 1000;
        std::thread a(Client, groups.Get(), &shared, until, 1u, &calls[0], &failures[0]);
        std::thread b(Client, groups.Get(), &shared, until, 2u, &calls[1], &failures[1]);
        // The server side: for each group a thread that sets a new value and has the server send
        // the group's data change, every 10 ms (or as soon as the last one has been delivered).
        std::atomic<LONG> value{0};
        std::vector<std::thread> senders;
        for (size_t i = 0; i < shared.size(); ++i) {
            senders.emplace_back([&, serverHandle = serverHandles[i], i] {
                ComApartment mta;
                Watchdog senderDog;
                for (ULONGLONG next = GetTickCount64(); next < until; next += 10) {
                    Watched watch(senderDog, "SetItemValue and FireDataChange of group " + std::to_string(i));
                    VARIANT v = I4(++value);
                    control->SetItemValue(L"Writable.Int4", v);
                    if (control->FireDataChange(serverHandle) == S_OK) ++delivered[i];
                    ULONGLONG now = GetTickCount64();
                    if (now < next + 10) Sleep(static_cast<DWORD>(next + 10 - now));
                    else next = now - 10;  // late: no catching up in a burst
                }
            });
        }
        // The threads run until `until`; from then on they have the watchdog's time to end.
        for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64())
            Sleep(static_cast<DWORD>(std::min<ULONGLONG>(until - now, 1000)));
        {
            Watched watch(dog, "joining the client and server threads");
            for (std::thread& t : senders) t.join();
            a.join();
            b.join();
        }
        last = value;
        EXPECT_EQ(failures[0], "");
        EXPECT_EQ(failures[1], "");

        // Every cache reaches the last value sent (the last data change may still be on its way).
        VARIANT v = I4(++last);
        control->SetItemValue(L"Writable.Int4", v);
        control->FireDataChange(0);
        bool reached = false;
        for (int i = 0; i < 100 && !reached; ++i) {
            reached = true;
            for (Group& g : shared) reached &= CachedValue(g.items.Get(), g.handles[0]) == last;
            if (!reached) Sleep(50);
        }
        EXPECT_TRUE(reached) << "an item's cache does not hold the last value sent, " << last;
        {
            Watched watch(dog, "Disconnect");
            EXPECT_EQ(server->Disconnect(), S_OK);
        }
        Watched watch(dog, "releasing everything");
        shared.clear();
        groups.Reset();
        control.Reset();
        server.Reset();
    }
    printf("[ concurrent ] %llu s: data changes delivered to four groups %zu, %zu, %zu, %zu (%.0f a second per "
           "group); %zu + %zu client calls on two threads\n",
           seconds, delivered[0].load(), delivered[1].load(), delivered[2].load(), delivered[3].load(),
           (delivered[0] + delivered[1] + delivered[2] + delivered[3]) / 4.0 / static_cast<double>(seconds ? seconds : 1), calls[0],
           calls[1]);
    EXPECT_EQ(CanUnloadComponent(), S_OK);
    EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
}

}  // namespace
