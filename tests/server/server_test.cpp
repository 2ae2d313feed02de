// The server object's browsing, status, queries, discovery, shutdown and the activator, as a
// client uses them: the registered DLL through COM against the simulation OPC server, in-process
// and across processes (OPCSimServer.exe through opcproxy.dll), checked through the simulation's
// call log and the component's trace file.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace {

// Used on both sides of a connection: without one the component cannot resolve it, with one the
// simulation supplies the text. A test that sees that text therefore knows it came from the server
// and not from a local table. The cast is needed because the literal is unsigned and HRESULT is
// signed.
const HRESULT kSimVendorError = static_cast<HRESULT>(0xC0041000);  // known to the simulation only

// The whole program: COM in the multithreaded apartment, and the component's trace turned on
// before the component is first loaded.
class Environment : public ::testing::Environment {
public:
    // googletest calls SetUp once before the first test, which is early enough as long as nothing
    // loads the component during static initialization. The TraceCount checks in the tests depend
    // on these two bits.
    void SetUp() override { EnableComponentTrace(0x0001 | 0x0100); }  // ERROR | MISC
};
// Registered while the globals are initialized, so it is in place before RUN_ALL_TESTS. googletest
// takes ownership and deletes the object; the pointer exists only to give the call a place at
// namespace scope.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Copies a VT_BSTR array into strings, taking the element count from ResultShape. Indices run from
// 0 to n - 1, so the array has to be zero-based. SafeArrayGetElement hands out a fresh copy of
// each BSTR, which the Bstr declared inside the loop owns for one pass.
std::vector<std::wstring> BstrElements(SAFEARRAY* sa) {
    std::vector<std::wstring> out;
    ULONG n = ResultShape(sa, VT_BSTR);
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        Bstr s;
        SafeArrayGetElement(sa, &i, s.Put());
        out.push_back(ToString(s.Get()));
    }
    return out;
}

// The VT_I4 counterpart of BstrElements. It serves for locale and property IDs and also for arrays
// of error codes, which is why the expected lists cast codes such as 0xC0040203 to LONG: they come
// back as negative numbers.
std::vector<LONG> LongElements(SAFEARRAY* sa) {
    std::vector<LONG> out;
    ULONG n = ResultShape(sa, VT_I4);
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        LONG v = 0;
        SafeArrayGetElement(sa, &i, &v);
        out.push_back(v);
    }
    return out;
}

// The names of the browser's current list through Count and Item (from 0).
std::vector<std::wstring> Names(OPCBrowser* browser) {
    std::vector<std::wstring> names;
    // Starting at -1 means that a get_Count that fails without writing gives no pass through the
    // loop, so the caller gets an empty list besides the failed expectation.
    LONG count = -1;
    EXPECT_EQ(browser->get_Count(&count), S_OK);
    for (LONG i = 0; i < count; ++i) {
        Bstr name;
        EXPECT_EQ(browser->Item(Arg::I4(i), name.Put()), S_OK);
        names.push_back(ToString(name.Get()));
    }
    return names;
}

// Expects S_OK, and reads L"" at the root. Where a null position has to be told from an empty one,
// the test calls get_CurrentPosition itself, since the returned std::wstring cannot show the
// difference.
std::wstring Position(OPCBrowser* browser) {
    Bstr position;
    EXPECT_EQ(browser->get_CurrentPosition(position.Put()), S_OK);
    return ToString(position.Get());
}

// A dual IOPCServerEvent sink that keeps the reasons it receives.
class ShutdownSink final : public IOPCServerEvent {
public:
    std::vector<std::wstring> reasons;
    // Counted apart from the texts because a std::wstring cannot hold a null BSTR. A null reason
    // still adds an entry to reasons, so reasons.size() is the number of all calls received.
    int nullReasons = 0;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // IDispatch is answered as well because the interface is dual: its methods begin with
        // those of IDispatch, so one pointer serves all three IDs.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, IID_IOPCServerEvent))
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCServerEvent*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    // Reaching zero deletes nothing. The sinks are local variables of a test and the count only
    // records what others hold, so each reference must be given back before the test function
    // ends.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Refused on purpose for this sink: a reason can get into the list only through a direct call
    // of ServerShutDown, which shows that the component used the vtable for this connection point.
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP ServerShutDown(BSTR Reason) override {
        if (!Reason) ++nullReasons;
        reasons.push_back(ToString(Reason));
        return S_OK;
    }
    LONG Refs() const { return m_refs; }

private:
    // Starts at 0, not 1, since the test that declares the object takes no reference of its own.
    // Refs() == 0 then means that every reference handed out has been released.
    LONG m_refs = 0;
};

// A dispinterface sink (DIOPCServerEvent): what a late-bound client advises.
class DispatchShutdownSink final : public IDispatch {
public:
    std::vector<std::wstring> reasons;
    // Holds the DISPID of each Invoke, whatever its arguments, while reasons grows only for a
    // well-formed call. A call with the wrong arguments shows up as an ID without a reason.
    std::vector<DISPID> ids;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // IID_IOPCServerEvent is not offered here. The component can reach this sink through
        // IDispatch only, so the event has to arrive by Invoke.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, DIID_DIOPCServerEvent))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Records the ID first and then the text if there is exactly one argument of type VT_BSTR. A
    // VT_BYREF or VT_VARIANT argument is not unpacked, so a component that packed the reason in
    // another way would fail the comparison of reasons.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        ids.push_back(id);
        if (params && params->cArgs == 1 && V_VT(&params->rgvarg[0]) == VT_BSTR)
            reasons.push_back(ToString(V_BSTR(&params->rgvarg[0])));
        return S_OK;
    }
    LONG Refs() const { return m_refs; }

private:
    LONG m_refs = 0;
};

// An OPC server that offers IOPCServer and nothing else (no browsing, no properties, no
// connection points): it passes the calls on to a real simulation server.
class NarrowServer final : public IOPCServer {
public:
    // Keeps its own reference to the wrapped server for as long as this object lives, so the calls
    // passed on have a target even if the test drops its pointer.
    explicit NarrowServer(ComPtr<IOPCServer> inner) : m_inner(std::move(inner)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Answers from its own short list and does not pass the question to m_inner. Forwarding it
        // would reveal the browse, property and connection point interfaces of the simulation, and
        // with them the condition the test needs would be gone.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOPCServer)) return E_NOINTERFACE;
        *ppv = static_cast<IOPCServer*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    // Does not delete, as with the sinks: the object lives on the test's stack and has to outlive
    // every pointer the component holds to it.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    // The arguments go through unchanged, so the group that comes back belongs to the wrapped
    // server and is not narrowed.
    STDMETHODIMP AddGroup(LPCWSTR a, BOOL b, DWORD c, OPCHANDLE d, LONG* e, FLOAT* f, DWORD g, OPCHANDLE* h,
                          DWORD* i, REFIID j, LPUNKNOWN* k) override {
        return m_inner->AddGroup(a, b, c, d, e, f, g, h, i, j, k);
    }
    STDMETHODIMP GetErrorString(HRESULT a, LCID b, LPWSTR* c) override { return m_inner->GetErrorString(a, b, c); }
    STDMETHODIMP GetGroupByName(LPCWSTR a, REFIID b, LPUNKNOWN* c) override { return m_inner->GetGroupByName(a, b, c); }
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** a) override { return m_inner->GetStatus(a); }
    STDMETHODIMP RemoveGroup(OPCHANDLE a, BOOL b) override { return m_inner->RemoveGroup(a, b); }
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE a, REFIID b, LPUNKNOWN* c) override {
        return m_inner->CreateGroupEnumerator(a, b, c);
    }
    LONG Refs() const { return m_refs; }

private:
    ComPtr<IOPCServer> m_inner;
    LONG m_refs = 0;
};

// Fixture for the tests that run once per flavour of the simulation. SetUp leaves an unconnected
// server object in server and a spy that gives access to the simulation; a test calls Connect()
// itself when it needs a connection, and only then uses Sim(). TearDown releases everything in an
// order that lets a local server process end.
class Server : public ::testing::TestWithParam<Flavour> {
protected:
    // Declared first and therefore destroyed last: COM must stay initialized until the interface
    // pointers in the members below have been released.
    ComApartment com;
    std::unique_ptr<SimSpy> spy;
    ComPtr<IOPCAutoServer> server;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        const Flavour& f = GetParam();
        if (f.local) {
            // Checked before the spy is made, because creating the class while an old process is
            // still running could connect this test to that process and whatever is left in it.
            ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
        }
        spy.reset(new SimSpy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER));
        // Only the local flavour may be skipped. An in-process simulation that cannot be created
        // falls through to the assertion below and fails the test.
        if (f.local && FAILED(spy->Status())) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(spy->Status(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                   server.PutVoid()),
                  S_OK);
    }
    void TearDown() override {
        // The order matters for the local flavour. First the component lets go of its server, then
        // the spy gives up what it collected, and only then can OPCSimServer.exe find itself
        // unused and exit. A reference leaked by the component or a test shows up here as a
        // process that does not end.
        server.Reset();
        // googletest calls TearDown even when SetUp failed or skipped, so spy may still be null
        // here.
        if (spy) spy->created.clear();
        spy.reset();
        if (GetParam().local) {
            EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
        }
    }
    // The node is left out, so the server is looked for on this machine. The temporary Bstr lives
    // until the end of the full expression and thus throughout the call.
    HRESULT Connect() { return server->Connect(Bstr(GetParam().progId).Get(), Arg::Missing()); }
    IOPCSimControl* Sim() { return spy->Last(); }
    // Uses EXPECT, because a fatal assertion is not possible in a function that returns a value.
    // On failure the pointer is null, so callers check it before they go on.
    ComPtr<OPCBrowser> Browser() {
        ComPtr<OPCBrowser> browser;
        EXPECT_EQ(server->CreateBrowser(browser.Put()), S_OK);
        return browser;
    }
};

// ---- browsing ---------------------------------------------------------------------------------

TEST_P(Server, BrowserWalksTheHierarchy) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<OPCBrowser> browser = Browser();
    ASSERT_TRUE(browser);

    // A new browser.
    Bstr text;
    // Preset to values no getter should return, so that a getter which succeeds without writing
    // its result is noticed.
    SHORT dataType = -1;
    LONG number = -1;
    EXPECT_EQ(browser->get_Filter(text.Put()), S_OK);
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_EQ(ToString(text.Get()), L"");
    EXPECT_EQ(browser->get_DataType(&dataType), S_OK);
    EXPECT_EQ(dataType, 0);
    EXPECT_EQ(browser->get_AccessRights(&number), S_OK);
    // 3 is readable (1) plus writable (2): a new browser filters nothing by access rights, just as
    // data type 0 filters nothing by type.
    EXPECT_EQ(number, 3);
    EXPECT_EQ(browser->get_Organization(&number), S_OK);
    EXPECT_EQ(number, 1);  // OPCHierarchical
    EXPECT_TRUE(Names(browser.Get()).empty());
    // Marks the current end of the trace. TraceCount then looks only at what is written after it,
    // so the same message from an earlier call is not counted.
    size_t mark = TraceLength();
    EXPECT_EQ(browser->Item(Arg::I4(0), text.Put()), E_INVALIDARG);
    EXPECT_EQ(TraceCount(L"COPCBrowser::Item, 'lIndex < 0 || lIndex >= (LONG)m_names.size()'", mark), 1u);

    // Branches at the root in the server's order; Item counts from 0.
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    const std::vector<std::wstring> roots = {L"Static", L"Dynamic", L"Writable", L"ReadOnly", L"Deep"};
    EXPECT_EQ(Names(browser.Get()), roots);
    // The two refused values lie just outside the range on either side: with five names, valid
    // indices are 0 to 4. The VT_I2 index 4 below shows that both integer types are accepted.
    EXPECT_EQ(browser->Item(Arg::I2(-1), text.Put()), E_INVALIDARG);
    EXPECT_EQ(browser->Item(Arg::I4(5), text.Put()), E_INVALIDARG);
    EXPECT_EQ(browser->Item(Arg::I2(4), text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Deep");
    mark = TraceLength();
    // A string is refused even though it could be converted to the number 0: Item looks at the
    // variant's type and does not coerce it.
    EXPECT_EQ(browser->Item(Arg::Str(L"0"), text.Put()), E_INVALIDARG);
    EXPECT_EQ(TraceCount(L"COPCBrowser::Item, 'ItemSpecifier.vt != VT_I4 && ItemSpecifier.vt != VT_I2'", mark), 1u);

    // _NewEnum: one VT_BSTR per name, in order.
    ComPtr<IUnknown> unknown;
    ComPtr<IEnumVARIANT> enumerator;
    ASSERT_EQ(browser->get__NewEnum(unknown.Put()), S_OK);
    ASSERT_EQ(unknown.As(enumerator), S_OK);
    std::vector<std::wstring> enumerated;
    for (;;) {
        Variant v;
        ULONG fetched = 0;
        // Next returns S_FALSE when nothing is left, which ends the loop. The Variant is new on
        // each pass, so the string of the previous pass is freed.
        if (enumerator->Next(1, v.Get(), &fetched) != S_OK) break;
        EXPECT_EQ(v.Type(), VT_BSTR);
        enumerated.push_back(ToString(V_BSTR(v.Get())));
    }
    EXPECT_EQ(enumerated, roots);

    // Every move empties the list; the position is the server's.
    EXPECT_EQ(browser->MoveDown(Bstr(L"Deep").Get()), S_OK);
    EXPECT_TRUE(Names(browser.Get()).empty());
    EXPECT_EQ(Position(browser.Get()), L"Deep");
    // The browser already stands in Deep, and the path begins with Deep again. Ending at
    // Deep.A.B.C shows that MoveTo starts from the root and not from the current position.
    SafeArray path = Strings({L"Deep", L"", L"A", L"B", L"C"}, 1);  // lower bound 1; "" skipped
    SAFEARRAY* pathPtr = path.Get();
    EXPECT_EQ(browser->MoveTo(&pathPtr), S_OK);
    EXPECT_EQ(Position(browser.Get()), L"Deep.A.B.C");
    EXPECT_EQ(browser->ShowLeafs(Arg::Missing()), S_OK);
    EXPECT_EQ(Names(browser.Get()), std::vector<std::wstring>{L"Leaf"});
    // The leaf name is resolved against the current position, so the short name Leaf gives the
    // full item ID. The same call after a move would ask for a different item.
    EXPECT_EQ(browser->GetItemID(Bstr(L"Leaf").Get(), text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Deep.A.B.C.Leaf");
    EXPECT_EQ(browser->MoveUp(), S_OK);
    EXPECT_TRUE(Names(browser.Get()).empty());
    EXPECT_EQ(Position(browser.Get()), L"Deep.A.B");
    EXPECT_EQ(browser->MoveToRoot(), S_OK);
    EXPECT_EQ(Position(browser.Get()), L"");
    // An empty path is valid and means the root. The MoveDown before the call gives it a position
    // to leave, otherwise the check would pass without any move.
    SafeArray none = Strings({});
    SAFEARRAY* nonePtr = none.Get();
    EXPECT_EQ(browser->MoveDown(Bstr(L"Deep").Get()), S_OK);
    EXPECT_EQ(browser->MoveTo(&nonePtr), S_OK);
    EXPECT_EQ(Position(browser.Get()), L"");
    // Refused moves: the server's failure, the list emptied.
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    // The list is filled just before, so the empty list afterwards proves that a failed move
    // clears it too. Names left from the old list could otherwise be taken for children of a new
    // position.
    EXPECT_TRUE(FAILED(browser->MoveDown(Bstr(L"NoSuchBranch").Get())));
    EXPECT_TRUE(Names(browser.Get()).empty());
    // Three kinds of bad argument, all refused with E_INVALIDARG: a null array behind a valid
    // pointer, no pointer at all, and an array whose elements are not strings.
    SAFEARRAY* nullArray = nullptr;
    EXPECT_EQ(browser->MoveTo(&nullArray), E_INVALIDARG);
    EXPECT_EQ(browser->MoveTo(nullptr), E_INVALIDARG);
    SafeArray longs = Longs({1});
    SAFEARRAY* longsPtr = longs.Get();
    EXPECT_EQ(browser->MoveTo(&longsPtr), E_INVALIDARG);

    // Access paths.
    Variant paths;
    EXPECT_EQ(browser->GetAccessPaths(Bstr(L"Static.Int4").Get(), paths.Get()), S_OK);
    ASSERT_EQ(paths.Type(), VT_ARRAY | VT_BSTR);
    EXPECT_EQ(BstrElements(V_ARRAY(paths.Get())), (std::vector<std::wstring>{L"PathA", L"PathB"}));
    // An item without access paths is a success with VT_EMPTY, not an array of zero elements, so a
    // client has to look at the variant's type before it uses V_ARRAY.
    EXPECT_EQ(browser->GetAccessPaths(Bstr(L"Static.Int2").Get(), paths.Put()), S_OK);
    EXPECT_EQ(paths.Type(), VT_EMPTY);
    EXPECT_EQ(browser->GetAccessPaths(Bstr(L"No.Such").Get(), paths.Put()), static_cast<HRESULT>(0xC0040007));
    EXPECT_EQ(paths.Type(), VT_EMPTY);

    // The browser answers IUnknown and OPCBrowser only.
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(browser.As(dispatch), E_NOINTERFACE);
    ComPtr<IUnknown> identity;
    EXPECT_EQ(browser.As(identity), S_OK);
}

TEST_P(Server, BrowserFiltersAndFlatLists) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<OPCBrowser> browser = Browser();
    ASSERT_TRUE(browser);
    IOPCSimControl* sim = Sim();

    // Flat: every item ID; the data type and access rights filters apply to leaves only.
    EXPECT_EQ(browser->ShowLeafs(Arg::Bool(VARIANT_TRUE)), S_OK);
    std::vector<std::wstring> all = Names(browser.Get());
    // The number of items in the simulation's default address space. It has to be changed together
    // with that address space, as has the count of five root branches used further down.
    EXPECT_EQ(all.size(), 22u);
    EXPECT_NE(std::find(all.begin(), all.end(), L"Deep.A.B.C.Leaf"), all.end());
    EXPECT_EQ(browser->put_DataType(VT_R8), S_OK);
    EXPECT_EQ(browser->put_AccessRights(2), S_OK);
    // Clears the log after the first flat listing, so that browses[0] to browses[3] below match
    // the four Show calls that follow, in their order.
    sim->ClearCallLog();
    EXPECT_EQ(browser->ShowLeafs(Arg::Bool(VARIANT_TRUE)), S_OK);
    EXPECT_EQ(Names(browser.Get()), std::vector<std::wstring>{L"Writable.Real8"});
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    EXPECT_EQ(Names(browser.Get()).size(), 5u);
    EXPECT_EQ(browser->ShowLeafs(Arg::Bool(1)), S_OK);  // not VARIANT_TRUE: leaves here
    EXPECT_EQ(browser->ShowLeafs(Arg::Bool(VARIANT_FALSE)), S_OK);
    std::vector<std::wstring> browses = Calls(sim, L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
    ASSERT_EQ(browses.size(), 4u);
    // In the log, type 1 is branches, 2 leaves and 3 flat; vt=5 is VT_R8 and rights=2 writable.
    // The branch call carries vt=0 rights=0 although both filters are set, which is why all five
    // branches still come back.
    EXPECT_EQ(browses[0], L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs type=3 filter= vt=5 rights=2");
    EXPECT_EQ(browses[1], L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs type=1 filter= vt=0 rights=0");
    EXPECT_EQ(browses[2], L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs type=2 filter= vt=5 rights=2");
    EXPECT_EQ(browses[3], browses[2]);

    // A Flat of another type is refused before anything changes.
    EXPECT_EQ(browser->put_DataType(0), S_OK);
    EXPECT_EQ(browser->put_AccessRights(0), S_OK);
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    // The argument is checked before the list is touched, so the five branches stay. That differs
    // from a browse the server refuses, which leaves the list empty.
    EXPECT_EQ(browser->ShowLeafs(Arg::Str(L"yes")), E_INVALIDARG);
    EXPECT_EQ(Names(browser.Get()).size(), 5u);

    // Name filter; a null filter reads back as an empty string.
    EXPECT_EQ(browser->put_Filter(Bstr(L"W*").Get()), S_OK);
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    EXPECT_EQ(Names(browser.Get()), std::vector<std::wstring>{L"Writable"});
    EXPECT_EQ(browser->put_Filter(nullptr), S_OK);
    Bstr filter;
    EXPECT_EQ(browser->get_Filter(filter.Put()), S_OK);
    ASSERT_NE(filter.Get(), nullptr);
    EXPECT_EQ(filter.Length(), 0u);
}

TEST_P(Server, BrowserBatchesAndBrokenServers) {
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    ASSERT_EQ(sim->SetBulkAddressSpace(2, 250), S_OK);
    ComPtr<OPCBrowser> browser = Browser();
    ASSERT_TRUE(browser);

    // 250 names arrive in the server's order (batches of 100, 100 and 50).
    SafeArray path = Strings({L"Bulk", L"B0001"});
    SAFEARRAY* pathPtr = path.Get();
    ASSERT_EQ(browser->MoveTo(&pathPtr), S_OK);
    ASSERT_EQ(browser->ShowLeafs(Arg::Missing()), S_OK);
    std::vector<std::wstring> names = Names(browser.Get());
    ASSERT_EQ(names.size(), 250u);
    // Index 100 is the first name of the second batch and 249 the last of the third, so a name
    // lost or repeated where two batches meet would shift one of them.
    EXPECT_EQ(names[0], L"L0000");
    EXPECT_EQ(names[100], L"L0100");
    EXPECT_EQ(names[249], L"L0249");
    Bstr id;
    EXPECT_EQ(browser->GetItemID(Bstr(L"L0123").Get(), id.Put()), S_OK);
    EXPECT_EQ(ToString(id.Get()), L"Bulk.B0001.L0123");

    // A failing browse empties the list and returns the server's code.
    ASSERT_EQ(sim->SetFault(L"BrowseOPCItemIDs", E_OUTOFMEMORY, 0, 1), S_OK);
    EXPECT_EQ(browser->ShowLeafs(Arg::Missing()), E_OUTOFMEMORY);
    EXPECT_TRUE(Names(browser.Get()).empty());

    // CurrentPosition where the server's GetItemID fails: S_OK and a null string.
    ASSERT_EQ(sim->SetFault(L"GetItemID", E_FAIL, 0, 1), S_OK);
    // Starts with some text, so that the null pointer checked afterwards cannot simply be the
    // initial state.
    Bstr position(L"x");
    EXPECT_EQ(browser->get_CurrentPosition(position.Put()), S_OK);
    EXPECT_EQ(position.Get(), nullptr);

    // Enumerators that answer S_OK without strings end the reading.
    ASSERT_EQ(sim->SetStallingEnumerators(TRUE), S_OK);
    EXPECT_EQ(browser->ShowLeafs(Arg::Missing()), S_OK);
    EXPECT_TRUE(Names(browser.Get()).empty());
    Variant paths;
    EXPECT_EQ(browser->GetAccessPaths(Bstr(L"Static.Int4").Get(), paths.Get()), S_OK);
    EXPECT_EQ(paths.Type(), VT_EMPTY);
    ASSERT_EQ(sim->SetStallingEnumerators(FALSE), S_OK);

    // A server that never refuses to go up: MoveToRoot stops after its bound and goes straight
    // to the root.
    sim->ClearCallLog();
    // The fault answers exactly 1000 calls with S_OK, so the 1000 steps up (direction=1) use it
    // up. The next call, straight to the root (direction=3), reaches the simulation and succeeds,
    // which is why the position is really empty. Changing the component's bound means changing
    // both numbers here.
    ASSERT_EQ(sim->SetFault(L"ChangeBrowsePosition", S_OK, SIM_FAULT_NULL_OUTPUTS, 1000), S_OK);
    EXPECT_EQ(browser->MoveToRoot(), S_OK);
    EXPECT_EQ(CountCalls(sim, L"IOPCBrowseServerAddressSpace::ChangeBrowsePosition direction=1"), 1000u);
    EXPECT_EQ(CountCalls(sim, L"IOPCBrowseServerAddressSpace::ChangeBrowsePosition direction=3"), 1u);
    EXPECT_EQ(Position(browser.Get()), L"");
    // ... and fails when the server refuses that too (a MoveTo with it).
    ASSERT_EQ(sim->SetFault(L"IOPCBrowseServerAddressSpace::ChangeBrowsePosition", S_OK, SIM_FAULT_NULL_OUTPUTS,
                            1000), S_OK);
    // Two faults on the same method, one under its full name and one under its short name. The
    // 1000 steps up get S_OK and the final jump to the root gets E_NOTIMPL. MoveTo reports E_FAIL,
    // not the server's code, because the failure is MoveToRoot's own verdict.
    ASSERT_EQ(sim->SetFault(L"ChangeBrowsePosition", E_NOTIMPL, 0, 1), S_OK);
    size_t mark = TraceLength();
    EXPECT_EQ(browser->MoveTo(&pathPtr), E_FAIL);
    EXPECT_EQ(TraceCount(L"COPCBrowser::MoveToRoot, 'The root was not reached after 1000 steps'", mark), 1u);
    // Removes what may be left of both faults. The same browser then has to work again, so a
    // failed walk to the root does not leave it unusable.
    sim->ClearFaults();
    EXPECT_EQ(browser->MoveTo(&pathPtr), S_OK);
    EXPECT_EQ(Position(browser.Get()), L"Bulk.B0001");
}

TEST_P(Server, CreateBrowserNeedsTheBrowseInterface) {
    ComPtr<OPCBrowser> browser;
    EXPECT_EQ(server->CreateBrowser(nullptr), E_INVALIDARG);
    EXPECT_EQ(server->CreateBrowser(browser.Put()), E_FAIL);  // not connected
    EXPECT_EQ(browser.Get(), nullptr);

    // A server without IOPCBrowseServerAddressSpace, wrapped through the activator.
    ComPtr<IOPCServer> real;
    ASSERT_EQ(spy->CreateReal(real), S_OK);
    // Declared before the pointers that will refer to it, so it is destroyed after them; its
    // Release never deletes it.
    NarrowServer narrow(real);
    ComPtr<IOPCActivator> activator;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                               activator.PutVoid()),
              S_OK);
    ComPtr<IOPCAutoServer> wrapped;
    // Attach succeeds although the server offers no connection points: a server that cannot
    // announce its shutdown is still accepted.
    ASSERT_EQ(activator->Attach(&narrow, Bstr(L"Narrow").Get(), Arg::Missing(), wrapped.Put()), S_OK);
    size_t mark = TraceLength();
    EXPECT_EQ(wrapped->CreateBrowser(browser.Put()), E_FAIL);
    EXPECT_EQ(browser.Get(), nullptr);
    EXPECT_EQ(TraceCount(L"COPCAutoServer::CreateBrowser, '!pBrowser->Initialize'", mark), 1u);
    // Without IOPCCommon and IOPCItemProperties the queries fail with E_FAIL.
    Variant locales;
    EXPECT_EQ(wrapped->QueryAvailableLocaleIDs(locales.Get()), E_FAIL);
    LONG state = 0;
    // Works because the state needs only IOPCServer::GetStatus, which NarrowServer passes on. It
    // shows that the failures above come from the missing interfaces and not from a broken
    // connection.
    EXPECT_EQ(wrapped->get_ServerState(&state), S_OK);
    EXPECT_EQ(state, 1);
    wrapped.Reset();
    EXPECT_EQ(narrow.Refs(), 0);
}

// ---- status and queries ----------------------------------------------------------------------

TEST_P(Server, StatusProperties) {
    // Disconnected: every status property fails except ServerState, which reads 6.
    DATE date = 1;
    SHORT shortValue = 1;
    LONG longValue = 1;
    Bstr text;
    EXPECT_EQ(server->get_StartTime(&date), E_FAIL);
    EXPECT_EQ(server->get_CurrentTime(&date), E_FAIL);
    EXPECT_EQ(server->get_LastUpdateTime(&date), E_FAIL);
    EXPECT_EQ(server->get_MajorVersion(&shortValue), E_FAIL);
    EXPECT_EQ(server->get_MinorVersion(&shortValue), E_FAIL);
    EXPECT_EQ(server->get_BuildNumber(&shortValue), E_FAIL);
    EXPECT_EQ(server->get_VendorInfo(text.Put()), E_FAIL);
    EXPECT_EQ(server->get_Bandwidth(&longValue), E_FAIL);
    EXPECT_EQ(server->get_ServerState(&longValue), S_OK);
    EXPECT_EQ(longValue, 6);
    EXPECT_EQ(server->get_ServerState(nullptr), E_INVALIDARG);
    // Even while disconnected a null pointer gives E_INVALIDARG and not E_FAIL, so the argument is
    // checked before the connection.
    EXPECT_EQ(server->get_StartTime(nullptr), E_INVALIDARG);

    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    SYSTEMTIME st;
    GetSystemTime(&st);
    DATE now = 0;
    SystemTimeToVariantTime(&st, &now);
    EXPECT_EQ(server->get_StartTime(&date), S_OK);
    // A DATE counts days, so 1.0 / 24 is one hour. That leaves ample room for the time between the
    // calls, while a value in local time would fail on machines more than an hour away from UTC.
    EXPECT_NEAR(date, now, 1.0 / 24);  // UTC, as the server keeps it
    EXPECT_EQ(server->get_CurrentTime(&date), S_OK);
    EXPECT_NEAR(date, now, 1.0 / 24);
    EXPECT_EQ(server->get_LastUpdateTime(&date), S_OK);
    EXPECT_EQ(server->get_MajorVersion(&shortValue), S_OK);
    EXPECT_EQ(shortValue, 2);
    EXPECT_EQ(server->get_MinorVersion(&shortValue), S_OK);
    EXPECT_EQ(shortValue, 1);
    EXPECT_EQ(server->get_BuildNumber(&shortValue), S_OK);
    EXPECT_EQ(shortValue, 7);
    EXPECT_EQ(server->get_VendorInfo(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Vantor Simulation Server");
    EXPECT_EQ(server->get_Bandwidth(&longValue), S_OK);

    // The server's states 1 to 5 as they are, anything else as OPCFailed. (An enumeration
    // travels as a 16-bit value across processes: larger states cannot reach a client at all.)
    const struct { DWORD state; LONG seen; } kStates[] = {{1, 1}, {3, 3}, {5, 5}, {0, 2}, {7, 2}, {100, 2}};
    for (const auto& c : kStates) {
        ASSERT_EQ(sim->SetServerState(c.state), S_OK);
        EXPECT_EQ(server->get_ServerState(&longValue), S_OK);
        EXPECT_EQ(longValue, c.seen) << c.state;
    }
    // A failing GetStatus: its code, the result left at 6.
    ASSERT_EQ(sim->SetFault(L"GetStatus", E_OUTOFMEMORY, 0, 2), S_OK);
    EXPECT_EQ(server->get_ServerState(&longValue), E_OUTOFMEMORY);
    // The loop above left 2 in longValue, so reading 6 here proves that the failing call wrote the
    // result itself.
    EXPECT_EQ(longValue, 6);
    EXPECT_EQ(server->get_VendorInfo(text.Put()), E_OUTOFMEMORY);
    EXPECT_EQ(text.Get(), nullptr);
    // A success without a record.
    ASSERT_EQ(sim->SetFault(L"GetStatus", S_OK, SIM_FAULT_NULL_OUTPUTS, 1), S_OK);
    EXPECT_EQ(server->get_MajorVersion(&shortValue), E_POINTER);
}

TEST_P(Server, ErrorStrings) {
    Bstr text;
    EXPECT_EQ(server->GetErrorString(E_INVALIDARG, nullptr), E_INVALIDARG);
    // The local table needs no connection; a code only the server knows does.
    EXPECT_EQ(server->GetErrorString(E_OUTOFMEMORY, text.Put()), S_OK);
    EXPECT_FALSE(ToString(text.Get()).empty());
    // Without a connection there is no server interface to ask, and that is what the code reports.
    // After Connect the same error code is resolved by the simulation.
    EXPECT_EQ(server->GetErrorString(kSimVendorError, text.Put()), E_NOINTERFACE);
    EXPECT_EQ(text.Get(), nullptr);

    ASSERT_EQ(Connect(), S_OK);
    size_t mark = TraceLength();
    EXPECT_EQ(server->GetErrorString(kSimVendorError, text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"The simulated device did not answer.");
    EXPECT_EQ(TraceCount(L"COPCAutoServer::GetErrorString -> from OPC Server: [0xC0041000] "
                         L"'The simulated device did not answer.'", mark), 1u);
    // Known to nobody.
    EXPECT_EQ(server->GetErrorString(static_cast<LONG>(0xC0049999), text.Put()), E_FAIL);
    EXPECT_EQ(text.Get(), nullptr);
    EXPECT_EQ(TraceCount(L"COPCAutoServer::GetErrorString -> Couldn't resolve ErrorCode:[0xC0049999]", mark), 1u);
}

TEST_P(Server, LocalesAndItemProperties) {
    Variant locales;
    EXPECT_EQ(server->QueryAvailableLocaleIDs(locales.Get()), E_FAIL);
    ASSERT_EQ(Connect(), S_OK);
    IOPCSimControl* sim = Sim();
    EXPECT_EQ(server->QueryAvailableLocaleIDs(locales.Put()), S_OK);
    ASSERT_EQ(locales.Type(), VT_ARRAY | VT_I4);
    // 0x409 is US English and 0x407 German; the order is the server's.
    EXPECT_EQ(LongElements(V_ARRAY(locales.Get())), (std::vector<LONG>{0x409, 0x407}));

    // Available properties: three arrays of Count elements from 0; data types as VT_I2.
    LONG count = 0;
    SafeArray ids, descriptions, types;
    ASSERT_EQ(server->QueryAvailableProperties(Bstr(L"Static.UInt4").Get(), &count, ids.Put(), descriptions.Put(),
                                               types.Put()),
              S_OK);
    EXPECT_EQ(count, 8);
    std::vector<LONG> idList = LongElements(ids.Get());
    EXPECT_EQ(idList.size(), 8u);
    EXPECT_EQ(idList[0], 1);
    std::vector<std::wstring> texts = BstrElements(descriptions.Get());
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[1], L"Item Value");
    // The variant types are delivered as 16-bit integers, so they are read into a SHORT. Index 1
    // is the property described as Item Value, whose type is that of the item itself, VT_UI4.
    ASSERT_EQ(ResultShape(types.Get(), VT_I2), 8u);
    LONG index = 1;
    SHORT vt = 0;
    SafeArrayGetElement(types.Get(), &index, &vt);
    EXPECT_EQ(vt, VT_UI4);
    EXPECT_EQ(server->QueryAvailableProperties(Bstr(L"No.Such").Get(), &count, ids.Put(), descriptions.Put(),
                                               types.Put()),
              static_cast<HRESULT>(0xC0040007));
    // The call before left 8 in count, so a failing call has to reset the count as well as the
    // arrays.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ids.Get(), nullptr);

    // Values: a VT_UI4 property comes back as VT_R8; per-property errors; the IDs are read
    // from index 0 whatever the array's lower bound.
    SafeArray wanted = Longs({2, 999}, 1);
    SAFEARRAY* wantedPtr = wanted.Get();
    SafeArray values, errors;
    ASSERT_EQ(server->GetItemProperties(Bstr(L"Static.UInt4").Get(), 2, &wantedPtr, values.Put(), errors.Put()),
              S_OK);
    ASSERT_EQ(ResultShape(values.Get(), VT_VARIANT), 2u);
    EXPECT_EQ(LongElements(errors.Get()), (std::vector<LONG>{static_cast<LONG>(0xC0040203), S_OK}));
    // The same IDs from index 0: now 2 is read first and succeeds, and 999 gets the error. The
    // calls below reuse this array.
    SafeArray zeroBased = Longs({2, 999});
    SAFEARRAY* zeroPtr = zeroBased.Get();
    ASSERT_EQ(server->GetItemProperties(Bstr(L"Static.UInt4").Get(), 2, &zeroPtr, values.Put(), errors.Put()),
              S_OK);
    EXPECT_EQ(LongElements(errors.Get()), (std::vector<LONG>{S_OK, static_cast<LONG>(0xC0040203)}));
    Variant value;
    index = 0;
    SafeArrayGetElement(values.Get(), &index, value.Get());
    ASSERT_EQ(value.Type(), VT_R8);
    // The largest 32-bit unsigned value. It would turn negative in a VT_I4, whereas a double holds
    // it exactly.
    EXPECT_EQ(V_R8(value.Get()), 4294967295.0);

    // LookupItemIDs, and a Count beyond the array refused before the server is asked.
    SafeArray newIDs;
    ASSERT_EQ(server->LookupItemIDs(Bstr(L"Static.UInt4").Get(), 2, &zeroPtr, newIDs.Put(), errors.Put()), S_OK);
    // The failed entry keeps its place as an empty string, so the new IDs and the errors can still
    // be matched by index.
    EXPECT_EQ(BstrElements(newIDs.Get()), (std::vector<std::wstring>{L"Static.UInt4", L""}));
    EXPECT_EQ(LongElements(errors.Get()), (std::vector<LONG>{S_OK, static_cast<LONG>(0xC0040203)}));
    sim->ClearCallLog();
    // The array has two elements, so 3 is one too many, 100000000 is far beyond it and -1 is no
    // count at all. The log was cleared just before, and the check for 0 calls at the end proves
    // that none of these reached the server.
    EXPECT_EQ(server->LookupItemIDs(Bstr(L"Static.UInt4").Get(), 3, &zeroPtr, newIDs.Put(), errors.Put()),
              E_INVALIDARG);
    EXPECT_EQ(server->GetItemProperties(Bstr(L"Static.UInt4").Get(), 100000000, &zeroPtr, values.Put(),
                                        errors.Put()),
              E_INVALIDARG);
    EXPECT_EQ(server->LookupItemIDs(Bstr(L"Static.UInt4").Get(), -1, &zeroPtr, newIDs.Put(), errors.Put()),
              E_INVALIDARG);
    EXPECT_EQ(newIDs.Get(), nullptr);
    EXPECT_EQ(CountCalls(sim, L"IOPCItemProperties::"), 0u);
    // A success with null arrays.
    ASSERT_EQ(sim->SetFault(L"GetItemProperties", S_OK, SIM_FAULT_NULL_OUTPUTS, 1), S_OK);
    EXPECT_EQ(server->GetItemProperties(Bstr(L"Static.UInt4").Get(), 2, &zeroPtr, values.Put(), errors.Put()),
              E_POINTER);

    // Public groups are not supported.
    Variant publicGroups;
    EXPECT_EQ(server->get_PublicGroupNames(publicGroups.Get()), E_NOTIMPL);
}

// ---- shutdown and attach ----------------------------------------------------------------------

TEST_P(Server, ShutdownRequestReachesTheEventSinks) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCServerEvent, point.Put()), S_OK);
    // The sinks are declared after the container and the first connection point and are thus
    // destroyed before them. The explicit Unadvise, Reset and Disconnect calls below have to
    // return every reference while the sinks still exist.
    ShutdownSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCServerEvent*>(&sink), &cookie), S_OK);
    ComPtr<IConnectionPoint> dispPoint;
    ASSERT_EQ(container->FindConnectionPoint(DIID_DIOPCServerEvent, dispPoint.Put()), S_OK);
    DispatchShutdownSink dispSink;
    DWORD dispCookie = 0;
    ASSERT_EQ(dispPoint->Advise(static_cast<IDispatch*>(&dispSink), &dispCookie), S_OK);

    // The sinks are checked right after the call without waiting, so the event must have been
    // delivered by the time FireShutdown returns. The reason contains characters outside ASCII,
    // which a narrowing conversion on the way could damage.
    EXPECT_EQ(Sim()->FireShutdown(L"Maintenance \x00e4\x4e2d"), S_OK);
    ASSERT_EQ(sink.reasons.size(), 1u);
    EXPECT_EQ(sink.reasons[0], L"Maintenance \x00e4\x4e2d");
    EXPECT_EQ(dispSink.ids, std::vector<DISPID>{1});  // ServerShutDown
    EXPECT_EQ(dispSink.reasons, std::vector<std::wstring>{L"Maintenance \x00e4\x4e2d"});
    // From here on only the vtable sink is connected, so the direct calls below reach it alone.
    EXPECT_EQ(dispPoint->Unadvise(dispCookie), S_OK);
    dispPoint.Reset();
    // Still connected until the client disconnects.
    Bstr name;
    EXPECT_EQ(server->get_ServerName(name.Put()), S_OK);
    EXPECT_EQ(ToString(name.Get()), GetParam().progId);

    // Called directly: a null reason arrives as a null BSTR.
    ComPtr<IOPCShutdown> shutdown;
    // The server object itself implements IOPCShutdown, the callback an OPC server calls. Calling
    // it directly makes it possible to pass a null reason without the simulation or the
    // marshalling in between.
    ASSERT_EQ(server.As(shutdown), S_OK);
    EXPECT_EQ(shutdown->ShutdownRequest(nullptr), S_OK);
    EXPECT_EQ(sink.nullReasons, 1);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(shutdown->ShutdownRequest(L"nobody listens"), S_OK);
    // Two entries: the reason that was fired and the null one. The request made after Unadvise
    // succeeds but adds nothing.
    EXPECT_EQ(sink.reasons.size(), 2u);
    point.Reset();
    container.Reset();
    EXPECT_EQ(server->Disconnect(), S_OK);
    EXPECT_EQ(sink.Refs(), 0);
    EXPECT_EQ(dispSink.Refs(), 0);
}

TEST_P(Server, ActivatorAttachesAServerTheClientHolds) {
    ComPtr<IOPCActivator> activator;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                               activator.PutVoid()),
              S_OK);
    ComPtr<IOPCAutoServer> wrapped;
    EXPECT_EQ(activator->Attach(nullptr, Bstr(L"x").Get(), Arg::Missing(), wrapped.Put()), E_INVALIDARG);
    ShutdownSink notAServer;  // answers no IOPCServer
    // A marker that is not null and is never dereferenced. It proves that Attach sets its output
    // to null when it fails; a raw pointer is used because a ComPtr would try to release the
    // value.
    IOPCAutoServer* untouched = reinterpret_cast<IOPCAutoServer*>(1);
    EXPECT_EQ(activator->Attach(static_cast<IOPCServerEvent*>(&notAServer), Bstr(L"x").Get(), Arg::Missing(),
                                &untouched),
              E_NOINTERFACE);
    EXPECT_EQ(untouched, nullptr);
    // The refused object must not keep a reference from the attempt: the sink is a local variable,
    // and the component could not hold it beyond this test.
    EXPECT_EQ(notAServer.Refs(), 0);
    // The object is still no OPC server, yet the result is E_INVALIDARG and not E_NOINTERFACE: the
    // type of the node argument is checked before the object is asked for IOPCServer.
    EXPECT_EQ(activator->Attach(static_cast<IOPCServerEvent*>(&notAServer), Bstr(L"x").Get(), Arg::I4(1),
                                wrapped.Put()),
              E_INVALIDARG);

    // A server made by the client (here across processes for the local flavour); the node
    // name is kept as given, "localhost" included.
    ComPtr<IOPCServer> real;
    ASSERT_EQ(spy->CreateReal(real), S_OK);
    ComPtr<IOPCSimControl> sim;
    // Taken from the server object the test has just made. Nothing was connected through the
    // fixture's server here, so Sim() is not the way to reach this one.
    ASSERT_EQ(real.As(sim), S_OK);
    ASSERT_EQ(activator->Attach(real.Get(), Bstr(GetParam().progId).Get(), Arg::Str(L"localhost"), wrapped.Put()),
              S_OK);
    Bstr text;
    EXPECT_EQ(wrapped->get_ServerName(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), GetParam().progId);
    EXPECT_EQ(wrapped->get_ServerNode(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"localhost");
    // Attach subscribes to the shutdown event exactly once, just as the matching Unadvise is
    // counted once after Disconnect.
    EXPECT_EQ(CountCalls(sim.Get(), L"IConnectionPoint::Advise iid=IOPCShutdown"), 1u);
    LONG state = 0;
    EXPECT_EQ(wrapped->get_ServerState(&state), S_OK);
    EXPECT_EQ(state, 1);
    ComPtr<IOPCGroups> groups;
    ASSERT_EQ(wrapped->get_OPCGroups(groups.Put()), S_OK);
    ComPtr<IOPCGroup> group;
    EXPECT_EQ(groups->Add(Arg::Str(L"attached"), group.Put()), S_OK);
    EXPECT_EQ(CountCalls(sim.Get(), L"IOPCServer::AddGroup name=attached"), 1u);
    // The client's group pointers are dropped before Disconnect, so the single RemoveGroup counted
    // below does not depend on a group that is still held.
    group.Reset();
    groups.Reset();

    // It behaves like any other server object: Disconnect and release.
    EXPECT_EQ(wrapped->Disconnect(), S_OK);
    // The log can still be read after Disconnect because real and sim keep the simulation object
    // alive independently of the component.
    EXPECT_EQ(CountCalls(sim.Get(), L"IConnectionPoint::Unadvise iid=IOPCShutdown"), 1u);
    EXPECT_EQ(CountCalls(sim.Get(), L"IOPCServer::RemoveGroup"), 1u);
    EXPECT_EQ(wrapped->get_ServerState(&state), S_OK);
    EXPECT_EQ(state, 6);
    wrapped.Reset();
    // The client's own references go last. In the local flavour they keep the server process
    // running, and TearDown waits for it to exit.
    sim.Reset();
    real.Reset();
}

// Strings that come back through [out, string] LPWSTR* across processes arrive intact.
TEST_P(Server, ServerStringsArriveIntact) {
    ASSERT_EQ(Connect(), S_OK);
    ComPtr<OPCBrowser> browser = Browser();
    ASSERT_TRUE(browser);
    ASSERT_EQ(browser->MoveDown(Bstr(L"Deep").Get()), S_OK);
    EXPECT_EQ(Position(browser.Get()), L"Deep");
    Bstr text;
    EXPECT_EQ(browser->GetItemID(Bstr(L"A").Get(), text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Deep.A");
    EXPECT_EQ(server->GetErrorString(kSimVendorError, text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"The simulated device did not answer.");
    ComPtr<IOPCGroups> groups;
    ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
    ComPtr<IOPCGroup> group;
    // The name travels to the server and is read back through the group. The same literal is used
    // on both sides, so any character changed on the way makes the comparison fail.
    ASSERT_EQ(groups->Add(Arg::Str(L"Gr\x00fc\x00dfe \x4e2d"), group.Put()), S_OK);
    EXPECT_EQ(group->get_Name(text.Put()), S_OK);
    EXPECT_EQ(ToString(text.Get()), L"Gr\x00fc\x00dfe \x4e2d");
}

// Runs every TEST_P above once for each of these flavours and lets FlavourName form the last part
// of the test name. A flavour added to kFlavours has to be listed here as well.
INSTANTIATE_TEST_SUITE_P(Sim, Server, ::testing::Values(kFlavours[0], kFlavours[1], kFlavours[2]), FlavourName);

// ---- discovery --------------------------------------------------------------------------------

TEST(Discovery, EveryClassesRootKeyWithAnOpcSubkey) {
    // Outside the fixture a test has to initialize COM itself. As the first local variable it is
    // destroyed last, after the interface pointers.
    ComApartment com;
    ComPtr<IOPCAutoServer> server;
    ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                               server.PutVoid()),
              S_OK);
    // A key of our own with an "OPC" subkey is listed; one with another subkey is not.
    RegKey listed, unlisted;
    // RegCreateKeyExW creates missing parent keys too, so one call makes both levels. The test
    // needs the right to write to HKEY_CLASSES_ROOT. The second key ends in OPCX to show that the
    // subkey's name must match in full and not merely begin with OPC.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"VantorTest.Listed\\OPC", 0, nullptr, 0, KEY_WRITE, nullptr,
                              listed.Put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"VantorTest.Unlisted\\OPCX", 0, nullptr, 0, KEY_WRITE, nullptr,
                              unlisted.Put(), nullptr),
              ERROR_SUCCESS);

    Variant list;
    ASSERT_EQ(server->GetOPCServers(Arg::Missing(), list.Get()), S_OK);
    ASSERT_EQ(list.Type(), VT_ARRAY | VT_BSTR);
    std::vector<std::wstring> names = BstrElements(V_ARRAY(list.Get()));
    auto has = [&](const wchar_t* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has(L"OPCSim.DA20"));
    EXPECT_TRUE(has(L"OPCSim.DA20.1"));  // both ProgIDs carry the subkey
    EXPECT_TRUE(has(L"OPCSim.DA10"));
    EXPECT_TRUE(has(L"VantorTest.Listed"));
    EXPECT_FALSE(has(L"VantorTest.Unlisted"));
    // In the registry's enumeration order.
    std::vector<std::wstring> expected;
    wchar_t name[260];
    for (DWORD i = 0;; ++i) {
        // Set again on every pass: RegEnumKeyExW takes the buffer size in this variable and
        // overwrites it with the length of the name. Otherwise a short name would make the next
        // longer one fail and end the loop early.
        DWORD length = 260;
        if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        RegKey key;
        // Only whether the subkey can be opened counts; its content is not looked at. The expected
        // list is built while both test keys still exist, so VantorTest.Listed is in it at its
        // place in the enumeration.
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(name) + L"\\OPC").c_str(), 0, KEY_READ, key.Put()) ==
            ERROR_SUCCESS)
            expected.push_back(name);
    }
    EXPECT_EQ(names, expected);

    // The node is checked, otherwise unused.
    Variant remote;
    EXPECT_EQ(server->GetOPCServers(Arg::Str(L"FarAwayNode"), remote.Get()), S_OK);
    ASSERT_EQ(remote.Type(), VT_ARRAY | VT_BSTR);
    // The list for another node equals the local one, as the comparison with names shows: the
    // machine name does not lead to a remote registry.
    EXPECT_EQ(BstrElements(V_ARRAY(remote.Get())), names);
    EXPECT_EQ(server->GetOPCServers(Arg::I4(1), remote.Put()), E_INVALIDARG);
    EXPECT_EQ(server->GetOPCServers(Arg::Missing(), nullptr), E_INVALIDARG);

    // The handles are closed before the trees are deleted, so no key stays open while it is
    // removed. Without the deletion the two test entries would remain in the machine's registry
    // and turn up in later listings.
    listed.Reset();
    unlisted.Reset();
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"VantorTest.Listed");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"VantorTest.Unlisted");
}

}  // namespace
