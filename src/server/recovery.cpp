#include "server/recovery.h"

#include <atomic>
#include <new>
#include <vector>
#include "convert/convert.h"
#include "module/callback_link.h"
#include "module/module.h"
#include "server/server.h"
#include "trace/frame.h"
#include "trace/log_wording.h"
#include "trace/trace.h"

namespace {

constexpr ULONGLONG kNever = ~0ULL;
// The time-out of a check made because of a transport error when there are no periodic checks.
constexpr DWORD kCheckTimeoutWithoutWatch = 5000;

// The live objects of a kind, under their lock.
template <class T>
struct Registry {
    RecursiveLock lock;
    std::vector<T*> all;
    bool Add(T* object) noexcept {
        CsLock held(lock);
        try {
            all.push_back(object);
            return true;
        } catch (...) {
            return false;
        }
    }
    void Remove(T* object) noexcept {
        CsLock held(lock);
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (*it == object) {
                all.erase(it);
                return;
            }
        }
    }
};

// Every running recovery thread, for the call-failure hook.
Registry<RecoveryThread>& Running() noexcept {
    static Registry<RecoveryThread> running;
    return running;
}

// A transport error on any server call may mean that a connection is gone: every recovery
// thread checks its own (the check tells which is lost).
void OnCallFailure(HRESULT hr) {
    if (!IsTransportError(hr)) return;
    CsLock lock(Running().lock);
    for (RecoveryThread* thread : Running().all) thread->Wake();
}

struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE routine;
    void* param;
    HMODULE module;
};

DWORD WINAPI ModuleThreadMain(void* param) {
    ModuleThreadStart start = *static_cast<ModuleThreadStart*>(param);
    // Freed before the routine runs, because FreeLibraryAndExitThread does not return and no
    // destructor of this function would run after it.
    delete static_cast<ModuleThreadStart*>(param);
    DWORD rc = start.routine(start.param);
    FreeLibraryAndExitThread(start.module, rc);
}

// One health check: the server's reference and the answer, shared by the waiting thread and
// the thread making the call (which may outlive the wait).
struct Probe {
    ComPtr<IOPCServer> server;
    // Holds a failure code until the probe thread stores the answer; CheckServerHealth reads it
    // only after that thread has ended.
    volatile LONG result = E_PENDING;
};

DWORD WINAPI ProbeMain(void* param) {
    std::unique_ptr<std::shared_ptr<Probe>> probe(static_cast<std::shared_ptr<Probe>*>(param));
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        ServerStatus status;
        HRESULT hr = (*probe)->server->GetStatus(status.Put());
        if (SUCCEEDED(hr) && !status) hr = E_POINTER;
        InterlockedExchange(&(*probe)->result, hr);
        (*probe)->server.Reset();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

}  // namespace

// The apartment of a client whose thread is single-threaded. The interfaces of the server objects
// a connection holds, and the sinks it advises, belong to the apartment that made them, so the
// recovery steps that create and bind them (and raise the client's events) must run on the
// client's thread: the recovery thread posts them to a hidden message-only window there, run by
// the client's message pump, and, for a thread that does not pump, by the entry of its next
// member call (the member entry hook). A step never runs inside a member or a server callback
// of that thread (a pump in a wait of ours defers it), and the recovery thread never waits for
// it without also waiting for Stop. The window is destroyed on its own thread and holds the
// module while it lives.
class ClientApartment : public std::enable_shared_from_this<ClientApartment> {
public:
    // On the client's thread: null for a thread that is not in a single-threaded apartment.
    static std::shared_ptr<ClientApartment> ForCallingThread() noexcept;
    ~ClientApartment();

    DWORD Thread() const noexcept { return m_thread; }
    // Asks the client's thread to run the thread's pending step; Cancel takes the request back.
    void Post(const std::shared_ptr<RecoveryThread>& thread) noexcept;
    void Cancel() noexcept;
    // On the client's thread: runs the pending step, if any.
    void RunPending() noexcept;
    // Destroys the window on its thread (now, or when that thread next pumps).
    void Close() noexcept;

    // The member entry hook: the steps pending for the calling thread's apartments.
    static void RunPendingOfThread() noexcept;

private:
    ClientApartment() noexcept : m_thread(GetCurrentThreadId()) {}
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void DestroyOnThread() noexcept;

    const DWORD m_thread;
    RecursiveLock m_lock;
    HWND m_window = nullptr;  // null once destroyed
    std::shared_ptr<RecoveryThread> m_pending;
};

namespace {

constexpr UINT kRunStep = WM_APP + 1;
constexpr UINT kClose = WM_APP + 2;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 10;
constexpr WPARAM kMaxRequeues = 16;
const wchar_t kWindowClass[] = L"VantorOPCAutomation.Recovery";

// The window class, registered while a window of it exists.
RecursiveLock& ClassLock() noexcept {
    static RecursiveLock lock;
    return lock;
}
int g_windows = 0;

// Every client apartment, for the member entry hook; and how many steps are posted.
Registry<ClientApartment>& Apartments() noexcept {
    static Registry<ClientApartment> apartments;
    return apartments;
}
std::atomic<LONG> g_postedSteps{0};

bool IsSingleThreaded() noexcept {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return false;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

// A marshalled reference that was not unmarshalled: unmarshalled and released, so that the
// references it holds on a server in another process are given back.
void ReleaseStream(ComPtr<IStream>& stream) noexcept {
    if (!stream) return;
    ComPtr<IUnknown> unused;
    CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IUnknown, unused.PutVoid());
}

}  // namespace

std::shared_ptr<ClientApartment> ClientApartment::ForCallingThread() noexcept {
    if (!IsSingleThreaded()) return nullptr;
    std::shared_ptr<ClientApartment> self(new (std::nothrow) ClientApartment);
    if (!self) return nullptr;
    auto* holder = new (std::nothrow) std::shared_ptr<ClientApartment>(self);
    if (!holder) return nullptr;
    HINSTANCE instance = g_module.GetModuleInstance();
    {
        CsLock lock(ClassLock());
        if (g_windows == 0) {
            WNDCLASSEXW wc = {sizeof(wc)};
            wc.lpfnWndProc = &ClientApartment::WindowProc;
            wc.hInstance = instance;
            wc.lpszClassName = kWindowClass;
            RegisterClassExW(&wc);
        }
        self->m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         instance, nullptr);
        if (self->m_window) ++g_windows;
        else if (g_windows == 0) UnregisterClassW(kWindowClass, instance);
    }
    if (!self->m_window) {
        delete holder;
        return nullptr;
    }
    g_module.Lock();
    SetWindowLongPtrW(self->m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(holder));
    if (!Apartments().Add(self.get())) {
        self->Close();
        return nullptr;
    }
    SetMemberEntryHook(&ClientApartment::RunPendingOfThread);
    return self;
}

ClientApartment::~ClientApartment() { Apartments().Remove(this); }

void ClientApartment::Post(const std::shared_ptr<RecoveryThread>& thread) noexcept {
    HWND window;
    {
        CsLock lock(m_lock);
        if (!m_pending) g_postedSteps.fetch_add(1);
        m_pending = thread;
        window = m_window;
    }
    if (window) PostMessageW(window, kRunStep, 0, 0);
}

void ClientApartment::Cancel() noexcept {
    std::shared_ptr<RecoveryThread> pending;
    CsLock lock(m_lock);
    if (m_pending) g_postedSteps.fetch_sub(1);
    pending.swap(m_pending);
}

void ClientApartment::RunPending() noexcept {
    std::shared_ptr<RecoveryThread> pending;
    {
        CsLock lock(m_lock);
        if (!m_pending) return;
        g_postedSteps.fetch_sub(1);
        pending.swap(m_pending);
    }
    pending->RunPendingStep();
}

void ClientApartment::RunPendingOfThread() noexcept {
    if (g_postedSteps.load(std::memory_order_relaxed) == 0 || InServerCallback()) return;
    std::vector<std::shared_ptr<ClientApartment>> mine;
    {
        CsLock lock(Apartments().lock);
        const DWORD self = GetCurrentThreadId();
        for (ClientApartment* apartment : Apartments().all) {
            if (apartment->m_thread != self) continue;
            if (auto held = apartment->weak_from_this().lock()) {
                try {
                    mine.push_back(std::move(held));
                } catch (...) {
                }
            }
        }
    }
    for (const auto& apartment : mine) apartment->RunPending();
}

void ClientApartment::Close() noexcept {
    Cancel();
    if (GetCurrentThreadId() == m_thread) {
        DestroyOnThread();
        return;
    }
    CsLock lock(m_lock);
    if (m_window) PostMessageW(m_window, kClose, 0, 0);
}

void ClientApartment::DestroyOnThread() noexcept {
    HWND window;
    {
        CsLock lock(m_lock);
        window = m_window;
        m_window = nullptr;
    }
    if (!window) return;
    DestroyWindow(window);
    {
        CsLock lock(ClassLock());
        if (--g_windows == 0) UnregisterClassW(kWindowClass, g_module.GetModuleInstance());
    }
    g_module.Unlock();
}

LRESULT CALLBACK ClientApartment::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* holder = reinterpret_cast<std::shared_ptr<ClientApartment>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete holder;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (!holder || (message != kRunStep && message != kClose && message != WM_TIMER))
        return DefWindowProcW(window, message, wParam, lParam);
    std::shared_ptr<ClientApartment> self = *holder;  // the window may go during the step
    if (message == kClose) {
        self->DestroyOnThread();
        return 0;
    }
    if (message == WM_TIMER) {
        KillTimer(window, kRetryTimer);
        PostMessageW(window, kRunStep, 0, 0);
        return 0;
    }
    // A pump inside one of our members (a wait, an outgoing call) or a server callback: later.
    if (InMember() || InServerCallback()) {
        SetTimer(window, kRetryTimer, kRetryMs, nullptr);
        return 0;
    }
    // The platform's wait in this apartment (a server's release that joins its thread, say)
    // wakes only for messages posted after the thread last looked at its queue: a call into
    // this apartment queued before our message would wait for good behind a step that waits
    // for its caller. So the step goes behind the messages already queued (a few times at most).
    MSG queued;
    if (wParam < kMaxRequeues &&
        PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE | PM_NOYIELD | PM_QS_POSTMESSAGE)) {
        PostMessageW(window, kRunStep, wParam + 1, 0);
        return 0;
    }
    self->RunPending();
    return 0;
}

RecoverySettings RecoverySettings::Load() noexcept {
    RecoverySettings settings;
    try {
        std::wstring key = CTrace::Instance().SettingsKeyFor(L"Recovery");
        if (key.empty()) return settings;
        settings.reconnect = LoadSetting(key, L"Reconnect", 0) == 1;
        settings.retryInterval = LoadSetting(key, L"RetryInterval", settings.retryInterval);
        settings.watchInterval = LoadSetting(key, L"WatchInterval", settings.watchInterval);
    } catch (...) {
        // An exception halfway could leave a mix of read and default values; starting again from
        // the defaults also leaves reconnect off.
        settings = RecoverySettings();
    }
    return settings;
}

HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, DWORD* id) noexcept {
    HMODULE module = nullptr;
    // Without the unchanged-refcount flag this call adds a reference to the module.
    // ModuleThreadMain gives it back at the end of the thread, or the failure branch below does.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ModuleThreadMain), &module))
        return nullptr;
    auto* start = new (std::nothrow) ModuleThreadStart{routine, param, module};
    HANDLE thread = start ? CreateThread(nullptr, 0, ModuleThreadMain, start, 0, id) : nullptr;
    if (!thread) {
        delete start;
        FreeLibrary(module);
    }
    return thread;
}

HRESULT CheckServerHealth(IOPCServer* server, DWORD timeout, HANDLE stop) noexcept {
    auto probe = std::shared_ptr<Probe>(new (std::nothrow) Probe);
    if (!probe) return E_OUTOFMEMORY;
    probe->server = server;
    auto* param = new (std::nothrow) std::shared_ptr<Probe>(probe);
    if (!param) return E_OUTOFMEMORY;
    KernelHandle thread(StartModuleThread(ProbeMain, param, nullptr));
    if (!thread) {
        delete param;
        return E_OUTOFMEMORY;
    }
    HANDLE handles[2] = {thread.Get(), stop};
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, timeout);
    thread.Reset();
    if (waited == WAIT_OBJECT_0 + 1) return S_OK;  // stopping: no verdict
    if (waited != WAIT_OBJECT_0) return RPC_E_TIMEOUT;
    return probe->result;
}

RecoveryThread::RecoveryThread(const RecoverySettings& settings) noexcept : m_settings(settings) {}

RecoveryThread::~RecoveryThread() = default;

std::shared_ptr<RecoveryThread> RecoveryThread::Start(COPCAutoServer* server, const RecoverySettings& settings,
                                                      IOPCServer* connected) noexcept {
    std::shared_ptr<RecoveryThread> self(new (std::nothrow) RecoveryThread(settings));
    if (!self) return nullptr;
    self->m_target = server;
    self->m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    self->m_wake.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    self->m_stepDone.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    self->m_healthEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!self->m_stop || !self->m_wake || !self->m_stepDone || !self->m_healthEvent) return nullptr;
    self->m_apartment = ClientApartment::ForCallingThread();
    if (IsSingleThreaded() && !self->m_apartment) return nullptr;
    self->SetHealthTarget(connected);
    auto* param = new (std::nothrow) std::shared_ptr<RecoveryThread>(self);
    if (!param) {
        self->Stop();
        return nullptr;
    }
    if (!Running().Add(self.get())) {
        delete param;
        self->Stop();
        return nullptr;
    }
    SetCallFailureHook(&OnCallFailure);
    self->m_thread.Reset(StartModuleThread(Main, param, &self->m_threadId));
    if (!self->m_thread) {
        delete param;
        self->Stop();
        return nullptr;
    }
    TraceMisc(L"%s, 'Recovery on: RetryInterval=%u WatchInterval=%u%s'", L"COPCAutoServer::Connect",
              settings.retryInterval, settings.watchInterval,
              self->m_apartment ? L" (steps on the client's thread)" : L"");
    return self;
}

void RecoveryThread::Stop() noexcept {
    {
        CsLock lock(m_lock);
        m_target = nullptr;
    }
    Running().Remove(this);
    if (m_stop) SetEvent(m_stop.Get());
    // On the thread itself (a client's handler of ServerShutDown, or the last release of the
    // server object during a step) there is nothing to wait for: it ends after this step.
    // Elsewhere the wait lets calls into a single-threaded caller's apartment through (a step
    // posted meanwhile is deferred, and the thread does not wait for it once stopped).
    if (m_thread && !OnThread()) {
        DWORD index;
        HANDLE thread = m_thread.Get();
        CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index);
    }
    SetHealthTarget(nullptr);
    if (m_apartment) m_apartment->Close();
}

void RecoveryThread::NoteShutdown(const wchar_t* reason) noexcept {
    {
        CsLock lock(m_lock);
        m_shutdown = true;
        m_shutdownReason = Bstr(reason ? reason : L"");
    }
    Wake();
}

void RecoveryThread::Wake() noexcept {
    if (m_wake) SetEvent(m_wake.Get());
}

void RecoveryThread::SetHealthTarget(IOPCServer* server) noexcept {
    // A proxy of a single-threaded apartment serves only that apartment: the thread gets its own
    // (a table's marshalling would leave references on the server that are never given back).
    ComPtr<IStream> stream;
    if (server && m_apartment && IsProxy(server))
        CoMarshalInterThreadInterfaceInStream(IID_IOPCServer, server, stream.Put());
    ComPtr<IOPCServer> direct(stream ? nullptr : server);
    {
        CsLock lock(m_lock);
        m_healthServer.Swap(direct);
        m_healthStream.Swap(stream);
        m_healthChanged = true;
    }
    ReleaseStream(stream);
    if (m_healthEvent) SetEvent(m_healthEvent.Get());
}

void RecoveryThread::TakeHealthTarget() noexcept {
    ComPtr<IOPCServer> direct;
    ComPtr<IStream> stream;
    {
        CsLock lock(m_lock);
        if (!m_healthChanged) return;
        m_healthChanged = false;
        direct = m_healthServer;
        stream.Swap(m_healthStream);
    }
    m_checked.Reset();
    if (stream) CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IOPCServer, m_checked.PutVoid());
    else m_checked.Swap(direct);
}

HRESULT RecoveryThread::CheckHealth(DWORD timeout) noexcept {
    TakeHealthTarget();
    if (!m_checked) return S_OK;
    HRESULT hr = CheckServerHealth(m_checked.Get(), timeout, m_stop.Get());
    if (FAILED(hr))
        TraceError(L"%s, 'Health check Failed, Error=[0x%08X]'", log_wording::kServerCheckHealth,
                   static_cast<unsigned>(hr));
    return hr;
}

bool RecoveryThread::TakeShutdown(Bstr& reason) noexcept {
    // Reading and clearing under one lock makes each announcement count once; of two that come
    // before the thread wakes, the later reason is kept.
    CsLock lock(m_lock);
    if (!m_shutdown) return false;
    m_shutdown = false;
    reason.Swap(m_shutdownReason);
    return true;
}

ComPtr<COPCAutoServer> RecoveryThread::Target() noexcept {
    CsLock lock(m_lock);
    // The reference is taken under m_lock, so Stop cannot clear the pointer between the test and
    // its use.
    if (!m_target || !m_target->TryAddRef()) return nullptr;
    return ComPtr<COPCAutoServer>::Attach(m_target);
}

bool RecoveryThread::Targeted() noexcept {
    CsLock lock(m_lock);
    return m_target != nullptr;
}

RecoveryThread::Outcome RecoveryThread::Execute(Step step, HRESULT cause, const wchar_t* reason) noexcept {
    ComPtr<COPCAutoServer> server = Target();
    if (!server) return Outcome::Unchanged;
    if (step == Step::Lose) {
        if (!server->LoseConnection(cause, reason, m_stop.Get())) return Outcome::Unchanged;
        // An announcement that came meanwhile was the lost server's (its sink is cut now); the
        // next server's own reaches a new sink.
        Bstr stale;
        TakeShutdown(stale);
    }
    // The first attempt right after the loss, in the same step: a client's thread that runs
    // steps only when it calls finds the connection back at that call.
    if (server->Reconnect(m_stop.Get())) return Outcome::Back;
    return step == Step::Lose ? Outcome::Lost : Outcome::Unchanged;
}

RecoveryThread::Outcome RecoveryThread::RunStep(Step step, HRESULT cause, const Bstr& reason) noexcept {
    if (!m_apartment) return Execute(step, cause, reason.Get());
    {
        CsLock lock(m_lock);
        m_step = step;
        m_stepCause = cause;
        m_stepReason = Bstr::Copy(reason.Get());
        m_stepResult = Outcome::Unchanged;
    }
    ResetEvent(m_stepDone.Get());
    m_apartment->Post(shared_from_this());
    HANDLE handles[2] = {m_stop.Get(), m_stepDone.Get()};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        m_apartment->Cancel();
        return Outcome::Unchanged;
    }
    CsLock lock(m_lock);
    return m_stepResult;
}

void RecoveryThread::RunPendingStep() noexcept {
    Step step;
    HRESULT cause;
    Bstr reason;
    {
        CsLock lock(m_lock);
        step = m_step;
        m_step = Step::None;
        cause = m_stepCause;
        reason.Swap(m_stepReason);
    }
    if (step == Step::None) return;
    const Outcome result = Execute(step, cause, reason.Get());
    {
        CsLock lock(m_lock);
        m_stepResult = result;
    }
    SetEvent(m_stepDone.Get());
}

DWORD WINAPI RecoveryThread::Main(void* param) {
    std::unique_ptr<std::shared_ptr<RecoveryThread>> self(static_cast<std::shared_ptr<RecoveryThread>*>(param));
    (*self)->Run();
    return 0;
}

void RecoveryThread::Run() noexcept {
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const DWORD watch = m_settings.watchInterval;
    const DWORD checkTimeout = watch ? watch : kCheckTimeoutWithoutWatch;
    bool connected = true;
    ULONGLONG due = watch ? GetTickCount64() + watch : kNever;
    for (;;) {
        DWORD wait = INFINITE;
        if (due != kNever) {
            const ULONGLONG now = GetTickCount64();
            wait = due > now ? static_cast<DWORD>(due - now) : 0;
        }
        HANDLE handles[3] = {m_stop.Get(), m_wake.Get(), m_healthEvent.Get()};
        const DWORD waited = WaitForMultipleObjects(3, handles, FALSE, wait);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) break;
        if (waited == WAIT_OBJECT_0 + 2) {
            // The connection's server changed: the reference taken now, its marshalling undone.
            TakeHealthTarget();
            continue;
        }
        const bool woken = waited == WAIT_OBJECT_0 + 1;
        if (!connected && woken) continue;  // lost already: the next attempt keeps its time
        if (!Targeted()) break;
        Outcome outcome;
        if (connected) {
            Bstr reason;
            HRESULT cause = TakeShutdown(reason) ? RPC_E_DISCONNECTED : CheckHealth(checkTimeout);
            outcome = FAILED(cause) ? RunStep(Step::Lose, cause, reason) : Outcome::Unchanged;
        } else {
            outcome = RunStep(Step::Reconnect, S_OK, Bstr());
        }
        if (outcome == Outcome::Lost || (!connected && outcome == Outcome::Unchanged)) {
            connected = false;
            m_checked.Reset();
            // An announcement of a server that was lost again on the way is no news of the next.
            Bstr stale;
            TakeShutdown(stale);
            due = GetTickCount64() + m_settings.retryInterval;
        } else {
            connected = true;
            due = watch ? GetTickCount64() + watch : kNever;
        }
    }
    m_checked.Reset();
    if (SUCCEEDED(init)) CoUninitialize();
}
