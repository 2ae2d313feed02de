// Group IO and events as a client sees them: SyncRead/SyncWrite, the data callbacks turned into
// DataChange/AsyncReadComplete/AsyncWriteComplete/AsyncCancelComplete and GlobalDataChange, and
// async IO, against the simulation server on both OPC DA paths, in-process and across processes.
// Events reach C++ sinks on both event points of the group and of the groups collection: the
// dual interface and the dispinterface (through IDispatch::Invoke).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "stream10/stream_builder.h"
#include "trace/trace.h"
#include <olectl.h>

namespace {

// The component's error lines go to a trace file of this program, in a folder of its own. Set
// before the component is loaded: it reads its settings once.
const wchar_t kTraceKey[] = L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Trace\\io_test";
// A relative name: it resolves against the current directory that TraceErrors::SetUp sets, both
// when the file is deleted there and when the stream rejection test reads it back.
const wchar_t kTraceFile[] = L"io_test_VantorOPCAutomation_LOG.htm";

// A global environment runs its SetUp once, ahead of the first test, which is before the fixture
// creates the server object. Doing this in the fixture would come too late from the second test
// on, since the settings are read once per process.
class TraceErrors : public ::testing::Environment {
public:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        std::wstring folder = std::wstring(temp) + L"io_test";
        CreateDirectoryW(folder.c_str(), nullptr);
        // The current directory is changed for the whole process, so anything that opens a
        // relative path later in the run works in this folder.
        SetCurrentDirectoryW(folder.c_str());
        // Removes the lines of an earlier run. The stream rejection test only looks for a text
        // somewhere in the file, so an old line would let it pass without a new one.
        DeleteFileW(kTraceFile);
        RegKey key;
        DWORD level = TRACE_ERROR;
        // Creating a key under HKEY_LOCAL_MACHINE needs the rights for it. If it fails, nothing is
        // reported here and the run goes on without the trace level; the test that searches the
        // trace file is the one that relies on it.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTraceKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.Put(), nullptr) ==
            ERROR_SUCCESS)
            RegSetValueExW(key.Get(), L"TraceLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    }
    void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTraceKey); }
};
::testing::Environment* const g_traceErrors = ::testing::AddGlobalTestEnvironment(new TraceErrors);

// Builds a one-dimensional array of VARIANTs whose indices start at lower. With {4242, 7} and
// lower 1 the elements sit at indices 1 and 2, while their order in storage is the same as with
// lower 0.
SafeArray I4Variants(const std::vector<LONG>& values, LONG lower = 0) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lower};
    SafeArray sa = SafeArray::Attach(SafeArrayCreate(VT_VARIANT, 1, &bound));
    for (size_t i = 0; i < values.size(); ++i) {
        LONG index = lower + static_cast<LONG>(i);
        VARIANT v;
        V_VT(&v) = VT_I4;
        V_I4(&v) = values[i];
        // SafeArrayPutElement copies the VARIANT into the array, so v can be reused in the next
        // turn, and a VT_I4 needs no clearing.
        SafeArrayPutElement(sa.Get(), &index, &v);
    }
    return sa;
}

// The elements of a result array after checking its shape (element type, one dimension, lower
// bound 0); VARIANT elements are copied.
template <class T>
std::vector<T> Elements(SAFEARRAY* sa, VARTYPE expected) {
    // For T = VARIANT the result owns what its elements hold, such as strings and interface
    // references, and a plain vector does not free them. Callers therefore put the result into a
    // Values, whose destructor does.
    std::vector<T> out;
    const ULONG n = ResultShape(sa, expected);
    // The counter serves directly as the array index, which is right only because ResultShape has
    // been asked to check for one dimension with lower bound 0.
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        T v{};
        if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&v);
        SafeArrayGetElement(sa, &i, &v);
        // push_back copies the bytes of a VARIANT and not what it points to. v must not be cleared
        // afterwards, as the vector's element now owns the same string or interface.
        out.push_back(v);
    }
    return out;
}

// Owner of a list of VARIANTs, clearing each one when it goes. Declaring the move operations
// removes the copy operations, and that is needed: two copies would hold the same BSTR and free it
// twice.
struct Values {
    std::vector<VARIANT> v;
    Values() = default;
    // The moved-from vector is left empty, so the destructor of the source clears nothing that now
    // belongs to this object.
    Values(Values&& o) noexcept : v(std::move(o.v)) {}
    Values& operator=(Values&& o) noexcept { Clear(); v = std::move(o.v); return *this; }
    ~Values() { Clear(); }
    void Clear() { for (VARIANT& x : v) VariantClear(&x); v.clear(); }
    size_t size() const { return v.size(); }
    const VARIANT& operator[](size_t i) const { return v[i]; }
};

// ---- event recording ----

struct Event {
    // Must stay the first member: the sinks write Event e{"DataChange"}, which initialises the
    // members in order and leaves the others at their defaults. A member put in front of it would
    // receive the string instead.
    std::string kind;   // "DataChange", "AsyncReadComplete", ... "GlobalDataChange"
    bool disp = false;  // delivered through IDispatch::Invoke
    // Fields an event kind does not carry keep 0: group is filled for GlobalDataChange alone, and
    // a cancel completion has no count.
    LONG transaction = 0, group = 0, count = 0;
    std::vector<LONG> handles, qualities, errors;
    Values values;
    std::vector<DATE> times;
};

// The meeting point of the sinks, which may be called on threads of the component or the server,
// and the test thread that waits. Events are held by shared_ptr, so those returned by Wait stay
// valid after Clear has emptied the log.
class EventLog {
public:
    void Add(Event e) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.push_back(std::make_shared<Event>(std::move(e)));
        m_cv.notify_all();
    }
    // Waits until n events of that kind (and channel) have arrived; the matching events.
    std::vector<std::shared_ptr<Event>> Wait(const std::string& kind, bool disp, size_t n,
                                             DWORD timeoutMs = 10000) {
        // A timeout is no failure here: the events found so far are returned, possibly fewer than
        // n, so callers check the size before they index. There can also be more than n, because
        // events stay in the log until Clear.
        std::unique_lock<std::mutex> lock(m_mu);
        std::vector<std::shared_ptr<Event>> hits;
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            // The condition runs again after each wake-up and walks the whole log, so the list
            // starts afresh; otherwise an event seen on the first pass would be counted again on
            // the second.
            hits.clear();
            for (auto& e : m_events)
                if (e->kind == kind && e->disp == disp) hits.push_back(e);
            return hits.size() >= n;
        });
        return hits;
    }
    // Counts both channels together and does not wait. One event delivered to a dual sink and to a
    // dispinterface sink gives 2, and an event still on its way gives nothing.
    size_t Count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(m_mu);
        size_t n = 0;
        for (auto& e : m_events) n += e->kind == kind;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.clear();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Event>> m_events;
};

// Copies the arrays while the event call is still running, since they belong to the caller. A null
// pointer stands for an array the event kind does not have, and its field stays empty. Element
// types are checked on the way: qualities arrive as VT_I4 in events, whereas SyncRead returns them
// as VT_I2.
void FillArrays(Event& e, SAFEARRAY* h, SAFEARRAY* v, SAFEARRAY* q, SAFEARRAY* t, SAFEARRAY* err) {
    if (h) e.handles = Elements<LONG>(h, VT_I4);
    // Assigns the inner vector directly and so bypasses Values::Clear. This is right for a fresh
    // event with no values yet; filling the same event twice would lose the first set without
    // clearing it.
    if (v) e.values.v = Elements<VARIANT>(v, VT_VARIANT);
    if (q) e.qualities = Elements<LONG>(q, VT_I4);
    if (t) e.times = Elements<DATE>(t, VT_DATE);
    if (err) e.errors = Elements<LONG>(err, VT_I4);
}

template <class I>
class SinkBase : public I {
public:
    // The result is what every event method returns to the component. It is S_OK unless a test
    // wants a sink that fails, and the event is recorded in either case.
    explicit SinkBase(EventLog& log, HRESULT result = S_OK) : m_log(log), m_result(result) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Besides IUnknown and IDispatch only the dual interface's own IID is answered, not that
        // of the dispinterface, so one sink stands for one channel.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, __uuidof(I))) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    // Release only counts and does not delete, because the sinks are members of the fixture or
    // locals of a test. The count starts at 0, so it shows just the references others hold and
    // must be back at 0 after Unadvise.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // A dual interface can be called directly through its vtable. An Invoke here would mean the
    // component took the slower late-bound way for a sink that offers the interface itself, so it
    // fails the test.
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        ADD_FAILURE() << "a dual sink was called through Invoke";
        return E_NOTIMPL;
    }
    LONG Refs() const { return m_refs; }

protected:
    EventLog& m_log;
    HRESULT m_result;
    volatile LONG m_refs = 0;
};

// Turns each direct call of the group's events into an Event with disp left false. The event goes
// into the log as the last step, so a waiting test never sees one that is half filled.
class GroupSink final : public SinkBase<IOPCGroupEvent> {
public:
    using SinkBase::SinkBase;
    STDMETHODIMP DataChange(LONG tid, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q, SAFEARRAY** t) override {
        Event e{"DataChange"};
        e.transaction = tid;
        e.count = n;
        FillArrays(e, *h, *v, *q, *t, nullptr);
        m_log.Add(std::move(e));
        return m_result;
    }
    STDMETHODIMP AsyncReadComplete(LONG tid, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q,
                                   SAFEARRAY** t, SAFEARRAY** err) override {
        Event e{"AsyncReadComplete"};
        e.transaction = tid;
        e.count = n;
        FillArrays(e, *h, *v, *q, *t, *err);
        m_log.Add(std::move(e));
        return m_result;
    }
    STDMETHODIMP AsyncWriteComplete(LONG tid, LONG n, SAFEARRAY** h, SAFEARRAY** err) override {
        Event e{"AsyncWriteComplete"};
        e.transaction = tid;
        e.count = n;
        // A write completion carries handles and errors only; values, qualities and times stay
        // empty in the event.
        FillArrays(e, *h, nullptr, nullptr, nullptr, *err);
        m_log.Add(std::move(e));
        return m_result;
    }
    STDMETHODIMP AsyncCancelComplete(LONG tid) override {
        Event e{"AsyncCancelComplete"};
        e.transaction = tid;
        m_log.Add(std::move(e));
        return m_result;
    }
};

// The counterpart for the groups collection. Its one event has an extra argument that tells which
// group changed, and the data change test expects that to be the group's client handle.
class GroupsSink final : public SinkBase<IOPCGroupsEvent> {
public:
    using SinkBase::SinkBase;
    STDMETHODIMP GlobalDataChange(LONG tid, LONG group, LONG n, SAFEARRAY** h, SAFEARRAY** v,
                                  SAFEARRAY** q, SAFEARRAY** t) override {
        Event e{"GlobalDataChange"};
        e.transaction = tid;
        e.group = group;
        e.count = n;
        FillArrays(e, *h, *v, *q, *t, nullptr);
        m_log.Add(std::move(e));
        return m_result;
    }
};

// A late-bound sink: answers only IDispatch and the dispinterface's IID, decodes Invoke by the
// dispinterface's DISPIDs and argument types.
class DispSink final : public IDispatch {
public:
    // The flag chooses how Invoke decodes its arguments, because DISPID 1 means DataChange on the
    // group's dispinterface and GlobalDataChange on the collection's. It has to match the diid
    // that is passed.
    DispSink(EventLog& log, const IID& diid, bool groups) : m_log(log), m_diid(diid), m_groups(groups) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // The IID of the dual interface gets E_NOINTERFACE, so the component cannot reach this
        // sink through a vtable and has to use Invoke.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, m_diid)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_EQ(p->cNamedArgs, 0u);
        // rgvarg holds the arguments from the last to the first.
        auto arg = [&](UINT i) -> VARIANTARG& { return p->rgvarg[p->cArgs - 1 - i]; };
        auto lng = [&](UINT i) { EXPECT_EQ(V_VT(&arg(i)), VT_I4); return V_I4(&arg(i)); };
        auto arr = [&](UINT i, VARTYPE vt) -> SAFEARRAY* {
            // The dual signature has SAFEARRAY**, so the late-bound argument must be a reference
            // to an array pointer and is dereferenced once. A plain VT_ARRAY would keep the
            // pointer itself in the VARIANT.
            EXPECT_EQ(V_VT(&arg(i)), VT_BYREF | VT_ARRAY | vt);
            return *V_ARRAYREF(&arg(i));
        };
        Event e;
        e.disp = true;
        if (m_groups) {
            EXPECT_EQ(id, 1);
            EXPECT_EQ(p->cArgs, 7u);
            e.kind = "GlobalDataChange";
            e.transaction = lng(0);
            e.group = lng(1);
            e.count = lng(2);
            FillArrays(e, arr(3, VT_I4), arr(4, VT_VARIANT), arr(5, VT_I4), arr(6, VT_DATE), nullptr);
        } else {
            // Argument counts by DISPID, with index 0 unused. A data change has the transaction,
            // the count and four arrays, hence 6; a read completion adds the errors, 7; a write
            // completion has two arrays, 4; a cancel has the transaction alone, 1.
            static const UINT kArgs[] = {0, 6, 7, 4, 1};
            EXPECT_TRUE(id >= 1 && id <= 4);
            // EXPECT_TRUE records the failure but lets the code run on, so this return keeps an
            // unknown id from indexing beyond the two tables.
            if (id < 1 || id > 4) return DISP_E_MEMBERNOTFOUND;
            EXPECT_EQ(p->cArgs, kArgs[id]);
            static const char* kKinds[] = {"", "DataChange", "AsyncReadComplete", "AsyncWriteComplete", "AsyncCancelComplete"};
            e.kind = kKinds[id];
            e.transaction = lng(0);
            if (id == 1) FillArrays(e, arr(2, VT_I4), arr(3, VT_VARIANT), arr(4, VT_I4), arr(5, VT_DATE), nullptr);
            if (id == 2) FillArrays(e, arr(2, VT_I4), arr(3, VT_VARIANT), arr(4, VT_I4), arr(5, VT_DATE), arr(6, VT_I4));
            if (id == 3) FillArrays(e, arr(2, VT_I4), nullptr, nullptr, nullptr, arr(3, VT_I4));
            // A cancel must be left out: with one argument, arg(1) would compute 1 - 1 - 1 in
            // unsigned arithmetic and index far outside rgvarg.
            if (id != 4) e.count = lng(1);
        }
        m_log.Add(std::move(e));
        return S_OK;
    }
    LONG Refs() const { return m_refs; }

private:
    EventLog& m_log;
    IID m_diid;
    bool m_groups;
    volatile LONG m_refs = 0;
};

// A connected server with one group holding four items, sinks on all four event points.
class GroupIO : public ::testing::TestWithParam<Flavour> {
protected:
    // Declared first and so destroyed last, after the COM pointers below it have been released.
    ComApartment com;
    std::unique_ptr<SimSpy> spy;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    // A plain pointer obtained from spy, without a reference held by the fixture. TearDown sets it
    // to null just before spy goes.
    IOPCSimControl* sim = nullptr;
    std::vector<LONG> handles;  // Static.Int4, Static.UInt2, Writable.Int4, Static.String
    // The sinks below keep a reference to this log, so it is declared before them and outlives
    // them.
    EventLog log;
    GroupSink groupSink{log};
    GroupsSink groupsSink{log};
    DispSink groupDisp{log, DIID_DIOPCGroupEvent, false};
    DispSink groupsDisp{log, DIID_DIOPCGroupsEvent, true};
    struct Connection {
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
    };
    std::vector<Connection> connections;

    // A failed ASSERT or a skip leaves the fixture half built and the test body is not run, but
    // TearDown still is. TearDown therefore has to cope with pointers that were never filled.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com.hr));
        const Flavour& f = GetParam();
        if (f.local) {
            // The out-of-process server of the previous test may need a moment to end. Waiting for
            // its exit makes each local test start with a new process instead of joining one that
            // still holds old state.
            ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
        }
        spy.reset(new SimSpy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER,
                             CLSCTX_INPROC_SERVER, SimSpy::KeepLast));
        // Only the out-of-process flavour may be skipped. With the in-process server a failing
        // status is an error, which the next line reports.
        if (f.local && FAILED(spy->Status())) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(spy->Status(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IOPCAutoServer, server.PutVoid()), S_OK);
        ASSERT_EQ(server->Connect(Bstr(f.progId).Get(), Missing()), S_OK);
        // Has to follow Connect: the spy hands out the last simulation server it has seen, and
        // Connect is the step that makes the component use one.
        sim = spy->Last();
        ASSERT_TRUE(sim);
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        VARIANT name;
        VariantInit(&name);
        V_VT(&name) = VT_BSTR;
        Bstr text(L"io");
        // The VARIANT only borrows the string, which text frees at the end of the scope. Calling
        // VariantClear on name would free it a second time.
        V_BSTR(&name) = text.Get();
        ASSERT_EQ(groups->Add(name, group.Put()), S_OK);
        // 3600000 ms is one hour, longer than any test runs. Data changes after the initial one
        // then come only when a test fires or requests them, which makes exact event counts
        // possible.
        ASSERT_EQ(group->put_UpdateRate(3600000), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        // AddItems numbers the client handles from 100, so handles[0] to handles[3] are seen in
        // events as 100, 101, 102 and 103.
        handles = AddItems({L"Static.Int4", L"Static.UInt2", L"Writable.Int4", L"Static.String"});
        ASSERT_EQ(handles.size(), 4u);
        Advise(group.Get(), IID_IOPCGroupEvent, &groupSink);
        Advise(group.Get(), DIID_DIOPCGroupEvent, &groupDisp);
        Advise(groups.Get(), IID_IOPCGroupsEvent, &groupsSink);
        Advise(groups.Get(), DIID_DIOPCGroupsEvent, &groupsDisp);
        // Drops the calls made while connecting and adding items, so a test that counts server
        // calls starts from zero.
        sim->ClearCallLog();
    }
    void TearDown() override {
        // Unadvise comes first because the sinks are members of this fixture: an event arriving
        // after their destruction would call into freed memory. The other interfaces are then
        // released from the items up to the server.
        for (Connection& c : connections) c.point->Unadvise(c.cookie);
        connections.clear();
        items.Reset();
        group.Reset();
        groups.Reset();
        // server is empty when SetUp was skipped or failed before it was created.
        if (server) server->Disconnect();
        server.Reset();
        sim = nullptr;
        spy.reset();
        // All connections are gone by now, so a count above 0 would show that the component kept a
        // reference to the sink beyond Unadvise.
        EXPECT_EQ(groupSink.Refs(), 0);
        EXPECT_EQ(groupDisp.Refs(), 0);
    }
    // A fatal failure in here returns from this helper only, and the caller carries on without
    // that connection.
    void Advise(IUnknown* source, const IID& iid, IUnknown* sink) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        Connection c;
        ASSERT_EQ(container->FindConnectionPoint(iid, c.point.Put()), S_OK);
        ASSERT_EQ(c.point->Advise(sink, &c.cookie), S_OK);
        // Stored only after Advise has succeeded, so TearDown calls Unadvise with real cookies
        // only.
        connections.push_back(std::move(c));
    }
    std::vector<LONG> AddItems(const std::vector<const wchar_t*>& ids) {
        SafeArray idArray = Strings(ids);
        std::vector<LONG> clients;
        // The numbering starts at 100 on every call. Items added by a second call share client
        // handles with the fixture's own, which is allowed, as only the server handles have to
        // differ.
        for (size_t i = 0; i < ids.size(); ++i) clients.push_back(static_cast<LONG>(100 + i));
        SafeArray clientArray = Longs(clients);
        // The automation methods take a pointer to an array pointer, so the pointers are copied
        // into locals whose address can be passed. The arrays stay owned by idArray and
        // clientArray.
        SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
        SafeArray serverHandles, errors;
        HRESULT hr = items->AddItems(static_cast<LONG>(ids.size()), &idp, &cp, serverHandles.Put(),
                                     errors.Put(), Missing(), Missing());
        EXPECT_EQ(hr, S_OK);
        // The server handles come back in the order of ids. After a failure the list is empty, so
        // callers check its size or simply loop over it.
        return SUCCEEDED(hr) ? Elements<LONG>(serverHandles.Get(), VT_I4) : std::vector<LONG>{};
    }
    // The number stays in handles after the removal. Tests use this to obtain a server handle that
    // was valid once and is now unknown.
    void RemoveItem(LONG handle) {
        SafeArray h = Longs({handle});
        SAFEARRAY* hp = h.Get();
        SafeArray errors;
        ASSERT_EQ(items->Remove(1, &hp, errors.Put()), S_OK);
    }
    // Subscribes and waits for the initial data (the server's first update after the advise;
    // its update rate is an hour, so no other update comes), then forgets those events.
    void Subscribe() {
        ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        // Waits for the sink that was advised last. The log is cleared right afterwards, so an
        // initial event arriving later than this one would remain and be counted by the test.
        ASSERT_EQ(log.Wait("GlobalDataChange", true, 1).size(), 1u) << "no initial data";
        log.Clear();
    }
    ComPtr<IOPCDataCallback> Callback() {
        ComPtr<IOPCDataCallback> callback;
        // The result is not checked here; callers that need the interface assert that the returned
        // pointer is not null.
        group->QueryInterface(IID_IOPCDataCallback, callback.PutVoid());
        return callback;
    }
    LONG GroupHandle() {
        LONG h = 0;
        EXPECT_EQ(group->get_ServerHandle(&h), S_OK);
        return h;
    }
    // Both channels of a kind: the dual sink's events, after checking the dispinterface sink
    // got the same number with the same transactions.
    std::vector<std::shared_ptr<Event>> Both(const std::string& kind, size_t n) {
        // The log is not emptied in between, so n includes earlier events of the same kind: after
        // a second read a test asks for 2 and finds the new one at index 1. Each of the two waits
        // can take the full timeout.
        auto dual = log.Wait(kind, false, n);
        auto disp = log.Wait(kind, true, n);
        // ASSERT cannot be used in a function that returns a value, so a wrong number is only
        // recorded. Callers assert the size again before they use an element.
        EXPECT_EQ(dual.size(), n) << kind;
        EXPECT_EQ(disp.size(), n) << kind;
        for (size_t i = 0; i < dual.size() && i < disp.size(); ++i) {
            EXPECT_EQ(dual[i]->transaction, disp[i]->transaction);
            EXPECT_EQ(dual[i]->handles, disp[i]->handles);
            EXPECT_EQ(dual[i]->errors, disp[i]->errors);
        }
        return dual;
    }
};

// ---- SyncRead / SyncWrite ----

TEST_P(GroupIO, SyncReadTranslatesHandlesWidensAndRefreshesCaches) {
    RemoveItem(handles[3]);
    // Remove itself calls the server, and those calls must not mix with the ones counted below.
    sim->ClearCallLog();
    SafeArray h = Longs({handles[0], handles[1], handles[3]});
    SAFEARRAY* hp = h.Get();
    SafeArray values, errors;
    Variant qualities, times;
    // The call succeeds as a whole although one handle is unknown. The failure shows only in that
    // item's entry of errors, and its place in the other arrays is filled with an empty value,
    // quality 0 and time 0.
    ASSERT_EQ(group->SyncRead(OPCDevice, 3, &hp, values.Put(), errors.Put(), qualities.Get(), times.Get()), S_OK);
    // One call for all items: the component hands the known items to the server together instead
    // of reading them one by one.
    EXPECT_EQ(CountCalls(sim, L"IOPCSyncIO::Read"), 1u);
    EXPECT_EQ(Elements<LONG>(errors.Get(), VT_I4), (std::vector<LONG>{S_OK, S_OK, static_cast<LONG>(OPC_E_INVALIDHANDLE)}));
    Values v;
    v.v = Elements<VARIANT>(values.Get(), VT_VARIANT);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(V_VT(&v[0]), VT_I4);
    EXPECT_EQ(V_I4(&v[0]), 123456);
    EXPECT_EQ(V_VT(&v[1]), VT_I4);  // VT_UI2 widened
    // 65535 would be -1 in a signed 16-bit integer, so VT_UI2 has to grow to VT_I4 to keep its
    // value.
    EXPECT_EQ(V_I4(&v[1]), 65535);
    EXPECT_EQ(V_VT(&v[2]), VT_EMPTY);
    ASSERT_EQ(qualities.Type(), VT_ARRAY | VT_I2);
    ASSERT_EQ(times.Type(), VT_ARRAY | VT_DATE);
    std::vector<SHORT> q = Elements<SHORT>(V_ARRAY(qualities.Get()), VT_I2);
    std::vector<DATE> t = Elements<DATE>(V_ARRAY(times.Get()), VT_DATE);
    EXPECT_EQ(q, (std::vector<SHORT>{0xC0, 0xC0, 0}));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GT(t[0], 0.0);
    EXPECT_EQ(t[2], 0.0);
    // The item's cache holds the widened value.
    ComPtr<OPCItem> item;
    ASSERT_EQ(items->GetOPCItem(handles[1], item.Put()), S_OK);
    Variant cached;
    ASSERT_EQ(item->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(cached.Type(), VT_I4);

    // Omitted Qualities/TimeStamps stay as they are; a lower bound 1 array is read from
    // index 0 (no item there) and its last element is never read.
    SafeArray one = Longs({handles[0], handles[1]}, 1);
    hp = one.Get();
    // Missing() gives a VT_ERROR VARIANT, the mark of an omitted optional argument. The checks
    // after the call show that it comes back unreplaced, so a caller without interest in these
    // arrays has nothing to free.
    VARIANT q2 = Missing(), t2 = Missing();
    ASSERT_EQ(group->SyncRead(OPCCache, 2, &hp, values.Put(), errors.Put(), &q2, &t2), S_OK);
    EXPECT_EQ(V_VT(&q2), VT_ERROR);
    EXPECT_EQ(V_VT(&t2), VT_ERROR);
    // The count of 2 asks for indices 0 and 1. Index 0 lies below the array and gives the invalid
    // handle, index 1 holds handles[0] and is read, and handles[1] at index 2 is left out.
    EXPECT_EQ(Elements<LONG>(errors.Get(), VT_I4), (std::vector<LONG>{static_cast<LONG>(OPC_E_INVALIDHANDLE), S_OK}));
}

TEST_P(GroupIO, SyncWriteTakesValuesInStorageOrderAndLeavesCaches) {
    // The values array below starts at index 1 and this one at 0, yet they pair up by position:
    // handles[2] receives 4242 and handles[0] receives 7. Handles are looked up by index, whereas
    // values are taken in the order they are stored.
    SafeArray h = Longs({handles[2], handles[0]});
    SafeArray vals = I4Variants({4242, 7}, 1);  // lower bound 1: the first stored element is written first
    SAFEARRAY *hp = h.Get(), *vp = vals.Get();
    SafeArray errors;
    ASSERT_EQ(group->SyncWrite(2, &hp, &vp, errors.Put()), S_OK);
    std::vector<LONG> e = Elements<LONG>(errors.Get(), VT_I4);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], S_OK);
    EXPECT_TRUE(FAILED(e[1]));  // read-only item
    ComPtr<OPCItem> item;
    ASSERT_EQ(items->GetOPCItem(handles[2], item.Put()), S_OK);
    Variant cached;
    ASSERT_EQ(item->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(cached.Type(), VT_EMPTY);  // SyncWrite does not touch the cache
    SafeArray one = Longs({handles[2]});
    hp = one.Get();
    SafeArray values;
    VARIANT q = Missing(), t = Missing();
    // Reads from the device and not from the cache, so the value must have reached the server for
    // this to return 4242.
    ASSERT_EQ(group->SyncRead(OPCDevice, 1, &hp, values.Put(), errors.Put(), &q, &t), S_OK);
    Values v;
    v.v = Elements<VARIANT>(values.Get(), VT_VARIANT);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(V_I4(&v[0]), 4242);
}

TEST_P(GroupIO, BadCountsAndArraysAreRefusedBeforeTheServer) {
    SafeArray h = Longs({handles[0], handles[1]});
    SafeArray vals = I4Variants({1, 2});
    SafeArray typed = Longs({1, 2});  // not VARIANTs: would be read as 32 bytes
    SAFEARRAY *hp = h.Get(), *vp = vals.Get(), *tp = typed.Get();
    SafeArray values, errors;
    Variant q, t;
    LONG cancel = 99;
    // The lambdas capture by reference and run only in the loop below, so all of them share the
    // same output variables and no call is made while the table is built.
    struct Case { const char* what; std::function<HRESULT()> call; };
    const Case cases[] = {
        {"SyncRead negative", [&] { return group->SyncRead(OPCCache, -1, &hp, values.Put(), errors.Put(), q.Get(), t.Get()); }},
        {"SyncRead too many", [&] { return group->SyncRead(OPCCache, 3, &hp, values.Put(), errors.Put(), q.Get(), t.Get()); }},
        {"SyncRead null Qualities", [&] { return group->SyncRead(OPCCache, 2, &hp, values.Put(), errors.Put(), nullptr, t.Get()); }},
        {"SyncWrite too many values", [&] { return group->SyncWrite(3, &hp, &vp, errors.Put()); }},
        {"SyncWrite typed values", [&] { return group->SyncWrite(2, &hp, &tp, errors.Put()); }},
        {"AsyncRead too many", [&] { return group->AsyncRead(5, &hp, errors.Put(), 1, &cancel); }},
        {"AsyncWrite negative", [&] { return group->AsyncWrite(-2, &hp, &vp, errors.Put(), 1, &cancel); }},
        {"AsyncWrite typed values", [&] { return group->AsyncWrite(2, &hp, &tp, errors.Put(), 1, &cancel); }},
        {"AsyncRefresh null CancelID", [&] { return group->AsyncRefresh(OPCCache, 1, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), E_INVALIDARG) << c.what;
    // No refused call created an errors array. A caller that sees a failing result therefore has
    // none to release.
    EXPECT_EQ(errors.Get(), nullptr);
    EXPECT_EQ(CountCalls(sim, L"IOPCSyncIO::"), 0u);
    // The name is given without the colons, so that calls on IOPCAsyncIO2, which the 2.0 path
    // uses, can match as well as those on IOPCAsyncIO.
    EXPECT_EQ(CountCalls(sim, L"IOPCAsyncIO"), 0u);

    // A removed group answers E_FAIL and calls nothing.
    VARIANT specifier;
    V_VT(&specifier) = VT_I4;
    // Given as VT_I4, the specifier names the group by its server handle.
    V_I4(&specifier) = GroupHandle();
    ASSERT_TRUE(SUCCEEDED(groups->Remove(specifier)));
    sim->ClearCallLog();
    // group still holds a reference, so the object lives on after the removal and can answer. Each
    // of its IO methods must notice the removal before it reaches for the server's interfaces.
    EXPECT_EQ(group->SyncRead(OPCCache, 2, &hp, values.Put(), errors.Put(), q.Get(), t.Get()), E_FAIL);
    EXPECT_EQ(group->SyncWrite(2, &hp, &vp, errors.Put()), E_FAIL);
    EXPECT_EQ(group->AsyncRead(2, &hp, errors.Put(), 1, &cancel), E_FAIL);
    EXPECT_EQ(group->AsyncWrite(2, &hp, &vp, errors.Put(), 1, &cancel), E_FAIL);
    EXPECT_EQ(group->AsyncRefresh(OPCCache, 1, &cancel), E_FAIL);
    EXPECT_EQ(group->AsyncCancel(1), E_FAIL);
    EXPECT_EQ(CountCalls(sim, L"IOPC"), 0u);
}

// ---- data changes ----

TEST_P(GroupIO, DataChangeReachesBothPointsOfGroupAndCollection) {
    // Set before subscribing, so that events raised from now on carry 42 as the group's number.
    // The group argument of GlobalDataChange is compared with it further down.
    ASSERT_EQ(group->put_ClientHandle(42), S_OK);
    ASSERT_EQ(AddItems({L"Static.ArrayUInt2"}).size(), 1u);  // client handle 100 as well
    Subscribe();
    VARIANT value;
    V_VT(&value) = VT_BSTR;
    Bstr text(L"changed");
    V_BSTR(&value) = text.Get();
    ASSERT_EQ(sim->SetItemValue(L"Static.String", value), S_OK);
    ASSERT_EQ(sim->FireDataChange(0), S_OK);
    auto changes = Both("DataChange", 1);
    auto global = Both("GlobalDataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(global.size(), 1u);
    const Event& e = *changes[0];
    EXPECT_EQ(e.transaction, 0);
    EXPECT_EQ(e.count, 5);
    // One entry for each item, in the order the items were added. The shared client handle 100
    // appears twice and the two entries are not merged.
    EXPECT_EQ(e.handles, (std::vector<LONG>{100, 101, 102, 103, 100}));
    ASSERT_EQ(e.values.size(), 5u);
    EXPECT_EQ(V_VT(&e.values[1]), VT_I4);  // widened
    ASSERT_EQ(V_VT(&e.values[3]), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&e.values[3])), L"changed");
    // An array value: one dimension, its elements widened (VT_UI2 -> VT_I4).
    ASSERT_EQ(V_VT(&e.values[4]), VT_ARRAY | VT_I4);
    EXPECT_EQ(Elements<LONG>(V_ARRAY(&e.values[4]), VT_I4), (std::vector<LONG>{1, 2, 65535}));
    EXPECT_EQ(e.qualities[0], 0xC0);
    EXPECT_GT(e.times[0], 0.0);
    EXPECT_EQ(global[0]->group, 42);
    EXPECT_EQ(global[0]->handles, e.handles);
    // Both compares transactions, handles and errors but not the group, so the dispinterface event
    // is checked separately.
    EXPECT_EQ(log.Wait("GlobalDataChange", true, 1)[0]->group, 42);
    // The item caches follow the data change.
    ComPtr<OPCItem> item;
    ASSERT_EQ(items->GetOPCItem(handles[3], item.Put()), S_OK);
    Variant cached;
    ASSERT_EQ(item->get_Value(cached.Get()), S_OK);
    ASSERT_EQ(cached.Type(), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(cached.Get())), L"changed");
}

TEST_P(GroupIO, BadCallbacksOfTheServerRaiseNothingUnsafe) {
    Subscribe();
    ASSERT_EQ(sim->SendBadCallback(1, SIM_CB_DATACHANGE, SIM_BAD_FOREIGN_GROUP), GetParam().da10 ? S_OK : E_INVALIDARG);
    ASSERT_EQ(sim->SendBadCallback(1, SIM_CB_READCOMPLETE, SIM_BAD_FOREIGN_GROUP), GetParam().da10 ? S_OK : E_INVALIDARG);
    EXPECT_EQ(log.Count("DataChange") + log.Count("AsyncReadComplete"), 0u);

    // Unknown items: the data change carries the known ones, the read completion every position.
    sim->SendBadCallback(1, SIM_CB_DATACHANGE, SIM_BAD_UNKNOWN_ITEMS);
    auto changes = Both("DataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    const size_t known = 4;
    EXPECT_EQ(changes[0]->handles.size(), GetParam().da10 ? known + 1 : known);
    // The write's completion names a write the client started (one of a transaction it never
    // started raises nothing): the write is held, and its own late completion is dropped.
    ASSERT_EQ(sim->HoldCompletions(TRUE), S_OK);
    {
        SafeArray h = Longs({handles[0]}), v = I4Variants({1}), errs;
        SAFEARRAY *hp = h.Get(), *vp = v.Get();
        LONG cancel = 0;
        ASSERT_EQ(group->AsyncWrite(1, &hp, &vp, errs.Put(), 33, &cancel), S_OK);
    }
    sim->SendBadCallback(1, SIM_CB_WRITECOMPLETE, SIM_BAD_UNKNOWN_ITEMS);
    ASSERT_EQ(sim->HoldCompletions(FALSE), S_OK);
    auto writes = Both("AsyncWriteComplete", 1);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0]->errors.size(), known + 1);
    EXPECT_EQ(writes[0]->handles.back(), 0);
    EXPECT_EQ(writes[0]->errors.back(), static_cast<LONG>(OPC_E_INVALIDHANDLE));

    if (GetParam().da10) {
        // Malformed 1.0 streams are ignored whole.
        log.Clear();
        for (DWORD fault : {SIM_BAD_SHORT_BLOCK, SIM_BAD_OFFSETS, SIM_BAD_HUGE_COUNT})
            EXPECT_EQ(sim->SendBadCallback(1, SIM_CB_DATACHANGE, fault), S_OK) << fault;
        for (DWORD fault : {SIM_BAD_SHORT_BLOCK, SIM_BAD_HUGE_COUNT})
            EXPECT_EQ(sim->SendBadCallback(1, SIM_CB_WRITECOMPLETE, fault), S_OK) << fault;
        EXPECT_EQ(log.Count("DataChange") + log.Count("AsyncWriteComplete"), 0u);
        // and the group still works.
        ASSERT_EQ(sim->FireDataChange(0), S_OK);
        EXPECT_EQ(Both("DataChange", 1).size(), 1u);
    }
}

// ---- the 1.0 data stream's value layouts ----

// A value of type vt made from a number (VariantChangeType's rules), or a string.
Variant ValueOf(VARTYPE vt, double number, const std::wstring& text) {
    Variant v;
    // Strings are built directly, with the given length, and do not pass through the number
    // conversion below.
    if (vt == VT_BSTR) {
        V_VT(v.Get()) = VT_BSTR;
        V_BSTR(v.Get()) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return v;
    }
    // A double holds every number used here exactly, up to 4000000002, so one parameter type
    // serves all numeric types. For VT_BOOL any number but 0 becomes true.
    Variant r8;
    V_VT(r8.Get()) = VT_R8;
    V_R8(r8.Get()) = number;
    EXPECT_EQ(VariantChangeType(v.Get(), r8.Get(), 0, vt), S_OK) << vt;
    return v;
}

// The expected value of an item: a scalar (numbers[0] or texts[0]) or a one-dimensional array.
Variant Expected(VARTYPE vt, const std::vector<double>& numbers, const std::vector<std::wstring>& texts) {
    if (!(vt & VT_ARRAY)) return ValueOf(vt, numbers.empty() ? 0 : numbers[0], texts.empty() ? L"" : texts[0]);
    const VARTYPE et = vt & VT_TYPEMASK;
    // A string array takes its length from texts and any other array from numbers; the list that
    // is not used may be empty.
    const size_t n = et == VT_BSTR ? texts.size() : numbers.size();
    SafeArray array = SafeArray::Attach(SafeArrayCreateVector(et, 0, static_cast<ULONG>(n)));
    for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        Variant element = ValueOf(et, et == VT_BSTR ? 0 : numbers[i], et == VT_BSTR ? texts[i] : L"");
        // SafeArrayPutElement wants the BSTR itself for strings but the address of the data for
        // other types. The members of the VARIANT's union share one address, so that of the UI1
        // member serves for all numeric types.
        void* data = et == VT_BSTR ? static_cast<void*>(V_BSTR(element.Get())) : &V_UI1(element.Get());
        EXPECT_EQ(SafeArrayPutElement(array.Get(), &i, data), S_OK);
    }
    Variant v;
    V_VT(v.Get()) = vt;
    // Detach hands the array over to the VARIANT, which frees it from now on. With Get both would
    // destroy it.
    V_ARRAY(v.Get()) = array.Detach();
    return v;
}

// The type is compared first, and a mismatch ends the check, since everything below reads both
// values as the expected type.
void ExpectSameValue(const VARIANT& expected, const VARIANT& actual) {
    ASSERT_EQ(V_VT(&actual), V_VT(&expected));
    const VARTYPE vt = V_VT(&expected);
    if (vt & VT_ARRAY) {
        SAFEARRAY* a = V_ARRAY(&actual);
        SAFEARRAY* e = V_ARRAY(&expected);
        ASSERT_EQ(SafeArrayGetDim(a), 1u);
        ASSERT_EQ(a->rgsabound[0].cElements, e->rgsabound[0].cElements);
        EXPECT_EQ(a->rgsabound[0].lLbound, e->rgsabound[0].lLbound);
        SafeArrayData<uint8_t> ad(a), ed(e);
        for (ULONG i = 0; i < e->rgsabound[0].cElements; ++i) {
            // An array of strings stores pointers, which differ even for equal texts, so strings
            // are compared by content and only the other element types byte by byte.
            if ((vt & VT_TYPEMASK) == VT_BSTR)
                EXPECT_EQ(ToString(reinterpret_cast<BSTR*>(ad.Data())[i]), ToString(reinterpret_cast<BSTR*>(ed.Data())[i])) << i;
            else
                EXPECT_EQ(memcmp(ad.Data() + i * e->cbElements, ed.Data() + i * e->cbElements, e->cbElements), 0) << i;
        }
    } else if (vt == VT_BSTR) {
        EXPECT_EQ(ToString(V_BSTR(&actual)), ToString(V_BSTR(&expected)));
    } else if (vt != VT_EMPTY) {
        // Two VT_EMPTY values do not get here: they hold nothing beyond the type, which has
        // already been compared. The casts are needed because VarCmp takes pointers without const.
        EXPECT_EQ(VarCmp(const_cast<VARIANT*>(&actual), const_cast<VARIANT*>(&expected), LOCALE_USER_DEFAULT, 0),
                  VARCMP_EQ);
    }
}

// A subscribed group holding scalars of every size, a string, arrays of numbers and of strings,
// a value of bad quality and one the server cannot convert (VT_EMPTY), its data streams written
// as a 32-bit server writes them (16-byte VARIANTs) and as a 64-bit server does (24 bytes): every
// DataChange carries every item's true value, and writes complete.
TEST_P(GroupIO, DA10StreamsOfBothValueLayoutsCarryEveryItemsTrueValue) {
    if (!GetParam().da10) GTEST_SKIP() << "the 1.0 data stream";
    // One item of the group: how its value is set in the server, and what the event must show for
    // it. For VT_UI4 the two types differ because 4000000000 is beyond the 2147483647 a VT_I4 can
    // hold, so it is raised as VT_R8.
    struct Row {
        const wchar_t* id;
        LONG client;
        VARTYPE canonical;  // the server's type, in which the test sets the value
        VARTYPE raised;     // the event's type (Automation types: VT_I1 as VT_I2, ...)
        std::vector<double> numbers;
        std::vector<std::wstring> texts;
        LONG quality;
    };
    const Row rows[] = {
        {L"Static.Int4", 100, VT_I4, VT_I4, {123456}, {}, 0xC0},  // the fixture's items
        {L"Static.UInt2", 101, VT_UI2, VT_I4, {65000}, {}, 0xC0},
        {L"Writable.Int4", 102, VT_I4, VT_I4, {-7}, {}, 0xC0},
        {L"Static.String", 103, VT_BSTR, VT_BSTR, {}, {L"Gr\u00FC\u00DFe \u20AC \u6C34"}, 0xC0},
        {L"Static.Int1", 200, VT_I1, VT_I2, {-100}, {}, 0xC0},
        {L"Static.UInt1", 201, VT_UI1, VT_UI1, {200}, {}, 0xC0},
        {L"Static.Int2", 202, VT_I2, VT_I2, {-300}, {}, 0xC0},
        {L"Static.UInt4", 203, VT_UI4, VT_R8, {4000000000.0}, {}, 0xC0},
        {L"Static.Real4", 204, VT_R4, VT_R4, {1.5}, {}, 0xC0},
        {L"Static.Real8", 205, VT_R8, VT_R8, {3.25}, {}, 0xC0},
        {L"Static.Bool", 206, VT_BOOL, VT_BOOL, {-1}, {}, 0xC0},
        {L"Static.Date", 207, VT_DATE, VT_DATE, {45292.5}, {}, 0xC0},
        {L"Static.ArrayUInt2", 208, VT_ARRAY | VT_UI2, VT_ARRAY | VT_I4, {1, 2, 65000}, {}, 0xC0},
        {L"Static.ArrayUInt4", 209, VT_ARRAY | VT_UI4, VT_ARRAY | VT_R8, {0, 2147483648.0, 4000000000.0}, {}, 0xC0},
        {L"Static.ArrayString", 210, VT_ARRAY | VT_BSTR, VT_ARRAY | VT_BSTR, {}, {L"a", L"", L"\u6C34 text"}, 0xC0},
        {L"Static.BadQuality", 211, VT_I4, VT_I4, {-5}, {}, 0x18},
        // Asked for as VT_I4 while it holds text that is no number: VT_EMPTY of bad quality.
        {L"Writable.String", 212, VT_EMPTY, VT_EMPTY, {}, {}, 0},
    };
    // The text has to be a number while VT_I4 is being requested, so that the server can accept
    // the type. It becomes "abc" only afterwards, which leaves the item with a value that cannot
    // be converted.
    ASSERT_EQ(sim->SetItemValue(L"Writable.String", Arg::Str(L"12")), S_OK);
    for (const Row& row : rows) {
        // The four items with client handles below 200 were already added by SetUp.
        if (row.client < 200) continue;
        ComPtr<OPCItem> item;
        ASSERT_EQ(items->AddItem(Bstr(row.id).Get(), row.client, item.Put()), S_OK);
        if (row.canonical == VT_EMPTY) ASSERT_EQ(item->put_RequestedDataType(VT_I4), S_OK);
    }
    ASSERT_EQ(sim->SetItemValue(L"Writable.String", Arg::Str(L"abc")), S_OK);

    // Each round sets other values (numbers + round, a round mark on the texts) in its layout.
    const struct { DWORD layout; const char* name; } rounds[] = {{0, "the server's own"}, {16, "16 bytes"}, {24, "24 bytes"}};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(rounds[r].name);
        ASSERT_EQ(sim->SetStreamLayout(rounds[r].layout), S_OK);
        std::map<LONG, std::pair<Variant, LONG>> expected;  // by client handle: value, quality
        for (const Row& row : rows) {
            std::vector<double> numbers = row.numbers;
            // Shifts each number by the round, so an event left over from an earlier round would
            // not match. The ranges allow it: VT_UI2 reaches 65002 and VT_I1 reaches -98. VT_BOOL
            // goes from -1 to 0 and then 1, which is true, false and true.
            for (double& n : numbers) n += r;
            std::vector<std::wstring> texts = row.texts;
            // An empty text stays empty, so that every round and layout has a string of length
            // zero inside the string array.
            for (std::wstring& t : texts) if (!t.empty()) t += L" " + std::to_wstring(r);
            if (row.canonical != VT_EMPTY)
                ASSERT_EQ(sim->SetItemValue(row.id, *Expected(row.canonical, numbers, texts).Get()), S_OK) << row.id;
            // The client handles in rows are all different, so they can serve as the key, and the
            // check does not depend on the order of the items in the event.
            expected[row.client] = {Expected(row.raised, numbers, texts), row.quality};
        }
        if (r == 0) {
            // Subscribing makes the server send its initial data, which is the event of the first
            // round. Layout and values must be set before this, and Subscribe() is no use here
            // because it would throw that event away.
            ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);  // the initial data
        } else {
            ASSERT_EQ(sim->FireDataChange(0), S_OK);
        }
        auto changes = Both("DataChange", 1);
        ASSERT_EQ(changes.size(), 1u);
        const Event& e = *changes[0];
        ASSERT_EQ(e.handles.size(), std::size(rows));
        ASSERT_EQ(e.values.size(), std::size(rows));
        // Together with the size check this proves that each item came exactly once. A handle sent
        // twice in place of another would still give the right number of entries but a smaller
        // set.
        std::set<LONG> seen;
        for (size_t i = 0; i < e.handles.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "client handle " << e.handles[i]);
            auto it = expected.find(e.handles[i]);
            ASSERT_NE(it, expected.end());
            seen.insert(e.handles[i]);
            ExpectSameValue(*it->second.first.Get(), e.values[i]);
            EXPECT_EQ(e.qualities[i], it->second.second);
        }
        EXPECT_EQ(seen.size(), std::size(rows));

        // The write-complete stream holds no VARIANT: the same from every server.
        SafeArray h = Longs({handles[2]});
        // Writes the number Writable.Int4 already holds in this round, for example -5 when r is 2,
        // so the write does not alter any value under test.
        SafeArray vals = I4Variants({-7 + r});
        SAFEARRAY *hp = h.Get(), *vp = vals.Get();
        SafeArray errors;
        LONG cancel = 0;
        ASSERT_EQ(group->AsyncWrite(1, &hp, &vp, errors.Put(), 40 + r, &cancel), S_OK);
        auto writes = Both("AsyncWriteComplete", 1);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0]->handles, (std::vector<LONG>{102}));
        EXPECT_EQ(writes[0]->errors, (std::vector<LONG>{S_OK}));
        // The next round again expects exactly one event of each kind, and Both counts whatever is
        // left in the log.
        log.Clear();
    }
}

// Streams handed to the group's IAdviseSink directly: one that fits neither value layout is
// rejected whole with its ERROR line; a 64-bit server's string (empty if read in the 16-byte
// layout) arrives as written.
TEST_P(GroupIO, DA10StreamThatFitsNeitherLayoutIsRejectedWithItsErrorLine) {
    if (!GetParam().da10 || GetParam().local) GTEST_SKIP() << "in-process 1.0: the test is the server";
    // The initial data is received and forgotten first, so the events counted below stem only from
    // the streams sent by hand.
    Subscribe();
    ComPtr<IAdviseSink> sink;
    ASSERT_EQ(group->QueryInterface(IID_IAdviseSink, sink.PutVoid()), S_OK);
    const uint32_t g = static_cast<uint32_t>(GroupHandle());
    auto send = [&](const s10test::Bytes& bytes) {
        // GlobalLock and the HGLOBAL medium work with a movable block. Its ownership stays on this
        // side: the component may only read it during the call.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        ASSERT_TRUE(block);
        memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        FORMATETC fe = {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME")), nullptr,
                        DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = block;
        sink->OnDataChange(&fe, &medium);
        // medium names no other owner, so this frees the block, also after the component has
        // rejected the stream.
        ReleaseStgMedium(&medium);
    };
    using namespace s10test;
    // Two scalars 16 bytes apart and 8 unused bytes at the end: neither 16 nor 24 bytes a value.
    Bytes neither = DataStream(g, 0, 0, {{uint32_t(handles[0]), 0xC0, 0, Scalar(VtI4, 1, kV16)},
                                         {uint32_t(handles[2]), 0xC0, 0, Scalar(VtI4, 2, kV16)}});
    neither.resize(neither.size() + 8, 0);
    // The first field of the stream is its size. It is brought up to date with the 8 added bytes,
    // so the stream is consistent in length and only the spacing of its values is wrong.
    Put32(neither, 0, uint32_t(neither.size()));
    send(neither);
    EXPECT_EQ(log.Count("DataChange"), 0u);
    // The file name is relative and found through the directory that TraceErrors set. The text is
    // converted and unescaped first, because the search string has to match the message as it was
    // before it was written to the HTML file.
    const std::wstring trace = Unescape(FromUtf8(ReadFileBytes(kTraceFile)));
    EXPECT_NE(trace.find(L"IAdviseSink::OnDataChange, 'Stream rejected: it fits neither value layout (16-byte VARIANTs: "),
              std::wstring::npos);

    // Sent after the rejected stream, it also shows that a rejection leaves the group able to take
    // the next one.
    send(DataStream(g, 0, 0, {{uint32_t(handles[3]), 0xC0, 0, String(u"hello", kV24)}}));
    auto changes = Both("DataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0]->values.size(), 1u);
    ASSERT_EQ(V_VT(&changes[0]->values[0]), VT_BSTR);
    EXPECT_EQ(ToString(V_BSTR(&changes[0]->values[0])), L"hello");
}

// ---- async IO ----

TEST_P(GroupIO, AsyncReadWriteRefreshCompleteWithTheirTransactions) {
    Subscribe();
    const bool da10 = GetParam().da10;
    SafeArray h = Longs({handles[0], handles[1], 0x7777});
    SAFEARRAY* hp = h.Get();
    SafeArray errors;
    LONG cancel = 0;
    ASSERT_EQ(group->AsyncRead(3, &hp, errors.Put(), 17, &cancel), S_OK);
    EXPECT_EQ(Elements<LONG>(errors.Get(), VT_I4), (std::vector<LONG>{S_OK, S_OK, static_cast<LONG>(OPC_E_INVALIDHANDLE)}));
    auto reads = Both("AsyncReadComplete", 1);
    ASSERT_EQ(reads.size(), 1u);
    // A 1.0 server knows a transaction only by the number it assigned itself, which the client
    // received as the CancelID. With 2.0 the client's own number, here 17, comes back.
    EXPECT_EQ(reads[0]->transaction, da10 ? cancel : 17);
    EXPECT_EQ(reads[0]->handles, (std::vector<LONG>{100, 101}));  // no entry for the unknown one
    EXPECT_EQ(V_VT(&reads[0]->values[1]), VT_I4);

    // Early completion: delivered during the Read call itself.
    ASSERT_EQ(sim->SetEarlyCompletion(TRUE), S_OK);
    ASSERT_EQ(group->AsyncRead(2, &hp, errors.Put(), 18, &cancel), S_OK);
    // Asks for 2 because the first read's event is still in the log; the early one is at index 1.
    // Its transaction must be right even though it arrived before AsyncRead returned and the
    // caller could know the CancelID.
    reads = Both("AsyncReadComplete", 2);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]->transaction, da10 ? cancel : 18);
    // Switched off again so that the write and the refresh below complete in the ordinary way.
    ASSERT_EQ(sim->SetEarlyCompletion(FALSE), S_OK);

    SafeArray w = Longs({handles[2], handles[0]});
    SafeArray vals = I4Variants({5, 6});
    SAFEARRAY *wp = w.Get(), *vp = vals.Get();
    ASSERT_EQ(group->AsyncWrite(2, &wp, &vp, errors.Put(), 19, &cancel), S_OK);
    auto writes = Both("AsyncWriteComplete", 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]->transaction, da10 ? cancel : 19);
    ASSERT_EQ(writes[0]->errors.size(), 2u);
    EXPECT_EQ(writes[0]->errors[0], S_OK);
    EXPECT_TRUE(FAILED(writes[0]->errors[1]));
    // The 2.0 path reports a failed write with handle 0, the 1.0 stream with the item's handle.
    EXPECT_EQ(writes[0]->handles, (std::vector<LONG>{102, da10 ? 100 : 0}));

    // A refresh arrives as a data change carrying its transaction (1.0: the CancelID), also
    // after earlier reads have been matched.
    ASSERT_EQ(group->AsyncRefresh(OPCDevice, 20, &cancel), S_OK);
    auto changes = Both("DataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->transaction, da10 ? cancel : 20);
    EXPECT_EQ(log.Wait("GlobalDataChange", false, 1).size(), 1u);
    // The refresh has added nothing here: it is told apart from a read and raised as a data change
    // alone.
    EXPECT_EQ(log.Count("AsyncReadComplete"), 4u);  // two per read: dual and dispinterface
}

TEST_P(GroupIO, CancelOfAHeldReadAndRefusalsWithoutSubscription) {
    const bool da10 = GetParam().da10;
    SafeArray h = Longs({handles[0]});
    SAFEARRAY* hp = h.Get();
    SafeArray errors;
    LONG cancel = 0;
    // Not subscribed: the 1.0 server refuses connection 0; its code comes back.
    HRESULT unsubscribed = group->AsyncRead(1, &hp, errors.Put(), 1, &cancel);
    if (da10) {
        EXPECT_TRUE(FAILED(unsubscribed));
    }

    Subscribe();
    // Held back, the read cannot complete before the cancel arrives. Without this the cancel might
    // find nothing left to cancel.
    ASSERT_EQ(sim->HoldCompletions(TRUE), S_OK);
    ASSERT_EQ(group->AsyncRead(1, &hp, errors.Put(), 31, &cancel), S_OK);
    EXPECT_EQ(group->AsyncCancel(cancel), S_OK);
    ASSERT_EQ(sim->HoldCompletions(FALSE), S_OK);
    // Only the 2.0 path is expected to report the cancel as an event, with the client's
    // transaction 31 and not the CancelID.
    if (!da10) {
        auto cancels = Both("AsyncCancelComplete", 1);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0]->transaction, 31);
    }
    EXPECT_EQ(log.Count("AsyncReadComplete"), 0u);
    // Cancelling it again: the server's answer.
    EXPECT_TRUE(FAILED(group->AsyncCancel(cancel)));
}

// A data change racing SyncRead, AddItems and Remove from another thread.
TEST_P(GroupIO, DataChangesRaceClientCalls) {
    Subscribe();
    // Holds a reference of its own, so that the firing thread does not depend on the fixture's
    // plain pointer.
    ComPtr<IOPCSimControl> control(sim);
    std::atomic<bool> stop{false};
    // Starts as a failure, so the check at the end passes only if the thread has really fired, and
    // its last call succeeded.
    std::atomic<HRESULT> fired{E_FAIL};
    std::atomic<int> fires{0};
    std::thread firing([&] {
        ComApartment mta;
        while (!stop) {
            fired = control->FireDataChange(0);
            ++fires;
        }
    });
    SafeArray h = Longs({handles[0], handles[1], handles[2]});
    SAFEARRAY* hp = h.Get();
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // Runs at least 15 rounds and goes on until 30 data changes have been fired, so a slow start
    // of the other thread cannot leave the two without overlap. The deadline of 20 seconds ends
    // the loop if firing hangs.
    for (int i = 0; (i < 15 || fires < 30) && GetTickCount64() < deadline; ++i) {
        SafeArray values, errors;
        Variant q, t;
        // EXPECT and not ASSERT: leaving the test here with the thread still running would destroy
        // a joinable std::thread, which ends the whole program.
        EXPECT_EQ(group->SyncRead(OPCCache, 3, &hp, values.Put(), errors.Put(), q.Get(), t.Get()), S_OK);
        std::vector<LONG> added = AddItems({L"Dynamic.Ramp", L"Static.Real8"});
        // Adding and removing in each round makes the set of items change while data changes look
        // their handles up in it.
        for (LONG handle : added) RemoveItem(handle);
    }
    // Must come before join, as the thread's loop has no other end.
    stop = true;
    firing.join();
    EXPECT_EQ(fired, S_OK);
    EXPECT_GT(log.Count("DataChange"), 0u);
}

// ---- the 2.0 callback rules, called directly on the group's IOPCDataCallback ----

TEST_P(GroupIO, DataCallbackRules) {
    if (GetParam().local || GetParam().da10) GTEST_SKIP() << "in-process 2.0 only";
    ComPtr<IOPCDataCallback> callback = Callback();
    ASSERT_TRUE(callback);
    const DWORD g = static_cast<DWORD>(GroupHandle());
    // The operations the completions below complete, started by the client and held by the
    // server (a completion of a transaction the client never started raises nothing).
    Subscribe();
    ASSERT_EQ(sim->HoldCompletions(TRUE), S_OK);
    {
        SafeArray h = Longs({handles[0]}), v = I4Variants({1}), errs;
        SAFEARRAY *hp = h.Get(), *vp = v.Get();
        LONG cancel = 0;
        ASSERT_EQ(group->AsyncRead(1, &hp, errs.Put(), 6, &cancel), S_OK);
        ASSERT_EQ(group->AsyncWrite(1, &hp, &vp, errs.Put(), 7, &cancel), S_OK);
        ASSERT_EQ(group->AsyncRead(1, &hp, errs.Put(), 8, &cancel), S_OK);
    }
    RemoveItem(handles[1]);
    log.Clear();
    OPCHANDLE items3[] = {static_cast<OPCHANDLE>(handles[0]), static_cast<OPCHANDLE>(handles[1]),
                          static_cast<OPCHANDLE>(handles[2])};
    VARIANT values[3];
    for (LONG i = 0; i < 3; ++i) {
        VariantInit(&values[i]);
        V_VT(&values[i]) = VT_UI4;
        V_UI4(&values[i]) = 10u + static_cast<ULONG>(i);
    }
    WORD qualities[3] = {0xC0, 0xC0, 0x18};
    FILETIME times[3] = {{1, 0}, {2, 0}, {3, 0}};
    HRESULT errors[3] = {S_OK, S_OK, E_FAIL};

    EXPECT_EQ(callback->OnDataChange(0, g + 1, S_OK, S_OK, 3, items3, values, qualities, times, errors), E_INVALIDARG);
    EXPECT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 3, items3, values, nullptr, times, errors), E_POINTER);
    EXPECT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 1, items3 + 1, values, qualities, times, errors), S_OK);
    EXPECT_EQ(log.Count("DataChange"), 0u);  // nothing known: no event

    // Two known of three, in callback order; the failed position updates its item all the same.
    EXPECT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 3, items3, values, qualities, times, errors), S_OK);
    auto changes = Both("DataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->count, 2);
    EXPECT_EQ(changes[0]->handles, (std::vector<LONG>{100, 102}));
    EXPECT_EQ(V_VT(&changes[0]->values[0]), VT_R8);  // VT_UI4 widened
    EXPECT_EQ(changes[0]->qualities, (std::vector<LONG>{0xC0, 0x18}));
    EXPECT_EQ(Both("GlobalDataChange", 1).size(), 1u);

    // The read completion keeps every position.
    EXPECT_EQ(callback->OnReadComplete(6, g, S_OK, S_OK, 3, items3, values, qualities, times, errors), S_OK);
    auto reads = Both("AsyncReadComplete", 1);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->handles, (std::vector<LONG>{100, 0, 102}));
    EXPECT_EQ(reads[0]->errors, (std::vector<LONG>{S_OK, static_cast<LONG>(OPC_E_INVALIDHANDLE), E_FAIL}));
    EXPECT_EQ(reads[0]->qualities, (std::vector<LONG>{0xC0, 0, 0}));
    EXPECT_EQ(V_VT(&reads[0]->values[2]), VT_EMPTY);
    EXPECT_EQ(reads[0]->times[1], 0.0);

    EXPECT_EQ(callback->OnWriteComplete(7, g, S_OK, 3, items3, errors), S_OK);
    auto writes = Both("AsyncWriteComplete", 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]->handles, (std::vector<LONG>{100, 0, 0}));
    EXPECT_EQ(writes[0]->errors, (std::vector<LONG>{S_OK, static_cast<LONG>(OPC_E_INVALIDHANDLE), E_FAIL}));
    EXPECT_EQ(callback->OnWriteComplete(7, g, S_OK, 3, nullptr, errors), E_POINTER);

    EXPECT_EQ(callback->OnCancelComplete(8, g + 1), E_INVALIDARG);
    EXPECT_EQ(callback->OnCancelComplete(8, g), S_OK);
    EXPECT_EQ(Both("AsyncCancelComplete", 1)[0]->transaction, 8);
}

// An object whose Release asks another thread to read an item and the items collection, as
// foreign code may (a proxy's Release calls its server): counts the reads that could not get
// through in time (a lock of the items held across the release).
class LockProbe final : public IUnknown {
public:
    // Takes plain pointers without a reference, so the test has to keep the collection and the
    // item alive for as long as anybody may release the probe.
    explicit LockProbe(OPCItems* items, OPCItem* item) : m_items(items), m_item(item) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    // Probes before the count goes down, at the moment the caller is inside Release with whatever
    // locks it holds. The object is a local of the test, so reaching 0 deletes nothing.
    STDMETHODIMP_(ULONG) Release() override { Probe(); return static_cast<ULONG>(--m_refs); }
    int Calls() const { return m_calls; }
    int Blocked() const { return m_blocked; }
    LONG Refs() const { return m_refs; }

private:
    void Probe() {
        ++m_calls;
        // Shared with the reader, because a blocked thread is detached and may set the flag after
        // this function has returned.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread captures copies of these pointers, so the objects stay alive for it even if
        // it is let go and finishes late.
        ComPtr<OPCItems> items(m_items);
        ComPtr<OPCItem> item(m_item);
        // The reads are made on another thread because a lock already held by the calling thread
        // may let that same thread in again, which would hide the problem.
        std::thread reader([items, item, done] {
            LONG quality = 0, count = 0;
            item->get_Quality(&quality);
            items->get_Count(&count);
            *done = true;
        });
        // Waits up to 300 times 10 ms, about 3 seconds. A read that has not finished by then is
        // counted as blocked.
        for (int i = 0; i < 300 && !*done; ++i) Sleep(10);
        if (*done) {
            reader.join();
        } else {
            ++m_blocked;
            reader.detach();  // it ends once the lock is given back
        }
    }
    OPCItems* m_items;
    OPCItem* m_item;
    // Starts at 1 for the test's own hold on the local object, so 1 is also the value expected
    // when every copy has been released.
    std::atomic<LONG> m_refs{1};
    std::atomic<int> m_calls{0}, m_blocked{0};
};

// A value holding an interface is copied into the event and the cache, and released from
// the cache, with no lock of the items held.
TEST_P(GroupIO, InterfaceValuesAreCopiedAndReleasedOutsideTheLocks) {
    if (GetParam().local || GetParam().da10) GTEST_SKIP() << "in-process 2.0 only";
    ComPtr<IOPCDataCallback> callback = Callback();
    ASSERT_TRUE(callback);
    const DWORD g = static_cast<DWORD>(GroupHandle());
    ComPtr<OPCItem> item;
    ASSERT_EQ(items->GetOPCItem(handles[1], item.Put()), S_OK);
    LockProbe probe(items.Get(), item.Get());
    OPCHANDLE h[] = {static_cast<OPCHANDLE>(handles[0]), static_cast<OPCHANDLE>(handles[1])};
    VARIANT values[2];
    V_VT(&values[0]) = VT_R8;
    V_R8(&values[0]) = 1.5;
    V_VT(&values[1]) = VT_UNKNOWN;
    V_UNKNOWN(&values[1]) = &probe;
    WORD qualities[2] = {0xC0, 0xC0};
    FILETIME times[2] = {{1, 0}, {2, 0}};
    HRESULT errors[2] = {S_OK, S_OK};

    ASSERT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 2, h, values, qualities, times, errors), S_OK);
    auto changes = Both("DataChange", 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->handles, (std::vector<LONG>{100, 101}));
    ASSERT_EQ(V_VT(&changes[0]->values[1]), VT_UNKNOWN);
    EXPECT_EQ(V_UNKNOWN(&changes[0]->values[1]), &probe);
    {
        Variant cached;
        ASSERT_EQ(item->get_Value(cached.Get()), S_OK);
        ASSERT_EQ(cached.Type(), VT_UNKNOWN);
        EXPECT_EQ(V_UNKNOWN(cached.Get()), &probe);
    }
    changes.clear();
    // A plain value replaces it; the cache's reference goes.
    V_VT(&values[1]) = VT_I4;
    V_I4(&values[1]) = 7;
    ASSERT_EQ(callback->OnDataChange(0, g, S_OK, S_OK, 2, h, values, qualities, times, errors), S_OK);
    Variant cached;
    ASSERT_EQ(item->get_Value(cached.Get()), S_OK);
    EXPECT_EQ(cached.Type(), VT_I4);
    log.Clear();
    EXPECT_EQ(probe.Refs(), 1);
    EXPECT_GT(probe.Calls(), 0);
    EXPECT_EQ(probe.Blocked(), 0);
}

// A failing sink does not keep the others from the event.
TEST_P(GroupIO, AFailingSinkDoesNotStopDelivery) {
    if (GetParam().local) GTEST_SKIP() << "the delivery loop is the same in every flavour";
    // Records into the shared log like the fixture's sink, while later has a log of its own, so
    // its event can be told apart from the others.
    GroupSink failing(log, E_FAIL);
    EventLog second;
    GroupSink later(second);
    Advise(group.Get(), IID_IOPCGroupEvent, &failing);
    // Advised after the failing sink, to show that a connection further on is still served.
    Advise(group.Get(), IID_IOPCGroupEvent, &later);
    Subscribe();
    second.Clear();  // the initial data
    ASSERT_EQ(sim->FireDataChange(0), S_OK);
    // Two dual events: one from the fixture's groupSink and one from failing, which records before
    // it returns its error.
    EXPECT_EQ(log.Wait("DataChange", false, 2).size(), 2u);
    EXPECT_EQ(second.Wait("DataChange", false, 1).size(), 1u);
    // The two extra sinks are locals and are destroyed before TearDown runs, so they have to be
    // disconnected here. Clearing the list keeps TearDown from using the same cookies again.
    for (Connection& c : connections) c.point->Unadvise(c.cookie);
    connections.clear();
}

// Runs each test above once for every entry of kFlavours; a test that does not apply to a flavour
// skips itself at its start.
INSTANTIATE_TEST_SUITE_P(Paths, GroupIO, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
