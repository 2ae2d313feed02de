// The error object of failing members, as C++ callers see it: ISupportErrorInfo on every object,
// GetErrorInfo after an early-bound call, and the EXCEPINFO of IDispatch::Invoke. One table of
// failures; each runs early-bound and late-bound against a fresh connection.
#include <windows.h>
#include <oleauto.h>
#include <functional>
#include <string>
#include <vector>

#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace {

const HRESULT kSimDeviceError = static_cast<HRESULT>(0xC0041000);  // known to the simulation only

// A connected server object with a group and two items: a read-only and a writable one.
struct World {
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    ComPtr<OPCItem> readOnly;
    IOPCSimControl* sim = nullptr;
};

HRESULT Build(SimSpy& spy, World& w) {
    HRESULT hr = CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                  w.server.PutVoid());
    if (SUCCEEDED(hr)) hr = w.server->Connect(Bstr(L"OPCSim.DA20").Get(), Arg::Missing());
    if (SUCCEEDED(hr)) hr = w.server->get_OPCGroups(w.groups.Put());
    if (SUCCEEDED(hr)) hr = w.groups->Add(Arg::Str(L"errors"), w.group.Put());
    if (SUCCEEDED(hr)) hr = w.group->get_OPCItems(w.items.Put());
    if (SUCCEEDED(hr)) hr = w.items->AddItem(Bstr(L"ReadOnly.Int4").Get(), 1, w.readOnly.Put());
    w.sim = spy.Last();
    return hr;
}

// The error object this thread holds, read (and so taken) as a caller does.
struct Taken {
    HRESULT hr = E_FAIL;
    std::wstring source, description;
    GUID guid = GUID_NULL;
};
Taken TakeErrorInfo() {
    Taken t;
    ComPtr<IErrorInfo> info;
    t.hr = GetErrorInfo(0, info.Put());
    if (t.hr != S_OK || !info) return t;
    Bstr source, description;
    info->GetSource(source.Put());
    info->GetDescription(description.Put());
    info->GetGUID(&t.guid);
    t.source = ToString(source.Get());
    t.description = ToString(description.Get());
    return t;
}

// A late-bound call by name: the member's DISPID, then Invoke with the arguments in order.
struct LateCall {
    IDispatch* object;
    const wchar_t* member;
    WORD flags;
    std::vector<Arg> args;
};
template <class... A>
LateCall Late(IDispatch* object, const wchar_t* member, WORD flags, A&&... args) {
    LateCall call{object, member, flags, {}};
    (call.args.push_back(std::move(args)), ...);
    return call;
}
HRESULT InvokeByName(const LateCall& call, EXCEPINFO& excep) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(call.member)};
    HRESULT hr = call.object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed;
    for (auto it = call.args.rbegin(); it != call.args.rend(); ++it) reversed.push_back(*it);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.data(), call.flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), call.flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    Variant result;
    UINT argErr = 0;
    return call.object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, call.flags, &params, result.Get(), &excep,
                               &argErr);
}

struct Row {
    const char* name;
    std::function<void(World&)> prepare;
    std::function<HRESULT(World&)> early;
    std::function<LateCall(World&)> late;
    HRESULT code;
    const wchar_t* source;
    const wchar_t* description;
    const IID* iid;  // of the object's dual interface
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"unknown item", nullptr,
     [](World& w) { ComPtr<OPCItem> item; return w.items->AddItem(Bstr(L"No.Such.Item").Get(), 2, item.Put()); },
     [](World& w) { return Late(w.items.Get(), L"AddItem", DISPATCH_METHOD, Arg::Str(L"No.Such.Item"), Arg::I4(2)); },
     OPC_E_UNKNOWNITEMID, L"OPCItems.AddItem", L"The item is no longer available in the server address space.", &IID_OPCItems},
    {"write refused by the access rights", nullptr,
     [](World& w) { return w.readOnly->Write(Arg::I4(5)); },
     [](World& w) { return Late(w.readOnly.Get(), L"Write", DISPATCH_METHOD, Arg::I4(5)); },
     OPC_E_BADRIGHTS, L"OPCItem.Write", L"The item's access rights do not allow the operation.", &IID_OPCItem},
    {"argument check", nullptr,
     [](World& w) { return w.server->Connect(Bstr(L"OPCSim.DA20").Get(), Arg::I4(7)); },
     [](World& w) { return Late(w.server.Get(), L"Connect", DISPATCH_METHOD, Arg::Str(L"OPCSim.DA20"), Arg::I4(7)); },
     E_INVALIDARG, L"OPCServer.Connect", L"OPCServer.Connect: Node is a 'VT_I4 [3]' instead of a 'VT_BSTR [8]'.", &IID_IOPCAutoServer},
    {"member of a removed group",
     [](World& w) { ASSERT_TRUE(SUCCEEDED(w.groups->Remove(Arg::Str(L"errors")))); },  // OPC_S_INUSE: still held
     [](World& w) { LONG rate = 0; return w.group->get_UpdateRate(&rate); },
     [](World& w) { return Late(w.group.Get(), L"UpdateRate", DISPATCH_PROPERTYGET); },
     E_FAIL, L"OPCGroup.UpdateRate", L"OPCGroup.UpdateRate: the group was removed, or its server was disconnected.", &IID_IOPCGroup},
    {"member while disconnected",
     [](World& w) { ASSERT_EQ(w.server->Disconnect(), S_OK); },
     [](World& w) { ComPtr<IOPCGroup> group; return w.groups->Add(Arg::Str(L"later"), group.Put()); },
     [](World& w) { return Late(w.groups.Get(), L"Add", DISPATCH_METHOD, Arg::Str(L"later")); },
     E_FAIL, L"OPCGroups.Add",
     L"OPCGroups.Add: the server object is not connected to an OPC server (call Connect first).", &IID_IOPCGroups},
    {"server method failing with a code of its own",
     [](World& w) { ASSERT_EQ(w.sim->SetFault(L"SetState", kSimDeviceError, 0, -1), S_OK); },
     [](World& w) { return w.group->put_UpdateRate(500); },
     [](World& w) { return Late(w.group.Get(), L"UpdateRate", DISPATCH_PROPERTYPUT, Arg::I4(500)); },
     kSimDeviceError, L"OPCGroup.UpdateRate", L"The simulated device did not answer.", &IID_IOPCGroup},
    {"the server's words in the server object's locale",
     [](World& w) {
         ASSERT_EQ(w.server->put_LocaleID(0x0407), S_OK);
         ASSERT_EQ(w.sim->SetFault(L"SetState", kSimDeviceError, 0, -1), S_OK);
     },
     [](World& w) { return w.group->put_UpdateRate(500); },
     [](World& w) { return Late(w.group.Get(), L"UpdateRate", DISPATCH_PROPERTYPUT, Arg::I4(500)); },
     kSimDeviceError, L"OPCGroup.UpdateRate", L"Das simulierte Ger\u00E4t hat nicht geantwortet.", &IID_IOPCGroup},
};

// A fresh connection for each test.
class Connected : public ::testing::Test {
protected:
    ComApartment com;
    std::unique_ptr<SimSpy> spy;
    World w;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        spy.reset(new SimSpy(kSimDA20InProc, CLSCTX_INPROC_SERVER));
        ASSERT_EQ(spy->Status(), S_OK);
        ASSERT_EQ(Build(*spy, w), S_OK);
    }
    void TearDown() override {
        w = World{};
        spy->created.clear();
        spy.reset();
    }
};

class ErrorInfo : public Connected, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Connected::SetUp());
        if (GetParam().prepare) GetParam().prepare(w);
    }
};

TEST_P(ErrorInfo, EarlyBoundCallerGetsTheErrorObject) {
    const Row& row = GetParam();
    EXPECT_EQ(row.early(w), row.code);
    Taken t = TakeErrorInfo();
    ASSERT_EQ(t.hr, S_OK);
    EXPECT_EQ(t.source, row.source);
    EXPECT_EQ(t.description, row.description);
    EXPECT_TRUE(IsEqualGUID(t.guid, *row.iid));
    EXPECT_EQ(TakeErrorInfo().hr, S_FALSE);  // taken once
}

TEST_P(ErrorInfo, LateBoundCallerGetsTheException) {
    const Row& row = GetParam();
    EXCEPINFO excep{};
    EXPECT_EQ(InvokeByName(row.late(w), excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, row.code);
    EXPECT_EQ(ToString(excep.bstrSource), row.source);
    EXPECT_EQ(ToString(excep.bstrDescription), row.description);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
}

INSTANTIATE_TEST_SUITE_P(Failures, ErrorInfo, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// Every object answers ISupportErrorInfo: S_OK for its dual interface, S_FALSE for another.
TEST_F(Connected, EveryObjectAnswersISupportErrorInfoForItsDualInterface) {
    ComPtr<OPCBrowser> browser;
    ASSERT_EQ(w.server->CreateBrowser(browser.Put()), S_OK);
    ComPtr<IOPCActivator> activator;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                               activator.PutVoid()),
              S_OK);
    struct Case {
        IUnknown* object;
        IID dual;
        IID other;
    } cases[] = {
        {w.server.Get(), IID_IOPCAutoServer, IID_IOPCShutdown},
        {w.groups.Get(), IID_IOPCGroups, IID_IConnectionPointContainer},
        {w.group.Get(), IID_IOPCGroup, IID_IOPCDataCallback},
        {w.items.Get(), IID_OPCItems, IID_IDispatch},
        {w.readOnly.Get(), IID_OPCItem, IID_IDispatch},
        {browser.Get(), IID_OPCBrowser, IID_IDispatch},
        {activator.Get(), IID_IOPCActivator, IID_IDispatch},
    };
    for (const Case& c : cases) {
        ComPtr<ISupportErrorInfo> support;
        ASSERT_EQ(c.object->QueryInterface(IID_ISupportErrorInfo, support.PutVoid()), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(c.dual), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(c.other), S_FALSE);
    }
}

// A caller looks for the error object after a failure only; still, a success leaves none
// behind, and a late-bound success after an early-bound failure raises nothing.
TEST_F(Connected, SuccessAfterAFailureLeavesNoText) {
    ASSERT_EQ(w.readOnly->Write(Arg::I4(5)), OPC_E_BADRIGHTS);  // its error object not taken
    LONG rate = 0;
    ASSERT_EQ(w.group->get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(TakeErrorInfo().hr, S_FALSE);

    ASSERT_EQ(w.readOnly->Write(Arg::I4(5)), OPC_E_BADRIGHTS);
    EXCEPINFO excep{};
    EXPECT_EQ(InvokeByName(Late(w.group.Get(), L"UpdateRate", DISPATCH_PROPERTYGET), excep), S_OK);
    EXPECT_EQ(excep.bstrDescription, nullptr);
    EXPECT_EQ(TakeErrorInfo().hr, S_FALSE);
}

}  // namespace
