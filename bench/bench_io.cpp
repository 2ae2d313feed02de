// Group IO figures, each a ratio measured side by side in one run (interleaved repetitions,
// medians), against the in-process simulation server (OPCSim.DA20):
//   P1  the group's IOPCDataCallback::OnDataChange with 1000 items into no-op sinks on the group
//       and the groups collection, vs the floor: building the same four event arrays once.
//   P2  per-item callback cost with 100,000 items in the group vs 100 items (callbacks naming
//       100 items each).
//   P3  OPCGroup.SyncRead of 10,000 items vs the raw IOPCSyncIO::Read of the same items.
// Sections named on the command line (P1 P2 P3) run alone, for profiling; none named: all.
#include <windows.h>
#include <objbase.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_group.h"
#include "bench_util.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

using namespace bench;

namespace {

// Copies of main's arguments, so that Wanted can be called with just a section name. They must be
// set before its first call.
int g_argc;
char** g_argv;

// A section runs when no names are given or when its name is among them.
bool Wanted(const char* section) {
    if (g_argc < 2) return true;
    // Starts at 1 to pass over the program name. The match is exact and case-sensitive: with "P1
    // P3" on the command line, P2 is skipped, and "p1" selects nothing.
    for (int i = 1; i < g_argc; ++i)
        if (std::strcmp(g_argv[i], section) == 0) return true;
    return false;
}

}  // namespace

// A section whose setup fails sets the exit status to 1 but does not stop the later ones. Failing
// to initialise COM or to connect ends the run at once.
int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int status = 0;
    {
        // The enclosing block releases the interface pointers declared in it before the
        // CoUninitialize at the end of main.
        ComPtr<IOPCAutoServer> server;
        HRESULT hr = CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IOPCAutoServer, server.PutVoid());
        // Each step runs only if the one before succeeded, so the single check below reports the
        // first failure.
        if (SUCCEEDED(hr)) hr = server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing());
        ComPtr<IOPCGroups> groups;
        if (SUCCEEDED(hr)) hr = server->get_OPCGroups(groups.Put());
        if (FAILED(hr)) {
            std::printf("cannot connect to OPCSim.DA20: 0x%08lX\n", static_cast<unsigned long>(hr));
            CoUninitialize();
            return 1;
        }
        NullGroupSink groupSink;
        NullGroupsSink groupsSink;
        // This sink is connected for the whole run, not just for P1. In P2 both groups belong to
        // this collection, so it is present on both sides of that ratio.
        Advise(groups.Get(), IID_IOPCGroupsEvent, &groupsSink);

        // P1
        ComponentGroup g1;
        // The empty branch skips an unwanted section before Create is evaluated, so its items are
        // never added. P2 and P3 use the same pattern.
        if (!Wanted("P1")) {
        } else if (!g1.Create(groups.Get(), L"Static.Real8", 1000)) {
            std::printf("P1 setup failed\n");
            status = 1;
        } else {
            Advise(g1.group.Get(), IID_IOPCGroupEvent, &groupSink);
            ComPtr<IOPCDataCallback> sink;
            // The group itself implements the callback interface a server would call, so the
            // benchmark can drive it without waiting for real updates.
            g1.group->QueryInterface(IID_IOPCDataCallback, sink.PutVoid());
            LONG handle = 0;
            g1.group->get_ServerHandle(&handle);
            Callback cb(g1.handles, 1000);
            // Each sample repeats its work 20 times, covering 20 x 1000 = 20,000 items. Both sides
            // loop equally often, so the ratio still compares one callback with one build of the
            // arrays.
            auto pair = bench::SideBySide(
                41, [&] { for (int r = 0; r < 20; ++r) cb.Send(sink.Get(), static_cast<DWORD>(handle)); },
                [&] { for (int r = 0; r < 20; ++r) cb.BuildArrays(); });
            bench::Report("P1", "OnDataChange, 1000 items, group + collection sinks vs arrays", pair, 2.0);
        }

        // P2
        ComponentGroup small, large;
        if (!Wanted("P2")) {
        } else if (!small.Create(groups.Get(), L"Static.Real8", 100) ||
            !large.Create(groups.Get(), L"Static.Real8", 100000)) {
            std::printf("P2 setup failed\n");
            status = 1;
        } else {
            ComPtr<IOPCDataCallback> smallSink, largeSink;
            small.group->QueryInterface(IID_IOPCDataCallback, smallSink.PutVoid());
            large.group->QueryInterface(IID_IOPCDataCallback, largeSink.PutVoid());
            LONG smallHandle = 0, largeHandle = 0;
            small.group->get_ServerHandle(&smallHandle);
            large.group->get_ServerHandle(&largeHandle);
            // The large group's callbacks name 100 items spread over its whole table.
            std::vector<OPCHANDLE> spread;
            // The step of 997 gives positions 0, 997, 1994 and so on up to 99 x 997 = 98,703. With
            // 100,000 handles nothing wraps, so the 100 items are distinct and lie far apart.
            for (size_t i = 0; i < 100; ++i) spread.push_back(large.handles[i * 997 % large.handles.size()]);
            Callback smallCb(small.handles, 100), largeCb(spread, 100);
            // Both sides send 200 callbacks of 100 items, so only the size of the group behind
            // them differs. The large group is the measured side and the small one the baseline.
            auto pair = bench::SideBySide(
                41, [&] { for (int r = 0; r < 200; ++r) largeCb.Send(largeSink.Get(), static_cast<DWORD>(largeHandle)); },
                [&] { for (int r = 0; r < 200; ++r) smallCb.Send(smallSink.Get(), static_cast<DWORD>(smallHandle)); });
            bench::Report("P2", "callback of 100 items, group of 100,000 vs group of 100", pair, 1.2);
        }

        // P3
        ComponentGroup g3;
        ComPtr<IOPCServer> raw;
        CLSID simClsid;
        CLSIDFromProgID(L"OPCSim.DA20", &simClsid);
        // When P3 is not wanted, E_ABORT serves as a ready-made failure that skips the raw setup
        // below. The Wanted test further down comes first, so it is not reported as an error.
        hr = Wanted("P3") ? CoCreateInstance(simClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer, raw.PutVoid())
                          : E_ABORT;
        ComPtr<IOPCSyncIO> rawIO;
        std::vector<OPCHANDLE> rawHandles;
        if (SUCCEEDED(hr)) {
            OPCHANDLE serverGroup = 0;
            DWORD revised = 0;
            ComPtr<IOPCItemMgt> mgt;
            // The new group is returned as the interface named by the IID, so the pointer lands in
            // mgt already typed and needs no further query.
            hr = raw->AddGroup(L"raw", TRUE, 1000, 1, nullptr, nullptr, 0, &serverGroup, &revised,
                               IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(mgt.PutVoid()));
            if (SUCCEEDED(hr)) {
                std::vector<OPCITEMDEF> defs(10000);
                for (DWORD i = 0; i < 10000; ++i) {
                    defs[i] = OPCITEMDEF{};
                    // The OPC structure declares its strings as non-const, hence the casts. The
                    // literals have static lifetime, so the pointers stay valid throughout the
                    // AddItems call.
                    defs[i].szItemID = const_cast<LPWSTR>(L"Static.Real8");
                    defs[i].szAccessPath = const_cast<LPWSTR>(L"");
                    defs[i].bActive = TRUE;
                    defs[i].hClient = i + 1;
                }
                TaskMem<OPCITEMRESULT> results;
                TaskMem<HRESULT> errors;
                hr = mgt->AddItems(10000, defs.data(), results.Put(), errors.Put());
                // The loop condition includes hr so that results is not read after a failed call.
                for (DWORD i = 0; SUCCEEDED(hr) && i < 10000; ++i) rawHandles.push_back(results[i].hServer);
                // Sync reads go through another interface of the same group object. If the query
                // fails, rawIO stays null and the setup check below catches it.
                mgt.As(rawIO);
            }
        }
        if (!Wanted("P3")) {
        } else if (FAILED(hr) || !rawIO || !g3.Create(groups.Get(), L"Static.Real8", 10000)) {
            std::printf("P3 setup failed\n");
            status = 1;
        } else {
            SafeArray h = SafeArray::Create(VT_I4, 10000);
            {
                SafeArrayData<LONG> d(h.Get());
                // SyncRead takes the component's own item handles, while the raw side uses
                // rawHandles from its separate group. The two sets are not interchangeable.
                for (size_t i = 0; i < 10000; ++i) d[i] = static_cast<LONG>(g3.handles[i]);
            }
            SAFEARRAY* hp = h.Get();
            auto pair = bench::SideBySide(
                41,
                [&] {
                    // The outputs are declared inside the lambda, so every repetition starts with
                    // empty ones and the cost of producing the results is counted each time.
                    SafeArray values, errors;
                    Variant q, t;
                    // Reads from the cache, matching OPC_DS_CACHE on the raw side, so neither side
                    // asks for a device read.
                    g3.group->SyncRead(OPCCache, 10000, &hp, values.Put(), errors.Put(), q.Get(), t.Get());
                },
                [&] {
                    OPCITEMSTATE* states = nullptr;
                    HRESULT* errors = nullptr;
                    if (SUCCEEDED(rawIO->Read(OPC_DS_CACHE, 10000, rawHandles.data(), &states, &errors))) {
                        // The caller owns what Read returns. Each variant must be cleared before
                        // the block holding it is freed, or any memory a value owns would be lost;
                        // this cleanup is part of the baseline's time.
                        for (size_t i = 0; i < 10000; ++i) VariantClear(&states[i].vDataValue);
                        CoTaskMemFree(states);
                        CoTaskMemFree(errors);
                    }
                });
            bench::Report("P3", "SyncRead of 10,000 items vs raw IOPCSyncIO::Read", pair, 1.5);
        }
        // Disconnects while the groups and the stack-based sinks are still in scope.
        server->Disconnect();
    }
    CoUninitialize();
    return status;
}
