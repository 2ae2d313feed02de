#include "server/recovery.h"

#include <new>
#include <vector>
#include "convert/convert.h"
#include "server/server.h"
#include "trace/frame.h"
#include "trace/trace.h"

namespace {

constexpr ULONGLONG kNever = ~0ULL;
// The time-out of a check made because of a transport error when there are no periodic checks.
constexpr DWORD kCheckTimeoutWithoutWatch = 5000;

// Every running recovery thread, for the call-failure hook.
CriticalSection& RunningLock() noexcept {
    static CriticalSection lock;
    return lock;
}
std::vector<RecoveryThread*>& Running() noexcept {
    static std::vector<RecoveryThread*> running;
    return running;
}

// A transport error on any server call may mean that a connection is gone: every recovery
// thread checks its own (the check tells which is lost).
void OnCallFailure(HRESULT hr) {
    if (!IsTransportError(hr)) return;
    CsLock lock(RunningLock());
    for (RecoveryThread* thread : Running()) thread->Wake();
}

struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE routine;
    void* param;
    HMODULE module;
};

DWORD WINAPI ModuleThreadMain(void* param) {
    ModuleThreadStart start = *static_cast<ModuleThreadStart*>(param);
    delete static_cast<ModuleThreadStart*>(param);
    DWORD rc = start.routine(start.param);
    FreeLibraryAndExitThread(start.module, rc);
}

// One health check: the server's reference and the answer, shared by the waiting thread and
// the thread making the call (which may outlive the wait).
struct Probe {
    ComPtr<IOPCServer> server;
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

RecoverySettings RecoverySettings::Load() noexcept {
    RecoverySettings settings;
    try {
        std::wstring key = CTrace::Instance().SettingsKeyFor(L"Recovery");
        if (key.empty()) return settings;
        settings.reconnect = LoadSetting(key, L"Reconnect", 0) == 1;
        settings.retryInterval = LoadSetting(key, L"RetryInterval", settings.retryInterval);
        settings.watchInterval = LoadSetting(key, L"WatchInterval", settings.watchInterval);
    } catch (...) {
        settings = RecoverySettings();
    }
    return settings;
}

HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, DWORD* id) noexcept {
    HMODULE module = nullptr;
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
    HANDLE thread = StartModuleThread(ProbeMain, param, nullptr);
    if (!thread) {
        delete param;
        return E_OUTOFMEMORY;
    }
    HANDLE handles[2] = {thread, stop};
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, timeout);
    CloseHandle(thread);
    if (waited == WAIT_OBJECT_0 + 1) return S_OK;  // stopping: no verdict
    if (waited != WAIT_OBJECT_0) return RPC_E_TIMEOUT;
    return probe->result;
}

RecoveryThread::RecoveryThread(const RecoverySettings& settings) noexcept : m_settings(settings) {}

RecoveryThread::~RecoveryThread() {
    if (m_thread) CloseHandle(m_thread);
    if (m_stop) CloseHandle(m_stop);
    if (m_wake) CloseHandle(m_wake);
}

std::shared_ptr<RecoveryThread> RecoveryThread::Start(COPCAutoServer* server,
                                                      const RecoverySettings& settings) noexcept {
    std::shared_ptr<RecoveryThread> self(new (std::nothrow) RecoveryThread(settings));
    if (!self) return nullptr;
    self->m_target = server;
    self->m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    self->m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!self->m_stop || !self->m_wake) return nullptr;
    auto* param = new (std::nothrow) std::shared_ptr<RecoveryThread>(self);
    if (!param) return nullptr;
    {
        CsLock lock(RunningLock());
        try {
            Running().push_back(self.get());
        } catch (...) {
            delete param;
            return nullptr;
        }
    }
    SetCallFailureHook(&OnCallFailure);
    self->m_thread = StartModuleThread(Main, param, &self->m_threadId);
    if (!self->m_thread) {
        delete param;
        self->Stop();
        return nullptr;
    }
    TraceMisc(L"%s, 'Recovery on: RetryInterval=%u WatchInterval=%u'", L"COPCAutoServer::Connect",
              settings.retryInterval, settings.watchInterval);
    return self;
}

void RecoveryThread::Stop() noexcept {
    {
        CsLock lock(m_lock);
        m_target = nullptr;
    }
    {
        CsLock lock(RunningLock());
        auto& running = Running();
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (*it == this) {
                running.erase(it);
                break;
            }
        }
    }
    if (m_stop) SetEvent(m_stop);
    // On the thread itself (a client's handler of ServerShutDown, or the last release of the
    // server object during a step) there is nothing to wait for: it ends after this step.
    // Elsewhere the wait lets calls into a single-threaded caller's apartment through.
    if (m_thread && !OnThread()) {
        DWORD index;
        CoWaitForMultipleHandles(0, INFINITE, 1, &m_thread, &index);
    }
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
    if (m_wake) SetEvent(m_wake);
}

bool RecoveryThread::TakeShutdown(Bstr& reason) noexcept {
    CsLock lock(m_lock);
    if (!m_shutdown) return false;
    m_shutdown = false;
    reason.Swap(m_shutdownReason);
    return true;
}

ComPtr<COPCAutoServer> RecoveryThread::Target() noexcept {
    CsLock lock(m_lock);
    if (!m_target || !m_target->TryAddRef()) return nullptr;
    return ComPtr<COPCAutoServer>::Attach(m_target);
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
        HANDLE handles[2] = {m_stop, m_wake};
        const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, wait);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) break;
        const bool woken = waited == WAIT_OBJECT_0 + 1;
        if (!connected && woken) continue;  // lost already: the next attempt keeps its time
        ComPtr<COPCAutoServer> server = Target();
        if (!server) break;
        if (connected) {
            Bstr reason;
            HRESULT cause = TakeShutdown(reason) ? RPC_E_DISCONNECTED
                                                 : server->CheckHealth(checkTimeout, m_stop);
            if (FAILED(cause) && server->LoseConnection(cause, reason.Get(), m_stop)) {
                connected = false;
                // An announcement that came meanwhile was the lost server's (its sink is cut
                // now); the next server's own reaches a new sink.
                TakeShutdown(reason);
                due = GetTickCount64();  // the first attempt right away
            } else {
                due = watch ? GetTickCount64() + watch : kNever;
            }
        } else if (server->Reconnect(m_stop)) {
            connected = true;
            due = watch ? GetTickCount64() + watch : kNever;
        } else {
            // An announcement of a server that was lost again on the way is no news of the next.
            Bstr stale;
            TakeShutdown(stale);
            due = GetTickCount64() + m_settings.retryInterval;
        }
    }
    if (SUCCEEDED(init)) CoUninitialize();
}
