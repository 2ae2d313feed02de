// RecursiveLock: the lock of the component's objects (each object's m_cs and the other locks of
// the object tree). A Lockable type (lock, unlock, try_lock), so std::lock_guard and
// std::unique_lock take it; CsLock is the lock guard the code uses.
#pragma once
#include <windows.h>
#include <atomic>
#include <cassert>
#include <mutex>

// Waiting on a lock word: the system's WaitOnAddress where it has one, else short sleeps.
namespace lock_wait {
using WaitFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeFn = void(WINAPI*)(PVOID);
struct Calls {
    WaitFn wait = nullptr;
    WakeFn wake = nullptr;
    WakeFn wakeAll = nullptr;
    Calls() noexcept {
        if (HMODULE system = GetModuleHandleW(L"kernelbase.dll")) {
            wait = reinterpret_cast<WaitFn>(
                reinterpret_cast<void*>(GetProcAddress(system, "WaitOnAddress")));
            wake = reinterpret_cast<WakeFn>(
                reinterpret_cast<void*>(GetProcAddress(system, "WakeByAddressSingle")));
            wakeAll = reinterpret_cast<WakeFn>(
                reinterpret_cast<void*>(GetProcAddress(system, "WakeByAddressAll")));
        }
        if (!wait || !wake || !wakeAll) wait = nullptr, wake = nullptr, wakeAll = nullptr;
    }
};
inline const Calls& System() noexcept {
    static const Calls calls;
    return calls;
}
// Returns once *word may no longer hold `value` (or a little later).
inline void While(volatile LONG* word, LONG value) noexcept {
    if (System().wait)
        System().wait(word, &value, sizeof(value), INFINITE);
    else if (*word == value)
        Sleep(1);
}
inline void WakeOne(volatile LONG* word) noexcept {
    if (System().wake) System().wake(const_cast<LONG*>(word));
}
inline void WakeAll(volatile LONG* word) noexcept {
    if (System().wakeAll) System().wakeAll(const_cast<LONG*>(word));
}
}  // namespace lock_wait

// A recursive lock with the behaviour of a critical section, built on one lock word: nothing
// is allocated or created for it, and taking and leaving a free lock costs two atomic
// instructions. Every item object has a lock, and a batch of items takes several per item, so
// the cheaper system locks cost too much there: a critical section allocates debug information
// per instance (or, without it, calls the system server to be deleted), and Wine's SRW lock
// goes through its table of waiting addresses on every release.
// The word: 0 free, 1 held, 2 held with a thread (perhaps) waiting.
class RecursiveLock {
public:
    RecursiveLock() noexcept = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;
    void lock() noexcept {
        const DWORD self = GetCurrentThreadId();
        // Only this thread ever stores its own id here, so the test needs no lock.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        if (InterlockedCompareExchange(&word_, 1, 0) != 0) Contended();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    // Takes the lock only when that needs no wait (or this thread holds it already).
    bool try_lock() noexcept {
        const DWORD self = GetCurrentThreadId();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (InterlockedCompareExchange(&word_, 1, 0) != 0) return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() noexcept {
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        if (InterlockedExchange(&word_, 0) == 2) lock_wait::WakeOne(&word_);
    }
    // True when the calling thread holds the lock.
    bool HeldHere() const noexcept { return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId(); }
    // For the members that require the lock held (the ...Locked ones): a debug build stops
    // when it is not held by the calling thread.
    void AssertHeld() const noexcept { assert(HeldHere()); }

private:
    void Contended() noexcept {
        // The holder leaves within a few instructions (nothing is called under these locks),
        // so spin a little before waiting.
        for (int spin = 0; spin < 100; ++spin) {
            YieldProcessor();
            if (word_ == 0 && InterlockedCompareExchange(&word_, 1, 0) == 0) return;
        }
        // Taken as "held with a waiter", so that this thread's own unlock wakes the next one.
        while (InterlockedExchange(&word_, 2) != 0) lock_wait::While(&word_, 2);
    }

    volatile LONG word_ = 0;
    std::atomic<DWORD> owner_{0};
    LONG depth_ = 0;
};

using CsLock = std::lock_guard<RecursiveLock>;
