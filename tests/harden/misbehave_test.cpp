// A server that misbehaves with memory-valid but wrong answers (the simulation's SetMisbehaviour,
// SetItemQuality/SetItemTimeStamp and SendBadCallback): enumerators that do not end or fail half
// way, values that refer into the server's memory (also inside arrays), 64-bit and DECIMAL values,
// time stamps no DATE holds, a revised rate above what a LONG holds, a group state without a
// name, an undefined browse organization, the quality 0xFFFF, completions of transactions the
// client never started and a read completed twice. One table of cases, each run on the flavours
// where its interface exists (DA 2.0 and 1.0, in-process and across processes), a few checks per
// case; each case on a connection of its own, and nothing left at the end.
#include <condition_variable>
#include <memory>
#include <mutex>
#include "harden/harden.h"

using namespace harden;

namespace {

constexpr HRESULT kServerCode = static_cast<HRESULT>(0x80047777);
constexpr HRESULT kTooLong = static_cast<HRESULT>(0x80070718);  // the browser's names bound
constexpr HRESULT kTooSlow = static_cast<HRESULT>(0x800705B4);  // the browser's time bound
constexpr HRESULT kValueRefusedCode = DISP_E_BADVARTYPE;         // a value that cannot be handed over
constexpr LONG kStaticInt4 = 123456;                             // Static.Int4's value
const FILETIME kLateTime = {0xFFFFFFFF, 0x7FFFFFFF};

// ---- events ----

struct Event {
    std::string kind;
    LONG transaction = 0, count = 0;
    Variant value;  // the first position's
    LONG quality = 0, error = 0;
    DATE time = 0;
};

LONG First(SAFEARRAY* array) {
    LONG value = 0, index = 0;
    if (array) SafeArrayGetElement(array, &index, &value);
    return value;
}

// A free-threaded sink of the group's and the collection's events that keeps what came.
class Sink final : public IOPCGroupEvent, public IOPCGroupsEvent {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCGroupEvent))
            *ppv = static_cast<IOPCGroupEvent*>(this);
        else if (IsEqualIID(riid, IID_IOPCGroupsEvent))
            *ppv = static_cast<IOPCGroupsEvent*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP DataChange(LONG tid, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q, SAFEARRAY** t) override {
        return Add("DataChange", tid, n, *v, *q, *t, nullptr);
    }
    STDMETHODIMP AsyncReadComplete(LONG tid, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q, SAFEARRAY** t,
                                   SAFEARRAY** e) override {
        return Add("AsyncReadComplete", tid, n, *v, *q, *t, *e);
    }
    STDMETHODIMP AsyncWriteComplete(LONG tid, LONG n, SAFEARRAY**, SAFEARRAY** e) override {
        return Add("AsyncWriteComplete", tid, n, nullptr, nullptr, nullptr, *e);
    }
    STDMETHODIMP AsyncCancelComplete(LONG tid) override {
        return Add("AsyncCancelComplete", tid, 0, nullptr, nullptr, nullptr, nullptr);
    }
    STDMETHODIMP GlobalDataChange(LONG tid, LONG, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q,
                                  SAFEARRAY** t) override {
        return Add("GlobalDataChange", tid, n, *v, *q, *t, nullptr);
    }

    // The events of a kind once at least n came (or after the wait).
    std::vector<std::shared_ptr<Event>> Wait(const std::string& kind, size_t n, DWORD ms = 10000) {
        std::unique_lock<std::mutex> lock(m_mu);
        std::vector<std::shared_ptr<Event>> hits;
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            hits.clear();
            for (auto& e : m_events)
                if (e->kind == kind) hits.push_back(e);
            return hits.size() >= n;
        });
        return hits;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.clear();
    }

private:
    HRESULT Add(const char* kind, LONG tid, LONG n, SAFEARRAY* v, SAFEARRAY* q, SAFEARRAY* t, SAFEARRAY* e) {
        auto event = std::make_shared<Event>();
        event->kind = kind;
        event->transaction = tid;
        event->count = n;
        LONG index = 0;
        if (v) SafeArrayGetElement(v, &index, event->value.Put());
        event->quality = First(q);
        event->error = First(e);
        if (t) SafeArrayGetElement(t, &index, &event->time);
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.push_back(event);
        m_cv.notify_all();
        return S_OK;
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Event>> m_events;
};

// ---- one connection ----

struct Client {
    const Flavour& flavour;
    IOPCSimControl* sim = nullptr;
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    ComPtr<OPCItem> item;  // Static.Int4
    LONG handle = 0;
    Sink sink;
    std::vector<std::pair<ComPtr<IConnectionPoint>, DWORD>> connections;

    void Advise(IUnknown* source, REFIID iid) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(iid, point.Put()), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(static_cast<IOPCGroupEvent*>(&sink), &cookie), S_OK);
        connections.emplace_back(point, cookie);
    }
    // The group active and subscribed, its events (and the collection's) to the sink.
    void Subscribe() {
        Advise(group.Get(), IID_IOPCGroupEvent);
        Advise(groups.Get(), IID_IOPCGroupsEvent);
        ASSERT_EQ(group->put_IsActive(VARIANT_TRUE), S_OK);
        ASSERT_EQ(group->put_IsSubscribed(VARIANT_TRUE), S_OK);
        sink.Wait("DataChange", 1);  // the first report of the active item
        Sleep(500);                  // and any other that follows it
        sink.Clear();
    }
    void End() {
        for (auto& c : connections) c.first->Unadvise(c.second);
        connections.clear();
        item.Reset();
        items.Reset();
        group.Reset();
        groups.Reset();
        if (server) server->Disconnect();
        server.Reset();
    }

    // SyncRead of the item from the device: the value, the error, the quality and the time.
    HRESULT SyncRead(Variant& value, LONG& error, Variant* quality = nullptr, Variant* time = nullptr) {
        SafeArray handles = Longs({handle}), values, errors;
        SAFEARRAY* hp = handles.Get();
        VARIANT q = Missing(), t = Missing();
        if (quality) VariantInit(&q);
        if (time) VariantInit(&t);
        HRESULT hr = group->SyncRead(OPCDevice, 1, &hp, values.Put(), errors.Put(), &q, &t);
        LONG index = 0;
        if (values) SafeArrayGetElement(values.Get(), &index, value.Put());
        error = First(errors.Get());
        if (quality) *quality = Variant::Attach(&q);
        if (time) *time = Variant::Attach(&t);
        return hr;
    }
    HRESULT Read(Variant& value, Variant* quality = nullptr, Variant* time = nullptr) {
        VARIANT q = Missing(), t = Missing();
        if (quality) VariantInit(&q);
        if (time) VariantInit(&t);
        HRESULT hr = item->Read(OPCDevice, value.Put(), &q, &t);
        if (quality) *quality = Variant::Attach(&q);
        if (time) *time = Variant::Attach(&t);
        return hr;
    }
    // The value property 2 of the item.
    HRESULT Property(Variant& value, LONG& error) {
        SafeArray ids = Longs({2}), values, errors;
        SAFEARRAY* ip = ids.Get();
        HRESULT hr = server->GetItemProperties(Bstr(L"Static.Int4").Get(), 1, &ip, values.Put(), errors.Put());
        LONG index = 0;
        if (values) SafeArrayGetElement(values.Get(), &index, value.Put());
        error = First(errors.Get());
        return hr;
    }
    // An AsyncRead of the item; its transaction.
    LONG AsyncRead(LONG transaction) {
        SafeArray handles = Longs({handle}), errors;
        SAFEARRAY* hp = handles.Get();
        LONG cancel = 0;
        EXPECT_EQ(group->AsyncRead(1, &hp, errors.Put(), transaction, &cancel), S_OK);
        return transaction;
    }
    ComPtr<OPCBrowser> Browser() {
        ComPtr<OPCBrowser> browser;
        EXPECT_EQ(server->CreateBrowser(browser.Put()), S_OK);
        return browser;
    }
};

// ---- checks ----

int Year(DATE date) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return -1;
    Bstr text;
    if (FAILED(VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, text.Put()))) return -2;
    return st.wYear;
}

// The integer at the bottom of a value that holds it directly or inside VARIANT arrays, with no
// reference anywhere on the way; -1 otherwise.
LONG Bottom(const VARIANT& v, int depth) {
    if (depth == 0) return V_VT(&v) == VT_I4 ? V_I4(&v) : -1;
    if (V_VT(&v) != (VT_ARRAY | VT_VARIANT) || !V_ARRAY(&v) || V_ARRAY(&v)->rgsabound[0].cElements != 1) return -1;
    return Bottom(static_cast<const VARIANT*>(V_ARRAY(&v)->pvData)[0], depth - 1);
}

// The browser's names.
LONG Count(OPCBrowser* browser) {
    LONG n = -1;
    browser->get_Count(&n);
    return n;
}

// SIM_MIS_BYREF: every path hands the client its own copy (or refuses a null reference per item).
void CheckReferences(Client& c, DWORD kind) {
    const int depth = kind == SIM_BYREF_ELEMENT ? 1 : kind == SIM_BYREF_NESTED ? 2 : 0;
    const bool refused = kind == SIM_BYREF_NULL;
    const bool events = !c.flavour.da10;  // the 1.0 stream carries no references
    if (events) c.Subscribe();
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_BYREF, kind), S_OK);
    Variant value;
    LONG error = 0;
    EXPECT_EQ(c.SyncRead(value, error), S_OK);
    EXPECT_EQ(error, refused ? kValueRefusedCode : S_OK);
    EXPECT_EQ(Bottom(*value.Get(), depth), refused ? -1 : kStaticInt4) << "SyncRead";
    if (refused) { EXPECT_EQ(value.Type(), VT_EMPTY); }
    EXPECT_EQ(c.Read(value), refused ? kValueRefusedCode : S_OK);
    if (!refused) { EXPECT_EQ(Bottom(*value.Get(), depth), kStaticInt4) << "OPCItem.Read"; }
    EXPECT_EQ(c.Property(value, error), S_OK);
    EXPECT_EQ(error, refused ? kValueRefusedCode : S_OK);
    EXPECT_EQ(Bottom(*value.Get(), depth), refused ? -1 : kStaticInt4) << "GetItemProperties";
    if (events) {
        ASSERT_EQ(c.sim->FireDataChange(1), S_OK);
        for (const char* kind : {"DataChange", "GlobalDataChange"}) {
            auto got = c.sink.Wait(kind, 1);
            ASSERT_GE(got.size(), 1u) << kind;
            EXPECT_EQ(Bottom(*got.back()->value.Get(), depth), refused ? -1 : kStaticInt4) << kind;
            if (refused) { EXPECT_EQ(got.back()->quality, 0) << kind; }  // bad, no value
        }
        c.AsyncRead(77);
        auto got = c.sink.Wait("AsyncReadComplete", 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.back()->error, refused ? kValueRefusedCode : S_OK);
        EXPECT_EQ(Bottom(*got.back()->value.Get(), depth), refused ? -1 : kStaticInt4) << "AsyncReadComplete";
    }
    // The server's memory changes (and goes): the cache is the client's own copy.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_BYREF, 0), S_OK);
    EXPECT_EQ(c.item->get_Value(value.Put()), S_OK);
    if (!refused) { EXPECT_EQ(Bottom(*value.Get(), depth), kStaticInt4) << "OPCItem.Value"; }
    EXPECT_FALSE(value.Type() & VT_BYREF) << "OPCItem.Value";
    if (refused && events) { EXPECT_EQ(Bottom(*value.Get(), 0), kStaticInt4) << "the last value the client could be given"; }
}

// SIM_MIS_VALUE_TYPE: what a client gets for a 64-bit or DECIMAL value, the same in every path.
void CheckValueType(Client& c, VARTYPE delivered) {
    const VARTYPE expected = delivered == VT_DECIMAL ? VT_DECIMAL : VT_R8;
    const bool streamCarries = delivered != VT_DECIMAL;  // the 1.0 stream has no DECIMAL
    const bool events = !c.flavour.da10 || streamCarries;
    if (events) c.Subscribe();
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_VALUE_TYPE, delivered), S_OK);
    auto check = [&](const VARIANT& v, const char* where) {
        EXPECT_EQ(V_VT(&v), expected) << where;
        Variant asDouble;
        EXPECT_EQ(VariantChangeType(asDouble.Get(), const_cast<VARIANT*>(&v), 0, VT_R8), S_OK) << where;
        EXPECT_EQ(V_R8(asDouble.Get()), static_cast<double>(kStaticInt4)) << where;
    };
    Variant value;
    LONG error = 0;
    EXPECT_EQ(c.SyncRead(value, error), S_OK);
    check(*value.Get(), "SyncRead");
    EXPECT_EQ(c.Read(value), S_OK);
    check(*value.Get(), "OPCItem.Read");
    EXPECT_EQ(c.item->get_Value(value.Put()), S_OK);
    check(*value.Get(), "OPCItem.Value");
    if (!events) return;
    ASSERT_EQ(c.sim->FireDataChange(1), S_OK);
    for (const char* kind : {"DataChange", "GlobalDataChange"}) {
        auto got = c.sink.Wait(kind, 1);
        ASSERT_GE(got.size(), 1u) << kind;
        check(*got.back()->value.Get(), kind);
    }
    c.AsyncRead(78);
    auto got = c.sink.Wait("AsyncReadComplete", 1);
    ASSERT_EQ(got.size(), 1u);
    check(*got.back()->value.Get(), "AsyncReadComplete");
}

// A quality of 0xFFFF: the server's 16 bits everywhere, in the element type of each member.
void CheckQuality(Client& c) {
    c.Subscribe();
    ASSERT_EQ(c.sim->SetItemQuality(L"Static.Int4", 0xFFFF), S_OK);
    Variant value, quality;
    LONG error = 0;
    EXPECT_EQ(c.SyncRead(value, error, &quality), S_OK);
    ASSERT_EQ(quality.Type(), VT_ARRAY | VT_I2);
    SHORT shortQuality = 0;
    LONG index = 0;
    SafeArrayGetElement(V_ARRAY(quality.Get()), &index, &shortQuality);
    EXPECT_EQ(static_cast<USHORT>(shortQuality), 0xFFFF) << "SyncRead";
    EXPECT_EQ(c.Read(value, &quality), S_OK);
    ASSERT_EQ(quality.Type(), VT_I2);
    EXPECT_EQ(static_cast<USHORT>(V_I2(quality.Get())), 0xFFFF) << "OPCItem.Read";
    LONG longQuality = 0;
    EXPECT_EQ(c.item->get_Quality(&longQuality), S_OK);
    EXPECT_EQ(longQuality, 0xFFFF) << "OPCItem.Quality";
    ASSERT_EQ(c.sim->FireDataChange(1), S_OK);
    for (const char* kind : {"DataChange", "GlobalDataChange"}) {
        auto got = c.sink.Wait(kind, 1);
        ASSERT_GE(got.size(), 1u) << kind;
        EXPECT_EQ(got.back()->quality, 0xFFFF) << kind;
    }
    c.AsyncRead(79);
    auto got = c.sink.Wait("AsyncReadComplete", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.back()->quality, 0xFFFF);
}

// Time stamps no DATE holds: the nearest one it holds, in every member.
void CheckTimes(Client& c) {
    c.Subscribe();
    ASSERT_EQ(c.sim->SetItemTimeStamp(L"Static.Int4", kLateTime), S_OK);
    Variant value, time;
    LONG error = 0;
    EXPECT_EQ(c.SyncRead(value, error, nullptr, &time), S_OK);
    ASSERT_EQ(time.Type(), VT_ARRAY | VT_DATE);
    DATE date = 0;
    LONG index = 0;
    SafeArrayGetElement(V_ARRAY(time.Get()), &index, &date);
    EXPECT_EQ(Year(date), 9999) << "SyncRead";
    EXPECT_EQ(c.Read(value, nullptr, &time), S_OK);
    EXPECT_EQ(Year(V_DATE(time.Get())), 9999) << "OPCItem.Read";
    EXPECT_EQ(c.item->get_TimeStamp(&date), S_OK);
    EXPECT_EQ(Year(date), 9999) << "OPCItem.TimeStamp";
    ASSERT_EQ(c.sim->FireDataChange(1), S_OK);
    for (const char* kind : {"DataChange", "GlobalDataChange"}) {
        auto got = c.sink.Wait(kind, 1);
        ASSERT_GE(got.size(), 1u) << kind;
        EXPECT_EQ(Year(got.back()->time), 9999) << kind;
    }
    // The server's own times, late and early.
    for (DWORD high : {0x7FFFFFFFu, 0x80000000u}) {
        ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_STATUS_TIME, high), S_OK);
        const int year = high == 0x7FFFFFFF ? 9999 : 100;
        EXPECT_EQ(c.server->get_CurrentTime(&date), S_OK);
        EXPECT_EQ(Year(date), year) << "CurrentTime";
        EXPECT_EQ(c.server->get_StartTime(&date), S_OK);
        EXPECT_EQ(Year(date), year) << "StartTime";
        EXPECT_EQ(c.server->get_LastUpdateTime(&date), S_OK);
        EXPECT_EQ(Year(date), year) << "LastUpdateTime";
    }
}

// A browser that holds the root's branches (their number in *branches).
ComPtr<OPCBrowser> BrowserWithBranches(Client& c, LONG* branches) {
    ComPtr<OPCBrowser> browser = c.Browser();
    if (!browser) return browser;
    EXPECT_EQ(browser->ShowBranches(), S_OK);
    *branches = Count(browser.Get());
    EXPECT_GT(*branches, 0);
    return browser;
}

void ExpectAccessPaths(OPCBrowser* browser, HRESULT expected) {
    Variant paths;
    EXPECT_EQ(browser->GetAccessPaths(Bstr(L"Static.Int4").Get(), paths.Get()), expected);
    EXPECT_EQ(paths.Type(), VT_EMPTY);
}

// Enumerations: bounded by their contract, by the names bound, and failing as the server fails.
void CheckEndlessEnumerators(Client& c) {
    LONG branches = 0;
    ComPtr<OPCBrowser> browser = BrowserWithBranches(c, &branches);
    ASSERT_TRUE(browser);
    // S_OK with fewer names than asked ends it.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_ENUM_ENDLESS, 1), S_OK);
    EXPECT_EQ(browser->ShowLeafs(Missing()), S_OK);
    EXPECT_EQ(Count(browser.Get()), 1);
    // One that never ends: the names bound, and the previous list stays.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_ENUM_ENDLESS, 0xFFFFFFFF), S_OK);
    EXPECT_EQ(browser->ShowLeafs(Missing()), kTooLong);
    EXPECT_EQ(Count(browser.Get()), 1);
    // GetAccessPaths asks one name a call: across processes a million calls would take minutes
    // (the time bound would end it, as CheckSlowEnumerator shows); here the names bound.
    if (!c.flavour.local) ExpectAccessPaths(browser.Get(), kTooLong);
}

void CheckFailingEnumerators(Client& c) {
    LONG branches = 0;
    ComPtr<OPCBrowser> browser = BrowserWithBranches(c, &branches);
    ASSERT_TRUE(browser);
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_ENUM_FAIL, static_cast<DWORD>(kServerCode)), S_OK);
    EXPECT_EQ(browser->ShowLeafs(Missing()), kServerCode);
    EXPECT_EQ(browser->ShowBranches(), kServerCode);
    EXPECT_EQ(Count(browser.Get()), branches);  // the previous list, not the first batch
    ExpectAccessPaths(browser.Get(), kServerCode);
}

void CheckSlowEnumerator(Client& c) {
    ComPtr<OPCBrowser> browser = c.Browser();
    ASSERT_TRUE(browser);
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_ENUM_SLOW, 100), S_OK);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(browser->ShowBranches(), kTooSlow);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 60000u);
    EXPECT_LT(took, 65000u);
    EXPECT_EQ(Count(browser.Get()), 0);
}

void CheckState(Client& c) {
    // A revised rate above what a LONG holds reads as the largest LONG.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_REVISED_RATE, 0x80000000u), S_OK);
    ComPtr<IOPCGroup> group;
    ASSERT_EQ(c.groups->Add(Arg::Str(L"Named"), group.Put()), S_OK);
    LONG rate = 0;
    EXPECT_EQ(group->get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, LONG_MAX);
    EXPECT_EQ(group->put_UpdateRate(500), S_OK);
    EXPECT_EQ(group->get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, LONG_MAX);
    // A state without a name keeps the client's.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_NULL_NAME, 1), S_OK);
    ComPtr<IOPCGroup> second;
    ASSERT_EQ(c.groups->Add(Arg::Str(L"Second"), second.Put()), S_OK);
    Bstr name;
    EXPECT_EQ(second->get_Name(name.Put()), S_OK);
    EXPECT_EQ(ToString(name.Get()), L"Second");
    EXPECT_EQ(group->put_Name(Bstr(L"Renamed").Get()), S_OK);
    EXPECT_EQ(group->get_Name(name.Put()), S_OK);
    EXPECT_EQ(ToString(name.Get()), L"Renamed");
    ComPtr<IOPCGroup> found;
    EXPECT_EQ(c.groups->GetOPCGroup(Arg::Str(L"Renamed"), found.Put()), S_OK);
    EXPECT_TRUE(found);
    // An undefined organization reads as flat.
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_ORGANIZATION, 7), S_OK);
    ComPtr<OPCBrowser> browser = c.Browser();
    ASSERT_TRUE(browser);
    LONG organization = 0;
    EXPECT_EQ(browser->get_Organization(&organization), S_OK);
    EXPECT_EQ(organization, 2);
}

// Completions the client never started, and a read completed twice: no (second) event.
void CheckCompletions(Client& c) {
    c.Subscribe();
    for (DWORD callback : {DWORD(SIM_CB_DATACHANGE), DWORD(SIM_CB_READCOMPLETE), DWORD(SIM_CB_WRITECOMPLETE)})
        EXPECT_EQ(c.sim->SendBadCallback(1, callback, SIM_BAD_UNKNOWN_TRANSACTION), S_OK) << callback;
    for (const char* kind : {"DataChange", "AsyncReadComplete", "AsyncWriteComplete"})
        EXPECT_TRUE(c.sink.Wait(kind, 1, 500).empty()) << kind;
    ASSERT_EQ(c.sim->SetMisbehaviour(SIM_MIS_REPEAT_COMPLETION, 1), S_OK);
    c.AsyncRead(80);
    EXPECT_EQ(c.sink.Wait("AsyncReadComplete", 1).size(), 1u);
    EXPECT_EQ(c.sink.Wait("AsyncReadComplete", 2, 1000).size(), 1u);
}

struct Case {
    const char* name;
    bool da20Only;       // the 1.0 path has no such interface or data
    bool inProcessOnly;  // see the case
    void (*check)(Client&);
    const wchar_t* traced;  // a text its trace must hold, or null
};

const Case kCases[] = {
    {"byref value", false, false, [](Client& c) { CheckReferences(c, SIM_BYREF_VALUE); }, nullptr},
    {"byref array element", false, false, [](Client& c) { CheckReferences(c, SIM_BYREF_ELEMENT); }, nullptr},
    {"byref nested element", false, false, [](Client& c) { CheckReferences(c, SIM_BYREF_NESTED); }, nullptr},
    // Across processes the platform's marshalling refuses a null reference before it is sent.
    {"byref null", false, true, [](Client& c) { CheckReferences(c, SIM_BYREF_NULL); }, L"cannot be handed over"},
    {"VT_I8 value", false, false, [](Client& c) { CheckValueType(c, VT_I8); }, nullptr},
    {"VT_UI8 value", false, false, [](Client& c) { CheckValueType(c, VT_UI8); }, nullptr},
    {"VT_DECIMAL value", false, false, [](Client& c) { CheckValueType(c, VT_DECIMAL); }, nullptr},
    {"quality 0xFFFF", false, false, CheckQuality, nullptr},
    {"time stamps", false, false, CheckTimes, L"is outside what a DATE holds"},
    {"endless enumerators", false, false, CheckEndlessEnumerators, L"the enumeration is ended"},
    {"failing enumerators", false, false, CheckFailingEnumerators, L"IEnumString::Next Failed"},
    // One minute: in-process on the 2.0 path only (the browse is the same on every path).
    {"slow enumerator", true, true, CheckSlowEnumerator, L"took more than 60000 ms"},
    {"group state and organization", false, false, CheckState, L"GetState returned no name"},
    {"completions", false, false, CheckCompletions, nullptr},
};

class Misbehave : public ::testing::TestWithParam<Flavour> {};

TEST_P(Misbehave, EveryCase) {
    EnableComponentTrace(0x0001);
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    const Flavour& f = GetParam();
    if (f.local) { ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left"; }
    Watchdog dog(90000);
    {
        SimSpy spy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, CLSCTX_INPROC_SERVER,
                   SimSpy::KeepLast);
        if (f.local && FAILED(spy.Status())) GTEST_SKIP() << "local simulation server not available";
        ASSERT_EQ(spy.Status(), S_OK);
        ComPtr<IUnknown> serverList = KeepServerListRunning();
        for (const Case& test : kCases) {
            if ((test.da20Only && f.da10) || (test.inProcessOnly && f.local)) continue;
            SCOPED_TRACE(test.name);
            Watched watch(dog, std::string(f.name) + ": " + test.name);
            const size_t traced = TraceLength();
            Client c{f};
            ASSERT_EQ(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                       c.server.PutVoid()), S_OK);
            ASSERT_EQ(c.server->Connect(Bstr(f.progId).Get(), Missing()), S_OK);
            c.sim = spy.Last();
            ASSERT_NE(c.sim, nullptr);
            ASSERT_EQ(c.server->get_OPCGroups(c.groups.Put()), S_OK);
            ASSERT_EQ(c.groups->Add(Missing(), c.group.Put()), S_OK);
            ASSERT_EQ(c.group->get_OPCItems(c.items.Put()), S_OK);
            std::vector<LONG> handles;
            ASSERT_EQ(AddItems(c.items.Get(), {L"Static.Int4"}, &handles), S_OK);
            ASSERT_EQ(handles.size(), 1u);
            c.handle = handles[0];
            ASSERT_EQ(c.items->GetOPCItem(c.handle, c.item.Put()), S_OK);
            test.check(c);
            c.End();
            if (test.traced) { EXPECT_GE(TraceCount(test.traced, traced), 1u) << "trace line"; }
        }
        spy.created.clear();
        serverList.Reset();
    }
    ExpectNothingLeft(f);
}

INSTANTIATE_TEST_SUITE_P(Flavours, Misbehave, ::testing::ValuesIn(kFlavours), FlavourName);

}  // namespace
