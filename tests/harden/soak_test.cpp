// Soak: cycles of add group / add items / read / remove items / remove group on one connection,
// in-process and across processes. The process's private bytes after the warm-up must stay within
// 2 %, and at the end the component can unload and the simulation has no live group or thread.
//
// The number of cycles: HARDEN_SOAK_CYCLES (in-process; across processes a twentieth of it, at
// least 150). CI runs the default, a short form; `HARDEN_SOAK_CYCLES=100000` is the long run.
#include <algorithm>
#include <cstdlib>
#include "harden/harden.h"
#include "convert/convert.h"

using namespace harden;

namespace {

LONG Cycles(bool local) {
    const char* text = getenv("HARDEN_SOAK_CYCLES");
    LONG cycles = text ? atol(text) : 5000;
    if (cycles < 100) cycles = 100;
    return local ? std::max<LONG>(cycles / 20, 150) : cycles;
}

// One cycle; an empty string when every step did what it should.
std::string Cycle(IOPCGroups* groups) {
    ComPtr<IOPCGroup> group;
    if (FAILED(groups->Add(Missing(), group.Put()))) return "groups.Add";
    ComPtr<OPCItems> items;
    if (FAILED(group->get_OPCItems(items.Put()))) return "get_OPCItems";
    std::vector<LONG> handles, errors;
    if (FAILED(AddItems(items.Get(), {L"Static.Int4", L"Writable.Real8", L"Static.String", L"No.Such.Item"},
                        &handles, &errors)) ||
        handles.size() != 4 || errors[3] == S_OK)
        return "AddItems";
    handles.pop_back();

    // Group read from the device, and one item's own read.
    SafeArray h = Longs(handles), values, errs;
    SAFEARRAY* hp = h.Get();
    VARIANT qualities, stamps;
    VariantInit(&qualities);
    VariantInit(&stamps);
    HRESULT hr = group->SyncRead(OPCDevice, static_cast<LONG>(handles.size()), &hp, values.Put(), errs.Put(),
                                 &qualities, &stamps);
    VariantClear(&qualities);
    VariantClear(&stamps);
    if (FAILED(hr) && hr != E_NOTIMPL) return "SyncRead";
    ComPtr<OPCItem> item;
    if (FAILED(items->GetOPCItem(handles[0], item.Put()))) return "GetOPCItem";
    VARIANT value, quality, stamp;
    VariantInit(&value);
    VariantInit(&quality);
    VariantInit(&stamp);
    hr = item->Read(OPCDevice, &value, &quality, &stamp);
    bool readOk = SUCCEEDED(hr) && V_VT(&value) == VT_I4 && V_I4(&value) == 123456;
    VariantClear(&value);
    VariantClear(&quality);
    VariantClear(&stamp);
    if (!readOk) return "OPCItem.Read";
    item.Reset();

    if (FAILED(RemoveItems(items.Get(), handles))) return "items.Remove";
    LONG handle = 0;
    group->get_ServerHandle(&handle);
    VARIANT which;
    VariantInit(&which);
    V_VT(&which) = VT_I4;
    V_I4(&which) = handle;
    if (FAILED(groups->Remove(which))) return "groups.Remove";
    return "";
}

// The same cycle on the OPC interfaces directly, without the component: what the platform's
// remoting costs on its own.
std::string RawCycle(IOPCServer* server) {
    OPCHANDLE hGroup = 0;
    DWORD rate = 0;
    ComPtr<IOPCItemMgt> mgt;
    if (FAILED(server->AddGroup(L"", TRUE, 1000, 1, nullptr, nullptr, 0, &hGroup, &rate, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(mgt.PutVoid()))))
        return "AddGroup";
    // The interfaces the component takes for a group, and its state.
    ComPtr<IUnknown> asyncIO2, asyncIO, container, stateMgt;
    mgt->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.PutVoid());
    mgt->QueryInterface(IID_IOPCAsyncIO2, asyncIO2.PutVoid());
    mgt->QueryInterface(IID_IOPCAsyncIO, asyncIO.PutVoid());
    mgt->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    if (stateMgt) {
        DWORD r = 0, lcid = 0;
        BOOL active = FALSE;
        LONG bias = 0;
        FLOAT deadband = 0;
        OPCHANDLE hc = 0, hs = 0;
        TaskMem<wchar_t> name;
        static_cast<IOPCGroupStateMgt*>(stateMgt.Get())->GetState(&r, &active, name.Put(), &bias, &deadband, &lcid, &hc, &hs);
    }
    OPCITEMDEF defs[3] = {};
    const wchar_t* ids[3] = {L"Static.Int4", L"Writable.Real8", L"Static.String"};
    for (int i = 0; i < 3; ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(L"");
        defs[i].szItemID = const_cast<LPWSTR>(ids[i]);
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
    }
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errors;
    if (FAILED(mgt->AddItems(3, defs, results.Put(), errors.Put()))) return "AddItems";
    OPCHANDLE handles[3];
    for (int i = 0; i < 3; ++i) handles[i] = results[i].hServer;
    ComPtr<IOPCSyncIO> sync;
    mgt->QueryInterface(IID_IOPCSyncIO, sync.PutVoid());
    ItemStates states(3);
    TaskMem<HRESULT> readErrors;
    if (!sync || FAILED(sync->Read(OPC_DS_DEVICE, 3, handles, states.Put(), readErrors.Put()))) return "Read";
    TaskMem<HRESULT> removeErrors;
    if (FAILED(mgt->RemoveItems(3, handles, removeErrors.Put()))) return "RemoveItems";
    sync.Reset();
    mgt.Reset();
    asyncIO2.Reset();
    asyncIO.Reset();
    container.Reset();
    stateMgt.Reset();
    if (FAILED(server->RemoveGroup(hGroup, FALSE))) return "RemoveGroup";
    return "";
}

TEST(SoakBaseline, RawInterfacesAcrossProcesses) {
    ComApartment com;
    ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
    LONG cycles = Cycles(true), warmUp = std::max<LONG>(cycles / 3, 100);
    LONG sample = std::max<LONG>(cycles / 100, 5);
    SIZE_T afterWarmUp = 0, atEnd = 0;
    {
        ComPtr<IOPCServer> server;
        HRESULT hr = CoCreateInstance(kSimDA20Local, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, server.PutVoid());
        if (FAILED(hr)) GTEST_SKIP() << "local simulation server not available";
        for (LONG i = 0; i < cycles; ++i) {
            ASSERT_EQ(RawCycle(server.Get()), "") << "cycle " << i;
            if (i + 1 >= warmUp && (i + 1 - warmUp) % sample == 0) {
                SIZE_T bytes = PrivateBytes();
                if (i + 1 < warmUp + 5 * sample) afterWarmUp = afterWarmUp ? std::min(afterWarmUp, bytes) : bytes;
                if (i + 1 > cycles - 5 * sample) atEnd = atEnd ? std::min(atEnd, bytes) : bytes;
            }
        }
    }
    printf("[ soak ] OPC interfaces without the component, across processes: %ld cycles; private bytes after the "
           "warm-up %zu KB, at the end %zu KB (%+.2f %%)\n",
           static_cast<long>(cycles), afterWarmUp / 1024, atEnd / 1024,
           100.0 * (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / static_cast<double>(afterWarmUp));
    EXPECT_TRUE(WaitForServerExit());
}

class Soak : public ::testing::TestWithParam<Flavour> {};

TEST_P(Soak, CyclesLeakNothing) {
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    const Flavour& f = GetParam();
    if (f.local) {
        ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
    }
    Watchdog dog;
    LONG cycles = Cycles(f.local);
    // In-process the simulation's call log (its latest 10,000 calls) fills in the first
    // thousand cycles; it belongs to the warm-up.
    // Across processes the client commits some more memory once, after a few dozen cycles (the
    // platform's remoting warming up: flat afterwards). Both belong to the warm-up.
    LONG warmUp = f.local ? std::max<LONG>(cycles / 3, 100) : std::max<LONG>(cycles / 5, 1500);
    SIZE_T afterWarmUp = 0, atEnd = 0, peak = 0;
    DWORD start = GetTickCount();
    {
        ComPtr<IOPCAutoServer> server;
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()), S_OK);
        HRESULT hr = server->Connect(Bstr(f.progId).Get(), Missing());
        if (f.local && FAILED(hr)) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(hr, S_OK);
        ComPtr<IOPCGroups> groups;
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        for (LONG i = 0; i < cycles; ++i) {
            std::string failed;
            {
                Watched watch(dog, std::string(f.name) + " cycle " + std::to_string(i));
                failed = Cycle(groups.Get());
            }
            ASSERT_EQ(failed, "") << "cycle " << i;
            // The heap grows and shrinks within a few cycles; a leak raises its floor. So the
            // lowest of the samples just after the warm-up is compared with the lowest of the
            // last ones.
            LONG sample = std::max<LONG>(cycles / 100, 5);
            if (i + 1 >= warmUp && (i + 1 - warmUp) % sample == 0) {
                SIZE_T bytes = PrivateBytes();
                peak = std::max(peak, bytes);
                if (i + 1 < warmUp + 5 * sample) afterWarmUp = afterWarmUp ? std::min(afterWarmUp, bytes) : bytes;
                if (i + 1 > cycles - 5 * sample) atEnd = atEnd ? std::min(atEnd, bytes) : bytes;
            }
        }
        LONG count = -1;
        EXPECT_EQ(groups->get_Count(&count), S_OK);
        EXPECT_EQ(count, 0);
        Watched watch(dog, "Disconnect");
        EXPECT_EQ(server->Disconnect(), S_OK);
    }
    DWORD ms = GetTickCount() - start;
    double growth = 100.0 * (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / static_cast<double>(afterWarmUp);
    printf("[ soak ] %s: %ld cycles in %lu ms (%.2f ms/cycle); private bytes after %ld warm-up cycles %zu KB, "
           "at the end %zu KB (%+.2f %%), highest %zu KB\n",
           f.name, static_cast<long>(cycles), static_cast<unsigned long>(ms), static_cast<double>(ms) / cycles,
           static_cast<long>(warmUp), afterWarmUp / 1024, atEnd / 1024, growth, peak / 1024);
    EXPECT_LE(growth, 2.0) << "private bytes grew by more than 2 % after the warm-up";

    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(Flavours, Soak, ::testing::Values(kFlavours[0], kFlavours[1], kFlavours[2]), FlavourName);

}  // namespace
