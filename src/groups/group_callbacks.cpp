// COPCGroup as the sink of the OPC server's callbacks: IOPCDataCallback (2.0 path) and
// IAdviseSink with the two 1.0 streams. Each callback checks the group handle, resolves the
// item handles through the items collection (constant time), refreshes the item caches, builds
// the event arrays once and raises the events: DataChange, AsyncReadComplete,
// AsyncWriteComplete and AsyncCancelComplete on the group, GlobalDataChange on the collection.
// Callbacks arrive on the server's threads; no lock is held across a sink call.
#include <string>
#include <vector>

#include "convert/convert.h"
#include "groups/group.h"
#include "groups/groups.h"
#include "items/items.h"
#include "module/module.h"
#include "trace/frame.h"

namespace {

// The arrays of one event, lower bound 0, one element per position. Filled through the
// ResultArrays, then handed to owners whose pointers the raising operations pass on; the same
// arrays serve DataChange and GlobalDataChange.
class EventArrays {
public:
    EventArrays(const wchar_t* method, LONG count, bool values, bool errors) noexcept
        : m_method(method), m_count(count), m_handles(count), m_values(values ? count : 0),
          m_qualities(values ? count : 0), m_timeStamps(values ? count : 0),
          m_errors(errors ? count : 0) {}

    LONG Count() const noexcept { return m_count; }

    // A position that names an item: its client handle and the cache as just updated.
    void SetItem(LONG k, LONG clientHandle, VARIANT* value, WORD quality,
                 const FILETIME& timeStamp) noexcept {
        m_handles.Set(k, clientHandle);
        m_values.Move(k, value);
        m_qualities.Set(k, static_cast<LONG>(quality));
        m_timeStamps.Set(k, FileTimeToDate(timeStamp));
    }
    void SetHandle(LONG k, LONG clientHandle) noexcept { m_handles.Set(k, clientHandle); }
    void SetError(LONG k, HRESULT error) noexcept { m_errors.Set(k, static_cast<LONG>(error)); }

    // Ends the filling; an array that could not be made is traced ("contains a NULL") and
    // the event is raised all the same.
    void Finish(bool values, bool errors) noexcept {
        Take(m_handles, m_handlesArray, L"&psaHandles");
        if (values) {
            Take(m_values, m_valuesArray, L"&psaValues");
            Take(m_qualities, m_qualitiesArray, L"&psaQualities");
            Take(m_timeStamps, m_timeStampsArray, L"&psaTimestamps");
        }
        if (errors) Take(m_errors, m_errorsArray, L"&psaErrors");
    }

    SAFEARRAY* Handles() const noexcept { return m_handlesArray.Get(); }
    SAFEARRAY* Values() const noexcept { return m_valuesArray.Get(); }
    SAFEARRAY* Qualities() const noexcept { return m_qualitiesArray.Get(); }
    SAFEARRAY* TimeStamps() const noexcept { return m_timeStampsArray.Get(); }
    SAFEARRAY* Errors() const noexcept { return m_errorsArray.Get(); }

private:
    template <class T>
    void Take(ResultArray<T>& filled, SafeArray& owner, const wchar_t* name) noexcept {
        owner = SafeArray::Attach(filled.Detach());
        SAFEARRAY* pointer = owner.Get();
        CheckPtrPtr(m_method, name, &pointer, true);
    }

    const wchar_t* m_method;
    LONG m_count;
    ResultArray<LONG> m_handles;
    ResultArray<VARIANT> m_values;
    ResultArray<LONG> m_qualities;
    ResultArray<DATE> m_timeStamps;
    ResultArray<LONG> m_errors;
    SafeArray m_handlesArray, m_valuesArray, m_qualitiesArray, m_timeStampsArray, m_errorsArray;
};

// The cache update of one position: the value made fit for Automation once, stored in the
// item's cache, and a copy of it moved into the event array.
void UpdateAndPut(EventArrays& arrays, LONG k, COPCItem& item, const VARIANT& value,
                  WORD quality, const FILETIME& timeStamp) noexcept {
    Variant copy;
    copy.CopyFrom(&value);
    ToAutomationVariant(copy.Get());
    item.UpdateValue(*copy.Get(), quality, timeStamp);
    arrays.SetItem(k, item.ClientHandle(), copy.Get(), quality, timeStamp);
}

void TraceBadGroup(const wchar_t* method, DWORD group) noexcept {
    TraceError(L"%s 'Callback with invalid Group Handle=0x%08X'", method, group);
}

void TraceNoData(const wchar_t* method) noexcept {
    TraceOut(L"%s - No data received", method);
}

}  // namespace

// ---- raising operations ----

HRESULT COPCGroup::Fire_DataChange(LONG transactionID, LONG numItems, SAFEARRAY* clientHandles,
                                   SAFEARRAY* itemValues, SAFEARRAY* qualities,
                                   SAFEARRAY* timeStamps) noexcept {
    return Raise([&](IOPCGroupEvent* sink) {
        // Each sink gets its own copies of the pointers, so none can change another's.
        SAFEARRAY *h = clientHandles, *v = itemValues, *q = qualities, *t = timeStamps;
        return sink->DataChange(transactionID, numItems, &h, &v, &q, &t);
    });
}

HRESULT COPCGroup::Fire_AsyncReadComplete(LONG transactionID, LONG numItems,
                                          SAFEARRAY* clientHandles, SAFEARRAY* itemValues,
                                          SAFEARRAY* qualities, SAFEARRAY* timeStamps,
                                          SAFEARRAY* errors) noexcept {
    return Raise([&](IOPCGroupEvent* sink) {
        SAFEARRAY *h = clientHandles, *v = itemValues, *q = qualities, *t = timeStamps, *e = errors;
        return sink->AsyncReadComplete(transactionID, numItems, &h, &v, &q, &t, &e);
    });
}

HRESULT COPCGroup::Fire_AsyncWriteComplete(LONG transactionID, LONG numItems,
                                           SAFEARRAY* clientHandles, SAFEARRAY* errors) noexcept {
    return Raise([&](IOPCGroupEvent* sink) {
        SAFEARRAY *h = clientHandles, *e = errors;
        return sink->AsyncWriteComplete(transactionID, numItems, &h, &e);
    });
}

HRESULT COPCGroup::Fire_AsyncCancelComplete(LONG transactionID) noexcept {
    return Raise([&](IOPCGroupEvent* sink) { return sink->AsyncCancelComplete(transactionID); });
}

// DataChange on the group, then GlobalDataChange on the collection while the group is bound.
void COPCGroup::RaiseDataChange(LONG transactionID, LONG numItems,
                                const EventArraysView& arrays) noexcept {
    Fire_DataChange(transactionID, numItems, arrays.handles, arrays.values, arrays.qualities,
                    arrays.timeStamps);
    ComPtr<COPCGroups> parent = Parent();
    if (!parent) return;
    SAFEARRAY *h = arrays.handles, *v = arrays.values, *q = arrays.qualities, *t = arrays.timeStamps;
    parent->Fire_GlobalDataChange(transactionID, ClientHandle(), numItems, &h, &v, &q, &t);
}

// ---- IOPCDataCallback (2.0 path) ----

STDMETHODIMP COPCGroup::OnDataChange(DWORD transaction, OPCHANDLE group, HRESULT, HRESULT,
                                     DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                                     WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
    MethodFrame frame(L"IOPCDataCallback::OnDataChange");
    if (group != m_handle) {
        TraceBadGroup(frame, group);
        return E_INVALIDARG;
    }
    if (count == 0) {
        TraceNoData(frame);
        return S_OK;
    }
    if (!clientItems || !values || !qualities || !timeStamps || !errors) {
        TraceError(L"%s 'Callback passed a NULL pointer.'", frame.Name());
        return E_POINTER;
    }
    if (count > static_cast<DWORD>(LONG_MAX)) return E_INVALIDARG;

    // The positions that name an item of the group, in callback order.
    std::vector<std::pair<DWORD, ComPtr<COPCItem>>> found;
    try {
        found.reserve(count);
        for (DWORD i = 0; i < count; ++i)
            if (ComPtr<COPCItem> item = m_pItems->LookupItem(clientItems[i]))
                found.emplace_back(i, std::move(item));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (found.size() < count)
        TraceError(L"%s 'Callback passed %d invalid item handles.'", frame.Name(),
                   static_cast<int>(count - found.size()));
    if (found.empty()) return S_OK;

    const LONG n = static_cast<LONG>(found.size());
    EventArrays arrays(frame, n, true, false);
    for (LONG k = 0; k < n; ++k) {
        const DWORD i = found[static_cast<size_t>(k)].first;
        UpdateAndPut(arrays, k, *found[static_cast<size_t>(k)].second.Get(), values[i], qualities[i],
                     timeStamps[i]);
    }
    arrays.Finish(true, false);
    RaiseDataChange(static_cast<LONG>(transaction), n,
                    {arrays.Handles(), arrays.Values(), arrays.Qualities(), arrays.TimeStamps()});
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnReadComplete(DWORD transaction, OPCHANDLE group, HRESULT, HRESULT,
                                       DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                                       WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
    MethodFrame frame(L"IOPCDataCallback::OnReadComplete");
    if (group != m_handle) {
        TraceBadGroup(frame, group);
        return E_INVALIDARG;
    }
    if (count == 0) {
        TraceNoData(frame);
        return S_OK;
    }
    if (!clientItems || !values || !qualities || !timeStamps || !errors) {
        TraceError(L"%s 'Callback passed a NULL pointer.'", frame.Name());
        return E_POINTER;
    }
    if (count > static_cast<DWORD>(LONG_MAX)) return E_INVALIDARG;

    const LONG n = static_cast<LONG>(count);
    EventArrays arrays(frame, n, true, true);
    for (LONG k = 0; k < n; ++k) {
        ComPtr<COPCItem> item = m_pItems->LookupItem(clientItems[k]);
        if (!item) {
            arrays.SetError(k, OPC_E_INVALIDHANDLE);
            continue;
        }
        arrays.SetError(k, errors[k]);
        if (FAILED(errors[k])) {
            arrays.SetHandle(k, item->ClientHandle());
            continue;
        }
        UpdateAndPut(arrays, k, *item.Get(), values[k], qualities[k], timeStamps[k]);
    }
    arrays.Finish(true, true);
    Fire_AsyncReadComplete(static_cast<LONG>(transaction), n, arrays.Handles(), arrays.Values(),
                           arrays.Qualities(), arrays.TimeStamps(), arrays.Errors());
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnWriteComplete(DWORD transaction, OPCHANDLE group, HRESULT,
                                        DWORD count, OPCHANDLE* clientItems, HRESULT* errors) {
    MethodFrame frame(L"IOPCDataCallback::OnWriteComplete");
    if (group != m_handle) {
        TraceBadGroup(frame, group);
        return E_INVALIDARG;
    }
    if (count == 0) {
        TraceNoData(frame);
        return S_OK;
    }
    if (!clientItems || !errors) {
        TraceError(L"%s 'Callback passed a NULL pointer.'", frame.Name());
        return E_POINTER;
    }
    if (count > static_cast<DWORD>(LONG_MAX)) return E_INVALIDARG;

    const LONG n = static_cast<LONG>(count);
    EventArrays arrays(frame, n, false, true);
    for (LONG k = 0; k < n; ++k) {
        ComPtr<COPCItem> item = m_pItems->LookupItem(clientItems[k]);
        // A failed write reports handle 0 on this path.
        arrays.SetHandle(k, item && SUCCEEDED(errors[k]) ? item->ClientHandle() : 0);
        arrays.SetError(k, item ? errors[k] : OPC_E_INVALIDHANDLE);
    }
    arrays.Finish(false, true);
    Fire_AsyncWriteComplete(static_cast<LONG>(transaction), n, arrays.Handles(), arrays.Errors());
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnCancelComplete(DWORD transaction, OPCHANDLE group) {
    MethodFrame frame(L"IOPCDataCallback::OnCancelComplete");
    if (group != m_handle) {
        TraceBadGroup(frame, group);
        return E_INVALIDARG;
    }
    Fire_AsyncCancelComplete(static_cast<LONG>(transaction));
    return frame.Succeed();
}

// ---- IAdviseSink (1.0 path) ----

STDMETHODIMP_(void) COPCGroup::OnViewChange(DWORD, LONG) {}
STDMETHODIMP_(void) COPCGroup::OnRename(IMoniker*) {}
STDMETHODIMP_(void) COPCGroup::OnSave() {}
STDMETHODIMP_(void) COPCGroup::OnClose() {}

// Until the 1.0 stream decoder lands, the 1.0 streams are ignored.
STDMETHODIMP_(void) COPCGroup::OnDataChange(FORMATETC*, STGMEDIUM*) {}
void COPCGroup::OnWriteComplete(FORMATETC*, STGMEDIUM*) noexcept {}
