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

class RecoveryThread : public std::enable_shared_from_this<RecoveryThread> {
public:
    // Starts the thread for a server object that has just connected; null when it cannot start.
    static std::shared_ptr<RecoveryThread> Start(COPCAutoServer* server,
                                                 const RecoverySettings& settings) noexcept;
    ~RecoveryThread();
    RecoveryThread(const RecoveryThread&) = delete;
    RecoveryThread& operator=(const RecoveryThread&) = delete;

    // Ends the thread and waits for it (unless called on it, which then ends on its own).
    void Stop() noexcept;
    // The server announced its shutdown: the connection counts as lost from now on.
    void NoteShutdown(const wchar_t* reason) noexcept;
    // Something suggests the connection is gone: check it now.
    void Wake() noexcept;
    // Signalled once Stop was called (the steps of the server object give up waiting then).
    HANDLE StopEvent() const noexcept { return m_stop; }
    bool OnThread() const noexcept { return GetCurrentThreadId() == m_threadId; }

private:
    explicit RecoveryThread(const RecoverySettings& settings) noexcept;
    static DWORD WINAPI Main(void* param);
    void Run() noexcept;
    ComPtr<COPCAutoServer> Target() noexcept;
    bool TakeShutdown(Bstr& reason) noexcept;

    const RecoverySettings m_settings;
    CriticalSection m_lock;
    COPCAutoServer* m_target = nullptr;  // no reference; null once stopped
    bool m_shutdown = false;             // a ShutdownRequest not yet handled
    Bstr m_shutdownReason;
    HANDLE m_stop = nullptr;
    HANDLE m_wake = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
};

// Runs IOPCServer::GetStatus on a thread of its own and waits for it at most timeout ms (or
// until stop is signalled): the check's result, RPC_E_TIMEOUT when it did not answer.
HRESULT CheckServerHealth(IOPCServer* server, DWORD timeout, HANDLE stop) noexcept;

// A thread that runs code of this module keeps the module loaded until it has ended.
HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, DWORD* id) noexcept;
