// Items at scale: the items collection against the raw OPC interfaces of the in-process
// simulation server, batches against the size of the group, memory per item, and a VBScript
// loop over item.Value against one over Scripting.Dictionary.Count. Every figure is a ratio of
// two sides measured alternately in this one run (medians).
//
// The thread is a single-threaded apartment (the script engine lives in one); the component and
// the simulation server are both "Both", so every call is direct.
#include <activscp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "../sim/server/sim_clsid.h"

namespace {

constexpr const wchar_t* kItemID = L"Static.Int4";

void Fail(const char* what, HRESULT hr) {
    std::printf("FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    std::fflush(stdout);
    ExitProcess(1);
}
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) Fail(what, hr);
}

VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

SafeArray Longs(const std::vector<LONG>& values) {
    SafeArray sa = SafeArray::Create(VT_I4, static_cast<ULONG>(values.size()));
    SafeArrayData<LONG> data(sa.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return sa;
}
SafeArray SameStrings(const wchar_t* text, size_t count) {
    SafeArray sa = SafeArray::Create(VT_BSTR, static_cast<ULONG>(count));
    SafeArrayData<BSTR> data(sa.Get());
    for (size_t i = 0; i < count; ++i) data[i] = SysAllocString(text);
    return sa;
}
std::vector<LONG> Elements(SAFEARRAY* sa) {
    std::vector<LONG> out;
    if (!sa) return out;
    SafeArrayData<LONG> data(sa);
    out.assign(data.Data(), data.Data() + sa->rgsabound[0].cElements);
    return out;
}

// A group of the component with its items collection.
struct AutoGroup {
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;

    AutoGroup(IOPCGroups* groups) {
        Check(groups->Add(Missing(), group.Put()), "OPCGroups.Add");
        Check(group->get_OPCItems(items.Put()), "OPCGroup.OPCItems");
    }
    LONG Count() {
        LONG n = 0;
        items->get_Count(&n);
        return n;
    }
    // Adds `count` items; their handles in order.
    std::vector<LONG> Add(size_t count) {
        SafeArray ids = SameStrings(kItemID, count);
        std::vector<LONG> clients(count);
        for (size_t i = 0; i < count; ++i) clients[i] = static_cast<LONG>(i + 1);
        SafeArray clientArray = Longs(clients);
        return Add(ids, clientArray, count);
    }
    std::vector<LONG> Add(SafeArray& ids, SafeArray& clients, size_t count) {
        SAFEARRAY *idp = ids.Get(), *cp = clients.Get();
        SafeArray handles, errors;
        Check(items->AddItems(static_cast<LONG>(count), &idp, &cp, handles.Put(), errors.Put(),
                              Missing(), Missing()), "OPCItems.AddItems");
        return Elements(handles.Get());
    }
    void Remove(const std::vector<LONG>& handles) {
        if (handles.empty()) return;
        SafeArray array = Longs(handles);
        SAFEARRAY* hp = array.Get();
        SafeArray errors;
        Check(items->Remove(static_cast<LONG>(handles.size()), &hp, errors.Put()),
              "OPCItems.Remove");
    }
    // Removes every item through the collection.
    void RemoveAll() {
        std::vector<LONG> handles;
        ComPtr<IUnknown> unknown;
        Check(items->get__NewEnum(unknown.Put()), "_NewEnum");
        ComPtr<IEnumVARIANT> e;
        Check(unknown.As(e), "IEnumVARIANT");
        VARIANT v;
        ULONG fetched = 0;
        while (e->Next(1, &v, &fetched) == S_OK && fetched == 1) {
            ComPtr<OPCItem> item;
            V_DISPATCH(&v)->QueryInterface(IID_OPCItem, item.PutVoid());
            LONG handle = 0;
            item->get_ServerHandle(&handle);
            handles.push_back(handle);
            VariantClear(&v);
        }
        Remove(handles);
    }
    ComPtr<OPCItem> Item(LONG position) {
        VARIANT spec;
        V_VT(&spec) = VT_I4;
        V_I4(&spec) = position;
        ComPtr<OPCItem> item;
        Check(items->Item(spec, item.Put()), "OPCItems.Item");
        return item;
    }
};

// A group of the simulation server used through IOPCItemMgt directly.
struct RawGroup {
    ComPtr<IOPCItemMgt> mgt;
    std::vector<OPCITEMDEF> defs;
    std::vector<OPCHANDLE> handles;

    RawGroup(IOPCServer* server, size_t count) {
        OPCHANDLE serverGroup = 0;
        DWORD rate = 0;
        ComPtr<IUnknown> unknown;
        Check(server->AddGroup(L"", TRUE, 1000, 1, nullptr, nullptr, 0, &serverGroup, &rate,
                               IID_IOPCItemMgt, unknown.Put()), "IOPCServer::AddGroup");
        Check(unknown.As(mgt), "IOPCItemMgt");
        defs.resize(count);
        for (size_t i = 0; i < count; ++i) {
            OPCITEMDEF& def = defs[i];
            std::memset(&def, 0, sizeof(def));
            def.szItemID = const_cast<LPWSTR>(kItemID);
            def.bActive = TRUE;
            def.hClient = static_cast<OPCHANDLE>(i + 1);
        }
    }
    void Add() {
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        Check(mgt->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors),
              "IOPCItemMgt::AddItems");
        handles.resize(defs.size());
        for (size_t i = 0; i < defs.size(); ++i) handles[i] = results[i].hServer;
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }
    void Remove() {
        HRESULT* errors = nullptr;
        Check(mgt->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors),
              "IOPCItemMgt::RemoveItems");
        CoTaskMemFree(errors);
        handles.clear();
    }
};

// Alternating, with an untimed step after each timed one (to put back what it took away).
bench::Pair Interleaved(int repetitions, const std::function<void()>& measured,
                        const std::function<void()>& measuredReset,
                        const std::function<void()>& baseline,
                        const std::function<void()>& baselineReset) {
    std::vector<double> a, b;
    for (int i = 0; i < repetitions + 1; ++i) {
        double ta = bench::Time(measured);
        measuredReset();
        double tb = bench::Time(baseline);
        baselineReset();
        if (i == 0) continue;  // warm-up
        a.push_back(ta);
        b.push_back(tb);
    }
    return {bench::Median(a), bench::Median(b)};
}

// ---------------------------------------------------------------------------------------------
// A minimal script host: VBScript functions called from C++ with the objects as arguments.

class ScriptSite final : public IActiveScriptSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IActiveScriptSite))
            return E_NOINTERFACE;
        *ppv = static_cast<IActiveScriptSite*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetLCID(LCID* lcid) override {
        *lcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetItemInfo(LPCOLESTR, DWORD, IUnknown**, ITypeInfo**) override {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
    STDMETHODIMP OnScriptError(IActiveScriptError*) override {
        ++errors;
        return S_OK;
    }
    STDMETHODIMP OnEnterScript() override { return S_OK; }
    STDMETHODIMP OnLeaveScript() override { return S_OK; }
    int errors = 0;
};

class VBScript {
public:
    VBScript(const wchar_t* code) {
        CLSID clsid;
        Check(CLSIDFromProgID(L"VBScript", &clsid), "VBScript class");
        Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                               m_engine.PutVoid()), "VBScript engine");
        Check(m_engine->SetScriptSite(&m_site), "SetScriptSite");
        Check(m_engine.As(m_parse), "IActiveScriptParse");
        Check(m_parse->InitNew(), "InitNew");
        EXCEPINFO excep = {};
        Check(m_parse->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &excep),
              "ParseScriptText");
        Check(m_engine->SetScriptState(SCRIPTSTATE_STARTED), "SCRIPTSTATE_STARTED");
        Check(m_engine->GetScriptDispatch(nullptr, m_script.Put()), "GetScriptDispatch");
    }
    ~VBScript() {
        m_script.Reset();
        m_engine->Close();
    }
    // Calls a script function with an object and a count.
    void Call(const wchar_t* name, IDispatch* object, LONG count) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        Check(m_script->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), "script name");
        VARIANT args[2];  // reversed
        V_VT(&args[1]) = VT_DISPATCH;
        V_DISPATCH(&args[1]) = object;
        V_VT(&args[0]) = VT_I4;
        V_I4(&args[0]) = count;
        DISPPARAMS params = {args, nullptr, 2, 0};
        Variant result;
        Check(m_script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                               result.Put(), nullptr, nullptr), "script call");
        if (m_site.errors) Fail("script error", E_FAIL);
    }

private:
    ScriptSite m_site;
    ComPtr<IActiveScript> m_engine;
    ComPtr<IActiveScriptParse> m_parse;
    ComPtr<IDispatch> m_script;
};

const wchar_t kLoops[] =
    L"Function ValueLoop(item, n)\n"
    L"  Dim i, v\n"
    L"  For i = 1 To n\n"
    L"    v = item.Value\n"
    L"  Next\n"
    L"End Function\n"
    L"Function CountLoop(d, n)\n"
    L"  Dim i, v\n"
    L"  For i = 1 To n\n"
    L"    v = d.Count\n"
    L"  Next\n"
    L"End Function\n";

double MB(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Sections named on the command line run alone (for profiling); none named: all of them.
int g_argc;
char** g_argv;
bool Want(const char* section) {
    if (g_argc < 2) return true;
    for (int i = 1; i < g_argc; ++i)
        if (std::strcmp(g_argv[i], section) == 0) return true;
    return false;
}

// M1, M2: private bytes per item for 100,000 items, and after removing them all, measured
// first, on a heap that no other section has grown yet. The simulation server runs as its
// local server EXE here, so that its own memory is not counted.
void Memory() {
    ComPtr<IOPCAutoServer> server;
    Check(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IOPCAutoServer, server.PutVoid()), "Vantor.OPC.Automation");
    Check(server->Connect(Bstr(L"OPCSim.DA20.Local").Get(), Missing()), "Connect (local)");
    ComPtr<IOPCGroups> groups;
    Check(server->get_OPCGroups(groups.Put()), "OPCGroups");
    {
        AutoGroup group(groups.Get());
        SafeArray ids = SameStrings(kItemID, 100000);
        SafeArray clients = Longs(std::vector<LONG>(100000, 1));
        group.Add(1);
        group.RemoveAll();
        const SIZE_T start = bench::PrivateBytes();
        group.Add(ids, clients, 100000);
        const SIZE_T full = bench::PrivateBytes();
        group.RemoveAll();
        const SIZE_T end = bench::PrivateBytes();
        const double perItem = (static_cast<double>(full) - static_cast<double>(start)) / 1e5;
        const double back = (static_cast<double>(end) - static_cast<double>(start)) /
                            static_cast<double>(start) * 100.0;
        std::printf("M1   private bytes per item after AddItems of 100,000: %.0f\n", perItem);
        std::printf("M2   private bytes after removing them all: %+.2f %% of the start "
                    "(%.1f MB -> %.1f MB -> %.1f MB)  goal within 5 %%  %s\n",
                    back, MB(start), MB(full), MB(end), back <= 5.0 ? "ok" : "MISSED");
        std::fflush(stdout);
    }
    server->Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    Check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx");
    if (Want("M")) Memory();
    if (Want("F0")) {
        std::printf("F0   first write to a fresh page (page fault): %.1f us\n",
                    bench::FreshPageMicroseconds());
        std::fflush(stdout);
    }
    {
        ComPtr<IOPCAutoServer> server;
        Check(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IOPCAutoServer, server.PutVoid()), "Vantor.OPC.Automation");
        Check(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing()), "Connect");
        ComPtr<IOPCGroups> groups;
        Check(server->get_OPCGroups(groups.Put()), "OPCGroups");
        ComPtr<IOPCServer> rawServer;
        Check(CoCreateInstance(kSimDA20InProc, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                               rawServer.PutVoid()), "raw simulation server");

        // I1: a batch through the collection against the same batch on the raw interfaces.
        if (Want("I1")) {
            AutoGroup group(groups.Get());
            RawGroup raw(rawServer.Get(), 10000);
            SafeArray ids = SameStrings(kItemID, 10000);
            std::vector<LONG> clients(10000, 1);
            SafeArray clientArray = Longs(clients);
            bench::Pair pair = bench::SideBySide(
                9,
                [&] { group.Remove(group.Add(ids, clientArray, 10000)); },
                [&] {
                    raw.Add();
                    raw.Remove();
                });
            bench::Report("I1", "AddItems+Remove 10,000 vs raw AddItems+RemoveItems", pair, 2.0);
            // The same without activation on both sides (one server call less here).
            group.items->put_DefaultIsActive(VARIANT_FALSE);
            for (OPCITEMDEF& def : raw.defs) def.bActive = FALSE;
            pair = bench::SideBySide(
                9,
                [&] { group.Remove(group.Add(ids, clientArray, 10000)); },
                [&] {
                    raw.Add();
                    raw.Remove();
                });
            bench::Report("I1i", "the same, items inactive (DefaultIsActive False)", pair, 2.0);
        }

        // I2, I3 on a group of 100,000 and small groups beside it.
        if (Want("I2")) {
        AutoGroup big(groups.Get()), thousand(groups.Get()), hundred(groups.Get());
        std::vector<LONG> bigHandles = big.Add(100000);
        std::vector<LONG> thousandHandles = thousand.Add(1000);
        hundred.Add(100);

        // I2: Item(i) per call as a script's For loop calls it, position after position (the
        // small group's walk starts over at its end).
        auto walk = [](AutoGroup& g, LONG calls, LONG stride) {
            return [&g, calls, stride] {
                const LONG n = g.Count();
                for (LONG i = 0; i < calls; ++i) g.Item(1 + static_cast<LONG>((i * stride) % n));
            };
        };
        bench::Report("I2", "Item(i) per call: group of 100,000 vs of 100",
                      bench::SideBySide(9, walk(big, 200000, 1), walk(hundred, 200000, 1)), 1.2);
        // Positions all over the group: each call meets an item object that is not in the CPU's
        // caches (100,000 of them do not fit), which no table layout avoids. Shown, no goal.
        {
            bench::Pair pair =
                bench::SideBySide(9, walk(big, 200000, 7919), walk(hundred, 200000, 7919));
            std::printf("%-4s %-60s ratio %6.2f  (%9.3f ms vs %9.3f ms)  no goal (memory latency)\n",
                        "I2r", "the same, positions in random order", pair.Ratio(),
                        pair.measured * 1e3, pair.baseline * 1e3);
            std::fflush(stdout);
        }

        // I3: Remove of 100 spread items, put back untimed, from 100,000 vs from 1,000.
        auto removeSpread = [](AutoGroup& g, std::vector<LONG>& handles,
                               std::vector<LONG>& taken) {
            return [&g, &handles, &taken] {
                taken.clear();
                const size_t stride = handles.size() / 100;
                for (size_t i = 0; i < 100; ++i) {
                    size_t at = i * stride + 3;
                    taken.push_back(handles[at]);
                    handles[at] = handles.back();  // the re-added one takes its place below
                    handles.pop_back();
                }
                g.Remove(taken);
            };
        };
        auto putBack = [](AutoGroup& g, std::vector<LONG>& handles) {
            return [&g, &handles] {
                for (LONG h : g.Add(100)) handles.push_back(h);
            };
        };
        std::vector<LONG> takenBig, takenThousand;
        bench::Report("I3", "Remove 100 items: group of 100,000 vs of 1,000",
                      Interleaved(15, removeSpread(big, bigHandles, takenBig),
                                  putBack(big, bigHandles),
                                  removeSpread(thousand, thousandHandles, takenThousand),
                                  putBack(thousand, thousandHandles)),
                      1.2);

        // I2 again, now that removals have left holes in the tables.
        bench::Report("I2b", "Item(i) per call after removals: 100,000 vs 100",
                      bench::SideBySide(9, walk(big, 200000, 1), walk(hundred, 200000, 1)), 1.2);
        big.RemoveAll();
        thousand.RemoveAll();
        }

        // I4: one AddItems of 100,000 against ten of 10,000 into the same (growing) group.
        if (Want("I4")) {
            AutoGroup group(groups.Get());
            SafeArray ids100k = SameStrings(kItemID, 100000), ids10k = SameStrings(kItemID, 10000);
            SafeArray clients100k = Longs(std::vector<LONG>(100000, 1));
            SafeArray clients10k = Longs(std::vector<LONG>(10000, 1));
            bench::Pair pair = Interleaved(
                5, [&] { group.Add(ids100k, clients100k, 100000); }, [&] { group.RemoveAll(); },
                [&] {
                    for (int i = 0; i < 10; ++i) group.Add(ids10k, clients10k, 10000);
                },
                [&] { group.RemoveAll(); });
            bench::Report("I4", "AddItems 100,000 vs 10 x AddItems 10,000", pair, 1.2);
        }

        // V1: a VBScript loop over item.Value against one over Scripting.Dictionary.Count.
        if (Want("V1")) {
            AutoGroup group(groups.Get());
            group.Add(1);
            ComPtr<OPCItem> item = group.Item(1);
            ComPtr<IDispatch> dictionary;
            CLSID clsid;
            Check(CLSIDFromProgID(L"Scripting.Dictionary", &clsid), "Scripting.Dictionary");
            Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   dictionary.PutVoid()), "Scripting.Dictionary");
            VBScript script(kLoops);
            const LONG n = 50000;
            bench::Pair pair = bench::SideBySide(
                9, [&] { script.Call(L"ValueLoop", item.Get(), n); },
                [&] { script.Call(L"CountLoop", dictionary.Get(), n); });
            bench::Report("V1", "VBScript item.Value vs Scripting.Dictionary.Count", pair, 1.5);
            // The late-bound calls alone, from C++: name lookup and Invoke, as the script does.
            auto lateBound = [](IDispatch* object, const wchar_t* name) {
                return [object, name] {
                    for (int i = 0; i < 50000; ++i) {
                        DISPID id = 0;
                        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
                        object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
                        DISPPARAMS none = {};
                        Variant result;
                        object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                       &none, result.Put(), nullptr, nullptr);
                    }
                };
            };
            pair = bench::SideBySide(9, lateBound(item.Get(), L"Value"),
                                     lateBound(dictionary.Get(), L"Count"));
            bench::Report("V2", "IDispatch item.Value vs Dictionary.Count (from C++)", pair, 1.5);
        }
        server->Disconnect();
    }
    CoUninitialize();
    return 0;
}
