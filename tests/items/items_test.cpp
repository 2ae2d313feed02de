// The items collection and the item, as a client uses them: the registered DLL through COM,
// server -> group -> items against the simulation OPC server (DA 2.0 and DA 1.0, in-process and,
// when its EXE is registered, across processes), checked through the simulation's call log.
//
// To reach the simulation server object that the component creates, the test registers a
// class object of its own for the simulation's CLSID in this apartment (COM asks registered
// class objects first); it creates the real server through the real class object and keeps
// the server's control interface.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace {

// Fills by absolute index from 0, because SafeArrayPutElement counts from the array's own lower
// bound; the array therefore has to be created with lower bound 0.
SafeArray Shorts(const std::vector<SHORT>& values) {
    SafeArray sa = SafeArray::Create(VT_I2, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        SHORT v = values[i];
        SafeArrayPutElement(sa.Get(), &i, &v);
    }
    return sa;
}

// The elements of a result array, after checking its shape (one dimension, lower bound 0).
std::vector<LONG> Elements(SAFEARRAY* sa, size_t expectedCount) {
    std::vector<LONG> out;
    const ULONG n = ResultShape(sa, VT_I4);
    // The count is compared only when there is an array, so a null array raises no count failure
    // here.
    if (sa) {
        EXPECT_EQ(n, expectedCount);
    }
    // Starting at index 0 relies on the shape check above. v is reset for each element, so a
    // failed read adds 0 and not the previous element.
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        LONG v = 0;
        SafeArrayGetElement(sa, &i, &v);
        out.push_back(v);
    }
    return out;
}

// Plain substring match: a part that could also be the start of a longer value needs its own
// delimiter in the text passed.
bool Has(const std::wstring& line, const std::wstring& part) {
    return line.find(part) != std::wstring::npos;
}
// The value of key=... in a log line.
std::wstring Field(const std::wstring& line, const std::wstring& key) {
    // The leading space and the '=' make the key match as a whole word, so "active" is not found
    // inside a longer key ending in "active". A key at the very start of the line, with no space
    // before it, is not found either.
    size_t at = line.find(L" " + key + L"=");
    if (at == std::wstring::npos) return L"";
    // Steps over the space, the key and the '='. For " handles=5,6" that is 7 + 2 = 9 characters,
    // which lands on the '5'.
    at += key.size() + 2;
    // The value ends at the next space. For the last field find returns npos, and npos - at is
    // still at least the length left, so substr takes the rest of the line.
    return line.substr(at, line.find(L' ', at) - at);
}

// handles and errors run parallel to the requested IDs and stay empty when the call fails, so a
// test has to assert hr before it indexes them.
struct AddResult {
    HRESULT hr;
    std::vector<LONG> handles;
    std::vector<LONG> errors;
};

// Runs each test once per server flavour, with a connected server, one group and its empty items
// collection already in place. The apartment is declared first and so destroyed last, after every
// interface pointer that depends on it.
class Items : public ::testing::TestWithParam<Flavour> {
protected:
    ComApartment com;
    std::unique_ptr<SimSpy> spy;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;

    // The spy has to exist before Connect, since Connect makes the component create the simulation
    // server and the spy's class object must be registered by then. A fatal failure or skip here
    // keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        const Flavour& f = GetParam();
        spy.reset(new SimSpy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER));
        // Only the cross-process flavour may be skipped, because it depends on a registered EXE.
        // For an in-process flavour the same failure fails the test on the next line.
        if (f.local && FAILED(spy->Status())) GTEST_SKIP() << "local simulation server not available: 0x" << std::hex << spy->Status();
        ASSERT_EQ(spy->Status(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IOPCAutoServer, server.PutVoid()), S_OK);
        ASSERT_EQ(server->Connect(Bstr(f.progId).Get(), Missing()), S_OK);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        ASSERT_EQ(groups->Add(Missing(), group.Put()), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        // Proves that the component's server was really created through the spy. The tests use
        // Sim() without checking it again.
        ASSERT_TRUE(Sim());
        // Drops what connecting and adding the group logged, so that the exact call counts in the
        // tests cover only their own calls.
        Sim()->ClearCallLog();
    }
    // Releases from the items up to the server, and the spy last. Members may already be empty,
    // after a SetUp that stopped early or a test that let go of them itself, hence the check
    // before Disconnect.
    void TearDown() override {
        items.Reset();
        group.Reset();
        groups.Reset();
        if (server) server->Disconnect();
        server.Reset();
        spy.reset();
    }
    // Asks the spy on every call, so it can be used only while spy is set, between SetUp and
    // TearDown.
    IOPCSimControl* Sim() { return spy->Last(); }

    // Adds the IDs through AddItems and returns the call's code with the per-position results.
    // types and paths go through as given; by default they are omitted optional arguments.
    AddResult Add(const std::vector<const wchar_t*>& ids, std::vector<LONG> clients = {},
                  VARIANT types = Missing(), VARIANT paths = Missing()) {
        // Without client handles the items get 100, 101 and so on by position; three IDs give 100,
        // 101, 102.
        if (clients.empty())
            for (size_t i = 0; i < ids.size(); ++i) clients.push_back(static_cast<LONG>(100 + i));
        SafeArray idArray = Strings(ids), clientArray = Longs(clients);
        // AddItems takes the address of an array pointer. The raw pointers only borrow, and the
        // SafeArray objects keep ownership until the call is over.
        SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
        SafeArray handles, errors;
        AddResult r;
        r.hr = items->AddItems(static_cast<LONG>(ids.size()), &idp, &cp, handles.Put(),
                               errors.Put(), types, paths);
        if (SUCCEEDED(r.hr)) {
            r.handles = Elements(handles.Get(), ids.size());
            r.errors = Elements(errors.Get(), ids.size());
        }
        return r;
    }
    // A failed lookup is recorded but does not stop the test, and callers use the result at once,
    // so pass only handles of items that are still in the table.
    ComPtr<OPCItem> ByHandle(LONG handle) {
        ComPtr<OPCItem> item;
        EXPECT_EQ(items->GetOPCItem(handle, item.Put()), S_OK);
        return item;
    }
    LONG Count() {
        // Starts at -1 so that a call which writes nothing cannot pass for an empty collection.
        LONG n = -1;
        EXPECT_EQ(items->get_Count(&n), S_OK);
        return n;
    }
    // A batch member over handles that returns an Errors array.
    std::vector<LONG> Errors(HRESULT expected, LONG count, SafeArray& errors) {
        return expected == S_OK ? Elements(errors.Get(), static_cast<size_t>(count))
                                : std::vector<LONG>{};
    }
};

// ---------------------------------------------------------------------------------------------

TEST_P(Items, AddItemsKeepsAcceptedItemsAndActivatesThem) {
    // The refused ID sits in the middle, so the results show that later positions are not shifted:
    // position 2 must still get its own handle and error.
    AddResult r = Add({L"Static.Int4", L"No.Such.Item", L"Writable.Int4"}, {11, 22, 33});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_NE(r.handles[0], 0);
    EXPECT_EQ(r.handles[1], 0);
    EXPECT_NE(r.handles[2], 0);
    EXPECT_EQ(r.errors, (std::vector<LONG>{S_OK, OPC_E_UNKNOWNITEMID, S_OK}));
    EXPECT_EQ(Count(), 2);

    // The item handle goes to the server as hClient, inactive; one SetActiveState follows for
    // the two accepted items, with the server's own handles.
    auto adds = Calls(Sim(), L"IOPCItemMgt::AddItems");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_TRUE(Has(adds[0], L"active=0,0,0")) << adds[0];
    std::wstring hClients = Field(adds[0], L"hClient");
    // Compares the first of the comma-separated hClient values. The cast to DWORD prints the
    // handle unsigned; as a LONG, a handle with its top bit set would print as a negative number.
    EXPECT_EQ(hClients.substr(0, hClients.find(L',')), std::to_wstring(static_cast<DWORD>(r.handles[0])));
    auto activations = Calls(Sim(), L"IOPCItemMgt::SetActiveState");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_TRUE(Has(activations[0], L"count=2")) << activations[0];
    EXPECT_TRUE(Has(activations[0], L"active=1"));
    std::wstring serverHandles = Field(activations[0], L"handles");
    // The first handle in the activation must differ from the item's own handle, which tells the
    // two kinds of handle apart.
    EXPECT_NE(serverHandles.substr(0, serverHandles.find(L',')),
              std::to_wstring(static_cast<DWORD>(r.handles[0])));

    // Table order, 1-based Item, and the item's properties.
    ComPtr<OPCItem> first, second;
    VARIANT one = {};
    V_VT(&one) = VT_I4;
    V_I4(&one) = 1;
    ASSERT_EQ(items->Item(one, first.Put()), S_OK);
    // Item 2 is the third requested ID: the refused position has no place in the table, so the
    // expected handle below is r.handles[2].
    V_I4(&one) = 2;
    ASSERT_EQ(items->Item(one, second.Put()), S_OK);
    LONG value = 0;
    EXPECT_EQ(first->get_ServerHandle(&value), S_OK);
    EXPECT_EQ(value, r.handles[0]);
    EXPECT_EQ(second->get_ServerHandle(&value), S_OK);
    EXPECT_EQ(value, r.handles[2]);
    EXPECT_EQ(first->get_ClientHandle(&value), S_OK);
    EXPECT_EQ(value, 11);
    EXPECT_EQ(first->get_AccessRights(&value), S_OK);
    EXPECT_EQ(value, 1);  // readable
    EXPECT_EQ(second->get_AccessRights(&value), S_OK);
    EXPECT_EQ(value, 3);  // readable, writable
    Bstr text;
    EXPECT_EQ(first->get_ItemID(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Static.Int4");
    EXPECT_EQ(first->get_AccessPath(text.Put()), S_OK);
    // An item without an access path gives a null BSTR.
    EXPECT_EQ(text.Get(), nullptr);
    short type = -1;
    EXPECT_EQ(first->get_CanonicalDataType(&type), S_OK);
    EXPECT_EQ(type, VT_I4);
    EXPECT_EQ(first->get_RequestedDataType(&type), S_OK);
    // No type was requested, so this stays VT_EMPTY while the canonical type above comes from the
    // server.
    EXPECT_EQ(type, VT_EMPTY);
    VARIANT_BOOL active = 0;
    EXPECT_EQ(first->get_IsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_TRUE);
    active = 0;  // the item after the refused position is activated too
    EXPECT_EQ(second->get_IsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_TRUE);
    // Before any data: empty value, quality 0, the DATE of FILETIME 0.
    Variant v;
    EXPECT_EQ(first->get_Value(v.Get()), S_OK);
    EXPECT_EQ(v.Type(), VT_EMPTY);
    EXPECT_EQ(first->get_Quality(&value), S_OK);
    EXPECT_EQ(value, 0);
    DATE stamp = 0;
    EXPECT_EQ(first->get_TimeStamp(&stamp), S_OK);
    // A DATE counts days from 30 December 1899 and FILETIME 0 is 1 January 1601, which lies 109205
    // days earlier.
    EXPECT_EQ(stamp, -109205.0);

    // Null outputs are refused before any work.
    SAFEARRAY* none = nullptr;
    // Only the handles output is null here, and that alone is enough for E_INVALIDARG.
    EXPECT_EQ(items->AddItems(1, &none, &none, nullptr, &none, Missing(), Missing()), E_INVALIDARG);
    EXPECT_EQ(first->get_ServerHandle(nullptr), E_INVALIDARG);
}

// Sets the three defaults, adds an item, then changes a default again: the item must keep the
// values that held when it was added.
TEST_P(Items, DefaultsApplyToNewItemsOnly) {
    EXPECT_EQ(items->put_DefaultIsActive(VARIANT_FALSE), S_OK);
    EXPECT_EQ(items->put_DefaultRequestedDataType(VT_R8), S_OK);
    EXPECT_EQ(items->put_DefaultAccessPath(Bstr(L"PathA").Get()), S_OK);
    AddResult r = Add({L"Static.Int4"});
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.errors[0], S_OK);
    // With the default inactive, the add is not followed by an activation call at all.
    EXPECT_TRUE(Calls(Sim(), L"IOPCItemMgt::SetActiveState").empty());
    auto adds = Calls(Sim(), L"IOPCItemMgt::AddItems");
    ASSERT_EQ(adds.size(), 1u);
    // The log writes an item as ID@path, so this shows the default access path reaching the
    // server.
    EXPECT_TRUE(Has(adds[0], L"items=Static.Int4@PathA")) << adds[0];
    // 5 is the number of VT_R8, the default requested type set above.
    EXPECT_TRUE(Has(adds[0], L"vt=5")) << adds[0];

    // Changed after the add; the item must still report VT_R8 below.
    EXPECT_EQ(items->put_DefaultRequestedDataType(VT_I2), S_OK);
    ComPtr<OPCItem> item = ByHandle(r.handles[0]);
    // -1 is VARIANT_TRUE, so the VARIANT_FALSE expected next can only come from the call.
    VARIANT_BOOL active = -1;
    EXPECT_EQ(item->get_IsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_FALSE);
    short type = 0;
    EXPECT_EQ(item->get_RequestedDataType(&type), S_OK);
    EXPECT_EQ(type, VT_R8);
    Bstr path;
    EXPECT_EQ(item->get_AccessPath(path.Put()), S_OK);
    EXPECT_EQ(ToString(path.Get()), L"PathA");

    // The defaults read back as stored; DefaultIsActive reads as a VARIANT_BOOL.
    EXPECT_EQ(items->put_DefaultIsActive(5), S_OK);
    EXPECT_EQ(items->get_DefaultIsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_TRUE);
    EXPECT_EQ(items->get_DefaultRequestedDataType(&type), S_OK);
    EXPECT_EQ(type, VT_I2);
    EXPECT_EQ(items->put_DefaultAccessPath(nullptr), S_OK);
    EXPECT_EQ(items->get_DefaultAccessPath(path.Put()), S_OK);
    EXPECT_EQ(path.Get(), nullptr);

    // AddItem with the default active state: one SetActiveState for that item.
    Sim()->ClearCallLog();
    ComPtr<OPCItem> added;
    ASSERT_EQ(items->AddItem(Bstr(L"Static.Real8").Get(), 9, added.Put()), S_OK);
    EXPECT_EQ(Calls(Sim(), L"IOPCItemMgt::SetActiveState").size(), 1u);
    // added still held the item from the call before, and a refused AddItem has to leave it null.
    EXPECT_EQ(items->AddItem(Bstr(L"No.Such").Get(), 9, added.Put()), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(added.Get(), nullptr);
    // The first item and Static.Real8; the refused ID adds nothing.
    EXPECT_EQ(Count(), 2);
}

TEST_P(Items, RequestedTypesAccessPathsAndValidate) {
    // One entry per item. The third asks for VT_I4 from a string item, which the server refuses,
    // while the other two conversions are accepted.
    SafeArray types = Shorts({VT_I4, VT_R8, VT_I4});
    SafeArray paths = Strings({L"PathB", nullptr, L""});
    // These VARIANTs only borrow the arrays, which types and paths still own. Clearing them as
    // well would free the arrays twice.
    VARIANT typesArg = {}, pathsArg = {};
    V_VT(&typesArg) = VT_ARRAY | VT_I2;
    V_ARRAY(&typesArg) = types.Get();
    V_VT(&pathsArg) = VT_ARRAY | VT_BSTR;
    V_ARRAY(&pathsArg) = paths.Get();

    SafeArray ids = Strings({L"Static.Int4", L"Static.Real4", L"Static.String"});
    SAFEARRAY* idp = ids.Get();
    SafeArray errors;
    // Validate reports the same errors as a real add but leaves the table empty and sends no
    // AddItems, as the checks below show.
    ASSERT_EQ(items->Validate(3, &idp, errors.Put(), typesArg, pathsArg), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 3), (std::vector<LONG>{S_OK, S_OK, OPC_E_BADTYPE}));
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(Calls(Sim(), L"IOPCItemMgt::ValidateItems").size(), 1u);
    EXPECT_TRUE(Calls(Sim(), L"IOPCItemMgt::AddItems").empty());

    // The same IDs, types and paths, now really added: the errors match those of Validate, and
    // only the two accepted items enter the table.
    AddResult r = Add({L"Static.Int4", L"Static.Real4", L"Static.String"}, {}, typesArg, pathsArg);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.errors, (std::vector<LONG>{S_OK, S_OK, OPC_E_BADTYPE}));
    EXPECT_EQ(Count(), 2);
    Bstr path;
    EXPECT_EQ(ByHandle(r.handles[0])->get_AccessPath(path.Put()), S_OK);
    EXPECT_EQ(ToString(path.Get()), L"PathB");

    // An optional argument of another type is refused.
    VARIANT wrong = {};
    V_VT(&wrong) = VT_I4;
    EXPECT_EQ(items->Validate(3, &idp, errors.Put(), wrong, Missing()), E_INVALIDARG);
    // errors held the array of the successful Validate, so null shows that a refused call leaves
    // no old result behind.
    EXPECT_EQ(errors.Get(), nullptr);
}

// Client arrays are read at absolute indices 0..NumItems-1, never beyond them; a negative count
// is refused before anything is sized, read or sent.
TEST_P(Items, OneBasedShortArraysAndNegativeCounts) {
    // The IDs sit at indices 1 to 3 and the client handles at 0 to 2. Reading both at 0, 1, 2
    // pairs no ID with 7, Static.Int4 with 8 and Static.Int2 with 9.
    SafeArray ids = Strings({L"Static.Int4", L"Static.Int2", L"Static.Real8"}, 1);
    SafeArray clients = Longs({7, 8, 9});
    SAFEARRAY *idp = ids.Get(), *cp = clients.Get();
    SafeArray handles, errors;
    ASSERT_EQ(items->AddItems(3, &idp, &cp, handles.Put(), errors.Put(), Missing(), Missing()), S_OK);
    std::vector<LONG> e = Elements(errors.Get(), 3);
    EXPECT_EQ(e, (std::vector<LONG>{OPC_E_INVALIDITEMID, S_OK, S_OK}));
    auto adds = Calls(Sim(), L"IOPCItemMgt::AddItems");
    ASSERT_EQ(adds.size(), 1u);
    // Position 0 reads as a null ID; the last element (index 3) is never read.
    EXPECT_TRUE(Has(adds[0], L"items=null,Static.Int4,Static.Int2 ")) << adds[0];
    std::vector<LONG> h = Elements(handles.Get(), 3);
    LONG client = 0;
    EXPECT_EQ(ByHandle(h[1])->get_ClientHandle(&client), S_OK);
    EXPECT_EQ(client, 8);
    EXPECT_EQ(ByHandle(h[2])->get_ClientHandle(&client), S_OK);
    EXPECT_EQ(client, 9);

    // A handle array of the wrong element type reads as unknown handles.
    SafeArray shortHandles = Shorts({1, 2});
    SAFEARRAY* sh = shortHandles.Get();
    SafeArray newClients = Longs({5, 6});
    SAFEARRAY* nc = newClients.Get();
    // The call as a whole succeeds; the wrong element type shows only in the error of each
    // position.
    ASSERT_EQ(items->SetClientHandles(2, &sh, &nc, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 2), (std::vector<LONG>{OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));

    // From here on the log would show any of the refused calls that reached the server.
    Sim()->ClearCallLog();
    SafeArray out = Longs({1});
    SAFEARRAY* anyHandles = h.empty() ? nullptr : Longs({h[1]}).Detach();
    // Detach gave up the array so that its plain pointer can be passed by address; owned takes it
    // over again and frees it at the end of the test.
    SafeArray owned = SafeArray::Attach(anyHandles);
    EXPECT_EQ(items->AddItems(-1, &idp, &cp, handles.Put(), errors.Put(), Missing(), Missing()), E_INVALIDARG);
    // Both outputs held arrays from the calls above, so null here means that the refusal cleared
    // them.
    EXPECT_EQ(handles.Get(), nullptr);
    EXPECT_EQ(errors.Get(), nullptr);
    EXPECT_EQ(items->Validate(-1, &idp, errors.Put(), Missing(), Missing()), E_INVALIDARG);
    EXPECT_EQ(items->Remove(-1, &anyHandles, errors.Put()), E_INVALIDARG);
    EXPECT_EQ(items->SetActive(-1, &anyHandles, VARIANT_FALSE, errors.Put()), E_INVALIDARG);
    // The same array can stand for both arguments because the count is refused before either is
    // read.
    EXPECT_EQ(items->SetClientHandles(-1, &anyHandles, &anyHandles, errors.Put()), E_INVALIDARG);
    EXPECT_EQ(items->SetDataTypes(-1, &anyHandles, &anyHandles, errors.Put()), E_INVALIDARG);
    EXPECT_EQ(errors.Get(), nullptr);
    Bstr log;
    ASSERT_EQ(Sim()->GetCallLog(log.Put()), S_OK);
    EXPECT_EQ(ToString(log.Get()), L"");
    // The two items from the first AddItems are still there: none of the refused calls touched the
    // table.
    EXPECT_EQ(Count(), 2);
}

TEST_P(Items, HandleBatchesReportUnknownHandlesPerPosition) {
    AddResult r = Add({L"Static.Int4", L"Static.String"}, {1, 2});
    ASSERT_EQ(r.hr, S_OK);
    const LONG bogus = 0x7ABCDEF1;
    // A known handle beside an unknown one: each batch below must succeed as a whole and report
    // the unknown handle only at its own position.
    SafeArray handles = Longs({r.handles[0], bogus});
    SAFEARRAY* hp = handles.Get();
    SafeArray errors;

    Sim()->ClearCallLog();
    ASSERT_EQ(items->SetActive(2, &hp, VARIANT_FALSE, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 2), (std::vector<LONG>{S_OK, OPC_E_INVALIDHANDLE}));
    VARIANT_BOOL active = 0;
    EXPECT_EQ(ByHandle(r.handles[0])->get_IsActive(&active), S_OK);
    EXPECT_EQ(active, VARIANT_FALSE);
    EXPECT_EQ(ByHandle(r.handles[1])->get_IsActive(&active), S_OK);
    // The second item was not in the batch and keeps its state.
    EXPECT_EQ(active, VARIANT_TRUE);
    auto calls = Calls(Sim(), L"IOPCItemMgt::SetActiveState");
    ASSERT_EQ(calls.size(), 1u);
    // Both positions go to the server in one call; the unknown handle is not dropped from the
    // batch.
    EXPECT_TRUE(Has(calls[0], L"count=2")) << calls[0];

    SafeArray clients = Longs({77, 88});
    SAFEARRAY* cp = clients.Get();
    Sim()->ClearCallLog();
    ASSERT_EQ(items->SetClientHandles(2, &hp, &cp, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 2), (std::vector<LONG>{S_OK, OPC_E_INVALIDHANDLE}));
    LONG client = 0;
    EXPECT_EQ(ByHandle(r.handles[0])->get_ClientHandle(&client), S_OK);
    EXPECT_EQ(client, 77);
    // Client handles are kept by the component alone, so changing them makes no server call.
    EXPECT_TRUE(Calls(Sim(), L"IOPCItemMgt::SetClientHandles").empty());

    // Data types as 32-bit values, as 16-bit values, and one the server refuses.
    SafeArray types = Longs({VT_R8, VT_R8});
    SAFEARRAY* tp = types.Get();
    ASSERT_EQ(items->SetDataTypes(2, &hp, &tp, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 2), (std::vector<LONG>{S_OK, OPC_E_INVALIDHANDLE}));
    short type = 0;
    EXPECT_EQ(ByHandle(r.handles[0])->get_RequestedDataType(&type), S_OK);
    EXPECT_EQ(type, VT_R8);
    SafeArray shortTypes = Shorts({VT_R4});
    SAFEARRAY* stp = shortTypes.Get();
    // hp still holds two handles, but with a count of 1 only the first is used and only one error
    // comes back.
    ASSERT_EQ(items->SetDataTypes(1, &hp, &stp, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 1), (std::vector<LONG>{S_OK}));
    EXPECT_EQ(ByHandle(r.handles[0])->get_RequestedDataType(&type), S_OK);
    EXPECT_EQ(type, VT_R4);
    SafeArray stringHandle = Longs({r.handles[1]});
    SAFEARRAY* shp = stringHandle.Get();
    SafeArray badTypes = Longs({VT_I4});
    SAFEARRAY* btp = badTypes.Get();
    ASSERT_EQ(items->SetDataTypes(1, &shp, &btp, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 1), (std::vector<LONG>{OPC_E_BADTYPE}));
    EXPECT_EQ(ByHandle(r.handles[1])->get_RequestedDataType(&type), S_OK);
    // The refused type is not stored, although the call itself returned S_OK.
    EXPECT_EQ(type, VT_EMPTY);
}

TEST_P(Items, ItemEnumerationAndLookups) {
    AddResult r = Add({L"Static.Int4", L"Static.Real8"});
    ASSERT_EQ(r.hr, S_OK);
    ComPtr<OPCItem> item;
    // number serves the numeric types and text the string type; handle is the expected server
    // handle, 0 where the lookup must fail. The rows cover both sides of the range 1 to 2, a
    // floating-point index, which is refused even when whole, and an ID in another letter case.
    struct Case {
        VARTYPE vt;
        LONG number;
        const wchar_t* text;
        HRESULT expected;
        LONG handle;
    } cases[] = {
        {VT_I2, 1, nullptr, S_OK, r.handles[0]},
        {VT_I4, 2, nullptr, S_OK, r.handles[1]},
        {VT_I4, 0, nullptr, E_INVALIDARG, 0},
        {VT_I4, 3, nullptr, E_INVALIDARG, 0},
        {VT_R8, 1, nullptr, E_INVALIDARG, 0},
        {VT_BSTR, 0, L"Static.Real8", S_OK, r.handles[1]},
        {VT_BSTR, 0, L"static.real8", E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        Variant spec;
        V_VT(spec.Get()) = c.vt;
        if (c.vt == VT_I2) V_I2(spec.Get()) = static_cast<SHORT>(c.number);
        if (c.vt == VT_I4) V_I4(spec.Get()) = c.number;
        if (c.vt == VT_R8) V_R8(spec.Get()) = c.number;
        if (c.vt == VT_BSTR) V_BSTR(spec.Get()) = SysAllocString(c.text);
        EXPECT_EQ(items->Item(*spec.Get(), item.Put()), c.expected) << c.vt << " " << c.number;
        LONG handle = 0;
        // item is shared by all rows, so a failed lookup has to null it. If it kept the item of an
        // earlier row, handle would not stay 0.
        if (item) item->get_ServerHandle(&handle);
        EXPECT_EQ(handle, c.handle);
    }
    // A script passes its variable by reference.
    VARIANT index = {}, byRef = {};
    V_VT(&index) = VT_I4;
    V_I4(&index) = 2;
    V_VT(&byRef) = VT_BYREF | VT_VARIANT;
    // byRef only points at index, so index has to live until the call returns.
    V_VARIANTREF(&byRef) = &index;
    EXPECT_EQ(items->Item(byRef, item.Put()), S_OK);

    EXPECT_EQ(items->GetOPCItem(0x7ABCDEF1, item.Put()), E_INVALIDARG);

    ComPtr<IUnknown> unknown;
    ASSERT_EQ(items->get__NewEnum(unknown.Put()), S_OK);
    ComPtr<IEnumVARIANT> e;
    ASSERT_EQ(unknown.As(e), S_OK);
    VARIANT got[3];
    ULONG fetched = 0;
    // Asking for three with two in the table gives S_FALSE and a count of 2. Only the first
    // fetched elements of got are filled, and the loop reads and clears no others.
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    for (ULONG i = 0; i < fetched; ++i) {
        ASSERT_EQ(V_VT(&got[i]), VT_DISPATCH);
        ComPtr<OPCItem> listed;
        // The element is typed as a dispatch pointer, so the item interface is asked for
        // explicitly before its members are used.
        EXPECT_EQ(V_DISPATCH(&got[i])->QueryInterface(IID_OPCItem, listed.PutVoid()), S_OK);
        LONG handle = 0;
        listed->get_ServerHandle(&handle);
        EXPECT_EQ(handle, r.handles[i]);
        // Gives back the reference the enumerator handed over, which is why it comes after the
        // last use of the element.
        VariantClear(&got[i]);
    }
}

TEST_P(Items, ItemReadWriteAndSetters) {
    AddResult r = Add({L"Static.Int4", L"Static.UInt4", L"Writable.Real8", L"ReadOnly.Int4",
                       L"Static.ArrayUInt4"});
    ASSERT_EQ(r.hr, S_OK);
    ComPtr<OPCItem> int4 = ByHandle(r.handles[0]);

    Variant value, quality, stamp;
    // A device read fills the three outputs and the item's cache too: the getters below return the
    // same value, quality and time.
    ASSERT_EQ(int4->Read(OPC_DS_DEVICE, value.Get(), quality.Get(), stamp.Get()), S_OK);
    EXPECT_EQ(value.Type(), VT_I4);
    EXPECT_EQ(V_I4(value.Get()), 123456);
    EXPECT_EQ(quality.Type(), VT_I2);
    EXPECT_EQ(V_I2(quality.Get()), 192);
    EXPECT_EQ(stamp.Type(), VT_DATE);
    Variant cached;
    EXPECT_EQ(int4->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(V_I4(cached.Get()), 123456);
    LONG q = 0;
    EXPECT_EQ(int4->get_Quality(&q), S_OK);
    EXPECT_EQ(q, 192);
    DATE date = 0;
    EXPECT_EQ(int4->get_TimeStamp(&date), S_OK);
    EXPECT_EQ(date, V_DATE(stamp.Get()));

    // Omitted outputs stay untouched; values reach the client widened.
    VARIANT omittedQuality = Missing(), omittedStamp = Missing();
    ASSERT_EQ(ByHandle(r.handles[1])->Read(OPC_DS_CACHE, value.Get(), &omittedQuality, &omittedStamp), S_OK);
    EXPECT_EQ(value.Type(), VT_R8);
    // 4294967295 is 2^32 - 1, more than a signed 32-bit value can hold, so the unsigned value
    // arrives as a double.
    EXPECT_EQ(V_R8(value.Get()), 4294967295.0);
    EXPECT_EQ(V_VT(&omittedQuality), VT_ERROR);
    EXPECT_EQ(V_ERROR(&omittedQuality), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(V_VT(&omittedStamp), VT_ERROR);
    ASSERT_EQ(ByHandle(r.handles[4])->Read(OPC_DS_DEVICE, value.Get(), &omittedQuality, &omittedStamp), S_OK);
    // The elements of an array are widened in the same way, from unsigned 32-bit to double.
    EXPECT_EQ(value.Type(), VT_ARRAY | VT_R8);
    EXPECT_EQ(int4->Read(OPC_DS_DEVICE, nullptr, quality.Get(), stamp.Get()), E_INVALIDARG);

    // Write converts to the requested type before sending and keeps the value in the cache.
    ComPtr<OPCItem> real8 = ByHandle(r.handles[2]);
    // Comes before the log is cleared, so the log below holds only the write.
    ASSERT_EQ(real8->put_RequestedDataType(VT_R8), S_OK);
    Sim()->ClearCallLog();
    Variant twelve;
    V_VT(twelve.Get()) = VT_BSTR;
    V_BSTR(twelve.Get()) = SysAllocString(L"12");
    ASSERT_EQ(real8->Write(*twelve.Get()), S_OK);
    auto writes = Calls(Sim(), L"IOPCSyncIO::Write");
    ASSERT_EQ(writes.size(), 1u);
    // The log shows type:value. 5 is VT_R8, so the string "12" was converted before it was sent.
    EXPECT_TRUE(Has(writes[0], L"values=5:12")) << writes[0];
    EXPECT_EQ(real8->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(cached.Type(), VT_R8);
    EXPECT_EQ(V_R8(cached.Get()), 12.0);

    // A refused write returns the item's error and still leaves the value in the cache; with
    // requested type VT_EMPTY the value goes unconverted.
    ComPtr<OPCItem> readOnly = ByHandle(r.handles[3]);
    Sim()->ClearCallLog();
    EXPECT_EQ(readOnly->Write(*twelve.Get()), OPC_E_BADRIGHTS);
    writes = Calls(Sim(), L"IOPCSyncIO::Write");
    ASSERT_EQ(writes.size(), 1u);
    // 8 is VT_BSTR: no type was requested for this item, so the string goes out as it is.
    EXPECT_TRUE(Has(writes[0], L"values=8:12")) << writes[0];
    EXPECT_EQ(readOnly->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(cached.Type(), VT_BSTR);

    // IsActive: the current state makes no call, the other state exactly one.
    Sim()->ClearCallLog();
    // The item was activated when it was added, so setting it active again changes nothing.
    EXPECT_EQ(int4->put_IsActive(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(Calls(Sim(), L"IOPCItemMgt::SetActiveState").empty());
    EXPECT_EQ(int4->put_IsActive(VARIANT_FALSE), S_OK);
    auto calls = Calls(Sim(), L"IOPCItemMgt::SetActiveState");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(Has(calls[0], L"count=1")) << calls[0];
    EXPECT_TRUE(Has(calls[0], L"active=0"));
    // RequestedDataType: always sent, even unchanged; a refused type leaves the field alone.
    Sim()->ClearCallLog();
    EXPECT_EQ(real8->put_RequestedDataType(VT_R8), S_OK);
    EXPECT_EQ(Calls(Sim(), L"IOPCItemMgt::SetDatatypes").size(), 1u);
    EXPECT_EQ(ByHandle(r.handles[0])->put_ClientHandle(4242), S_OK);
    EXPECT_TRUE(Calls(Sim(), L"IOPCItemMgt::SetClientHandles").empty());

    // Server faults: the call's code, cache and outputs unchanged.
    Sim()->SetFault(L"IOPCSyncIO::Read", E_FAIL, 0, 1);
    // VT_I2 serves as a mark. A successful read would store VT_I4, so finding VT_I2 afterwards
    // shows that the output was not touched.
    V_VT(value.Put()) = VT_I2;
    EXPECT_EQ(int4->Read(OPC_DS_DEVICE, value.Get(), quality.Get(), stamp.Get()), E_FAIL);
    EXPECT_EQ(value.Type(), VT_I2);
    Sim()->SetFault(L"IOPCSyncIO::Read", S_OK, SIM_FAULT_NULL_OUTPUTS, 1);
    // The server reports success here but hands over no results, so the success code alone is not
    // enough and the read has to fail with E_POINTER.
    EXPECT_EQ(int4->Read(OPC_DS_DEVICE, value.Get(), quality.Get(), stamp.Get()), E_POINTER);
    Sim()->SetFault(L"IOPCItemMgt::SetDatatypes", E_FAIL, 0, 1);
    EXPECT_EQ(real8->put_RequestedDataType(VT_I4), E_FAIL);
    short type = 0;
    EXPECT_EQ(real8->get_RequestedDataType(&type), S_OK);
    // The failed change to VT_I4 leaves the earlier requested type in place.
    EXPECT_EQ(type, VT_R8);

    short eu = 0;
    Variant info;
    EXPECT_EQ(int4->get_EUType(&eu), E_NOTIMPL);
    EXPECT_EQ(int4->get_EUInfo(info.Get()), E_NOTIMPL);
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(int4->QueryInterface(IID_IDispatch, dispatch.PutVoid()), E_NOINTERFACE);
    ComPtr<IOPCGroup> parent;
    ASSERT_EQ(int4->get_Parent(parent.Put()), S_OK);
    // COM guarantees one identity per object only for IUnknown, so both pointers are turned into
    // IUnknown before they are compared.
    ComPtr<IUnknown> a, b;
    parent->QueryInterface(IID_IUnknown, a.PutVoid());
    group->QueryInterface(IID_IUnknown, b.PutVoid());
    EXPECT_EQ(a.Get(), b.Get());
}

TEST_P(Items, RemovedItemsLeaveTheTableAndKeepAnswering) {
    AddResult r = Add({L"Static.Int4", L"Static.Int2", L"Static.Real8"});
    ASSERT_EQ(r.hr, S_OK);
    // Taken before the removal, since afterwards the handle no longer finds the item.
    ComPtr<OPCItem> kept = ByHandle(r.handles[0]);
    const LONG bogus = 0x7ABCDEF1;
    SafeArray handles = Longs({r.handles[0], bogus});
    SAFEARRAY* hp = handles.Get();
    SafeArray errors;
    Sim()->ClearCallLog();
    ASSERT_EQ(items->Remove(2, &hp, errors.Put()), S_OK);
    EXPECT_EQ(Elements(errors.Get(), 2), (std::vector<LONG>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(Count(), 2);
    auto removes = Calls(Sim(), L"IOPCItemMgt::RemoveItems");
    ASSERT_EQ(removes.size(), 1u);
    // The unknown handle is sent along here too, so the batch keeps both positions.
    EXPECT_TRUE(Has(removes[0], L"count=2")) << removes[0];

    // No longer found, but the client's reference still answers (the server no longer knows it).
    ComPtr<OPCItem> again;
    EXPECT_EQ(items->GetOPCItem(r.handles[0], again.Put()), E_INVALIDARG);
    LONG handle = 0;
    EXPECT_EQ(kept->get_ServerHandle(&handle), S_OK);
    EXPECT_EQ(handle, r.handles[0]);
    Variant value;
    VARIANT omitted = Missing();
    // One variant can stand for both omitted outputs because neither is written.
    EXPECT_EQ(kept->Read(OPC_DS_DEVICE, value.Get(), &omitted, &omitted), OPC_E_INVALIDHANDLE);
    EXPECT_EQ(value.Type(), VT_EMPTY);
    ComPtr<IUnknown> unknown;
    // The collection can still be enumerated after a removal.
    ASSERT_EQ(items->get__NewEnum(unknown.Put()), S_OK);

    // A failing RemoveItems still takes the item out of the table.
    SafeArray second = Longs({r.handles[1]});
    SAFEARRAY* sp = second.Get();
    Sim()->SetFault(L"IOPCItemMgt::RemoveItems", E_FAIL, 0, 1);
    EXPECT_EQ(items->Remove(1, &sp, errors.Put()), E_FAIL);
    // The array from the first Remove is gone; a failed call returns no errors array.
    EXPECT_EQ(errors.Get(), nullptr);
    EXPECT_EQ(Count(), 1);
}

// Every item leaves the server with its group, a held item and collection outlive it, and the
// DLL can unload once the client lets go.
TEST_P(Items, LifetimesEndWithEveryItemRemoved) {
    AddResult r = Add({L"Static.Int4", L"Static.Real8"});
    ASSERT_EQ(r.hr, S_OK);
    ComPtr<OPCItem> held = ByHandle(r.handles[0]);
    // Remembered from the activation before the log is cleared, for comparison with the handles
    // removed later. It relies on items being activated on adding, which is the default.
    std::wstring serverHandles = Field(Calls(Sim(), L"IOPCItemMgt::SetActiveState")[0], L"handles");
    Sim()->ClearCallLog();
    // Keeps the control interface in a pointer of the test's own; it has to be let go before the
    // unload check at the end.
    ComPtr<IOPCSimControl> sim(Sim());
    VARIANT name = {};
    LONG groupHandle = 0;
    ASSERT_EQ(group->get_ServerHandle(&groupHandle), S_OK);
    V_VT(&name) = VT_I4;
    V_I4(&name) = groupHandle;
    ASSERT_TRUE(SUCCEEDED(groups->Remove(name)));  // the server may answer OPC_S_INUSE
    auto removes = Calls(sim.Get(), L"IOPCItemMgt::RemoveItems");
    // A single call covers both items, with the same server handles in the same order as their
    // activation.
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(Field(removes[0], L"handles"), serverHandles);

    // The collection is unbound now; the items it held are out of its table.
    SafeArray errors;
    SafeArray ids = Strings({L"Static.Int4"});
    SAFEARRAY* idp = ids.Get();
    SafeArray handles;
    // The ID array also stands in for the client handles, which does not matter because the
    // unbound collection refuses the call.
    EXPECT_EQ(items->AddItems(1, &idp, &idp, handles.Put(), errors.Put(), Missing(), Missing()),
              E_NOINTERFACE);
    EXPECT_EQ(Count(), 0);
    LONG client = 0;
    EXPECT_EQ(held->get_ClientHandle(&client), S_OK);
    // The held item let go of the server group with its collection: it calls nothing.
    EXPECT_EQ(held->put_IsActive(VARIANT_FALSE), E_NOINTERFACE);
    EXPECT_TRUE(Calls(sim.Get(), L"IOPCItemMgt::SetActiveState").empty());

    // Once the group object is gone, the held item has no parent to give.
    group.Reset();
    // With the group and the collection both released, only held is left, and it does not keep the
    // group object alive.
    items.Reset();
    ComPtr<IOPCGroup> parent;
    EXPECT_EQ(held->get_Parent(parent.Put()), E_FAIL);
    EXPECT_EQ(parent.Get(), nullptr);
    held.Reset();
    groups.Reset();
    // The remaining references go before the unload check, as one object still held would keep the
    // DLL in use. TearDown then finds these pointers empty.
    server->Disconnect();
    server.Reset();
    sim.Reset();
    // GetModuleHandleW adds no reference to the module, so looking it up does not affect its
    // lifetime and there is nothing to free.
    HMODULE dll = GetModuleHandleW(L"VantorOPCAutomation.dll");
    ASSERT_NE(dll, nullptr);
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(dll, "DllCanUnloadNow"));
    // S_OK means that the DLL counts no live objects or locks any more, so a reference leaked
    // anywhere above would show up here.
    EXPECT_EQ(canUnload(), S_OK);
}

// Creates every test above once per entry of kFlavours, with FlavourName supplying the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Sim, Items, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
