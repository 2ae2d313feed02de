// The link from a sink that an OPC server holds to the object of ours that it serves.
//
// An OPC server keeps a reference on every sink it is advised, for as long as it likes (a server
// whose process is gone keeps it in the stub for good). So the advised sink is never the object
// itself but a small forwarder holding this link: the server's references keep only the
// forwarder alive, CoDisconnectObject on the forwarder cuts the server's references and no
// client's, and once the link is cut a late callback reaches nothing.
//
// Close() and WaitIdle() give the promise "once unadvised, no callback runs any more": a
// callback enters the link (with a reference on the target) for as long as it runs; Close()
// turns new callbacks away at once (until the next Open()), and WaitIdle() returns when the
// callbacks that entered before the latest Close() on other threads have left (whichever thread
// closed it: a put that another thread's state change carried out waits the same way). Cut() ends the link for
// good (the target is going). A thread that is itself inside a server callback (of any link) does not wait: a
// client that unsubscribes from inside its own event, or two threads each inside an event of
// the other's group, would otherwise wait for each other. WaitIdle must be called with no lock
// held, since a callback may be in a client's sink calling back into the component.
#pragma once
#include <vector>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/recursive_lock.h"

namespace callback_link {
// How many server callbacks the calling thread is inside (nested through client sinks).
inline thread_local int t_depth = 0;
}  // namespace callback_link

// True while the calling thread runs a server callback: a call made there must not wait for
// another thread that may itself be waiting for the server to finish that callback.
inline bool InServerCallback() noexcept { return callback_link::t_depth > 0; }

// True when the object is a proxy (another apartment or process): standard proxies answer
// IClientSecurity, objects of this apartment do not.
inline bool IsProxy(IUnknown* object) noexcept {
    ComPtr<IClientSecurity> security;
    return object && SUCCEEDED(object->QueryInterface(IID_IClientSecurity, security.PutVoid())) && security;
}

template <class Target>
class CallbackLink {
public:
    // open: whether callbacks reach the target from the start.
    CallbackLink(Target* target, bool open) noexcept : m_target(target), m_open(open) {}
    CallbackLink(const CallbackLink&) = delete;
    CallbackLink& operator=(const CallbackLink&) = delete;

    // A callback's hold on the target: empty when the link is cut or the target is in its final
    // release; the callback counts as under way until the hold goes.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : m_link(other.m_link), m_target(std::move(other.m_target)) {
            other.m_link = nullptr;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            // The reference goes first: a final release it starts may itself wait for the link.
            m_target.Reset();
            if (m_link) m_link->Leave();
        }
        Target* operator->() const noexcept { return m_target.Get(); }
        explicit operator bool() const noexcept { return static_cast<bool>(m_target); }

    private:
        friend class CallbackLink;
        Hold(CallbackLink* link, ComPtr<Target> target) noexcept
            : m_link(link), m_target(std::move(target)) {}
        CallbackLink* m_link;
        ComPtr<Target> m_target;
    };

    Hold Enter() noexcept {
        CsLock lock(m_lock);
        if (!m_open || !m_target || !m_target->TryAddRef()) return Hold(nullptr, nullptr);
        ComPtr<Target> target = ComPtr<Target>::Attach(m_target);
        try {
            m_entered.push_back({GetCurrentThreadId(), m_epoch});
        } catch (...) {
            return Hold(nullptr, nullptr);  // out of memory: the callback is turned away
        }
        ++callback_link::t_depth;
        return Hold(this, std::move(target));
    }

    void Open() noexcept {
        CsLock lock(m_lock);
        m_open = true;
    }
    void Close() noexcept {
        CsLock lock(m_lock);
        m_open = false;
        ++m_epoch;
    }
    void Cut() noexcept {
        CsLock lock(m_lock);
        m_target = nullptr;
        m_open = false;
        ++m_epoch;
    }

    void WaitIdle() noexcept {
        for (;;) {
            {
                CsLock lock(m_lock);
                if (InServerCallback() || !EnteredBeforeClose()) return;
                m_waiting = 1;
            }
            lock_wait::While(&m_waiting, 1);
        }
    }

private:
    void Leave() noexcept {
        --callback_link::t_depth;
        CsLock lock(m_lock);
        const DWORD self = GetCurrentThreadId();
        for (size_t i = m_entered.size(); i-- > 0;) {
            if (m_entered[i].thread == self) {
                m_entered.erase(m_entered.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (m_waiting) {
            m_waiting = 0;
            lock_wait::WakeAll(&m_waiting);
        }
    }
    // Whether a callback of another thread that entered before the latest Close is under way.
    bool EnteredBeforeClose() const noexcept {
        const DWORD self = GetCurrentThreadId();
        for (const Entry& e : m_entered)
            if (e.thread != self && static_cast<LONG>(e.epoch - m_epoch) < 0) return true;
        return false;
    }

    struct Entry {
        DWORD thread;
        ULONG epoch;
    };
    RecursiveLock m_lock;
    Target* m_target;  // no reference; null once cut
    bool m_open;
    ULONG m_epoch = 0;              // counts the Close() calls
    std::vector<Entry> m_entered;   // the callbacks under way, once each
    volatile LONG m_waiting = 0;
};
