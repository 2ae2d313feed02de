// Browsing cost: OPCBrowser.ShowLeafs(True) over a flat list of 10,000 item IDs against a raw
// client of the same server object that enumerates IOPCBrowseServerAddressSpace::
// BrowseOPCItemIDs(OPC_FLAT) itself in batches of 100 and frees the strings. The browser
// wraps the very server object the baseline uses (through the activator), so both sides ask
// the same address space; the ratio is the browser's own overhead (copies, list, trace checks).
#include <windows.h>
#include <objbase.h>
#include <cstdio>

#include "bench_util.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "simcontrol.h"
#include "../sim/server/sim_clsid.h"

namespace {

constexpr DWORD kBranches = 100, kLeafs = 100;  // 10,000 bulk items

// The raw enumeration, as a careful client of the custom interface writes it.
size_t RawFlatBrowse(IOPCBrowseServerAddressSpace* browse) {
    ComPtr<IEnumString> strings;
    size_t count = 0;
    if (FAILED(browse->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 3, strings.Put())) || !strings) return 0;
    LPOLESTR batch[100];
    for (;;) {
        ULONG fetched = 0;
        HRESULT hr = strings->Next(100, batch, &fetched);
        if (FAILED(hr)) break;
        for (ULONG i = 0; i < fetched; ++i) {
            TaskMem<wchar_t> owned(batch[i]);
            ++count;
        }
        if (hr != S_OK || fetched == 0) break;
    }
    return count;
}

bool Run(const char* id, const char* what, REFCLSID clsid, DWORD context, int repetitions) {
    ComPtr<IOPCServer> server;
    if (FAILED(CoCreateInstance(clsid, nullptr, context, IID_IOPCServer, server.PutVoid()))) {
        std::printf("%-4s %s: simulation server not available\n", id, what);
        return false;
    }
    ComPtr<IOPCSimControl> control;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    server.As(control);
    server.As(browse);
    if (!control || !browse || FAILED(control->SetBulkAddressSpace(kBranches, kLeafs))) return false;

    ComPtr<IOPCActivator> activator;
    ComPtr<IOPCAutoServer> wrapped;
    ComPtr<OPCBrowser> browser;
    VARIANT node;
    VariantInit(&node);
    if (FAILED(CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                                activator.PutVoid())) ||
        FAILED(activator->Attach(server.Get(), Bstr(L"OPCSim.DA20").Get(), node, wrapped.Put())) ||
        FAILED(wrapped->CreateBrowser(browser.Put())))
        return false;

    VARIANT flat;
    VariantInit(&flat);
    V_VT(&flat) = VT_BOOL;
    V_BOOL(&flat) = VARIANT_TRUE;
    LONG shown = 0;
    size_t raw = 0;
    bench::Pair pair = bench::SideBySide(
        repetitions, [&] { browser->ShowLeafs(flat); browser->get_Count(&shown); },
        [&] { raw = RawFlatBrowse(browse.Get()); });
    if (shown < static_cast<LONG>(kBranches * kLeafs) || raw != static_cast<size_t>(shown)) {
        std::printf("%-4s %s: lists differ (%ld vs %zu names)\n", id, what, static_cast<long>(shown), raw);
        return false;
    }
    bench::Report(id, what, pair, 1.5);
    return true;
}

}  // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    bool ok = Run("B1", "ShowLeafs(flat) of 10,000 names vs raw BrowseOPCItemIDs", kSimDA20InProc,
                  CLSCTX_INPROC_SERVER, 21);
    // Across processes the server's marshalling dominates both sides.
    Run("B2", "the same across processes (OPCSimServer.exe)", kSimDA20Local, CLSCTX_LOCAL_SERVER, 7);
    CoUninitialize();
    return ok ? 0 : 1;
}
