// The simulation's COM object template: reference count pinned before destruction, a count of
// live objects for SimCanUnload (instead of the component's module lock), and QueryInterface
// over an interface list whose first entry is the identity.
#pragma once
#include <new>
#include <utility>
#include <climits>
#include <windows.h>
#include <objbase.h>
#include "module/com_ptr.h"

namespace sim {

void ObjectCreated() noexcept;
void ObjectDestroyed() noexcept;

template <class... Ifaces>
class SimObject : public Ifaces... {
    template <class First, class...> struct FirstOf { using type = First; };
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        IUnknown* hit = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            hit = GetUnknown();
        } else {
            ((hit == nullptr && IsEqualIID(riid, __uuidof(Ifaces))
                  ? (hit = static_cast<Ifaces*>(this), 0) : 0), ...);
        }
        if (!hit) return E_NOINTERFACE;
        hit->AddRef();
        *ppv = hit;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0) {
            m_refs = LONG_MIN / 2;
            FinalRelease();
            delete this;
        }
        return static_cast<ULONG>(refs);
    }
    IUnknown* GetUnknown() noexcept {
        return static_cast<typename FirstOf<Ifaces...>::type*>(this);
    }
    LONG RefCount() const noexcept { return m_refs; }

protected:
    SimObject() noexcept { ObjectCreated(); }
    virtual ~SimObject() { ObjectDestroyed(); }
    virtual void FinalRelease() {}

private:
    volatile LONG m_refs = 0;
};

template <class T, class... Args>
ComPtr<T> MakeSim(Args&&... args) noexcept {
    T* raw = new (std::nothrow) T(std::forward<Args>(args)...);
    return ComPtr<T>(raw);
}

}  // namespace sim
