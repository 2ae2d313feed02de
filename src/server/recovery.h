// Recovery of a connection whose server went away (turned on per host executable).
//
// Settings: HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Recovery\<host> (the trace key's <host>),
// read when a server object connects: Reconnect (1: recover), RetryInterval (ms between
// reconnection attempts) and WatchInterval (ms between health checks; 0: none).
//
// One RecoveryThread per connected server object with Reconnect = 1. While connected it checks
// the server's health every WatchInterval (IOPCServer::GetStatus on a thread of its own, so that
// a hung server is noticed when the check does not answer within WatchInterval), and at once
// when a server call anywhere fails with a transport error or the server sends ShutdownRequest.
// Once the connection is lost it asks the server object to reconnect every RetryInterval, the
// first time right away. It holds no reference on the server object between steps, so a client
// that lets everything go while a recovery runs ends the server object as usual.
#pragma once
#include <memory>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/recursive_lock.h"
#include "module/transport_error.h"  // IsTransportError, for the files that take it from here
#include "opcda.h"

class COPCAutoServer;

struct RecoverySettings {
    bool reconnect = false;
    DWORD retryInterval = 5000;
    DWORD watchInterval = 10000;
    static RecoverySettings Load() noexcept;
};

class ClientApartment;

class RecoveryThread : public std::enable_shared_from_this<RecoveryThread> {
public:
    // Starts the thread for a server object that has just connected to server, on the client's
    // thread; null when it cannot start. A client in a single-threaded apartment has the steps
    // that create and bind server objects, and raise events, run on its own thread (see
    // ClientApartment); for a client of the multithreaded apartment they run on the thread.
    static std::shared_ptr<RecoveryThread> Start(COPCAutoServer* server, const RecoverySettings& settings,
                                                 IOPCServer* connected) noexcept;
    ~RecoveryThread();
    RecoveryThread(const RecoveryThread&) = delete;
    RecoveryThread& operator=(const RecoveryThread&) = delete;

    // Ends the thread and waits for it (unless called on it, which then ends on its own).
    void Stop() noexcept;
    // The server announced its shutdown: the connection counts as lost from now on.
    void NoteShutdown(const wchar_t* reason) noexcept;
    // Something suggests the connection is gone: check it now.
    void Wake() noexcept;
    // The server the health checks ask, set in the client's apartment as the connection binds
    // (null once it is lost): a proxy of a single-threaded client reaches the thread through
    // the global interface table, anything else as it is.
    void SetHealthTarget(IOPCServer* server) noexcept;
    // Signalled once Stop was called (the steps of the server object give up waiting then).
    HANDLE StopEvent() const noexcept { return m_stop.Get(); }
    bool OnThread() const noexcept { return GetCurrentThreadId() == m_threadId; }

private:
    friend class ClientApartment;
    // Lose: the loss and the first attempt; Reconnect: a later attempt. Their outcome.
    enum class Step { None, Lose, Reconnect };
    enum class Outcome { Unchanged, Lost, Back };

    explicit RecoveryThread(const RecoverySettings& settings) noexcept;
    static DWORD WINAPI Main(void* param);
    void Run() noexcept;
    ComPtr<COPCAutoServer> Target() noexcept;
    bool Targeted() noexcept;
    bool TakeShutdown(Bstr& reason) noexcept;
    HRESULT CheckHealth(DWORD timeout) noexcept;
    void TakeHealthTarget() noexcept;
    // One step of the server object, in the client's apartment (Unchanged when it could not
    // run: stopped, or the server object gone).
    Outcome RunStep(Step step, HRESULT cause, const Bstr& reason) noexcept;
    Outcome Execute(Step step, HRESULT cause, const wchar_t* reason) noexcept;
    // On the client's thread: the step the thread waits for, if any.
    void RunPendingStep() noexcept;

    const RecoverySettings m_settings;
    RecursiveLock m_lock;
    COPCAutoServer* m_target = nullptr;  // no reference; null once stopped
    bool m_shutdown = false;             // a ShutdownRequest not yet handled
    Bstr m_shutdownReason;
    KernelHandle m_stop;
    KernelHandle m_wake;
    KernelHandle m_thread;
    DWORD m_threadId = 0;
    // The client's single-threaded apartment (null for the multithreaded one), the step posted
    // to it and its answer.
    std::shared_ptr<ClientApartment> m_apartment;
    Step m_step = Step::None;
    HRESULT m_stepCause = S_OK;
    Bstr m_stepReason;
    Outcome m_stepResult = Outcome::Unchanged;
    KernelHandle m_stepDone;
    // The health checks' server as the client's apartment set it (itself, or marshalled for
    // this thread), signalled by m_healthEvent; m_checked is the thread's reference to it.
    ComPtr<IOPCServer> m_healthServer;
    ComPtr<IStream> m_healthStream;
    bool m_healthChanged = false;
    KernelHandle m_healthEvent;
    ComPtr<IOPCServer> m_checked;
};

// Runs IOPCServer::GetStatus on a thread of its own and waits for it at most timeout ms (or
// until stop is signalled): the check's result, RPC_E_TIMEOUT when it did not answer.
HRESULT CheckServerHealth(IOPCServer* server, DWORD timeout, HANDLE stop) noexcept;

// A thread that runs code of this module keeps the module loaded until it has ended.
HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, DWORD* id) noexcept;
