// Shared helpers of the benchmark programs that drive a group of the component: no-op event
// sinks, a group of many items, and the arguments of one data callback.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <cstdio>
#include <vector>

#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace bench {

// COM marks an omitted optional argument with a VT_ERROR variant carrying DISP_E_PARAMNOTFOUND. It
// owns no memory, so it can be passed as a temporary and needs no VariantClear.
inline VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// FILETIME to DATE as the component converts it (days since 1899-12-30, no time zone).
inline double ToDate(const FILETIME& ft) {
    // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32
    // is undefined.
    const LONGLONG ticks = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // A day has 864,000,000,000 ticks of 100 ns, and FILETIME starts at 1601-01-01, 109,205 days
    // before the DATE epoch. Zero ticks therefore give -109205.0, and one day later gives
    // -109204.0.
    return static_cast<double>(ticks) / 864000000000.0 - 109205.0;
}

// No-op sinks of the group's and the collection's events.
template <class I>
class NullSinkBase : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // __uuidof(I) lets one template answer for whichever event interface it is instantiated
        // with. Since each of these has a single base chain, the same pointer serves all three
        // accepted IIDs.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, __uuidof(I)))
            return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        return S_OK;
    }
    // The counts are constants and Release never deletes, so a sink can live on the stack. Its
    // scope alone decides its lifetime, and it must outlast the calls made to it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Succeeds without looking at the arguments, so a source that fires its events late-bound sees
    // success just as one calling the methods directly does.
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }
};
class NullGroupSink final : public NullSinkBase<IOPCGroupEvent> {
public:
    // Returns without touching the arrays, which keeps the sink's own work out of the measured
    // time.
    STDMETHODIMP DataChange(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncReadComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncWriteComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncCancelComplete(LONG) override { return S_OK; }
};
class NullGroupsSink final : public NullSinkBase<IOPCGroupsEvent> {
public:
    STDMETHODIMP GlobalDataChange(LONG, LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
};

// A missing container, a missing connection point and a refused Advise all end in the same
// message, because point stays null in the first two cases. The failure is only printed, so the
// caller carries on and its figures are then taken without that sink.
inline void Advise(IUnknown* source, const IID& iid, IUnknown* sink) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    if (container) container->FindConnectionPoint(iid, point.Put());
    if (!point || FAILED(point->Advise(sink, &cookie))) std::printf("advise failed\n");
}

// A group of the component holding `count` items (one item ID repeated); the item handles.
struct ComponentGroup {
    ComPtr<IOPCGroup> group;
    // After a successful Create, handles[i] belongs to the item added at position i, whose client
    // handle is i + 1.
    std::vector<OPCHANDLE> handles;

    // Adds an unnamed group, then all items in one AddItems call. Returns true only if every item
    // was accepted. Call it once per object, since handles are appended and not cleared.
    bool Create(IOPCGroups* groups, const wchar_t* itemId, LONG count) {
        VARIANT name = Missing();
        if (FAILED(groups->Add(name, group.Put()))) return false;
        ComPtr<OPCItems> items;
        if (FAILED(group->get_OPCItems(items.Put()))) return false;
        SafeArray ids = SafeArray::Create(VT_BSTR, static_cast<ULONG>(count));
        SafeArray clients = SafeArray::Create(VT_I4, static_cast<ULONG>(count));
        {
            // The inner scope ends the element accessors before the arrays are handed to AddItems.
            SafeArrayData<BSTR> id(ids.Get());
            SafeArrayData<LONG> client(clients.Get());
            for (LONG i = 0; i < count; ++i) {
                // Each element needs a BSTR of its own even though the text is the same, because
                // destroying a VT_BSTR array frees every element.
                id[static_cast<size_t>(i)] = SysAllocString(itemId);
                client[static_cast<size_t>(i)] = i + 1;
            }
        }
        SAFEARRAY *idp = ids.Get(), *cp = clients.Get();
        SafeArray serverHandles, errors;
        if (FAILED(items->AddItems(count, &idp, &cp, serverHandles.Put(), errors.Put(), Missing(), Missing())))
            return false;
        SafeArrayData<LONG> h(serverHandles.Get());
        SafeArrayData<LONG> e(errors.Get());
        for (LONG i = 0; i < count; ++i)
            if (SUCCEEDED(e[static_cast<size_t>(i)])) handles.push_back(static_cast<OPCHANDLE>(h[static_cast<size_t>(i)]));
        // Rejected items were skipped above, so one failure among 1000 leaves 999 handles and the
        // result is false.
        return static_cast<LONG>(handles.size()) == count;
    }
};

// The arguments of one data callback naming n items.
struct Callback {
    // The five vectors run in parallel: index i describes the same item in each, and Send takes
    // the item count from this one.
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;

    // The caller must supply at least n handles, as items[i] is not range-checked. Values are 0,
    // 0.5, 1.0 and so on; being VT_R8 they own nothing that would have to be cleared.
    Callback(const std::vector<OPCHANDLE>& items, size_t n) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        for (size_t i = 0; i < n; ++i) {
            handles.push_back(items[i]);
            VARIANT v;
            VariantInit(&v);
            V_VT(&v) = VT_R8;
            V_R8(&v) = 0.5 * static_cast<double>(i);
            values.push_back(v);
            qualities.push_back(0xC0);
            times.push_back(now);
            errors.push_back(S_OK);
        }
    }
    // Calls the sink directly on the caller's thread, playing the server's part. The vectors are
    // reused for every send, so a timed loop does not pay for preparing the input.
    HRESULT Send(IOPCDataCallback* sink, DWORD group) {
        return sink->OnDataChange(0, group, S_OK, S_OK, static_cast<DWORD>(handles.size()), handles.data(),
                                  values.data(), qualities.data(), times.data(), errors.data());
    }
    // The floor: the four event arrays built once, values copied.
    void BuildArrays() {
        const ULONG n = static_cast<ULONG>(handles.size());
        SafeArray h = SafeArray::Create(VT_I4, n), v = SafeArray::Create(VT_VARIANT, n),
                  q = SafeArray::Create(VT_I4, n), t = SafeArray::Create(VT_DATE, n);
        // The accessors are declared after the arrays and so are destroyed before them.
        SafeArrayData<LONG> hd(h.Get()), qd(q.Get());
        SafeArrayData<VARIANT> vd(v.Get());
        SafeArrayData<DATE> td(t.Get());
        for (ULONG i = 0; i < n; ++i) {
            hd[i] = static_cast<LONG>(handles[i]);
            // VariantCopy clears its destination first, so it relies on the new array's elements
            // starting out as VT_EMPTY.
            VariantCopy(&vd[i], &values[i]);
            // Qualities arrive as 16-bit WORDs and are widened here, because the event array holds
            // VT_I4 elements.
            qd[i] = qualities[i];
            td[i] = ToDate(times[i]);
        }
    }
};

}  // namespace bench
