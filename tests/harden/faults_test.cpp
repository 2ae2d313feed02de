// Every server call failing once: a fixed client scenario (connect, groups, items, sync and async
// IO, browse, status, disconnect) runs once without faults to learn which OPC server methods it
// calls, then once per method with the simulation's SetFault making that one call fail, first
// with an error code, then succeeding with null output arrays. The failure must come back to the
// client as the server's code with its trace line, the component must work for the next call, and
// nothing may leak.
#include <functional>
#include <algorithm>
#include <set>
#include "harden/harden.h"

using namespace harden;

namespace {

// The failure bit is set, so FAILED() holds for it. The test finds it in two ways: by comparing a
// step's HRESULT, and as the text "0x80047777" in the trace log, so a new value must be changed in
// both places.
constexpr HRESULT kFaultCode = static_cast<HRESULT>(0x80047777);

// The name is also the key by which a faulty run is matched to the clean run, so every name within
// one scenario must differ; hence "groups.Add again" and "put_IsSubscribed off".
struct Step {
    std::string name;
    HRESULT hr;
};

// The scenario; each step's result in order. A step whose object a failed step did not produce
// is left out.
std::vector<Step> Scenario(IOPCAutoServer* server, const wchar_t* progId) {
    std::vector<Step> steps;
    // The call is an argument, so it has already run when its result is stored. A failure is only
    // recorded and the scenario goes on, which shows what one failed call does to the later ones.
    auto step = [&](const char* name, HRESULT hr) { steps.push_back({name, hr}); };
    step("Connect", server->Connect(Bstr(progId).Get(), Missing()));
    LONG number = 0;
    SHORT shortNumber = 0;
    DATE date = 0;
    Bstr text;
    step("get_LocaleID", server->get_LocaleID(&number));
    step("put_ClientName", server->put_ClientName(Bstr(L"faults").Get()));
    step("get_ServerState", server->get_ServerState(&number));
    step("get_StartTime", server->get_StartTime(&date));
    step("get_MajorVersion", server->get_MajorVersion(&shortNumber));
    step("get_VendorInfo", server->get_VendorInfo(text.Put()));
    step("GetErrorString", server->GetErrorString(static_cast<LONG>(0xC0040007), text.Put()));
    {
        VARIANT locales;
        VariantInit(&locales);
        step("QueryAvailableLocaleIDs", server->QueryAvailableLocaleIDs(&locales));
        VariantClear(&locales);
        SafeArray ids, descriptions, types, values, errors, newIds;
        LONG count = 0;
        step("QueryAvailableProperties", server->QueryAvailableProperties(Bstr(L"Static.Int4").Get(), &count, ids.Put(),
                                                                           descriptions.Put(), types.Put()));
        SafeArray props = Longs({1, 2, 100});
        // The automation methods take the address of a SAFEARRAY pointer, so each input array gets
        // a local pointer variable. This one serves both property calls, and props must outlive
        // them.
        SAFEARRAY* pp = props.Get();
        step("GetItemProperties", server->GetItemProperties(Bstr(L"Static.Int4").Get(), 3, &pp, values.Put(), errors.Put()));
        step("LookupItemIDs", server->LookupItemIDs(Bstr(L"Static.Int4").Get(), 3, &pp, newIds.Put(), errors.Put()));
    }

    ComPtr<IOPCGroups> groups;
    step("get_OPCGroups", server->get_OPCGroups(groups.Put()));
    ComPtr<IOPCGroup> group;
    // A failed get_OPCGroups leaves the pointer empty. The same test on each later object turns a
    // failed creation into missing steps instead of a null dereference.
    if (groups) step("groups.Add", groups->Add(Missing(), group.Put()));
    ComPtr<OPCItems> items;
    std::vector<LONG> handles;
    if (group) {
        step("put_UpdateRate", group->put_UpdateRate(200));
        step("get_UpdateRate", group->get_UpdateRate(&number));
        step("put_IsActive", group->put_IsActive(VARIANT_TRUE));
        step("put_Name", group->put_Name(Bstr(L"Faulty").Get()));
        step("get_OPCItems", group->get_OPCItems(items.Put()));
    }
    if (items) {
        std::vector<LONG> added;
        step("AddItems", AddItems(items.Get(), {L"Static.Int4", L"Writable.Int4", L"Writable.Real8"}, &added));
        // AddItems gives 0 for a refused item, and no elements at all when the output array is
        // null. Dropping the zeros turns 5, 0, 7 into 5, 7, so the calls below get accepted
        // handles alone.
        for (LONG h : added)
            if (h) handles.push_back(h);
        SafeArray ids = Strings({L"Static.Int4", L"No.Such.Item"}), errors;
        SAFEARRAY* ip = ids.Get();
        step("Validate", items->Validate(2, &ip, errors.Put(), Missing(), Missing()));
    }
    // handles[0] is read below, and each array is sized from the handle count, so an empty list
    // has to skip the whole block.
    if (items && !handles.empty()) {
        LONG n = static_cast<LONG>(handles.size());
        // The parallel arrays must have one element per handle. With three handles, the client
        // handles are 9, 9, 9 and the requested types are VT_R8 three times.
        SafeArray h = Longs(handles), errors, clients = Longs(std::vector<LONG>(handles.size(), 9)),
                  types = Longs(std::vector<LONG>(handles.size(), VT_R8));
        SAFEARRAY *hp = h.Get(), *cp = clients.Get(), *tp = types.Get();
        step("SetActive", items->SetActive(n, &hp, VARIANT_TRUE, errors.Put()));
        step("SetClientHandles", items->SetClientHandles(n, &hp, &cp, errors.Put()));
        step("SetDataTypes", items->SetDataTypes(n, &hp, &tp, errors.Put()));

        SafeArray values, readErrors;
        VARIANT qualities, stamps;
        VariantInit(&qualities);
        VariantInit(&stamps);
        step("SyncRead", group->SyncRead(OPCDevice, n, &hp, values.Put(), readErrors.Put(), &qualities, &stamps));
        VariantClear(&qualities);
        VariantClear(&stamps);
        SafeArray writeValues = SafeArray::Create(VT_VARIANT, handles.size());
        {
            SafeArrayData<VARIANT> data(writeValues.Get());
            // Gives the items distinct values: 3, 4 and 5 for three handles. The inner scope ends
            // the array access before the array is passed to SyncWrite.
            for (size_t i = 0; i < handles.size(); ++i) data[i] = I4(static_cast<LONG>(i + 3));
        }
        SAFEARRAY* vp = writeValues.Get();
        step("SyncWrite", group->SyncWrite(n, &hp, &vp, errors.Put()));
        ComPtr<OPCItem> item;
        step("GetOPCItem", items->GetOPCItem(handles[0], item.Put()));
        if (item) {
            VARIANT value;
            VariantInit(&value);
            step("OPCItem.Read", ReadItem(item.Get(), &value));
            VariantClear(&value);
            step("OPCItem.Write", item->Write(I4(5)));
        }
        step("put_IsSubscribed", group->put_IsSubscribed(VARIANT_TRUE));
        LONG cancel = 0;
        step("AsyncRead", group->AsyncRead(n, &hp, errors.Put(), 1, &cancel));
        // Reuses the values of SyncWrite, so writeValues has to stay alive up to here.
        step("AsyncWrite", group->AsyncWrite(n, &hp, &vp, errors.Put(), 2, &cancel));
        step("AsyncRefresh", group->AsyncRefresh(OPCDevice, 3, &cancel));
        // All three async calls write to the same variable, so in a clean run this cancels the
        // refresh, the last one started.
        step("AsyncCancel", group->AsyncCancel(cancel));
        step("put_IsSubscribed off", group->put_IsSubscribed(VARIANT_FALSE));
        // item is still in scope, so the items are removed while the client holds a reference to
        // one of them.
        step("items.Remove", RemoveItems(items.Get(), handles));
    }

    ComPtr<OPCBrowser> browser;
    step("CreateBrowser", server->CreateBrowser(browser.Put()));
    if (browser) {
        step("ShowBranches", browser->ShowBranches());
        // The position matters for what follows: GetItemID is given the leaf name "Int4" below
        // this branch, whereas GetAccessPaths is given the full item ID.
        step("MoveDown", browser->MoveDown(Bstr(L"Static").Get()));
        step("ShowLeafs", browser->ShowLeafs(Missing()));
        step("GetItemID", browser->GetItemID(Bstr(L"Int4").Get(), text.Put()));
        VARIANT paths;
        VariantInit(&paths);
        step("GetAccessPaths", browser->GetAccessPaths(Bstr(L"Static.Int4").Get(), &paths));
        VariantClear(&paths);
        step("MoveToRoot", browser->MoveToRoot());
    }
    browser.Reset();

    if (group && groups) {
        LONG handle = 0;
        // Not recorded as a step. If it fails without setting the handle, Remove is called with 0
        // and its own result shows the failure.
        group->get_ServerHandle(&handle);
        step("groups.Remove", groups->Remove(I4(handle)));
    }
    if (groups) {
        ComPtr<IOPCGroup> second;
        // The first group has just been removed by handle, so RemoveAll needs a new one to work
        // on. The reference to it is held across that call.
        step("groups.Add again", groups->Add(Missing(), second.Put()));
        step("RemoveAll", groups->RemoveAll());
    }
    // Runs even when Connect or a later step failed, because the caller uses the same server
    // object for the next connection. The group and items references are released only after it,
    // on return.
    step("Disconnect", server->Disconnect());
    return steps;
}

// The component still works: a fresh connection through the same server object reads an item.
std::string StillWorks(IOPCAutoServer* server, const wchar_t* progId) {
    // Returns the name of the call that failed, or an empty string when the read gave the expected
    // value.
    if (FAILED(server->Connect(Bstr(progId).Get(), Missing()))) return "Connect";
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    server->get_OPCGroups(groups.Put());
    if (FAILED(groups->Add(Missing(), group.Put()))) return "groups.Add";
    group->get_OPCItems(items.Put());
    std::vector<LONG> handles;
    if (FAILED(AddItems(items.Get(), {L"Static.Int4"}, &handles)) || handles.size() != 1) return "AddItems";
    ComPtr<OPCItem> item;
    items->GetOPCItem(handles[0], item.Put());
    VARIANT value;
    VariantInit(&value);
    // Without an item the value stays VT_EMPTY from VariantInit, so the type check below is still
    // defined and the detail text reports type 0.
    HRESULT hr = item ? ReadItem(item.Get(), &value) : E_FAIL;
    bool ok = SUCCEEDED(hr) && V_VT(&value) == VT_I4 && V_I4(&value) == 123456;
    char detail[64];
    // Formatted before VariantClear, which would reset the type that the text reports.
    snprintf(detail, sizeof(detail), "OPCItem.Read (0x%08lX, type %u)", static_cast<unsigned long>(hr), V_VT(&value));
    VariantClear(&value);
    if (!ok) return detail;
    server->Disconnect();
    return "";
}

// The server methods named in a call log ("Interface::Method ..." lines).
std::set<std::wstring> Methods(IOPCSimControl* control) {
    // A set, because the log can name a method many times while the test needs one pair of runs
    // for each.
    std::set<std::wstring> methods;
    Bstr log;
    if (!control || FAILED(control->GetCallLog(log.Put()))) return methods;
    std::wstring text = ToString(log.Get());
    size_t start = 0;
    // Takes only lines ended by a newline. The name runs to the first space, or is the whole line
    // if there is none: "IOPCCommon::GetLocaleID x" gives "IOPCCommon::GetLocaleID". Lines without
    // "::" are dropped.
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
        std::wstring line = text.substr(start, end - start);
        std::wstring name = line.substr(0, line.find(L' '));
        if (name.find(L"::") != std::wstring::npos) methods.insert(name);
    }
    return methods;
}

// Server calls whose failure the component reports otherwise, as specified: results not looked
// at (unadvise calls), a missing shutdown connection point (nothing reported), calls whose failure
// is traced but answered with S_OK (the cached locale ID, the 1.0 data advise), and the activation
// after AddItems (its own ERROR line without the server's code; the items stay inactive).
struct Reported {
    // Must equal the full "Interface::Method" name taken from the call log.
    const wchar_t* method;
    // Whether some scenario step returns kFaultCode itself.
    bool returned;
    // Whether the trace log shows kFaultCode.
    bool traced;
};
// Lists exceptions only: a method not named here must both return the code and trace it. The check
// works in both directions, so an entry also fails the test when the code turns up where false is
// given.
const Reported kOtherwiseReported[] = {
    {L"IConnectionPoint::Unadvise", false, false},
    {L"IDataObject::DUnadvise", false, false},
    {L"IConnectionPointContainer::FindConnectionPoint", false, false},
    {L"IOPCCommon::GetLocaleID", false, true},
    {L"IDataObject::DAdvise", false, true},
    {L"IOPCItemMgt::SetActiveState", false, false},
    // The local text of the code is the answer; without one, a MISC line and E_FAIL.
    {L"IOPCServer::GetErrorString", false, false},
};

class Faults : public ::testing::TestWithParam<Flavour> {};

TEST_P(Faults, EveryServerCallFailingOnce) {
    // Static, so it is built once, before the first component object is created, and shared by all
    // flavours. Its read offset carries over from one flavour to the next.
    static TraceTail trace(L"faults_test", 0x0001);
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    const Flavour& f = GetParam();
    if (f.local) {
        ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
    }
    Watchdog dog;
    std::vector<std::string> faults;
    size_t runs = 0;
    {
        SimSpy spy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, CLSCTX_INPROC_SERVER,
                   SimSpy::KeepLast);
        // Only a missing local server is a reason to skip; an in-process simulation that cannot be
        // created fails the test in the next line.
        if (f.local && FAILED(spy.Status())) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(spy.Status(), S_OK);
        ComPtr<IUnknown> serverList = KeepServerListRunning();
        // Across processes one more client keeps the EXE running between connections.
        ComPtr<IUnknown> keeper;
        if (f.local) {
            ASSERT_EQ(CoCreateInstance(*f.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, keeper.PutVoid()),
                      S_OK);
        }

        // One object serves every run, so damage left behind by one fault shows up in the next
        // connection.
        ComPtr<IOPCAutoServer> server;
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()), S_OK);
        std::vector<Step> clean;
        {
            Watched watch(dog, "the scenario without faults");
            clean = Scenario(server.Get(), f.progId);
        }
        // Must be read before another connection is made, while the last control is still that of
        // the clean run.
        std::set<std::wstring> methods = Methods(spy.Last());
        // Guards against a test that passes without doing anything: with an empty call log, the
        // loop below would not run at all.
        ASSERT_GE(methods.size(), 10u);
        // Discards the text of the clean run, so that the first faulty run starts at its own
        // lines.
        trace.Next();

        for (const std::wstring& method : methods) {
            for (bool nullOutputs : {false, true}) {
                std::string where = Narrow(method) + (nullOutputs ? " succeeding with null outputs" : " failing");
                // Arms the fault when the simulation object is created, so that even calls made
                // during Connect can fail. The final argument 1 limits it to a single call.
                spy.onCreate = [&](IOPCSimControl* control) {
                    control->SetFault(method.c_str(), nullOutputs ? S_OK : kFaultCode,
                                      nullOutputs ? SIM_FAULT_NULL_OUTPUTS : 0, 1);
                };
                std::vector<Step> steps;
                {
                    Watched watch(dog, where);
                    steps = Scenario(server.Get(), f.progId);
                }
                // The hook refers to loop variables, and the StillWorks connection below must run
                // without a fault.
                spy.onCreate = nullptr;
                ++runs;
                // Read in both variants, so that text from the null-output run is not taken for
                // the next method's. What StillWorks writes later falls into the next run's text.
                std::string written = trace.Next();
                // With null outputs the call answers S_OK, so there is no code to look for; that
                // variant is judged by StillWorks alone.
                if (!nullOutputs) {
                    Reported expected = {method.c_str(), true, true};
                    for (const Reported& r : kOtherwiseReported)
                        if (method == r.method) expected = r;
                    bool returned = false;
                    for (const Step& s : steps) returned |= s.hr == kFaultCode;
                    bool traced = written.find("Error=[0x80047777]") != std::string::npos;
                    if (returned != expected.returned)
                        faults.push_back(where + (returned ? ": a member returned" : ": no member returned") + " the server's code");
                    if (traced != expected.traced)
                        faults.push_back(where + (traced ? ": a" : ": no") + " trace line with the server's code");
                }
                // Steps after the failing one still work as they did without faults.
                std::string failedSteps;
                // Leaves out successes, the injected code and steps that also failed in the clean
                // run. The remainder is only printed, since a step may fail merely because it
                // depends on the failed one.
                for (const Step& s : steps) {
                    if (SUCCEEDED(s.hr) || s.hr == kFaultCode) continue;
                    auto same = std::find_if(clean.begin(), clean.end(), [&](const Step& c) { return c.name == s.name; });
                    if (same != clean.end() && FAILED(same->hr)) continue;
                    char code[16];
                    snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(s.hr));
                    failedSteps += " " + s.name + "=" + code;
                }
                if (!failedSteps.empty()) printf("[ faults ] %s: other steps failed:%s\n", where.c_str(), failedSteps.c_str());
                std::string broken;
                {
                    Watched watch(dog, where + ": the next connection");
                    broken = StillWorks(server.Get(), f.progId);
                }
                if (!broken.empty()) faults.push_back(where + ": afterwards " + broken + " fails");
            }
        }
        // Everything that keeps a simulation server alive must go before ExpectNothingLeft, which
        // expects the EXE to have ended or the live counts to be zero.
        server.Reset();
        spy.created.clear();
        keeper.Reset();
        serverList.Reset();
    }
    printf("[ faults ] %s: %zu scenario runs, one per server method and fault\n", f.name, runs);
    // Reported together at the end, so one wrong method does not hide the results of the others.
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(Flavours, Faults, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
