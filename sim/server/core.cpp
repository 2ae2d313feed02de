// Shared state of one simulation server object: call log, faults, completion queue, the global
// interface table for sinks and the worker thread that sends data changes and completions.
#include "sim.h"
#include "sim_server.h"

namespace sim {

volatile LONG g_servers = 0;
volatile LONG g_groups = 0;
// Counts running workers on their own. Each worker is also counted in g_alive, so it keeps the
// process from looking idle even when no object is left.
volatile LONG g_threads = 0;

namespace {
volatile LONG g_alive = 0;  // objects, worker threads and host locks
void (*g_idle)() = nullptr;

void Up() noexcept { InterlockedIncrement(&g_alive); }
// The callback runs on whichever thread drops the last count. Another thread may raise the count
// again right afterwards, so the receiver must ask SimCanUnload again before it acts; the server's
// message loop does so.
void Down() noexcept {
    if (InterlockedDecrement(&g_alive) == 0 && g_idle) g_idle();
}
}  // namespace

void ObjectCreated() noexcept { Up(); }
void ObjectDestroyed() noexcept { Down(); }
void ThreadStarted() noexcept { InterlockedIncrement(&g_threads); Up(); }
// Lowers g_threads first: Down may call the idle callback, which then already sees this thread as
// gone.
void ThreadEnded() noexcept { InterlockedDecrement(&g_threads); Down(); }

namespace {
// The first core gets serial 1. Serials keep equal cookies of different cores apart in the ledger.
volatile LONG g_coreSerial = 0;

// One ledger for the whole process, so its entries outlast the core that made them. An entry stays
// after its unadvise; that is how a repeated unadvise can be told from one whose cookie was never
// given out.
struct Ledger {
    std::mutex mu;
    std::map<std::pair<LONG, DWORD>, DWORD> unadvises;  // (core, cookie) -> unadvises naming it
    DWORD stray = 0;
    DWORD refused = 0;
};
Ledger& TheLedger() {
    static Ledger ledger;
    return ledger;
}
}  // namespace

void NoteAdvised(const Core& core, DWORD cookie) {
    Ledger& l = TheLedger();
    std::lock_guard<std::mutex> lock(l.mu);
    l.unadvises[{core.serial, cookie}] = 0;
}

void NoteRefusedAdvise() {
    Ledger& l = TheLedger();
    std::lock_guard<std::mutex> lock(l.mu);
    ++l.refused;
}

// With cookie 7 advised, the first unadvise raises its count from 0 to 1 and a second one to 2. An
// unadvise of cookie 9, never noted by this core, has no entry and goes to stray instead.
void NoteUnadvise(const Core& core, DWORD cookie) {
    Ledger& l = TheLedger();
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = l.unadvises.find({core.serial, cookie});
    if (it == l.unadvises.end()) ++l.stray;
    else ++it->second;
}

// advised is the total ever noted, not the number connected now; open counts those without an
// unadvise. twice counts cookies, not surplus calls: one cookie unadvised four times adds 1.
HRESULT GetConnectionCounts(DWORD* advised, DWORD* open, DWORD* twice, DWORD* stray, DWORD* refused) {
    if (!advised || !open || !twice || !stray || !refused) return E_POINTER;
    Ledger& l = TheLedger();
    std::lock_guard<std::mutex> lock(l.mu);
    *advised = static_cast<DWORD>(l.unadvises.size());
    *open = *twice = 0;
    for (const auto& entry : l.unadvises) {
        if (entry.second == 0) ++*open;
        if (entry.second > 1) ++*twice;
    }
    *stray = l.stray;
    *refused = l.refused;
    return S_OK;
}

Core::Core(bool da10_) : da10(da10_), serial(InterlockedIncrement(&g_coreSerial)) {
    BuildAddressSpace(items);
    // The index holds positions in items, so items must not be reordered or shortened after this.
    for (size_t i = 0; i < items.size(); ++i) itemIndex[items[i].id] = i;
    startTime = Now();
    lastUpdateTime = startTime;
    // A failure is not reported here: git stays null, and RegisterSink then refuses sinks from
    // single-threaded apartments while those from the multithreaded one still work.
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IGlobalInterfaceTable, git.PutVoid());
    // Auto-reset and initially unset. A signal given while the worker is busy stays until its next
    // wait, so no submission is missed; several signals merge into one, which is enough because
    // the worker takes the whole queue at once.
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// A running worker holds its own reference to the core, so the destructor cannot be reached until
// StopWorker has made the loop end. The call here must still precede closing the event that the
// worker waits on.
Core::~Core() {
    StopWorker();
    if (wake) CloseHandle(wake);
}

int Core::FindItem(const wchar_t* id) const {
    if (!id) return -1;
    auto it = itemIndex.find(id);
    return it == itemIndex.end() ? -1 : static_cast<int>(it->second);
}

HRESULT Core::ResolveItem(const wchar_t* id, int* index) const {
    *index = -1;
    // Syntax comes first, so a malformed id gets its own error and only a well-formed one can be
    // reported as unknown. The index is -1 on either failure.
    HRESULT hr = CheckItemIdSyntax(id);
    if (FAILED(hr)) return hr;
    *index = FindItem(id);
    return *index < 0 ? OPC_E_UNKNOWNITEMID : S_OK;
}

void Core::Touch(SimItem& item) {
    ++item.version;
    lastUpdateTime = Now();
}

// Keeps the newest kMaxLogLines lines by dropping the oldest. The log and the faults share logMu,
// apart from the mu of the queue.
void Core::Log(const std::wstring& line) {
    std::lock_guard<std::mutex> lock(logMu);
    if (log.size() == kMaxLogLines) log.pop_front();
    log.push_back(line);
}

std::wstring Core::LogText() {
    std::lock_guard<std::mutex> lock(logMu);
    std::wstring text;
    for (const std::wstring& line : log) text += line + L"\n";
    return text;
}

void Core::ClearLog() {
    std::lock_guard<std::mutex> lock(logMu);
    log.clear();
}

// A count of 3 makes the fault strike three times and then vanish, a negative count makes it last
// until it is cleared, and 0 removes it. Setting a call again replaces its earlier fault.
void Core::SetFault(const wchar_t* call, HRESULT hr, DWORD flags, LONG count) {
    std::lock_guard<std::mutex> lock(logMu);
    if (count == 0) faults.erase(call);
    else faults[call] = Fault{hr, flags, count};
}

void Core::ClearFaults() {
    std::lock_guard<std::mutex> lock(logMu);
    faults.clear();
}

// A fault matches its full name "Interface::Method" or, given bare, the method on any interface.
bool Core::TakeFault(const wchar_t* call, HRESULT* hr, DWORD* flags) {
    std::lock_guard<std::mutex> lock(logMu);
    auto it = faults.find(call);
    if (it == faults.end()) {
        // The full name wins over the bare one. For "IOPCServer::AddGroup" without an entry of its
        // own, the search continues with "AddGroup", two characters past the start of the colons.
        const wchar_t* bare = wcsstr(call, L"::");
        if (!bare) return false;
        it = faults.find(bare + 2);
        if (it == faults.end()) return false;
    }
    *hr = it->second.hr;
    *flags = it->second.flags;
    // Only positive counts are used up; a negative one is left alone and never reaches 0.
    if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
    return true;
}

void Core::Submit(Job job) {
    std::unique_lock<std::mutex> lock(mu);
    // In early mode the completion runs on the submitting thread, before Submit returns. The lock
    // is given up first because the job may call back into code that takes mu.
    if (early) {
        lock.unlock();
        job.run();
        return;
    }
    // Cancel completions are never held.
    if (hold && job.cancellable) held.push_back(std::move(job));
    else queue.push_back(std::move(job));
    lock.unlock();
    Wake();
}

// Takes a queued or held completion out; the caller sends what replaces it.
bool Core::Cancel(DWORD id, Job* cancelled) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto* q : {&queue, &held}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if (it->id == id && it->cancellable) {
                *cancelled = std::move(*it);
                q->erase(it);
                return true;
            }
        }
    }
    // A job that the worker has already moved into its own batch is in neither list. It can no
    // longer be cancelled and its normal completion goes out.
    return false;
}

void Core::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mu);
        hold = false;
        // Held jobs keep their order and line up behind those already queued. Clearing hold under
        // the same lock keeps a concurrent Submit from adding to held after it was emptied.
        for (Job& job : held) queue.push_back(std::move(job));
        held.clear();
    }
    Wake();
}

HRESULT Core::RegisterSink(IUnknown* sink, REFIID iid, DWORD* id) {
    *id = 0;
    ComPtr<IUnknown> typed;
    HRESULT hr = sink->QueryInterface(iid, typed.PutVoid());
    if (FAILED(hr)) return hr;
    SinkEntry entry;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // The worker runs in the multithreaded apartment, so a sink registered from there can be
    // called through its plain pointer. A pointer from a single-threaded apartment must go through
    // the global interface table to be marshalled.
    const bool mta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) &&
                     (type == APTTYPE_MTA || type == APTTYPE_NA);
    if (mta) {
        entry.direct = std::move(typed);
    } else {
        if (!git) return E_UNEXPECTED;
        DWORD cookie = 0;
        hr = git->RegisterInterfaceInGlobal(typed.Get(), iid, &cookie);
        if (FAILED(hr)) return hr;
        try {
            entry.git = std::make_shared<GitEntry>();
        } catch (...) {
            // No GitEntry owns the cookie yet, so the table's registration has to be undone by
            // hand, or the table would keep the sink alive.
            git->RevokeInterfaceFromGlobal(cookie);
            return E_OUTOFMEMORY;
        }
        entry.git->table = git;
        entry.git->cookie = cookie;
    }
    std::lock_guard<std::mutex> lock(sinkMu);
    *id = nextSink++;
    sinks[*id] = std::move(entry);
    return S_OK;
}

void Core::RevokeSink(DWORD id) {
    if (!id) return;
    // Declared outside the locked block so that the sink is released after sinkMu is free. That
    // release can run client code, which could come back here and would otherwise block on the
    // same mutex.
    SinkEntry entry;
    {
        std::lock_guard<std::mutex> lock(sinkMu);
        auto it = sinks.find(id);
        if (it == sinks.end()) return;
        entry = std::move(it->second);
        sinks.erase(it);
    }
    // entry goes here; its table entry when no fetch holds it any more.
}

void Core::Wake() {
    if (wake) SetEvent(wake);
}

// Needs a core owned by a shared_ptr, because of shared_from_this. While a worker exists a further
// call does nothing.
void Core::StartWorker() {
    if (thread) return;
    stop = false;
    // Counted before the thread exists, so the process cannot look idle between its creation and
    // its first step. If creation fails, the count is taken back and thread stays null.
    ThreadStarted();
    // The worker keeps the state alive until it has ended, also when the last server reference
    // goes from inside a callback that the worker is delivering.
    auto* self = new (std::nothrow) std::shared_ptr<Core>(shared_from_this());
    thread = self ? CreateThread(nullptr, 0, &Core::WorkerMain, self, 0, &threadId) : nullptr;
    if (!thread) {
        delete self;
        ThreadEnded();
    }
}

// Joins the worker. A caller in a single-threaded apartment keeps pumping messages meanwhile,
// so a callback that the worker is delivering into that apartment can finish.
void Core::StopWorker() {
    if (!thread) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        shutDown = true;
    }
    Wake();
    // The worker can get here itself through a callback; waiting for its own end would never
    // return.
    if (GetCurrentThreadId() != threadId) {
        DWORD index;
        HRESULT hr = CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index);
        if (FAILED(hr)) WaitForSingleObject(thread, INFINITE);
    }
    // Released from inside a callback on the worker itself: it ends after that callback.
    CloseHandle(thread);
    thread = nullptr;
}

DWORD WINAPI Core::WorkerMain(void* param) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // The worker's reference ends with this block, while COM is still initialised, because it
        // may be the last and release the core's interface pointers. ThreadEnded comes last of
        // all: it can trigger the idle callback and with it the end of the process.
        std::unique_ptr<std::shared_ptr<Core>> self(static_cast<std::shared_ptr<Core>*>(param));
        (*self)->WorkerLoop();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    ThreadEnded();
    return 0;
}

// Each round collects work under mu, runs it without the lock, then sleeps until the next group is
// due, a wake-up, or one second at most.
void Core::WorkerLoop() {
    for (;;) {
        std::vector<Job> jobs;
        std::vector<ComPtr<Group>> due;
        DWORD wait = 1000;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Checked before the queue is taken, so jobs still queued when the stop is seen are
            // not run.
            if (stop) break;
            for (Job& job : queue) jobs.push_back(std::move(job));
            queue.clear();
            ULONGLONG now = GetTickCount64();
            ULONGLONG next = now + 1000;
            for (auto& entry : groups) {
                // The due list holds references, so a group removed from the map by another thread
                // still exists when its Tick runs.
                if (entry.second->DueLocked(now, &next)) due.push_back(entry.second);
            }
            // If next ends up 250 ms after now, the wait is 250. If it is not later than now, the
            // wait is 0 and the loop goes round again at once. The comparison keeps the unsigned
            // subtraction from wrapping.
            wait = next > now ? static_cast<DWORD>(next - now) : 0;
        }
        for (Job& job : jobs) job.run();
        for (ComPtr<Group>& group : due) group->Tick();
        // Emptied before the wait, so finished jobs and removed groups are not kept alive while
        // the worker sleeps.
        jobs.clear();
        due.clear();
        if (wait) WaitForSingleObject(wake, wait);
    }
}

// ---- enumerators and connection points --------------------------------------------------

namespace {

// Does no bookkeeping of its own: the two functions given by its maker carry out Advise and
// Unadvise. Its reference to the owner keeps the container alive as long as a client holds the
// point.
class ConnectionPoint : public SimObject<IConnectionPoint> {
public:
    ConnectionPoint(IConnectionPointContainer* owner, REFIID iid,
                    std::function<HRESULT(IUnknown*, DWORD*)> advise,
                    std::function<HRESULT(DWORD)> unadvise)
        : m_owner(owner), m_iid(iid), m_advise(std::move(advise)), m_unadvise(std::move(unadvise)) {}
    STDMETHODIMP GetConnectionInterface(IID* piid) override {
        if (!piid) return E_POINTER;
        *piid = m_iid;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override {
        if (!out) return E_POINTER;
        m_owner.CopyTo(out);
        return S_OK;
    }
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        if (cookie) *cookie = 0;
        if (!sink || !cookie) return E_POINTER;
        return m_advise(sink, cookie);
    }
    STDMETHODIMP Unadvise(DWORD cookie) override { return m_unadvise(cookie); }
    STDMETHODIMP EnumConnections(IEnumConnections** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
private:
    ComPtr<IConnectionPointContainer> m_owner;
    IID m_iid;
    std::function<HRESULT(IUnknown*, DWORD*)> m_advise;
    std::function<HRESULT(DWORD)> m_unadvise;
};

}  // namespace

HRESULT MakeStringEnum(const std::vector<std::wstring>& strings, IEnumString** out) {
    return SimEnumerator<IEnumString, StringElement>::Create(strings.data(), strings.size(), out);
}

namespace {
// Next reports success with nothing fetched, so a client that loops until it sees S_FALSE or an
// error never finishes.
class StallingStringEnum : public SimObject<IEnumString> {
public:
    STDMETHODIMP Next(ULONG, LPOLESTR*, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        return S_OK;
    }
    STDMETHODIMP Skip(ULONG) override { return S_OK; }
    STDMETHODIMP Reset() override { return S_OK; }
    STDMETHODIMP Clone(IEnumString** out) override { return MakeStallingStringEnum(out); }
};
}  // namespace

HRESULT MakeStallingStringEnum(IEnumString** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ComPtr<StallingStringEnum> e;
    HRESULT hr = Make(e);
    if (FAILED(hr)) return hr;
    *out = e.Detach();
    return S_OK;
}

namespace {
// SIM_MIS_ENUM_*: the first batch is real names "N0000000" ... and goes on for ever, or fails.
class MisbehavingStringEnum : public SimObject<IEnumString> {
public:
    MisbehavingStringEnum(DWORD kind, DWORD argument) : m_kind(kind), m_argument(argument) {}
    STDMETHODIMP Next(ULONG count, LPOLESTR* out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        // COM allows a null fetched only when one element is asked for; otherwise the caller could
        // not learn how many it got.
        if (!out || (count > 1 && !fetched)) return E_INVALIDARG;
        // The first successful batch raises m_batches, so the failure comes only on a later call,
        // when the client already holds some names.
        if (m_kind == SIM_MIS_ENUM_FAIL && m_batches > 0) return static_cast<HRESULT>(m_argument);
        if (m_kind == SIM_MIS_ENUM_SLOW) Sleep(m_argument);
        ++m_batches;
        // SIM_MIS_ENUM_ENDLESS gives at most its argument names a call (1: fewer than asked).
        if (m_kind == SIM_MIS_ENUM_ENDLESS && count > m_argument) count = m_argument;
        for (ULONG i = 0; i < count; ++i) {
            wchar_t name[16];
            // The remainder keeps the number at seven digits, so a name is always eight characters
            // and fits the buffer. 42 gives "N0000042"; after ten million names they start again
            // from N0000000.
            swprintf(name, 16, L"N%07lu", static_cast<unsigned long>(m_next++ % 10000000));
            const size_t bytes = (wcslen(name) + 1) * sizeof(wchar_t);
            out[i] = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
            if (out[i]) memcpy(out[i], name, bytes);
            if (!out[i]) {
                // The call hands over all names or none: those already allocated in this batch are
                // freed, and fetched is still 0.
                for (ULONG j = 0; j < i; ++j) CoTaskMemFree(out[j]);
                return E_OUTOFMEMORY;
            }
        }
        if (fetched) *fetched = count;
        return S_OK;
    }
    STDMETHODIMP Skip(ULONG) override { return S_OK; }
    STDMETHODIMP Reset() override { return S_OK; }
    STDMETHODIMP Clone(IEnumString**) override { return E_NOTIMPL; }

private:
    const DWORD m_kind, m_argument;
    DWORD m_batches = 0;
    DWORD m_next = 0;
};
}  // namespace

HRESULT MakeBrowseEnumLocked(Core& core, const std::vector<std::wstring>& strings, IEnumString** out) {
    // The first non-zero setting in this order wins, and its value becomes the enumerator's
    // argument. Stalling comes after all three, and the real strings are used only when nothing is
    // set.
    for (DWORD kind : {DWORD(SIM_MIS_ENUM_ENDLESS), DWORD(SIM_MIS_ENUM_FAIL), DWORD(SIM_MIS_ENUM_SLOW)}) {
        if (!core.misbehaviour[kind]) continue;
        *out = nullptr;
        ComPtr<MisbehavingStringEnum> e;
        HRESULT hr = Make(e, kind, core.misbehaviour[kind]);
        if (FAILED(hr)) return hr;
        *out = e.Detach();
        return S_OK;
    }
    if (core.stallEnums) return MakeStallingStringEnum(out);
    return MakeStringEnum(strings, out);
}

void Core::MisshapeLocked(Variant& value) {
    // The type change comes first, and the reference shapes below apply only to a value that is
    // VT_I4 afterwards. A setting that turns it into a double therefore leaves the reference
    // setting without effect.
    if (const VARTYPE type = static_cast<VARTYPE>(misbehaviour[SIM_MIS_VALUE_TYPE]))
        VariantChangeType(value.Get(), value.Get(), 0, type);
    const DWORD byref = misbehaviour[SIM_MIS_BYREF];
    if (!byref || V_VT(value.Get()) != VT_I4) return;
    // The number moves into a member of the core because the reference must still point at
    // something after this call returns.
    byrefTarget = V_I4(value.Get());
    value.Reset();
    VARIANT reference;
    V_VT(&reference) = VT_BYREF | VT_I4;
    V_I4REF(&reference) = byref == SIM_BYREF_NULL ? nullptr : &byrefTarget;
    if (byref == SIM_BYREF_VALUE || byref == SIM_BYREF_NULL) {
        *value.Get() = reference;
        return;
    }
    // One VARIANT array holding the reference, inside a second one for SIM_BYREF_NESTED.
    auto wrap = [](const VARIANT& element) {
        // Clearing the value later frees the arrays, but not the target of the reference, since
        // VariantClear leaves VT_BYREF data alone. For 42 the nested shape is an array holding an
        // array holding a reference to 42.
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        if (array) static_cast<VARIANT*>(array->pvData)[0] = element;
        VARIANT v;
        V_VT(&v) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(&v) = array;
        return v;
    };
    VARIANT wrapped = wrap(reference);
    if (byref == SIM_BYREF_NESTED) wrapped = wrap(wrapped);
    *value.Get() = wrapped;
}

HRESULT MakeUnknownEnum(const std::vector<ComPtr<IUnknown>>& items, IEnumUnknown** out) {
    return SimEnumerator<IEnumUnknown, InterfaceElement<IUnknown>>::Create(items.data(),
                                                                           items.size(), out);
}

HRESULT MakeConnectionPoint(IConnectionPointContainer* owner, REFIID iid,
                            std::function<HRESULT(IUnknown*, DWORD*)> advise,
                            std::function<HRESULT(DWORD)> unadvise, IConnectionPoint** out) {
    ComPtr<ConnectionPoint> cp;
    HRESULT hr = Make(cp, owner, iid, std::move(advise), std::move(unadvise));
    if (FAILED(hr)) return hr;
    *out = cp.Detach();
    return S_OK;
}

UINT DataTimeFormat() {
    // Registered once, on first use. Windows gives the same number for the same name to every
    // process in the session, so client and server agree on it.
    static UINT cf = RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME");
    return cf;
}

UINT WriteCompleteFormat() {
    static UINT cf = RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE");
    return cf;
}

}  // namespace sim

// ---- host API ---------------------------------------------------------------------------

void SimLockModule(bool lock) noexcept {
    if (lock) sim::Up();
    else sim::Down();
}

bool SimCanUnload() noexcept { return sim::g_alive == 0; }

void SimSetIdleCallback(void (*fn)()) noexcept { sim::g_idle = fn; }

namespace {
void (*volatile g_shutdown)() = nullptr;
volatile LONG g_stopping = 0;
}  // namespace

void SimSetShutdownCallback(void (*fn)()) noexcept { g_shutdown = fn; }

void SimShutdownRequested() noexcept {
    // Read once into a local, so a host that clears the callback between the test and the call
    // cannot cause a call through null.
    void (*fn)() = g_shutdown;
    if (!fn) return;  // in-process: the host goes on
    // Set before the callback, so SimStopping is already true when the host hears of the shutdown.
    // Without a callback the flag stays 0.
    InterlockedExchange(&g_stopping, 1);
    fn();
}

bool SimStopping() noexcept { return g_stopping != 0; }
