// Move-only owners for the Automation and system resources the component handles.
// Release calls for BSTR, VARIANT, SAFEARRAY, task memory and registry keys live here only.
#pragma once
#include <windows.h>
#include <atomic>
#include <oleauto.h>
#include <utility>

class Bstr {
public:
    Bstr() noexcept = default;
    explicit Bstr(const wchar_t* s) noexcept : b_(s ? SysAllocString(s) : nullptr) {}
    Bstr(const wchar_t* s, UINT len) noexcept : b_(SysAllocStringLen(s, len)) {}
    Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Bstr& operator=(Bstr&& o) noexcept { Bstr(std::move(o)).Swap(*this); return *this; }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { Reset(); }

    static Bstr Attach(BSTR b) noexcept { Bstr r; r.b_ = b; return r; }
    static Bstr Copy(BSTR b) noexcept { return b ? Bstr(b, SysStringLen(b)) : Bstr(); }
    BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
    void Reset() noexcept { if (BSTR b = std::exchange(b_, nullptr)) SysFreeString(b); }
    void Swap(Bstr& o) noexcept { std::swap(b_, o.b_); }

    BSTR Get() const noexcept { return b_; }
    BSTR* Put() noexcept { Reset(); return &b_; }
    // Never null: an empty string for an empty BSTR.
    const wchar_t* c_str() const noexcept { return b_ ? b_ : L""; }
    UINT Length() const noexcept { return SysStringLen(b_); }
    explicit operator bool() const noexcept { return b_ != nullptr; }

private:
    BSTR b_ = nullptr;
};

class Variant {
public:
    Variant() noexcept { VariantInit(&v_); }
    Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
    Variant& operator=(Variant&& o) noexcept { Variant(std::move(o)).Swap(*this); return *this; }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { Reset(); }

    // Takes over the contents of a VARIANT the caller owns and leaves it VT_EMPTY.
    static Variant Attach(VARIANT* src) noexcept { Variant r; r.v_ = *src; VariantInit(src); return r; }
    HRESULT CopyFrom(const VARIANT* src) noexcept { Reset(); return VariantCopy(&v_, const_cast<VARIANT*>(src)); }
    // Moves the contents out into an out parameter; this becomes VT_EMPTY.
    void Detach(VARIANT* out) noexcept { *out = v_; VariantInit(&v_); }
    void Reset() noexcept { VariantClear(&v_); }
    void Swap(Variant& o) noexcept { std::swap(v_, o.v_); }

    VARIANT* Get() noexcept { return &v_; }
    const VARIANT* Get() const noexcept { return &v_; }
    VARIANT* Put() noexcept { Reset(); return &v_; }
    VARIANT* operator->() noexcept { return &v_; }
    const VARIANT* operator->() const noexcept { return &v_; }
    VARTYPE Type() const noexcept { return V_VT(&v_); }

private:
    VARIANT v_;
};

class SafeArray {
public:
    SafeArray() noexcept = default;
    SafeArray(SafeArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    SafeArray& operator=(SafeArray&& o) noexcept { SafeArray(std::move(o)).Swap(*this); return *this; }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    ~SafeArray() { Reset(); }

    // A one-dimensional array with lower bound 0.
    static SafeArray Create(VARTYPE vt, ULONG count) noexcept {
        SafeArray r;
        r.p_ = SafeArrayCreateVector(vt, 0, count);
        return r;
    }
    static SafeArray Attach(SAFEARRAY* p) noexcept { SafeArray r; r.p_ = p; return r; }
    SAFEARRAY* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Reset() noexcept { if (SAFEARRAY* p = std::exchange(p_, nullptr)) SafeArrayDestroy(p); }
    void Swap(SafeArray& o) noexcept { std::swap(p_, o.p_); }

    SAFEARRAY* Get() const noexcept { return p_; }
    SAFEARRAY** Put() noexcept { Reset(); return &p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    SAFEARRAY* p_ = nullptr;
};

// Scoped access to a SAFEARRAY's elements (SafeArrayAccessData/UnaccessData).
template <class T>
class SafeArrayData {
public:
    explicit SafeArrayData(SAFEARRAY* sa) noexcept : sa_(sa) {
        void* data = nullptr;
        hr_ = sa ? SafeArrayAccessData(sa, &data) : E_POINTER;
        if (SUCCEEDED(hr_)) data_ = static_cast<T*>(data);
        else sa_ = nullptr;
    }
    ~SafeArrayData() { if (sa_) SafeArrayUnaccessData(sa_); }
    SafeArrayData(const SafeArrayData&) = delete;
    SafeArrayData& operator=(const SafeArrayData&) = delete;

    HRESULT Status() const noexcept { return hr_; }
    T* Data() const noexcept { return data_; }
    T& operator[](size_t i) const noexcept { return data_[i]; }

private:
    SAFEARRAY* sa_;
    T* data_ = nullptr;
    HRESULT hr_;
};

// Task memory (CoTaskMemAlloc) received from or handed to another component.
template <class T>
class TaskMem {
public:
    TaskMem() noexcept = default;
    explicit TaskMem(T* p) noexcept : p_(p) {}
    TaskMem(TaskMem&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    TaskMem& operator=(TaskMem&& o) noexcept { TaskMem(std::move(o)).Swap(*this); return *this; }
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    ~TaskMem() { Reset(); }

    static TaskMem Alloc(size_t count) noexcept {
        return TaskMem(static_cast<T*>(CoTaskMemAlloc(count ? count * sizeof(T) : 1)));
    }
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Reset() noexcept { if (T* p = std::exchange(p_, nullptr)) CoTaskMemFree(p); }
    void Swap(TaskMem& o) noexcept { std::swap(p_, o.p_); }

    T* Get() const noexcept { return p_; }
    T** Put() noexcept { Reset(); return &p_; }
    T& operator[](size_t i) const noexcept { return p_[i]; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

class RegKey {
public:
    RegKey() noexcept = default;
    RegKey(RegKey&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    RegKey& operator=(RegKey&& o) noexcept { RegKey(std::move(o)).Swap(*this); return *this; }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Reset(); }

    void Reset() noexcept { if (HKEY h = std::exchange(h_, nullptr)) RegCloseKey(h); }
    void Swap(RegKey& o) noexcept { std::swap(h_, o.h_); }
    HKEY Get() const noexcept { return h_; }
    HKEY* Put() noexcept { Reset(); return &h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    HKEY h_ = nullptr;
};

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
class CriticalSection {
public:
    CriticalSection() noexcept = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() noexcept {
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
    bool TryEnter() noexcept {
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
    // True when the calling thread holds the lock.
    bool HeldHere() const noexcept { return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId(); }
    void Leave() noexcept {
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        if (InterlockedExchange(&word_, 0) == 2) lock_wait::WakeOne(&word_);
    }

private:
    void Contended() noexcept {
        // The holder leaves within a few instructions (nothing is called under these locks),
        // so spin a little before waiting.
        for (int spin = 0; spin < 100; ++spin) {
            YieldProcessor();
            if (word_ == 0 && InterlockedCompareExchange(&word_, 1, 0) == 0) return;
        }
        // Taken as "held with a waiter", so that this thread's own Leave wakes the next one.
        while (InterlockedExchange(&word_, 2) != 0) lock_wait::While(&word_, 2);
    }

    volatile LONG word_ = 0;
    std::atomic<DWORD> owner_{0};
    LONG depth_ = 0;
};

class CsLock {
public:
    explicit CsLock(CriticalSection& cs) noexcept : cs_(cs) { cs_.Enter(); }
    ~CsLock() { cs_.Leave(); }
    CsLock(const CsLock&) = delete;
    CsLock& operator=(const CsLock&) = delete;

private:
    CriticalSection& cs_;
};
