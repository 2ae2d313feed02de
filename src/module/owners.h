// Move-only owners for the Automation and system resources the component handles.
// Release calls for BSTR, VARIANT, SAFEARRAY, task memory, registry keys, file handles and the
// handles of threads and events live here only, as does the pairing of SafeArrayAccessData with SafeArrayUnaccessData.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <utility>

// The owner of one handle-like resource. Traits names its type (Type), the value that means
// "none" (Invalid) and the call that releases it (Close); the owners below are this template
// with a few members of their own.
template <class Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() noexcept = default;
    // Takes over h.
    explicit UniqueHandle(Type h) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.Detach()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept { UniqueHandle(std::move(o)).Swap(*this); return *this; }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Type Detach() noexcept { return std::exchange(h_, Traits::Invalid()); }
    // Releases what is held and takes over h.
    void Reset(Type h = Traits::Invalid()) noexcept {
        const Type old = std::exchange(h_, h);
        if (old != Traits::Invalid()) Traits::Close(old);
    }
    void Swap(UniqueHandle& o) noexcept { std::swap(h_, o.h_); }

    Type Get() const noexcept { return h_; }
    // Releases what is held and returns the slot for an out parameter.
    Type* Put() noexcept { Reset(); return &h_; }
    explicit operator bool() const noexcept { return h_ != Traits::Invalid(); }

private:
    Type h_ = Traits::Invalid();
};

struct BstrTraits {
    using Type = BSTR;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type b) noexcept { SysFreeString(b); }
};
struct SafeArrayTraits {
    using Type = SAFEARRAY*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { SafeArrayDestroy(p); }
};
template <class T>
struct TaskMemTraits {
    using Type = T*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { CoTaskMemFree(p); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { RegCloseKey(h); }
};
// What CreateFile returns: INVALID_HANDLE_VALUE, not null, for no file.
struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { CloseHandle(h); }
};
// What CreateThread and CreateEvent return: null for none.
struct KernelHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { CloseHandle(h); }
};

class Bstr : public UniqueHandle<BstrTraits> {
public:
    Bstr() noexcept = default;
    // Copies s (a BSTR is copied by its terminator here: use Copy to keep embedded nulls).
    explicit Bstr(const wchar_t* s) noexcept : UniqueHandle(s ? SysAllocString(s) : nullptr) {}
    Bstr(const wchar_t* s, UINT len) noexcept : UniqueHandle(SysAllocStringLen(s, len)) {}

    static Bstr Attach(BSTR b) noexcept { Bstr r; r.Reset(b); return r; }
    static Bstr Copy(BSTR b) noexcept { return b ? Bstr(b, SysStringLen(b)) : Bstr(); }

    // Never null: an empty string for an empty BSTR.
    const wchar_t* c_str() const noexcept { return Get() ? Get() : L""; }
    UINT Length() const noexcept { return SysStringLen(Get()); }
};

// A VARIANT is held by value, not through a handle, so its owner is a class of its own.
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

class SafeArray : public UniqueHandle<SafeArrayTraits> {
public:
    using UniqueHandle::UniqueHandle;
    // A one-dimensional array with lower bound 0.
    static SafeArray Create(VARTYPE vt, ULONG count) noexcept {
        return SafeArray(SafeArrayCreateVector(vt, 0, count));
    }
    static SafeArray Attach(SAFEARRAY* p) noexcept { return SafeArray(p); }
};

// Access to a SAFEARRAY's elements from Begin to End (or destruction): SafeArrayAccessData and
// its SafeArrayUnaccessData, for the wrappers that read or fill arrays.
class SafeArrayAccess {
public:
    SafeArrayAccess() noexcept = default;
    SafeArrayAccess(const SafeArrayAccess&) = delete;
    SafeArrayAccess& operator=(const SafeArrayAccess&) = delete;
    ~SafeArrayAccess() { End(); }

    // Ends a previous access first. E_POINTER for a null array, else SafeArrayAccessData's code;
    // on failure nothing is accessed.
    HRESULT Begin(SAFEARRAY* sa) noexcept {
        End();
        void* data = nullptr;
        const HRESULT hr = sa ? SafeArrayAccessData(sa, &data) : E_POINTER;
        if (SUCCEEDED(hr)) {
            sa_ = sa;
            data_ = data;
        }
        return hr;
    }
    void End() noexcept {
        data_ = nullptr;
        if (SAFEARRAY* sa = std::exchange(sa_, nullptr)) SafeArrayUnaccessData(sa);
    }
    // The elements while accessed (null otherwise, and for an array without data).
    void* Data() const noexcept { return data_; }

private:
    SAFEARRAY* sa_ = nullptr;
    void* data_ = nullptr;
};

// Scoped access to a SAFEARRAY's elements as T.
template <class T>
class SafeArrayData {
public:
    explicit SafeArrayData(SAFEARRAY* sa) noexcept : hr_(access_.Begin(sa)) {}

    HRESULT Status() const noexcept { return hr_; }
    T* Data() const noexcept { return static_cast<T*>(access_.Data()); }
    T& operator[](size_t i) const noexcept { return Data()[i]; }

private:
    SafeArrayAccess access_;
    HRESULT hr_;
};

// Task memory (CoTaskMemAlloc) received from or handed to another component.
template <class T>
class TaskMem : public UniqueHandle<TaskMemTraits<T>> {
public:
    using UniqueHandle<TaskMemTraits<T>>::UniqueHandle;
    static TaskMem Alloc(size_t count) noexcept {
        return TaskMem(static_cast<T*>(CoTaskMemAlloc(count ? count * sizeof(T) : 1)));
    }
    T& operator[](size_t i) const noexcept { return this->Get()[i]; }
};

using RegKey = UniqueHandle<RegKeyTraits>;
// A file opened with CreateFile.
using FileHandle = UniqueHandle<FileHandleTraits>;
// A thread or an event.
using KernelHandle = UniqueHandle<KernelHandleTraits>;
