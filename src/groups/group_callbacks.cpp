// COPCGroup as the sink of the OPC server's callbacks: IOPCDataCallback (2.0 path) and
// IAdviseSink with the two 1.0 streams. Each callback checks the group handle, then in one pass
// under the items collection's batch locks resolves the item handles (constant time each),
// refreshes the item caches and fills the event arrays, which are built once; then it raises
// the events: DataChange, AsyncReadComplete, AsyncWriteComplete and AsyncCancelComplete on the
// group, GlobalDataChange on the collection.
// Callbacks arrive on the server's threads; no lock is held across a sink call.
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/stream10.h"
#include "convert/stream10_variant.h"
#include "groups/event_arrays.h"
#include "groups/group.h"
#include "groups/groups.h"
#include "items/items.h"
#include "module/module.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

namespace {

// A position whose value and cache wait until the batch's locks are left, with a reference
// that keeps its item alive until then.
struct Deferred {
    LONG k;
    DWORD source;
    bool slotFilled;
    ComPtr<COPCItem> item;
};

// Records a deferred position (inside the batch; allocation only for such values). Without
// room for it the cache keeps its previous value and the event slot stays empty.
void Defer(std::vector<Deferred>& deferred, LONG k, DWORD source, bool slotFilled,
           COPCItem* item) noexcept {
    try {
        deferred.push_back({k, source, slotFilled, ComPtr<COPCItem>(item)});
    } catch (...) {
    }
}

void TraceBadGroup(const wchar_t* method, DWORD group) noexcept {
    TraceError(L"%s 'Callback with invalid Group Handle=0x%08X'", method, group);
}

void TraceNoData(const wchar_t* method) noexcept {
    TraceOut(L"%s - No data received", method);
}

// The first checks of a 2.0 data callback: false, with what the callback returns in `answer`,
// for another group's handle, an empty batch, a missing array or a count a LONG cannot hold.
bool CallbackBatchUsable(const wchar_t* method, OPCHANDLE group, OPCHANDLE own, DWORD count,
                         bool arraysGiven, HRESULT& answer) noexcept {
    answer = E_INVALIDARG;
    if (group != own) {
        TraceBadGroup(method, group);
        return false;
    }
    if (count == 0) {
        TraceNoData(method);
        answer = S_OK;
        return false;
    }
    if (!arraysGiven) {
        TraceError(L"%s 'Callback passed a NULL pointer.'", method);
        answer = E_POINTER;
        return false;
    }
    return count <= static_cast<DWORD>(LONG_MAX);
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
    HRESULT answer;
    if (!CallbackBatchUsable(frame, group, m_handle, count,
                             clientItems && values && qualities && timeStamps && errors, answer))
        return answer;
    // A refresh's data (transaction 0 is the subscription's own): dropped when the refresh was
    // completed with a loss's error already.
    if (transaction != 0 && !m_operations.TakeCompletion(AsyncOperations::Kind::Refresh, transaction)) return S_OK;

    // One pass under the batch locks: the positions that name an item of the group, in callback
    // order, go to the front of the arrays, and their caches are updated on the way.
    EventArrays arrays(frame, static_cast<LONG>(count), true, false);
    std::vector<Deferred> deferred;
    LONG n = 0;
    const size_t missing = m_pItems->ForEachHandle(
        count, [&](size_t i) { return clientItems[i]; },
        [&](size_t i, COPCItem* item) {
            if (!item) return;
            bool slotFilled = false;
            if (!arrays.PutItem(n, *item, values[i], qualities[i], timeStamps[i], slotFilled))
                Defer(deferred, n, static_cast<DWORD>(i), slotFilled, item);
            ++n;
        });
    for (const Deferred& d : deferred)
        arrays.PutDeferred(d.k, *d.item.Get(), values[d.source], qualities[d.source],
                           timeStamps[d.source], d.slotFilled);
    if (missing != 0)
        TraceError(L"%s 'Callback passed %d invalid item handles.'", frame.Name(),
                   static_cast<int>(missing));
    if (n == 0) return S_OK;
    arrays.Finish(n);
    RaiseDataChange(static_cast<LONG>(transaction), n,
                    {arrays.Handles(), arrays.Values(), arrays.Qualities(), arrays.TimeStamps()});
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnReadComplete(DWORD transaction, OPCHANDLE group, HRESULT, HRESULT,
                                       DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                                       WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
    MethodFrame frame(L"IOPCDataCallback::OnReadComplete");
    HRESULT answer;
    if (!CallbackBatchUsable(frame, group, m_handle, count,
                             clientItems && values && qualities && timeStamps && errors, answer))
        return answer;

    if (!m_operations.TakeCompletion(AsyncOperations::Kind::Read, transaction)) return S_OK;
    const LONG n = static_cast<LONG>(count);
    EventArrays arrays(frame, n, true, true);
    std::vector<Deferred> deferred;
    m_pItems->ForEachHandle(
        count, [&](size_t k) { return clientItems[k]; },
        [&](size_t i, COPCItem* item) {
            const LONG k = static_cast<LONG>(i);
            if (!item) {
                arrays.SetError(k, OPC_E_INVALIDHANDLE);
                return;
            }
            arrays.SetError(k, errors[k]);
            if (FAILED(errors[k])) {
                arrays.SetHandle(k, item->ClientHandle());
                return;
            }
            bool slotFilled = false;
            if (!arrays.PutItem(k, *item, values[k], qualities[k], timeStamps[k], slotFilled))
                Defer(deferred, k, static_cast<DWORD>(k), slotFilled, item);
        });
    for (const Deferred& d : deferred)
        arrays.PutDeferred(d.k, *d.item.Get(), values[d.source], qualities[d.source],
                           timeStamps[d.source], d.slotFilled);
    arrays.Finish(n);
    Fire_AsyncReadComplete(static_cast<LONG>(transaction), n, arrays.Handles(), arrays.Values(),
                           arrays.Qualities(), arrays.TimeStamps(), arrays.Errors());
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnWriteComplete(DWORD transaction, OPCHANDLE group, HRESULT,
                                        DWORD count, OPCHANDLE* clientItems, HRESULT* errors) {
    MethodFrame frame(L"IOPCDataCallback::OnWriteComplete");
    HRESULT answer;
    if (!CallbackBatchUsable(frame, group, m_handle, count, clientItems && errors, answer))
        return answer;
    if (!m_operations.TakeCompletion(AsyncOperations::Kind::Write, transaction)) return S_OK;

    const LONG n = static_cast<LONG>(count);
    EventArrays arrays(frame, n, false, true);
    m_pItems->ForEachHandle(
        count, [&](size_t k) { return clientItems[k]; },
        [&](size_t i, COPCItem* item) {
            const LONG k = static_cast<LONG>(i);
            // A failed write reports handle 0 on this path.
            arrays.SetHandle(k, item && SUCCEEDED(errors[k]) ? item->ClientHandle() : 0);
            arrays.SetError(k, item ? errors[k] : OPC_E_INVALIDHANDLE);
        });
    arrays.Finish(n);
    Fire_AsyncWriteComplete(static_cast<LONG>(transaction), n, arrays.Handles(), arrays.Errors());
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::OnCancelComplete(DWORD transaction, OPCHANDLE group) {
    MethodFrame frame(L"IOPCDataCallback::OnCancelComplete");
    if (group != m_handle) {
        TraceBadGroup(frame, group);
        return E_INVALIDARG;
    }
    if (!m_operations.TakeCancelCompletion(transaction)) return S_OK;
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
        TraceError(log_wording::kNoMedium, method);
        return false;
    }
    if (format->tymed != TYMED_HGLOBAL) {
        TraceError(log_wording::kMediumNotGlobal, method);
        return false;
    }
    if (!medium->hGlobal) {
        TraceError(log_wording::kMediumWithoutBlock, method);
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

// A 1.0 stream of this group, decoded from the medium's block: false, with its trace line, for a
// block that cannot be read, a stream that does not decode, another group's stream or an empty
// one (and, silently, a count a LONG cannot hold).
template <class Stream>
bool DecodeStream(const wchar_t* method, HGLOBAL block, OPCHANDLE own,
                  bool (*decode)(const uint8_t*, size_t, Stream&, std::string&), Stream& stream) {
    {
        GlobalView view(block);
        std::string reason;
        if (!view.Data()) {
            TraceBadStream(method, "the block cannot be locked");
            return false;
        }
        bool decoded = false;
        try {
            decoded = decode(view.Data(), view.Size(), stream, reason);
        } catch (...) {
            reason = "out of memory";
        }
        if (!decoded) {
            TraceBadStream(method, reason);
            return false;
        }
    }
    if (stream.groupHandle != own) {
        TraceBadGroup(method, stream.groupHandle);
        return false;
    }
    if (stream.items.empty()) {
        TraceNoData(method);
        return false;
    }
    return stream.items.size() <= static_cast<size_t>(LONG_MAX);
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
    if (!DecodeStream(frame, medium->hGlobal, m_handle, stream10::DecodeDataStream, stream)) return;

    const LONG n = static_cast<LONG>(stream.items.size());
    EventArrays arrays(frame, n, true, true);
    std::vector<Deferred> deferred;
    m_pItems->ForEachHandle(
        stream.items.size(), [&](size_t k) { return stream.items[k].clientHandle; },
        [&](size_t i, COPCItem* item) {
            const LONG k = static_cast<LONG>(i);
            const stream10::DataItem& entry = stream.items[i];
            // Decoded values are plain, strings or arrays of those: nothing here calls out.
            Variant value;
            HRESULT hr = item ? Stream10ValueToVariant(entry.value, value.Get()) : S_OK;
            if (!item || FAILED(hr)) {
                // An item whose value cannot be turned into a VARIANT keeps its cache.
                if (item) arrays.SetHandle(k, item->ClientHandle());
                arrays.SetError(k, item ? hr : OPC_E_INVALIDHANDLE);
                return;
            }
            bool slotFilled = false;
            if (!arrays.PutItem(k, *item, *value.Get(), entry.quality,
                                Stream10FileTime(entry.timeStamp), slotFilled))
                Defer(deferred, k, static_cast<DWORD>(i), slotFilled, item);
            arrays.SetError(k, S_OK);
        });
    for (const Deferred& d : deferred) {
        // Only the cache's previous value defers here; the value is decoded again.
        const stream10::DataItem& entry = stream.items[d.source];
        Variant value;
        Stream10ValueToVariant(entry.value, value.Get());
        arrays.PutDeferred(d.k, *d.item.Get(), *value.Get(), entry.quality,
                           Stream10FileTime(entry.timeStamp), d.slotFilled);
    }
    arrays.Finish(n);

    const DWORD t = stream.transactionId;
    bool readCompletion = false;
    if (t != 0) {
        // A read's completion (also one whose Read call has not returned yet), else a refresh's;
        // dropped when the operation was completed with a loss's error already.
        bool raise = m_operations.TakeCompletion(AsyncOperations::Kind::Read, t, &readCompletion);
        if (!readCompletion) raise = m_operations.TakeCompletion(AsyncOperations::Kind::Refresh, t);
        if (!raise) return;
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
        TraceError(log_wording::kNotWriteComplete, frame.Name());
        return;
    }
    stream10::WriteStream stream;
    if (!DecodeStream(frame, medium->hGlobal, m_handle, stream10::DecodeWriteStream, stream)) return;
    if (!m_operations.TakeCompletion(AsyncOperations::Kind::Write, stream.transactionId)) return;

    const LONG n = static_cast<LONG>(stream.items.size());
    EventArrays arrays(frame, n, false, true);
    m_pItems->ForEachHandle(
        stream.items.size(), [&](size_t k) { return stream.items[k].clientHandle; },
        [&](size_t i, COPCItem* item) {
            const LONG k = static_cast<LONG>(i);
            const stream10::WriteItem& entry = stream.items[i];
            arrays.SetHandle(k, item ? item->ClientHandle() : 0);
            arrays.SetError(k, item ? static_cast<HRESULT>(entry.error) : OPC_E_INVALIDHANDLE);
        });
    arrays.Finish(n);
    Fire_AsyncWriteComplete(static_cast<LONG>(stream.transactionId), n, arrays.Handles(),
                            arrays.Errors());
    frame.Succeed();
}
