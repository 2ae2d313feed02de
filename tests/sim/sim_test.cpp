// The simulation OPC DA server driven in-process through its raw custom interfaces, both
// flavours, as the component and the other tests will use it.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <olectl.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "opcda.h"
#include "simcontrol.h"
#include "opcstream10.h"
#include "module/com_ptr.h"
#include "module/owners.h"

namespace {

// The same server answers to two class ids, one per flavour. SimFixture chooses by its da10
// argument, and the registration test checks that the ProgIDs resolve to these values.
const CLSID kDa20 = {0x0250EEC2, 0x7D95, 0x4B4A, {0x98, 0xA6, 0xD8, 0x6F, 0x7A, 0xEC, 0x4A, 0x30}};
const CLSID kDa10 = {0x2C770B38, 0x3445, 0x4694, {0xBB, 0xBF, 0x25, 0x0F, 0x41, 0x7B, 0x34, 0x6D}};

class ComEnvironment : public testing::Environment {
public:
    // The multithreaded apartment matters to the sinks: a callback may arrive on a worker thread
    // of the server while the test thread blocks in a condition variable wait, and no message loop
    // is needed.
    void SetUp() override { ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override { CoUninitialize(); }
};
// Runs as a static initialiser, so COM setup is registered before RUN_ALL_TESTS starts. The
// framework takes ownership of the object and deletes it, so nothing here may free it.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new ComEnvironment);

// Minimal COM base for the test's sinks.
template <class I>
class Sink : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(I))) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        // The decision uses the value returned by the decrement. Reading m_refs again could see
        // another thread's change, and after the delete the member no longer exists, so the local
        // copy is also what gets returned.
        LONG r = InterlockedDecrement(&m_refs);
        if (!r) delete this;
        return r;
    }
    // Release deletes through this base, so the destructor must be virtual for the recorded
    // vectors of the derived sinks to be freed.
    virtual ~Sink() = default;

    // The predicate runs with m_mu held and is tested again after each wake-up. It must read the
    // containers directly: calling Count or At from it would lock the same non-recursive mutex
    // twice. The result is false when ms passes and the predicate still does not hold.
    template <class Pred>
    bool Wait(Pred pred, DWORD ms = 5000) {
        std::unique_lock<std::mutex> lock(m_mu);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }

protected:
    // Guards the recorded events or streams of the derived sinks. A callback appends under it and
    // then signals m_cv, which wakes Wait.
    std::mutex m_mu;
    std::condition_variable m_cv;

private:
    // Starts at zero, not one, so a new sink has no owner yet. Whoever creates it has to hold a
    // reference before handing it to the server, otherwise the first AddRef and Release pair made
    // by the server would delete it.
    volatile LONG m_refs = 0;
};

// A copy of one callback, since the arrays passed to a sink belong to the caller and may be gone
// once the method returns. Index i means the same item in each filled vector. A write leaves
// types, ints and qualities empty, and a cancel leaves all the vectors empty.
struct Callback {
    char kind;  // 'D'ata change, 'R'ead, 'W'rite, 'C'ancel
    // Zero for a data change that the server sends by itself; otherwise the transaction id that
    // the client passed to the read, write or refresh.
    DWORD tid;
    // The client's handle for the group, 77 when SimFixture made it, and not the server handle
    // kept in hGroup.
    OPCHANDLE group;
    std::vector<OPCHANDLE> handles;
    std::vector<VARTYPE> types;
    // Holds 0 for other types, so that the index still matches handles. A test that expects 0 here
    // should look at types too if the type matters.
    std::vector<LONG> ints;  // VT_I4 values, else 0
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
};

class DataSink : public Sink<IOPCDataCallback> {
public:
    // Append-only and in order of arrival, so index i stays the i-th callback for the whole test.
    // Direct access is for code that holds m_mu, such as a predicate given to Wait.
    std::vector<Callback> events;
    size_t Count() { std::lock_guard<std::mutex> l(m_mu); return events.size(); }
    // Satisfied by n or more, so it returns at once if the callbacks have already come. It does
    // not show that there were no extra ones; tests that care check Count as well.
    bool WaitCount(size_t n) { return Wait([&] { return events.size() >= n; }); }
    // Returns a copy because a callback on another thread may grow the vector and move its
    // elements. An index that has not arrived throws from at(), which fails the test instead of
    // reading past the end.
    Callback At(size_t i) { std::lock_guard<std::mutex> l(m_mu); return events.at(i); }

    // The two unnamed HRESULTs, the overall quality and error, are dropped, as are the timestamps.
    // Tests of this sink judge by the values per item.
    STDMETHODIMP OnDataChange(DWORD tid, OPCHANDLE g, HRESULT, HRESULT, DWORD n, OPCHANDLE* h,
                              VARIANT* v, WORD* q, FILETIME*, HRESULT* e) override {
        Add('D', tid, g, n, h, v, q, e);
        return S_OK;
    }
    STDMETHODIMP OnReadComplete(DWORD tid, OPCHANDLE g, HRESULT, HRESULT, DWORD n, OPCHANDLE* h,
                                VARIANT* v, WORD* q, FILETIME*, HRESULT* e) override {
        Add('R', tid, g, n, h, v, q, e);
        return S_OK;
    }
    // A write completion carries no values or qualities, so null goes to Add, which then skips
    // those vectors.
    STDMETHODIMP OnWriteComplete(DWORD tid, OPCHANDLE g, HRESULT, DWORD n, OPCHANDLE* h,
                                 HRESULT* e) override {
        Add('W', tid, g, n, h, nullptr, nullptr, e);
        return S_OK;
    }
    // With a count of zero the null arrays are not touched; kind, transaction id and group are all
    // that a cancel records.
    STDMETHODIMP OnCancelComplete(DWORD tid, OPCHANDLE g) override {
        Add('C', tid, g, 0, nullptr, nullptr, nullptr, nullptr);
        return S_OK;
    }

private:
    // Shared by the four callback methods. The record is built before the lock is taken, so a
    // waiting test is held up just for the append, and the waiters are signalled once the record
    // is complete.
    void Add(char kind, DWORD tid, OPCHANDLE g, DWORD n, OPCHANDLE* h, VARIANT* v, WORD* q, HRESULT* e) {
        Callback c{kind, tid, g, {}, {}, {}, {}, {}};
        for (DWORD i = 0; i < n; ++i) {
            c.handles.push_back(h[i]);
            if (v) {
                c.types.push_back(V_VT(&v[i]));
                // The type is checked before V_I4 is read, because the union member means nothing
                // for another type. A VT_BSTR, for example, adds its type and a 0.
                c.ints.push_back(V_VT(&v[i]) == VT_I4 ? V_I4(&v[i]) : 0);
            }
            if (q) c.qualities.push_back(q[i]);
            if (e) c.errors.push_back(e[i]);
        }
        std::lock_guard<std::mutex> l(m_mu);
        events.push_back(std::move(c));
        m_cv.notify_all();
    }
};

// One stream as received: the clipboard format that tells data from write completion, and the raw
// bytes.
struct Stream { UINT cf; std::vector<uint8_t> bytes; };

// The 1.0 counterpart of DataSink. It keeps the bytes undecoded, so tests can compare whole
// streams or read single fields with Rd, malformed streams included.
class StreamSink : public Sink<IAdviseSink> {
public:
    std::vector<Stream> streams;
    bool WaitCount(size_t n) { return Wait([&] { return streams.size() >= n; }); }
    Stream At(size_t i) { std::lock_guard<std::mutex> l(m_mu); return streams.at(i); }
    size_t Count() { std::lock_guard<std::mutex> l(m_mu); return streams.size(); }

    // The memory block stays the property of the caller: it is locked, copied and unlocked, and
    // neither freed nor kept.
    STDMETHODIMP_(void) OnDataChange(FORMATETC* fe, STGMEDIUM* stm) override {
        Stream s{fe->cfFormat, {}};
        // The length comes from the memory block and not from the size field in the stream header.
        // That makes it possible to compare the two, and to see a block that is shorter than its
        // header claims.
        SIZE_T size = GlobalSize(stm->hGlobal);
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(stm->hGlobal));
        s.bytes.assign(p, p + size);
        GlobalUnlock(stm->hGlobal);
        std::lock_guard<std::mutex> l(m_mu);
        streams.push_back(std::move(s));
        m_cv.notify_all();
    }
    // The other IAdviseSink notifications have to exist because they are pure virtual, but nothing
    // is recorded for them.
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}
};

class ShutdownSink : public Sink<IOPCShutdown> {
public:
    // Written without the lock: the test reads it straight after FireShutdown, relying on the
    // request being delivered inside that call.
    std::wstring reason;
    STDMETHODIMP ShutdownRequest(LPCWSTR r) override { reason = r; return S_OK; }
};

// Registering a name again gives the same id within a Windows session, so test and server agree
// through the strings alone. Registered ids lie in 0xC000 to 0xFFFF, so the later cast to the
// 16-bit CLIPFORMAT loses nothing.
UINT CfData() { return RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"); }
UINT CfWrite() { return RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"); }

// Reads a field at a byte offset in the machine's own byte order. The caller must know that
// sizeof(T) bytes start there.
template <class T> T Rd(const std::vector<uint8_t>& b, size_t at) {
    T v;
    // Copied with memcpy because a stream offset need not be aligned for T, and a cast pointer
    // would break the aliasing rules.
    memcpy(&v, &b.at(at), sizeof(T));
    return v;
}

// A server, its control interface, and one group with a list of items.
class SimFixture {
public:
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // permit. A failed creation therefore leaves server empty, and a test that wants to stop there
    // must assert on it.
    explicit SimFixture(bool da10) {
        EXPECT_HRESULT_SUCCEEDED(CoCreateInstance(da10 ? kDa10 : kDa20, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IOPCServer, server.PutVoid()));
        server.As(control);
    }
    // Adds a group (client handle 77) and items with client handles 1..n.
    HRESULT AddGroup(const wchar_t* name, BOOL active, DWORD rate) {
        // The revised rate is discarded here. Tests that check how a rate is adjusted call the
        // server's AddGroup themselves.
        DWORD revised;
        // The out parameter is typed IUnknown** but receives the interface named by the IID, hence
        // the cast of the typed pointer.
        return server->AddGroup(name, active, rate, 77, nullptr, nullptr, 0x409, &hGroup, &revised,
                                IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(itemMgt.Put()));
    }
    // Works on the group from AddGroup, so that must have succeeded first. The returned errors are
    // in the order of ids; the overall result goes to *result when the caller asks for it.
    std::vector<HRESULT> AddItems(std::vector<const wchar_t*> ids, VARTYPE vt = VT_EMPTY,
                                  BOOL active = TRUE, HRESULT* result = nullptr) {
        std::vector<OPCITEMDEF> defs(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            defs[i] = OPCITEMDEF{};
            defs[i].szItemID = const_cast<LPWSTR>(ids[i]);
            defs[i].szAccessPath = const_cast<LPWSTR>(L"");
            defs[i].bActive = active;
            // Numbering goes on from the items of earlier calls: two ids in a first call get 1 and
            // 2, and the next call starts at 3. handles does not grow until the second loop, so
            // size() is constant here.
            defs[i].hClient = static_cast<OPCHANDLE>(handles.size() + i + 1);
            defs[i].vtRequestedDataType = vt;
        }
        TaskMem<OPCITEMRESULT> results;
        TaskMem<HRESULT> errors;
        HRESULT hr = itemMgt->AddItems(static_cast<DWORD>(defs.size()), defs.data(), results.Put(),
                                       errors.Put());
        if (result) *result = hr;
        std::vector<HRESULT> out;
        // A call that fails outright may leave no arrays. Testing errors then gives back an empty
        // vector instead of reading through null.
        for (size_t i = 0; i < ids.size() && errors; ++i) {
            out.push_back(errors[i]);
            // Failed items are stored too, which keeps handles[i] in step with ids[i]. Tests count
            // on this when they pick handles by their position in the list.
            handles.push_back(results[i].hServer);
        }
        return out;
    }
    std::wstring Log() {
        Bstr log;
        control->GetCallLog(log.Put());
        return log.c_str();
    }
    // Members are destroyed in reverse order, so the group reference in itemMgt is released before
    // control and server.
    ComPtr<IOPCServer> server;
    ComPtr<IOPCSimControl> control;
    ComPtr<IOPCItemMgt> itemMgt;
    OPCHANDLE hGroup = 0;
    std::vector<OPCHANDLE> handles;
};

// Asks the loaded DLL whether it still has live objects: S_OK means none and S_FALSE means some
// remain. GetModuleHandleW adds no reference to the module, so asking does not change the answer.
// A DLL that is not loaded counts as S_OK, and a missing export as E_FAIL, which matches neither
// expected value.
HRESULT CanUnload() {
    HMODULE dll = GetModuleHandleW(L"OPCSim.dll");
    if (!dll) return S_OK;
    auto fn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(dll, "DllCanUnloadNow"));
    return fn ? fn() : E_FAIL;
}

// ---- registration and identity ----------------------------------------------------------

TEST(SimRegistration, ProgIdsWithOpcSubkeyAndInterfaces) {
    struct Row { const wchar_t* progId; const CLSID* clsid; };
    // The ProgID with a version suffix and the one without must lead to the same class, for both
    // flavours.
    for (const Row& r : {Row{L"OPCSim.DA20.1", &kDa20}, Row{L"OPCSim.DA20", &kDa20},
                         Row{L"OPCSim.DA10.1", &kDa10}, Row{L"OPCSim.DA10", &kDa10}}) {
        CLSID clsid;
        ASSERT_HRESULT_SUCCEEDED(CLSIDFromProgID(r.progId, &clsid)) << r.progId;
        EXPECT_TRUE(IsEqualCLSID(clsid, *r.clsid)) << r.progId;
        RegKey key;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(r.progId) + L"\\OPC").c_str(),
                                               0, KEY_READ, key.Put())) << r.progId;
    }
    for (bool da10 : {false, true}) {
        SimFixture f(da10);
        // The constructor can only record a failure, so the test stops here before it uses an
        // empty pointer.
        ASSERT_TRUE(f.server);
        for (REFIID iid : {IID_IOPCCommon, IID_IOPCItemProperties, IID_IOPCBrowseServerAddressSpace,
                           IID_IConnectionPointContainer, IID_IOPCSimControl}) {
            // Declared inside the loop so that each reference is released before the next query;
            // one left over would make the final CanUnload fail.
            ComPtr<IUnknown> p;
            EXPECT_HRESULT_SUCCEEDED(f.server.As(iid, p.PutVoid()));
        }
        ASSERT_HRESULT_SUCCEEDED(f.AddGroup(L"G", TRUE, 1000));
        // Which group interfaces belong to which flavour. Both directions are checked: for the 1.0
        // class IID_IOPCAsyncIO2 has in10 false, so the query has to answer E_NOINTERFACE and not
        // merely fail.
        struct IidRow { const IID* iid; bool in20; bool in10; };
        for (const IidRow& r : {IidRow{&IID_IOPCGroupStateMgt, true, true}, IidRow{&IID_IOPCSyncIO, true, true},
                                IidRow{&IID_IOPCAsyncIO2, true, false},
                                IidRow{&IID_IConnectionPointContainer, true, false},
                                IidRow{&IID_IOPCAsyncIO, false, true}, IidRow{&IID_IDataObject, false, true}}) {
            ComPtr<IUnknown> p;
            HRESULT hr = f.itemMgt.As(*r.iid, p.PutVoid());
            EXPECT_EQ((da10 ? r.in10 : r.in20) ? S_OK : E_NOINTERFACE, hr);
        }
    }
    // Both fixtures have gone out of scope with their loop passes, so a reference leaked by any
    // query above shows up here as S_FALSE.
    EXPECT_EQ(S_OK, CanUnload());
}

// ---- server-level queries ----------------------------------------------------------------

TEST(SimServer, StatusLocalesErrorsAndProperties) {
    SimFixture f(false);
    TaskMem<OPCSERVERSTATUS> status;
    ASSERT_EQ(S_OK, f.server->GetStatus(status.Put()));
    // The vendor string is a separate allocation inside the status block, so it needs its own
    // owner; freeing the block would not free it.
    TaskMem<wchar_t> vendor(status.Get()->szVendorInfo);
    EXPECT_STREQ(L"Vantor Simulation Server", vendor.Get());
    EXPECT_EQ(OPC_STATUS_RUNNING, status.Get()->dwServerState);
    EXPECT_EQ(2, status.Get()->wMajorVersion);
    EXPECT_EQ(1, status.Get()->wMinorVersion);
    EXPECT_EQ(7, status.Get()->wBuildNumber);

    ComPtr<IOPCCommon> common;
    ASSERT_HRESULT_SUCCEEDED(f.server.As(common));
    DWORD count = 0;
    TaskMem<LCID> lcids;
    ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, lcids.Put()));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0x0409u, lcids[0]);
    EXPECT_EQ(0x0407u, lcids[1]);
    EXPECT_EQ(S_OK, common->SetLocaleID(0x0407));
    // A locale outside the two offered is refused, and the read that follows shows that the
    // refusal left 0x0407 in force.
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(0x0411));
    LCID lcid = 0;
    EXPECT_EQ(S_OK, common->GetLocaleID(&lcid));
    EXPECT_EQ(0x0407u, lcid);

    TaskMem<wchar_t> text;
    EXPECT_EQ(S_OK, f.server->GetErrorString(OPC_E_UNKNOWNITEMID, 0x409, text.Put()));
    EXPECT_TRUE(text && wcslen(text.Get()) > 0);
    EXPECT_EQ(S_OK, common->GetErrorString(OPC_E_BADRIGHTS, text.Put()));
    EXPECT_TRUE(text && wcslen(text.Get()) > 0);

    ComPtr<IOPCItemProperties> props;
    ASSERT_HRESULT_SUCCEEDED(f.server.As(props));
    TaskMem<DWORD> ids;
    TaskMem<LPWSTR> descriptions;
    TaskMem<VARTYPE> types;
    ASSERT_EQ(S_OK, props->QueryAvailableProperties(const_cast<LPWSTR>(L"Static.Real8"), &count,
                                                    ids.Put(), descriptions.Put(), types.Put()));
    ASSERT_EQ(8u, count);
    // Each description is its own allocation. The short-lived owner frees one string per pass,
    // while descriptions frees the array that held the pointers.
    for (DWORD i = 0; i < count; ++i) TaskMem<wchar_t> free(descriptions[i]);
    EXPECT_EQ(101u, ids[7]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, props->QueryAvailableProperties(const_cast<LPWSTR>(L"No.Such"), &count,
                                                                   ids.Put(), descriptions.Put(), types.Put()));

    // Three known properties and one unknown, so the call succeeds in part: S_FALSE overall, with
    // the failure in errors[3].
    DWORD pids[] = {1, 2, 5, 999};
    TaskMem<VARIANT> data;
    TaskMem<HRESULT> errors;
    ASSERT_EQ(S_FALSE, props->GetItemProperties(const_cast<LPWSTR>(L"Writable.Int4"), 4, pids, data.Put(), errors.Put()));
    // Property 1 is the item's data type, itself delivered as a VT_I2, so the value read through
    // V_I2 is the constant VT_I4. Property 2 is the current value and has that type.
    EXPECT_EQ(VT_I4, V_I2(&data[0]));
    EXPECT_EQ(VT_I4, V_VT(&data[1]));
    // Access rights are bits: 1 for readable plus 2 for writable gives 3.
    EXPECT_EQ(3, V_I4(&data[2]));
    EXPECT_EQ(OPC_E_INVALID_PID, errors[3]);
    // The variants are cleared before their array is freed, the failed one included, so the server
    // has to leave that entry initialised.
    for (int i = 0; i < 4; ++i) VariantClear(&data[i]);

    TaskMem<LPWSTR> newIds;
    // Property 2, the value, maps back to the item itself. Property 1 has no item id of its own,
    // which gives a null string and an error for that entry.
    DWORD lookup[] = {2, 1};
    ASSERT_EQ(S_FALSE, props->LookupItemIDs(const_cast<LPWSTR>(L"Static.Int4"), 2, lookup, newIds.Put(), errors.Put()));
    TaskMem<wchar_t> id0(newIds[0]);
    EXPECT_STREQ(L"Static.Int4", id0.Get());
    EXPECT_EQ(nullptr, newIds[1]);
    EXPECT_EQ(OPC_E_INVALID_PID, errors[1]);
}

TEST(SimServer, Browsing) {
    SimFixture f(false);
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_HRESULT_SUCCEEDED(f.server.As(browse));
    // Drains an enumerator one string at a time into a vector. A failed call or a missing
    // enumerator gives an empty vector, so a comparison with expected names fails with a readable
    // difference. The lambda browses from whatever position the test has set.
    auto names = [&](OPCBROWSETYPE type, const wchar_t* filter, VARTYPE vt = VT_EMPTY, DWORD rights = 0) {
        ComPtr<IEnumString> e;
        std::vector<std::wstring> out;
        if (FAILED(browse->BrowseOPCItemIDs(type, filter, vt, rights, e.Put())) || !e) return out;
        LPOLESTR s;
        ULONG n;
        while (e->Next(1, &s, &n) == S_OK) {
            // Next hands over a string that the caller must free; the owner does so at the end of
            // the pass, after push_back has copied the text.
            TaskMem<wchar_t> owned(s);
            out.push_back(s);
        }
        return out;
    };
    using V = std::vector<std::wstring>;
    EXPECT_EQ((V{L"Static", L"Dynamic", L"Writable", L"ReadOnly", L"Deep"}), names(OPC_BRANCH, L""));
    // The filter keeps the server's order. Of the five branches only Static and Writable contain a
    // "t".
    EXPECT_EQ((V{L"Static", L"Writable"}), names(OPC_BRANCH, L"*t*"));
    // The browser starts at the root, so there is nothing above it to move to.
    EXPECT_EQ(E_FAIL, browse->ChangeBrowsePosition(OPC_BROWSE_UP, L""));
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Writable"));
    EXPECT_EQ((V{L"Int4", L"Real8", L"String"}), names(OPC_LEAF, L""));
    EXPECT_EQ((V{L"Int4"}), names(OPC_LEAF, L"?nt4"));
    EXPECT_EQ((V{L"Real8"}), names(OPC_LEAF, L"", VT_R8));
    TaskMem<wchar_t> id;
    ASSERT_EQ(S_OK, browse->GetItemID(const_cast<LPWSTR>(L"Int4"), id.Put()));
    EXPECT_STREQ(L"Writable.Int4", id.Get());
    // An empty name stands for the current branch, so the result is the branch's own path.
    ASSERT_EQ(S_OK, browse->GetItemID(const_cast<LPWSTR>(L""), id.Put()));
    EXPECT_STREQ(L"Writable", id.Get());
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Nope"));
    // OPC_BROWSE_TO takes a full path from the root; the current position in Writable plays no
    // part.
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, L"Deep.A.B"));
    EXPECT_EQ((V{L"C"}), names(OPC_BRANCH, L""));
    ASSERT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, L""));
    // A flat browse lists full item ids through all levels below the position. The rights mask 2
    // keeps the writable items.
    V flatWritable = names(OPC_FLAT, L"", VT_EMPTY, 2);
    EXPECT_EQ((V{L"Writable.Int4", L"Writable.Real8", L"Writable.String"}), flatWritable);
    // The size of the whole address space as seen from the root, so adding or removing a simulated
    // item changes this number.
    EXPECT_EQ(22u, names(OPC_FLAT, L"").size());

    ComPtr<IEnumString> paths;
    ASSERT_EQ(S_OK, browse->BrowseAccessPaths(L"Static.Int4", paths.Put()));
    LPOLESTR p[3] = {};
    ULONG n = 0;
    // Three strings are requested and two exist: S_FALSE reports the short result, and n says how
    // many entries of p are filled and have to be freed.
    EXPECT_EQ(S_FALSE, paths->Next(3, p, &n));
    ASSERT_EQ(2u, n);
    TaskMem<wchar_t> p0(p[0]), p1(p[1]);
    EXPECT_STREQ(L"PathA", p0.Get());
    EXPECT_STREQ(L"PathB", p1.Get());
    // An item without access paths is a success with nothing to list, unlike an unknown item,
    // which is an error.
    EXPECT_EQ(S_FALSE, browse->BrowseAccessPaths(L"Static.Int2", paths.Put()));
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, browse->BrowseAccessPaths(L"Static.Nope", paths.Put()));
}

// ---- groups and items --------------------------------------------------------------------

TEST(SimGroups, NamesRatesAndRemoval) {
    SimFixture f(false);
    OPCHANDLE h1, h2;
    DWORD revised;
    ComPtr<IOPCGroupStateMgt> g1, g2;
    // A rate of 10 is raised to 100. OPC_S_UNSUPPORTEDRATE is a success code, so the group exists
    // and g1 is used further down.
    EXPECT_EQ(OPC_S_UNSUPPORTEDRATE, f.server->AddGroup(L"", TRUE, 10, 1, nullptr, nullptr, 0x409, &h1, &revised,
                                                         IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(g1.Put())));
    EXPECT_EQ(100u, revised);
    EXPECT_EQ(S_OK, f.server->AddGroup(L"Named", TRUE, 500, 2, nullptr, nullptr, 0x409, &h2, &revised,
                                       IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(g2.Put())));
    EXPECT_EQ(500u, revised);
    EXPECT_NE(h1, h2);
    ComPtr<IUnknown> dup;
    // Starts with a value that is not zero, so the check below proves that the server clears the
    // handle on failure.
    OPCHANDLE h3 = 1234;
    EXPECT_EQ(OPC_E_DUPLICATENAME, f.server->AddGroup(L"Named", TRUE, 500, 3, nullptr, nullptr, 0x409, &h3,
                                                      &revised, IID_IUnknown, dup.Put()));
    EXPECT_FALSE(dup);
    EXPECT_EQ(0u, h3);
    DWORD rate; BOOL active; LONG bias; FLOAT deadband; DWORD lcid; OPCHANDLE hc, hs;
    TaskMem<wchar_t> name;
    ASSERT_EQ(S_OK, g1->GetState(&rate, &active, name.Put(), &bias, &deadband, &lcid, &hc, &hs));
    EXPECT_TRUE(name && wcslen(name.Get()) > 0);  // generated
    EXPECT_EQ(h1, hs);
    EXPECT_EQ(OPC_E_DUPLICATENAME, g1->SetName(L"Named"));
    DWORD requested = 50;
    // Null arguments leave those settings as they are; just the update rate is requested, and it
    // is raised to 100 as in AddGroup.
    EXPECT_EQ(OPC_S_UNSUPPORTEDRATE, g2->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(100u, revised);
    ComPtr<IUnknown> byName;
    EXPECT_EQ(S_OK, f.server->GetGroupByName(L"Named", IID_IUnknown, byName.Put()));
    EXPECT_EQ(E_INVALIDARG, f.server->RemoveGroup(9999, FALSE));
    // g2 and byName still hold the group, so it is reported as in use. The server has dropped it
    // from its list all the same, as the failed lookup by name on the next line shows.
    EXPECT_EQ(OPC_S_INUSE, f.server->RemoveGroup(h2, FALSE));  // still referenced here
    EXPECT_EQ(E_INVALIDARG, f.server->GetGroupByName(L"Named", IID_IUnknown, byName.Put()));
}

// The enumerators own a deep copy: items removed after CreateEnumerator still come out whole.
// Bad arguments are answered as OPC servers do (E_INVALIDARG), and every enumerator counts as
// a live object of the module.
TEST(SimEnumerators, SnapshotsOfItemsAndGroups) {
    struct Attributes { std::wstring id; OPCHANDLE hClient, hServer; VARTYPE canonical; VARTYPE eu; };
    // Fetches up to celt elements, copies the compared fields and frees what the server allocated.
    // The result of Next goes out through hr, so that callers can tell a full batch (S_OK) from a
    // short one (S_FALSE).
    auto take = [](IEnumOPCItemAttributes* e, ULONG celt, HRESULT* hr) {
        std::vector<Attributes> out;
        // The pointer and the count start with values that no correct answer has, so a server that
        // leaves them untouched is noticed.
        OPCITEMATTRIBUTES* raw = reinterpret_cast<OPCITEMATTRIBUTES*>(0x1);
        ULONG n = 99;
        *hr = e->Next(celt, &raw, &n);
        // The array is owned only when elements came back; the 0x1 placeholder must never reach
        // the allocator.
        TaskMem<OPCITEMATTRIBUTES> array(n ? raw : nullptr);
        for (ULONG i = 0; i < n; ++i) {
            OPCITEMATTRIBUTES& a = array[i];
            // The strings, the blob and the EU variant of an element are allocated apart from the
            // array, so each gets an owner that ends with the pass.
            TaskMem<wchar_t> path(a.szAccessPath), id(a.szItemID);
            TaskMem<BYTE> blob(a.pBlob);
            Variant eu = Variant::Attach(&a.vEUInfo);
            out.push_back({id.Get(), a.hClient, a.hServer, a.vtCanonicalDataType, eu.Type()});
        }
        if (!n) {
            EXPECT_EQ(nullptr, raw);
        }
        return out;
    };
    {
        // The inner scope releases the fixture and the enumerators before CanUnload is asked
        // below.
        SimFixture f(false);
        ASSERT_HRESULT_SUCCEEDED(f.AddGroup(L"G", TRUE, 1000));
        f.AddItems({L"Static.Int4", L"Writable.Real8"});
        ComPtr<IEnumOPCItemAttributes> e;
        ASSERT_EQ(S_OK, f.itemMgt->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                                    reinterpret_cast<IUnknown**>(e.Put())));
        TaskMem<HRESULT> errors;
        // Removed after the enumerator was created; what comes out of it from here on can only be
        // its own copy.
        ASSERT_EQ(S_OK, f.itemMgt->RemoveItems(2, f.handles.data(), errors.Put()));

        OPCITEMATTRIBUTES* raw = reinterpret_cast<OPCITEMATTRIBUTES*>(0x1);
        // A null count pointer is refused, the out pointer is cleared and the position does not
        // move: the next call still gets the first item.
        EXPECT_EQ(E_INVALIDARG, e->Next(1, &raw, nullptr));
        EXPECT_EQ(nullptr, raw);
        HRESULT hr;
        auto first = take(e.Get(), 1, &hr);
        EXPECT_EQ(S_OK, hr);
        ASSERT_EQ(1u, first.size());
        EXPECT_EQ(L"Static.Int4", first[0].id);
        EXPECT_EQ(1u, first[0].hClient);
        EXPECT_EQ(f.handles[0], first[0].hServer);
        EXPECT_EQ(VT_I4, first[0].canonical);
        EXPECT_EQ(VT_EMPTY, first[0].eu);

        ComPtr<IEnumOPCItemAttributes> clone;
        // The clone takes over the position. One item has been read, so the clone yields just the
        // second one, and reading it does not advance the original.
        ASSERT_EQ(S_OK, e->Clone(clone.Put()));
        auto rest = take(clone.Get(), 5, &hr);
        EXPECT_EQ(S_FALSE, hr);
        ASSERT_EQ(1u, rest.size());
        EXPECT_EQ(L"Writable.Real8", rest[0].id);
        EXPECT_EQ(VT_R8, rest[0].canonical);
        EXPECT_TRUE(take(clone.Get(), 1, &hr).empty());
        EXPECT_EQ(S_FALSE, hr);
        // One item is left in the original and five are to be skipped, so the answer is S_FALSE.
        // After Reset both items can be read again, and exactly two requested gives S_OK.
        EXPECT_EQ(S_FALSE, e->Skip(5));
        EXPECT_EQ(S_OK, e->Reset());
        EXPECT_EQ(2u, take(e.Get(), 2, &hr).size());
        EXPECT_EQ(S_OK, hr);

        ComPtr<IEnumUnknown> groups;
        ASSERT_EQ(S_OK, f.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown,
                                                        reinterpret_cast<IUnknown**>(groups.Put())));
        IUnknown* got[2] = {};
        // The count may be null only when a single element is requested: two are refused here,
        // while the names enumerator below accepts one without a count.
        EXPECT_EQ(E_INVALIDARG, groups->Next(2, got, nullptr));
        ULONG n = 0;
        EXPECT_EQ(S_FALSE, groups->Next(2, got, &n));
        ASSERT_EQ(1u, n);
        // Next has already added a reference for the caller; Attach takes that one over instead of
        // adding a second, so it is released once.
        ComPtr<IUnknown> group = ComPtr<IUnknown>::Attach(got[0]);
        ComPtr<IOPCGroupStateMgt> state;
        EXPECT_EQ(S_OK, group.As(state));
        ComPtr<IEnumString> names;
        ASSERT_EQ(S_OK, f.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                                        reinterpret_cast<IUnknown**>(names.Put())));
        LPOLESTR name = nullptr;
        ASSERT_EQ(S_OK, names->Next(1, &name, nullptr));
        TaskMem<wchar_t> owned(name);
        EXPECT_STREQ(L"G", name);
    }
    EXPECT_EQ(S_OK, CanUnload());
}

TEST(SimItems, AddItemsErrorsAndSyncReadWrite) {
    SimFixture f(false);
    ASSERT_HRESULT_SUCCEEDED(f.AddGroup(L"G", TRUE, 1000));
    HRESULT hr;
    // Order matters, because later steps choose handles by position: 0 Static.Int4, 4
    // Writable.Int4, 5 ReadOnly.Int4, 6 Static.String, 8 Static.BadQuality. An empty id and one
    // with an empty part are malformed; "No.Such" is well formed but unknown, and the two cases
    // have different errors.
    auto errors = f.AddItems({L"Static.Int4", L"No.Such", L"", L"Bad..Id", L"Writable.Int4",
                              L"ReadOnly.Int4", L"Static.String", L"Static.ArrayUInt4",
                              L"Static.BadQuality", L"Deep.A.B.C.Leaf"},
                             VT_EMPTY, TRUE, &hr);
    EXPECT_EQ(S_FALSE, hr);
    std::vector<HRESULT> expected = {S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, OPC_E_INVALIDITEMID,
                                     S_OK, S_OK, S_OK, S_OK, S_OK, S_OK};
    EXPECT_EQ(expected, errors);

    // An access path only where the item has it; a type that cannot be given.
    OPCITEMDEF defs[3] = {};
    defs[0].szItemID = const_cast<LPWSTR>(L"Static.Int4");
    defs[0].szAccessPath = const_cast<LPWSTR>(L"PathB");
    defs[1].szItemID = const_cast<LPWSTR>(L"Static.Int2");
    defs[1].szAccessPath = const_cast<LPWSTR>(L"PathB");
    defs[2].szItemID = const_cast<LPWSTR>(L"Static.String");
    defs[2].vtRequestedDataType = VT_I4;
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errs;
    // Validation adds nothing to the group. The three definitions cover a valid path, a path the
    // item lacks, and a string item requested as VT_I4, hence S_FALSE.
    ASSERT_EQ(S_FALSE, f.itemMgt->ValidateItems(3, defs, FALSE, results.Put(), errs.Put()));
    EXPECT_EQ(S_OK, errs[0]);
    EXPECT_EQ(OPC_E_UNKNOWNPATH, errs[1]);
    EXPECT_EQ(OPC_E_BADTYPE, errs[2]);
    EXPECT_EQ(VT_I4, results[0].vtCanonicalDataType);

    ComPtr<IOPCSyncIO> sync;
    ASSERT_HRESULT_SUCCEEDED(f.itemMgt.As(sync));
    // Writes: a VT_I2 lands as VT_I4; read-only and unconvertible values fail per item.
    VARIANT values[3];
    V_VT(&values[0]) = VT_I2; V_I2(&values[0]) = 12;
    V_VT(&values[1]) = VT_I4; V_I4(&values[1]) = 1;
    V_VT(&values[2]) = VT_BSTR; V_BSTR(&values[2]) = SysAllocString(L"abc");
    // Writable.Int4 is the target twice: first with 12, then with text that does not convert.
    // Reading 12 back later shows that the failed write did not disturb the value.
    OPCHANDLE targets[3] = {f.handles[4], f.handles[5], f.handles[4]};
    ASSERT_EQ(S_FALSE, sync->Write(3, targets, values, errs.Put()));
    EXPECT_EQ(S_OK, errs[0]);
    EXPECT_EQ(OPC_E_BADRIGHTS, errs[1]);
    EXPECT_EQ(OPC_E_BADTYPE, errs[2]);
    // Of the three values only the string owns memory; the integers need no clearing.
    VariantClear(&values[2]);

    // The last handle was never given out. It has to fail by itself in errs[4] and leave the other
    // four results usable.
    OPCHANDLE reads[5] = {f.handles[0], f.handles[4], f.handles[6], f.handles[8], 0xDEAD};
    TaskMem<OPCITEMSTATE> states;
    ASSERT_EQ(S_FALSE, sync->Read(OPC_DS_DEVICE, 5, reads, states.Put(), errs.Put()));
    EXPECT_EQ(123456, V_I4(&states[0].vDataValue));
    EXPECT_EQ(1u, states[0].hClient);
    EXPECT_EQ(0xC0, states[0].wQuality);
    EXPECT_EQ(VT_I4, V_VT(&states[1].vDataValue));
    EXPECT_EQ(12, V_I4(&states[1].vDataValue));
    EXPECT_STREQ(L"hello", V_BSTR(&states[2].vDataValue));
    EXPECT_EQ(0x18, states[3].wQuality);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errs[4]);
    for (int i = 0; i < 5; ++i) VariantClear(&states[i].vDataValue);

    // A requested type is honoured; inactive items read from the cache are out of service.
    VARTYPE asText = VT_BSTR;
    // Two changes act on the same item before a single cache read: the value must come as text,
    // and the quality must say that the item is inactive. The value itself is still delivered.
    ASSERT_EQ(S_OK, f.itemMgt->SetDatatypes(1, &reads[0], &asText, errs.Put()));
    ASSERT_EQ(S_OK, f.itemMgt->SetActiveState(1, &reads[0], FALSE, errs.Put()));
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_CACHE, 1, reads, states.Put(), errs.Put()));
    EXPECT_STREQ(L"123456", V_BSTR(&states[0].vDataValue));
    EXPECT_EQ(0x1C, states[0].wQuality);
    VariantClear(&states[0].vDataValue);
    OPCHANDLE gone[2] = {f.handles[0], 0xDEAD};
    // The valid handle is removed although the other one in the same call is unknown; S_FALSE
    // reports the mixture.
    ASSERT_EQ(S_FALSE, f.itemMgt->RemoveItems(2, gone, errs.Put()));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errs[1]);
}

// ---- 2.0 callbacks -----------------------------------------------------------------------

struct Da20 {
    // Declared first and so destroyed last: the connection point and the sink reference are let go
    // before the group and the server.
    SimFixture f{false};
    // The raw pointer gives tests the members of DataSink that the interface lacks. It owns
    // nothing; sinkRef keeps the object alive while the fixture exists.
    DataSink* sink = new DataSink;
    ComPtr<IOPCDataCallback> sinkRef{sink};
    ComPtr<IConnectionPoint> cp;
    DWORD cookie = 0;
    // Connects the sink to the group, not to the server, so AddGroup must come first. cp and
    // cookie are kept for tests that disconnect; the fixture itself never calls Unadvise.
    HRESULT Advise() {
        ComPtr<IConnectionPointContainer> cpc;
        HRESULT hr = f.itemMgt.As(cpc);
        if (FAILED(hr)) return hr;
        hr = cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Put());
        if (FAILED(hr)) return hr;
        return cp->Advise(sink, &cookie);
    }
};

TEST(SimDa20, DataChangesFromWorkerAndOnDemand) {
    Da20 t;
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 100));
    t.f.AddItems({L"Writable.Int4", L"Static.Int4"});
    // The items are added before the sink is connected, so the first data change reports both of
    // them.
    ASSERT_EQ(S_OK, t.Advise());
    ASSERT_TRUE(t.sink->WaitCount(1));
    Callback first = t.sink->At(0);
    EXPECT_EQ('D', first.kind);
    EXPECT_EQ(0u, first.tid);
    EXPECT_EQ(77u, first.group);
    EXPECT_EQ((std::vector<OPCHANDLE>{1, 2}), first.handles);
    // A changed value goes out alone with the next update.
    VARIANT v;
    // Sent as VT_I2 although the item is VT_I4. The 5 found in ints proves the conversion, because
    // Add stores 0 for any type other than VT_I4.
    V_VT(&v) = VT_I2; V_I2(&v) = 5;
    ASSERT_EQ(S_OK, t.f.control->SetItemValue(L"Writable.Int4", v));
    // This predicate reads events directly, since Wait already holds the mutex that Count would
    // take.
    ASSERT_TRUE(t.sink->Wait([&] { return t.sink->events.size() >= 2; }));
    Callback second = t.sink->At(1);
    EXPECT_EQ((std::vector<OPCHANDLE>{1}), second.handles);
    EXPECT_EQ(5, second.ints[0]);
    // On demand: every active item; an inactive group sends nothing.
    size_t before = t.sink->Count();
    ASSERT_EQ(S_OK, t.f.control->FireDataChange(t.f.hGroup));
    // There is no wait: FireDataChange has to deliver before it returns.
    EXPECT_EQ(before + 1, t.sink->Count());
    ComPtr<IOPCGroupStateMgt> state;
    ASSERT_HRESULT_SUCCEEDED(t.f.itemMgt.As(state));
    BOOL inactive = FALSE;
    DWORD revised;
    ASSERT_HRESULT_SUCCEEDED(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(S_FALSE, t.f.control->FireDataChange(t.f.hGroup));
    DWORD secondCookie = 99;
    // The connection point takes one sink at a time. The refused call must also clear the cookie,
    // which is why that starts at 99.
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, t.cp->Advise(t.sink, &secondCookie));
    EXPECT_EQ(0u, secondCookie);
    EXPECT_EQ(S_OK, t.cp->Unadvise(t.cookie));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, t.cp->Unadvise(t.cookie));
}

TEST(SimDa20, AsyncReadWriteRefreshCancel) {
    Da20 t;
    // An update rate of one hour (3600000 ms) keeps periodic updates out of the test, so the index
    // of each callback below is predictable.
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 3600000));
    t.f.AddItems({L"Writable.Int4", L"ReadOnly.Int4"});
    ComPtr<IOPCAsyncIO2> async;
    ASSERT_HRESULT_SUCCEEDED(t.f.itemMgt.As(async));
    DWORD cancelId = 0;
    TaskMem<HRESULT> errs;
    OPCHANDLE h[2] = {t.f.handles[0], t.f.handles[1]};
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Read(2, h, 17, &cancelId, errs.Put()));
    ASSERT_EQ(S_OK, t.Advise());
    ASSERT_TRUE(t.sink->WaitCount(1));  // the initial data change

    // Two ids are in play: 17 is chosen by the client and comes back in the callback, while
    // cancelId is chosen by the server and is of use only to Cancel2.
    ASSERT_EQ(S_OK, async->Read(2, h, 17, &cancelId, errs.Put()));
    EXPECT_NE(0u, cancelId);
    ASSERT_TRUE(t.sink->WaitCount(2));
    Callback read = t.sink->At(1);
    EXPECT_EQ('R', read.kind);
    EXPECT_EQ(17u, read.tid);
    EXPECT_EQ((std::vector<LONG>{0, 7}), read.ints);

    VARIANT values[2];
    V_VT(&values[0]) = VT_I4; V_I4(&values[0]) = 9;
    V_VT(&values[1]) = VT_I4; V_I4(&values[1]) = 9;
    // The call itself succeeds because both handles are valid. The refusal of the read-only item
    // arrives later, in the errors of the completion.
    ASSERT_EQ(S_OK, async->Write(2, h, values, 18, &cancelId, errs.Put()));
    ASSERT_TRUE(t.sink->WaitCount(3));
    Callback write = t.sink->At(2);
    EXPECT_EQ('W', write.kind);
    EXPECT_EQ(18u, write.tid);
    EXPECT_EQ((std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}), write.errors);

    // A refresh is reported through OnDataChange; the nonzero transaction id 19 sets it apart from
    // a change the server sends by itself.
    ASSERT_EQ(S_OK, async->Refresh2(OPC_DS_CACHE, 19, &cancelId));
    ASSERT_TRUE(t.sink->WaitCount(4));
    EXPECT_EQ('D', t.sink->At(3).kind);
    EXPECT_EQ(19u, t.sink->At(3).tid);
    EXPECT_EQ(2u, t.sink->At(3).handles.size());

    // A held read is cancelled: only its cancel completion arrives.
    ASSERT_EQ(S_OK, t.f.control->HoldCompletions(TRUE));
    ASSERT_EQ(S_OK, async->Read(1, h, 20, &cancelId, errs.Put()));
    EXPECT_EQ(S_OK, async->Cancel2(cancelId));
    ASSERT_TRUE(t.sink->WaitCount(5));
    EXPECT_EQ('C', t.sink->At(4).kind);
    EXPECT_EQ(20u, t.sink->At(4).tid);
    // The id is used up by the first cancel; a second attempt finds no pending transaction.
    EXPECT_EQ(E_FAIL, async->Cancel2(cancelId));
    ASSERT_EQ(S_OK, async->Read(1, h, 21, &cancelId, errs.Put()));
    // Nothing can be waited for when the point is that nothing arrives, so the test allows 50 ms
    // and then checks that the count is still 5.
    Sleep(50);
    EXPECT_EQ(5u, t.sink->Count());
    ASSERT_EQ(S_OK, t.f.control->HoldCompletions(FALSE));
    ASSERT_TRUE(t.sink->WaitCount(6));
    EXPECT_EQ(21u, t.sink->At(5).tid);

    // Early completion: delivered before Read returns.
    ASSERT_EQ(S_OK, t.f.control->SetEarlyCompletion(TRUE));
    ASSERT_EQ(S_OK, async->Read(1, h, 22, &cancelId, errs.Put()));
    // Counted without waiting. With early completion the callback comes on the way through Read,
    // so it must already be recorded.
    EXPECT_EQ(7u, t.sink->Count());
    EXPECT_EQ(22u, t.sink->At(6).tid);
    // An unknown handle: accepted with S_FALSE, the completion has the valid item only.
    OPCHANDLE mixed[2] = {0xDEAD, t.f.handles[1]};
    ASSERT_EQ(S_FALSE, async->Read(2, mixed, 23, &cancelId, errs.Put()));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errs[0]);
    EXPECT_EQ((std::vector<OPCHANDLE>{2}), t.sink->At(7).handles);
}

TEST(SimDa20, BadCallbacks) {
    Da20 t;
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 3600000));
    t.f.AddItems({L"Static.Int4"});
    // Without a connected sink there is nobody to send to, and this is reported before any
    // callback is tried.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_DATACHANGE, SIM_BAD_FOREIGN_GROUP));
    ASSERT_EQ(S_OK, t.Advise());
    ASSERT_TRUE(t.sink->WaitCount(1));
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_DATACHANGE, SIM_BAD_FOREIGN_GROUP));
    EXPECT_NE(77u, t.sink->At(1).group);
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_READCOMPLETE, SIM_BAD_UNKNOWN_ITEMS));
    EXPECT_EQ('R', t.sink->At(2).kind);
    // The real client handle 1 comes first, followed by a handle the client never assigned.
    EXPECT_EQ((std::vector<OPCHANDLE>{1, 0xBADBAD01}), t.sink->At(2).handles);
    // A short block can only be made of a stream, which the 2.0 callbacks do not use, so the
    // combination is refused.
    EXPECT_EQ(E_INVALIDARG, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_DATACHANGE, SIM_BAD_SHORT_BLOCK));
    EXPECT_EQ(E_INVALIDARG, t.f.control->SendBadCallback(999, SIM_CB_DATACHANGE, SIM_BAD_FOREIGN_GROUP));
}

// ---- faults and the call log -------------------------------------------------------------

TEST(SimControl, FaultsAndCallLog) {
    SimFixture f(false);
    ASSERT_HRESULT_SUCCEEDED(f.AddGroup(L"G", TRUE, 1000));
    f.AddItems({L"Static.Int4", L"Static.Int2"});
    // Drops the AddGroup and AddItems entries, so the expected text starts with the calls below.
    ASSERT_EQ(S_OK, f.control->ClearCallLog());
    OPCHANDLE h[2] = {f.handles[0], f.handles[1]};
    TaskMem<HRESULT> errs;
    ComPtr<IOPCSyncIO> sync;
    ASSERT_HRESULT_SUCCEEDED(f.itemMgt.As(sync));
    TaskMem<OPCITEMSTATE> states;

    // Once, by full name; then by bare name on any interface, twice.
    ASSERT_EQ(S_OK, f.control->SetFault(L"IOPCItemMgt::SetActiveState", E_FAIL, 0, 1));
    EXPECT_EQ(E_FAIL, f.itemMgt->SetActiveState(2, h, FALSE, errs.Put()));
    EXPECT_FALSE(errs);
    EXPECT_EQ(S_OK, f.itemMgt->SetActiveState(2, h, FALSE, errs.Put()));
    // With the flag a success code comes back with null arrays. The bare name matches
    // IOPCSyncIO::Read, and after two calls the third returns real data.
    ASSERT_EQ(S_OK, f.control->SetFault(L"Read", S_OK, SIM_FAULT_NULL_OUTPUTS, 2));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 2, h, states.Put(), errs.Put()));
        EXPECT_FALSE(states);
        EXPECT_FALSE(errs);
    }
    EXPECT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 2, h, states.Put(), errs.Put()));
    EXPECT_TRUE(states);
    for (int i = 0; i < 2; ++i) VariantClear(&states[i].vDataValue);
    // A success code without the flag does the work and replaces the result.
    ASSERT_EQ(S_OK, f.control->SetFault(L"IOPCItemMgt::SetActiveState", S_FALSE, 0, -1));
    EXPECT_EQ(S_FALSE, f.itemMgt->SetActiveState(1, h, TRUE, errs.Put()));
    EXPECT_TRUE(errs);
    ASSERT_EQ(S_OK, f.control->ClearFaults());
    EXPECT_EQ(S_OK, f.itemMgt->SetActiveState(1, h, TRUE, errs.Put()));

    std::wstring g = L"group=" + std::to_wstring(f.hGroup);
    std::wstring handles = std::to_wstring(h[0]) + L"," + std::to_wstring(h[1]);
    // Calls hit by a fault are logged like the others: two SetActiveState, three Read and two more
    // SetActiveState make seven lines. The calls on the control interface leave no entry, and
    // source=2 is OPC_DS_DEVICE.
    std::wstring expected =
        L"IOPCItemMgt::SetActiveState " + g + L" count=2 handles=" + handles + L" active=0\n" +
        L"IOPCItemMgt::SetActiveState " + g + L" count=2 handles=" + handles + L" active=0\n" +
        L"IOPCSyncIO::Read " + g + L" source=2 count=2 handles=" + handles + L"\n" +
        L"IOPCSyncIO::Read " + g + L" source=2 count=2 handles=" + handles + L"\n" +
        L"IOPCSyncIO::Read " + g + L" source=2 count=2 handles=" + handles + L"\n" +
        L"IOPCItemMgt::SetActiveState " + g + L" count=1 handles=" + std::to_wstring(h[0]) + L" active=1\n" +
        L"IOPCItemMgt::SetActiveState " + g + L" count=1 handles=" + std::to_wstring(h[0]) + L" active=1\n";
    EXPECT_EQ(expected, f.Log());
    ASSERT_EQ(S_OK, f.control->ClearCallLog());
    DWORD revised;
    ComPtr<IUnknown> g2;
    // One optional pointer is given and the other is null, to show both forms in the log: the
    // number -60 and the word null.
    LONG bias = -60;
    OPCHANDLE hs;
    f.server->AddGroup(L"X", FALSE, 250, 5, &bias, nullptr, 0x407, &hs, &revised, IID_IUnknown, g2.Put());
    EXPECT_EQ(L"IOPCServer::AddGroup name=X active=0 rate=250 hClient=5 bias=-60 deadband=null lcid=0x407\n", f.Log());
}

TEST(SimControl, ShutdownRequest) {
    SimFixture f(true);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_HRESULT_SUCCEEDED(f.server.As(cpc));
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCShutdown, cp.Put()));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Put()));
    EXPECT_FALSE(cp);
    // The failed lookup cleared cp, so the shutdown point has to be fetched again.
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(IID_IOPCShutdown, cp.Put()));
    auto* sink = new ShutdownSink;
    ComPtr<IOPCShutdown> ref(sink);
    DWORD cookie;
    ASSERT_EQ(S_OK, cp->Advise(sink, &cookie));
    ASSERT_EQ(S_OK, f.control->FireShutdown(L"maintenance"));
    // Checked without waiting, so the request has to reach the sink inside FireShutdown. After
    // Unadvise no sink is left and the same call answers S_FALSE.
    EXPECT_EQ(L"maintenance", sink->reason);
    EXPECT_EQ(S_OK, cp->Unadvise(cookie));
    EXPECT_EQ(S_FALSE, f.control->FireShutdown(L"again"));
}

// ---- 1.0 streams -------------------------------------------------------------------------

struct Da10 {
    SimFixture f{true};
    StreamSink* sink = new StreamSink;
    ComPtr<IAdviseSink> sinkRef{sink};
    ComPtr<IDataObject> data;
    // Two connections share one sink. Data, read and refresh streams use the first, write
    // completions the second, and the transaction calls must be given the matching one.
    DWORD dataConn = 0, writeConn = 0;
    // Returns void because the ASSERT macros need it. A failure ends just this method, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Advise() {
        ASSERT_HRESULT_SUCCEEDED(f.itemMgt.As(data));
        FORMATETC fe = {static_cast<CLIPFORMAT>(CfData()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        // ADVF_PRIMEFIRST requests the current data at once, which is the initial stream the tests
        // wait for before they count further ones.
        ASSERT_EQ(S_OK, data->DAdvise(&fe, ADVF_PRIMEFIRST, sink, &dataConn));
        fe.cfFormat = static_cast<CLIPFORMAT>(CfWrite());
        ASSERT_EQ(S_OK, data->DAdvise(&fe, ADVF_PRIMEFIRST, sink, &writeConn));
    }
};

// Lays the parts over a block of zeros. Gaps between parts are therefore expected to be zero, and
// padding the server left unset would fail the comparison. Each part must lie within size.
std::vector<uint8_t> Bytes(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts, size_t size) {
    std::vector<uint8_t> b(size, 0);
    for (auto& p : parts) memcpy(&b[p.first], p.second.data(), p.second.size());
    return b;
}
// Low byte first, as the streams store numbers: 142 becomes 8E 00 00 00.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// The values in both layouts, switched through the control interface; the default is this
// build's own VARIANT size.
TEST(SimDa10, DataStreamsByteExactInBothLayouts) {
    Da10 t;
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 3600000));
    t.f.AddItems({L"Static.String", L"Static.ArrayUInt2"});
    ASSERT_NO_FATAL_FAILURE(t.Advise());
    ASSERT_TRUE(t.sink->WaitCount(1));  // initial data
    // 2024-01-01 00:00 UTC.
    const uint64_t ft = 133485408000000000ull;
    std::vector<uint8_t> ts = U32(uint32_t(ft));
    std::vector<uint8_t> tsHigh = U32(uint32_t(ft >> 32));
    ts.insert(ts.end(), tsHigh.begin(), tsHigh.end());
    // Five UTF-16 characters make the length prefix of 10 bytes. The terminator is not listed; it
    // comes from the zero fill in Bytes.
    const std::vector<uint8_t> hello = {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0};
    // Header 20, two item headers 40; "hello" at 64 (VARIANT, length 10 at 80, chars at 84,
    // terminator at 94); the UI2 array at 96 (descriptor at 112, elements at 136..141).
    const std::vector<uint8_t> bytes16 = Bytes({
        {0, U32(142)}, {4, U32(2)}, {8, U32(77)}, {12, U32(0)}, {16, U32(0)},
        {20, U32(1)}, {24, U32(64)}, {28, U16(0xC0)}, {32, ts},
        {40, U32(2)}, {44, U32(96)}, {48, U16(0xC0)}, {52, ts},
        {64, U16(VT_BSTR)}, {80, U32(10)}, {84, hello},
        {96, U16(VT_ARRAY | VT_UI2)},
        {112, U16(1)}, {114, U16(FADF_HAVEVARTYPE)}, {116, U32(2)}, {120, U32(0)}, {124, U32(0)},
        {128, U32(3)}, {132, U32(0)},
        {136, U16(1)}, {138, U16(2)}, {140, U16(65535)},
    }, 142);
    // The same as a 64-bit server writes it: "hello" at 64 (24-byte VARIANT, length 10 at 88,
    // chars at 92, terminator at 102); the array at 104 (descriptor at 128: cElements at 152,
    // lLbound at 156; elements at 160..165).
    const std::vector<uint8_t> bytes24 = Bytes({
        {0, U32(166)}, {4, U32(2)}, {8, U32(77)}, {12, U32(0)}, {16, U32(0)},
        {20, U32(1)}, {24, U32(64)}, {28, U16(0xC0)}, {32, ts},
        {40, U32(2)}, {44, U32(104)}, {48, U16(0xC0)}, {52, ts},
        {64, U16(VT_BSTR)}, {88, U32(10)}, {92, hello},
        {104, U16(VT_ARRAY | VT_UI2)},
        {128, U16(1)}, {130, U16(FADF_HAVEVARTYPE)}, {132, U32(2)}, {136, U32(0)}, {144, U32(0)},
        {152, U32(3)}, {156, U32(0)},
        {160, U16(1)}, {162, U16(2)}, {164, U16(65535)},
    }, 166);
    // The first row tests the default before any layout was set, and the last returns to it with
    // 0. Both arms of each conditional are existing vectors, so the reference members bind to
    // those and not to temporaries.
    const struct { DWORD layout; const std::vector<uint8_t>& expected; } cases[] = {
        {0, sizeof(VARIANT) == 24 ? bytes24 : bytes16}, {16, bytes16}, {24, bytes24}, {0, sizeof(VARIANT) == 24 ? bytes24 : bytes16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // Comparing addresses finds the first row, where SetStreamLayout must not be called if the
        // default is to be seen.
        if (&c != cases) ASSERT_EQ(S_OK, t.f.control->SetStreamLayout(c.layout));
        const size_t n = t.sink->Count();
        ASSERT_EQ(S_OK, t.f.control->FireDataChange(t.f.hGroup));
        ASSERT_TRUE(t.sink->WaitCount(n + 1));
        Stream s = t.sink->At(t.sink->Count() - 1);
        EXPECT_EQ(CfData(), s.cf);
        EXPECT_EQ(c.expected, s.bytes);
    }
    EXPECT_EQ(E_INVALIDARG, t.f.control->SetStreamLayout(20));
}

TEST(SimDa10, StringArrayWriteCompleteEarlyReadAndConnections) {
    Da10 t;
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 3600000));
    t.f.AddItems({L"Static.ArrayString", L"Writable.Int4", L"ReadOnly.Int4"});
    ASSERT_EQ(S_OK, t.f.control->SetStreamLayout(16));  // the offsets below are those of 16 bytes
    ComPtr<IOPCAsyncIO> async;
    ASSERT_HRESULT_SUCCEEDED(t.f.itemMgt.As(async));
    DWORD tid = 0;
    TaskMem<HRESULT> errs;
    OPCHANDLE h[3] = {t.f.handles[0], t.f.handles[1], t.f.handles[2]};
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Read(0, OPC_DS_DEVICE, 1, h, &tid, errs.Put()));
    ASSERT_NO_FATAL_FAILURE(t.Advise());
    // The write connection exists but does not accept reads, so it is answered like connection 0
    // above.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Read(t.writeConn, OPC_DS_DEVICE, 1, h, &tid, errs.Put()));
    ASSERT_TRUE(t.sink->WaitCount(1));  // initial data
    size_t n0 = t.sink->Count();

    // Early completion: the read's stream arrives inside Read, with the server's transaction id.
    ASSERT_EQ(S_OK, t.f.control->SetEarlyCompletion(TRUE));
    ASSERT_EQ(S_OK, async->Read(t.dataConn, OPC_DS_DEVICE, 1, h, &tid, errs.Put()));
    ASSERT_EQ(n0 + 1, t.sink->Count());
    Stream read = t.sink->At(n0);
    EXPECT_EQ(tid, Rd<uint32_t>(read.bytes, 12));
    // The string array: descriptor, two slots, then "a" and "b" with length prefixes.
    const uint32_t v = Rd<uint32_t>(read.bytes, 24);
    EXPECT_EQ(VT_ARRAY | VT_BSTR, Rd<uint16_t>(read.bytes, v));
    // The descriptor follows the 16-byte VARIANT, and its element count is 16 bytes further on.
    // The descriptor with one bound takes 24 bytes and the two slots 8, so the first string starts
    // at v + 48: 4 bytes of length, 2 of text, 2 of terminator, then the next one at v + 56.
    EXPECT_EQ(2u, Rd<uint32_t>(read.bytes, v + 16 + 16));
    EXPECT_EQ(4u, Rd<uint32_t>(read.bytes, v + 16 + 4));
    EXPECT_EQ(2u, Rd<uint32_t>(read.bytes, v + 48));
    EXPECT_EQ(L'a', Rd<wchar_t>(read.bytes, v + 52));
    EXPECT_EQ(2u, Rd<uint32_t>(read.bytes, v + 56));
    EXPECT_EQ(L'b', Rd<wchar_t>(read.bytes, v + 60));
    EXPECT_EQ(read.bytes.size(), Rd<uint32_t>(read.bytes, 0));

    VARIANT values[2];
    V_VT(&values[0]) = VT_I4; V_I4(&values[0]) = 3;
    V_VT(&values[1]) = VT_I4; V_I4(&values[1]) = 3;
    ASSERT_EQ(S_OK, async->Write(t.writeConn, 2, &h[1], values, &tid, errs.Put()));
    Stream write = t.sink->At(t.sink->Count() - 1);
    EXPECT_EQ(CfWrite(), write.cf);
    // A header of 16 bytes and two records of 8 give 32. The overall status is S_FALSE because one
    // of the two writes failed; client handles 2 and 3 come from the order in AddItems.
    std::vector<uint8_t> expected = Bytes({{0, U32(2)}, {4, U32(77)}, {8, U32(tid)}, {12, U32(S_FALSE)},
                                           {16, U32(2)}, {20, U32(S_OK)}, {24, U32(3)},
                                           {28, U32(uint32_t(OPC_E_BADRIGHTS))}}, 32);
    EXPECT_EQ(expected, write.bytes);

    // Refresh: a data stream with its transaction id; cancel of a held read.
    ASSERT_EQ(S_OK, t.f.control->SetEarlyCompletion(FALSE));
    ASSERT_EQ(S_OK, t.f.control->HoldCompletions(TRUE));
    ASSERT_EQ(S_OK, async->Read(t.dataConn, OPC_DS_DEVICE, 1, h, &tid, errs.Put()));
    EXPECT_EQ(S_OK, async->Cancel(tid));
    EXPECT_EQ(E_FAIL, async->Cancel(tid));
    ASSERT_EQ(S_OK, t.f.control->HoldCompletions(FALSE));
    // Taken after the hold has ended. If the cancelled read still came out later, it would sit at
    // this index with a transaction id other than the refresh's.
    size_t n1 = t.sink->Count();
    ASSERT_EQ(S_OK, async->Refresh(t.dataConn, OPC_DS_CACHE, &tid));
    ASSERT_TRUE(t.sink->WaitCount(n1 + 1));
    Stream refresh = t.sink->At(n1);
    EXPECT_EQ(tid, Rd<uint32_t>(refresh.bytes, 12));
    EXPECT_EQ(3u, Rd<uint32_t>(refresh.bytes, 4));
    EXPECT_EQ(S_OK, t.data->DUnadvise(t.dataConn));
    EXPECT_EQ(OLE_E_NOCONNECTION, t.data->DUnadvise(t.dataConn));
    // The id is dead after DUnadvise, for transactions as well as for a second DUnadvise.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, async->Refresh(t.dataConn, OPC_DS_CACHE, &tid));
}

TEST(SimDa10, MalformedStreams) {
    Da10 t;
    ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 3600000));
    t.f.AddItems({L"Static.Int4"});
    ASSERT_NO_FATAL_FAILURE(t.Advise());
    ASSERT_TRUE(t.sink->WaitCount(1));
    // Looks at the newest stream without waiting, so it relies on SendBadCallback delivering
    // before it returns.
    auto last = [&] { return t.sink->At(t.sink->Count() - 1); };
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_DATACHANGE, SIM_BAD_SHORT_BLOCK));
    // One item needs a 20-byte header and a 20-byte item header, 40 in all. The block ends after
    // 24 while the count still says 1.
    EXPECT_EQ(24u, last().bytes.size());
    EXPECT_EQ(1u, Rd<uint32_t>(last().bytes, 4));
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_DATACHANGE, SIM_BAD_OFFSETS));
    // The value offset of the first item points beyond the end of the block.
    EXPECT_GT(Rd<uint32_t>(last().bytes, 24), last().bytes.size());
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_READCOMPLETE, SIM_BAD_HUGE_COUNT));
    EXPECT_EQ(0x7FFFFFFFu, Rd<uint32_t>(last().bytes, 4));
    EXPECT_NE(0u, Rd<uint32_t>(last().bytes, 12));
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_WRITECOMPLETE, SIM_BAD_FOREIGN_GROUP));
    EXPECT_EQ(CfWrite(), last().cf);
    // In a write stream the group handle is at offset 4; a data stream has it at 8.
    EXPECT_NE(77u, Rd<uint32_t>(last().bytes, 4));
    ASSERT_EQ(S_OK, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_WRITECOMPLETE, SIM_BAD_SHORT_BLOCK));
    // One write record needs 16 plus 8 bytes, so 20 ends in the middle of it. The write stream
    // holds no value offsets, which is why SIM_BAD_OFFSETS is refused for it below.
    EXPECT_EQ(20u, last().bytes.size());
    EXPECT_EQ(E_INVALIDARG, t.f.control->SendBadCallback(t.f.hGroup, SIM_CB_WRITECOMPLETE, SIM_BAD_OFFSETS));
}

// ---- lifetime ----------------------------------------------------------------------------

TEST(SimLifetime, EverythingGoesWithTheLastReference) {
    {
        Da20 t;
        ASSERT_HRESULT_SUCCEEDED(t.f.AddGroup(L"G", TRUE, 100));
        t.f.AddItems({L"Dynamic.Ramp"});
        ASSERT_EQ(S_OK, t.Advise());
        ASSERT_TRUE(t.sink->WaitCount(3));  // the ramp keeps changing
        // The ramp rises by one per update, so two neighbouring callbacks differ by exactly 1 if
        // no update was lost or repeated.
        EXPECT_EQ(t.sink->At(1).ints[0] + 1, t.sink->At(2).ints[0]);
        DWORD servers, groups, threads;
        // The exact ones depend on earlier tests having released everything, since a server or
        // group left alive would be counted too.
        ASSERT_EQ(S_OK, t.f.control->GetCounts(&servers, &groups, &threads));
        EXPECT_EQ(1u, servers);
        EXPECT_EQ(1u, groups);
        EXPECT_EQ(1u, threads);
        EXPECT_EQ(S_FALSE, CanUnload());
    }
    // The sink was never disconnected. Dropping the references alone has to end the worker thread
    // and release the group and the server, or the module would still report live objects.
    EXPECT_EQ(S_OK, CanUnload());
}

}  // namespace
