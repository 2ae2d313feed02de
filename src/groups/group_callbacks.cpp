// COPCGroup as the sink of the OPC server's callbacks: IOPCDataCallback (2.0 path) and
// IAdviseSink with the two 1.0 streams. Each callback checks the group handle, resolves the
// item handles through the items collection (constant time), refreshes the item caches, builds
// the event arrays once and raises the events: DataChange, AsyncReadComplete,
// AsyncWriteComplete and AsyncCancelComplete on the group, GlobalDataChange on the collection.
// Callbacks arrive on the server's threads; no lock is held across a sink call.
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/stream10.h"
#include "convert/stream10_variant.h"
#include "groups/group.h"
#include "groups/groups.h"
#include "items/items.h"
#include "module/module.h"
#include "trace/frame.h"

namespace {

// The arrays of one event, lower bound 0, one element per position, filled in place (their
// data stay accessed until Finish); the same arrays serve DataChange and GlobalDataChange.
class EventArrays {
public:
    EventArrays(const wchar_t* method, LONG count, bool values, bool errors) noexcept
        : m_method(method) {
        const ULONG n = static_cast<ULONG>(count);
        m_handles.Open(VT_I4, n);
        if (values) {
            m_values.Open(VT_VARIANT, n);
            m_qualities.Open(VT_I4, n);
            m_timeStamps.Open(VT_DATE, n);
        }
        if (errors) m_errors.Open(VT_I4, n);
    }

    // A position that names an item: its client handle and the cache as just updated. The
    // value is made fit for Automation in its array slot, and the item's cache takes a copy.
    void SetItem(LONG k, COPCItem& item, const VARIANT& value, WORD quality,
                 const FILETIME& timeStamp) noexcept {
        SetHandle(k, item.ClientHandle());
        if (VARIANT* slot = m_values.At<VARIANT>(k)) {
            if (SUCCEEDED(CopyVariant(slot, &value))) ToAutomationVariant(slot);
            item.UpdateValue(*slot, quality, timeStamp);
        } else {
            item.UpdateValue(value, quality, timeStamp);
        }
        if (LONG* q = m_qualities.At<LONG>(k)) *q = static_cast<LONG>(quality);
        if (DATE* t = m_timeStamps.At<DATE>(k)) *t = FileTimeToDate(timeStamp);
    }
    void SetHandle(LONG k, LONG clientHandle) noexcept {
        if (LONG* h = m_handles.At<LONG>(k)) *h = clientHandle;
    }
    void SetError(LONG k, HRESULT error) noexcept {
        if (LONG* e = m_errors.At<LONG>(k)) *e = static_cast<LONG>(error);
    }

    // Ends the filling; an array that could not be made is traced ("contains a NULL") and
    // the event is raised all the same.
    void Finish(bool values, bool errors) noexcept {
        m_handles.Close(m_method, L"&psaHandles");
        if (values) {
            m_values.Close(m_method, L"&psaValues");
            m_qualities.Close(m_method, L"&psaQualities");
            m_timeStamps.Close(m_method, L"&psaTimestamps");
        }
        if (errors) m_errors.Close(m_method, L"&psaErrors");
    }

    SAFEARRAY* Handles() const noexcept { return m_handles.array.Get(); }
    SAFEARRAY* Values() const noexcept { return m_values.array.Get(); }
    SAFEARRAY* Qualities() const noexcept { return m_qualities.array.Get(); }
    SAFEARRAY* TimeStamps() const noexcept { return m_timeStamps.array.Get(); }
    SAFEARRAY* Errors() const noexcept { return m_errors.array.Get(); }

private:
    struct Column {
        SafeArray array;
        void* data = nullptr;
        ULONG count = 0;

        void Open(VARTYPE type, ULONG n) noexcept {
            array = SafeArray::Create(type, n);
            if (array && FAILED(SafeArrayAccessData(array.Get(), &data))) {
                data = nullptr;
                array.Reset();
            }
            count = data ? n : 0;
        }
        template <class T>
        T* At(LONG k) const noexcept {
            return static_cast<ULONG>(k) < count ? static_cast<T*>(data) + k : nullptr;
        }
        void Close(const wchar_t* method, const wchar_t* name) noexcept {
            if (data) SafeArrayUnaccessData(array.Get());
            data = nullptr;
            count = 0;
            SAFEARRAY* pointer = array.Get();
            CheckPtrPtr(method, name, &pointer, true);
        }
        ~Column() {
            if (data) SafeArrayUnaccessData(array.Get());
        }
    };

    const wchar_t* m_method;
    Column m_handles, m_values, m_qualities, m_timeStamps, m_errors;
};

// The cache update of one position and its event elements.
void UpdateAndPut(EventArrays& arrays, LONG k, COPCItem& item, const VARIANT& value,
                  WORD quality, const FILETIME& timeStamp) noexcept {
    arrays.SetItem(k, item, value, quality, timeStamp);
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

namespace {

// The checks of the medium shared by both streams; false (after the ERROR line) ends the call.
bool CheckMedium(const wchar_t* method, FORMATETC* format, STGMEDIUM* medium) noexcept {
    if (!format || !medium) {
        TraceError(L"%s, 'pFE == NULL || pSTM == NULL'", method);
        return false;
    }
    if (format->tymed != TYMED_HGLOBAL) {
        TraceError(L"%s, 'TYMED_HGLOBAL != pFE->tymed'", method);
        return false;
    }
    if (!medium->hGlobal) {
        TraceError(L"%s, 'pSTM->hGlobal == NULL'", method);
        return false;
    }
    return true;
}

// The block of a global handle, locked for the life of the view, with its real size.
class GlobalView {
public:
    explicit GlobalView(HGLOBAL handle) noexcept : m_handle(handle) {
        m_size = GlobalSize(handle);
        m_data = static_cast<const uint8_t*>(GlobalLock(handle));
        if (!m_data) m_size = 0;
    }
    ~GlobalView() {
        if (m_data) GlobalUnlock(m_handle);
    }
    GlobalView(const GlobalView&) = delete;
    GlobalView& operator=(const GlobalView&) = delete;

    const uint8_t* Data() const noexcept { return m_data; }
    size_t Size() const noexcept { return m_size; }

private:
    HGLOBAL m_handle;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

void TraceBadStream(const wchar_t* method, const std::string& reason) noexcept {
    std::wstring text(reason.begin(), reason.end());
    TraceError(L"%s, 'Stream rejected: %s'", method, text.c_str());
}

}  // namespace

STDMETHODIMP_(void) COPCGroup::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
    MethodFrame frame(L"IAdviseSink::OnDataChange");
    if (!CheckMedium(frame, format, medium)) return;
    if (format->cfFormat != cfDataTime) {
        OnWriteComplete(format, medium);
        frame.Succeed();
        return;
    }

    stream10::DataStream stream;
    {
        GlobalView view(medium->hGlobal);
        std::string reason;
        if (!view.Data()) {
            TraceBadStream(frame, "the block cannot be locked");
            return;
        }
        bool decoded = false;
        try {
            decoded = stream10::DecodeDataStream(view.Data(), view.Size(), stream, reason);
        } catch (...) {
            reason = "out of memory";
        }
        if (!decoded) {
            TraceBadStream(frame, reason);
            return;
        }
    }
    if (stream.groupHandle != m_handle) {
        TraceBadGroup(frame, stream.groupHandle);
        return;
    }
    if (stream.items.empty()) {
        TraceNoData(frame);
        return;
    }
    if (stream.items.size() > static_cast<size_t>(LONG_MAX)) return;

    const LONG n = static_cast<LONG>(stream.items.size());
    EventArrays arrays(frame, n, true, true);
    for (LONG k = 0; k < n; ++k) {
        const stream10::DataItem& entry = stream.items[static_cast<size_t>(k)];
        ComPtr<COPCItem> item = m_pItems->LookupItem(entry.clientHandle);
        Variant value;
        HRESULT hr = item ? Stream10ValueToVariant(entry.value, value.Get()) : S_OK;
        if (!item || FAILED(hr)) {
            // An item whose value cannot be turned into a VARIANT keeps its cache.
            if (item) arrays.SetHandle(k, item->ClientHandle());
            arrays.SetError(k, item ? hr : OPC_E_INVALIDHANDLE);
            continue;
        }
        UpdateAndPut(arrays, k, *item.Get(), *value.Get(), entry.quality,
                     Stream10FileTime(entry.timeStamp));
        arrays.SetError(k, S_OK);
    }
    arrays.Finish(true, true);

    const DWORD t = stream.transactionId;
    bool readCompletion = false;
    if (t != 0) {
        CsLock lock(m_cs);
        if (m_readInProgress > 0) {
            // The completion of a read whose Read call has not yet been booked: the read
            // finds it there and removes it.
            readCompletion = true;
            try {
                m_pendingReads.push_back(t);
            } catch (...) {
            }
        } else {
            for (auto it = m_pendingReads.begin(); it != m_pendingReads.end();) {
                if (*it == t) {
                    it = m_pendingReads.erase(it);
                    readCompletion = true;
                } else {
                    ++it;
                }
            }
        }
    }
    if (readCompletion) {
        Fire_AsyncReadComplete(static_cast<LONG>(t), n, arrays.Handles(), arrays.Values(),
                               arrays.Qualities(), arrays.TimeStamps(), arrays.Errors());
    } else {
        RaiseDataChange(static_cast<LONG>(t), n,
                        {arrays.Handles(), arrays.Values(), arrays.Qualities(), arrays.TimeStamps()});
    }
    frame.Succeed();
}

void COPCGroup::OnWriteComplete(FORMATETC* format, STGMEDIUM* medium) noexcept {
    MethodFrame frame(L"COPCGroup::OnWriteComplete");
    if (!CheckMedium(frame, format, medium)) return;
    if (format->cfFormat != cfWriteComplete) {
        TraceError(L"%s, 'OPCSTMFORMATWRITECOMPLETE != pFE->cfFormat'", frame.Name());
        return;
    }
    stream10::WriteStream stream;
    {
        GlobalView view(medium->hGlobal);
        std::string reason;
        if (!view.Data()) {
            TraceBadStream(frame, "the block cannot be locked");
            return;
        }
        bool decoded = false;
        try {
            decoded = stream10::DecodeWriteStream(view.Data(), view.Size(), stream, reason);
        } catch (...) {
            reason = "out of memory";
        }
        if (!decoded) {
            TraceBadStream(frame, reason);
            return;
        }
    }
    if (stream.groupHandle != m_handle) {
        TraceBadGroup(frame, stream.groupHandle);
        return;
    }
    if (stream.items.empty()) {
        TraceNoData(frame);
        return;
    }
    if (stream.items.size() > static_cast<size_t>(LONG_MAX)) return;

    const LONG n = static_cast<LONG>(stream.items.size());
    EventArrays arrays(frame, n, false, true);
    for (LONG k = 0; k < n; ++k) {
        const stream10::WriteItem& entry = stream.items[static_cast<size_t>(k)];
        ComPtr<COPCItem> item = m_pItems->LookupItem(entry.clientHandle);
        arrays.SetHandle(k, item ? item->ClientHandle() : 0);
        arrays.SetError(k, item ? static_cast<HRESULT>(entry.error) : OPC_E_INVALIDHANDLE);
    }
    arrays.Finish(false, true);
    Fire_AsyncWriteComplete(static_cast<LONG>(stream.transactionId), n, arrays.Handles(),
                            arrays.Errors());
    frame.Succeed();
}
