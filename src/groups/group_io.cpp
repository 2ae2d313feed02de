// COPCGroup: synchronous and asynchronous IO. Client item handles become the server's handles
// through the items collection; per-position results travel in Errors arrays.
#include <vector>

#include "convert/convert.h"
#include "groups/group.h"
#include "groups/server_group_path.h"
#include "items/items.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

namespace {

// The handle translation of the IO members: per position the server's handle, or a
// placeholder that names no item of the group where the client's handle names none. Resolved
// in one pass under the items collection's lock; no reference is kept on the items.
struct Positions {
    // Holds count + 1 elements once Translate has run. The last one stays 0 and lies outside the
    // count passed to the server.
    std::vector<OPCHANDLE> serverHandles;
    // Translate hands the address of this field to ForEachHandle, and the field is read back for
    // the positions that have no item.
    OPCHANDLE placeholder = 0;

    // A position counts as named when its stored handle differs from the placeholder, so the test
    // holds only while the placeholder equals no server handle in the group. With a placeholder of
    // 7 and stored handles 3, 7 and 5, positions 0 and 2 are named and position 1 is not.
    bool Named(LONG k) const noexcept {
        return serverHandles[static_cast<size_t>(k)] != placeholder;
    }
};

// Only handle numbers leave this function, so an item may be removed as soon as it returns.
// Callers that need the item again, as SyncRead does for the caches, have to look it up once more
// and compare its server handle with the one stored here.
HRESULT Translate(COPCItems* collection, LONG count, SAFEARRAY* clientHandles,
                  Positions& out) noexcept {
    try {
        // One spare element, so that a count of 0 still passes a valid array to the server.
        out.serverHandles.resize(static_cast<size_t>(count) + 1);
    } catch (...) {
        // The function is noexcept, so an exception from the allocation has to become a result
        // code here.
        return E_OUTOFMEMORY;
    }
    ArrayReader<LONG> handles(clientHandles);
    // Taken after the resize. The vector is not resized again, so the pointer stays valid while
    // the callback writes through it.
    OPCHANDLE* server = out.serverHandles.data();
    // A reference and not a copy: ForEachHandle receives the address of the field, and a copy made
    // here would still hold the initial 0 when the callback stores it.
    const OPCHANDLE& placeholder = out.placeholder;
    // The first callback supplies the client's handle for position k, and the second receives the
    // item found for it, or null. Duplicate client handles are harmless to the mapping, because
    // each position is written separately.
    collection->ForEachHandle(
        static_cast<size_t>(count), [&](size_t k) { return handles[static_cast<LONG>(k)]; },
        [&](size_t k, COPCItem* item) { server[k] = item ? item->m_serverHandle : placeholder; },
        &out.placeholder);
    return S_OK;
}

// The Errors output of the batch members from the server's answer to `call`: the server's code,
// or OPC_E_INVALIDHANDLE where the position has no item. A server that returned no error array
// fails the member with E_POINTER.
HRESULT BuildErrors(const MethodFrame& frame, const wchar_t* call, const Positions& positions,
                    LONG count, const HRESULT* serverErrors, SAFEARRAY** out) noexcept {
    // Tested before anything is allocated or indexed, because a server may report success and
    // still hand back no array.
    if (!serverErrors) return frame.Failed(call, E_POINTER);
    ResultArray<LONG> errors(count);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    // The server's own code for a placeholder position is ignored. With position 0 named, position
    // 1 not, and S_OK from the server for both, the client gets S_OK and OPC_E_INVALIDHANDLE.
    for (LONG k = 0; k < count; ++k)
        errors.Set(k, positions.Named(k) ? serverErrors[k] : OPC_E_INVALIDHANDLE);
    *out = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", out, true);
    return S_OK;
}

// Direct access to the Values block of the writes for the duration of the server call. The
// server reads count VARIANTs from the first stored element, so an array of any other element
// type (whose bytes would be read as VARIANTs, beyond its end) is refused.
class ValuesBlock {
public:
    // A constructor cannot return a result, so the outcome is kept in m_status. Callers must test
    // Status() before they use Data(), which stays null on each failing path.
    ValuesBlock(const wchar_t* method, SAFEARRAY* values) noexcept {
        if (FAILED(m_access.Begin(values))) {
            TraceError(L"'%s, 'ppValues SafeArrayAccessData Failed'", method);
            m_status = E_UNEXPECTED;
            return;
        }
        LONG lower = 0;
        if (FAILED(SafeArrayGetLBound(values, 1, &lower))) {
            TraceError(L"'%s, 'ppValues SafeArrayGetLBound Failed'", method);
            m_status = E_UNEXPECTED;
            return;
        }
        VARTYPE type = VT_EMPTY;
        // Both size and type are tested. Ten LONGs take 40 bytes, while ten VARIANTs of 16 bytes
        // (32-bit) would be read as 160. The type test then refuses elements that merely happen to
        // have the size of a VARIANT.
        if (values->cbElements != sizeof(VARIANT) || FAILED(SafeArrayGetVartype(values, &type)) ||
            type != VT_VARIANT) {
            TraceError(L"%s, %s is not an array of VARIANTs.", method, L"ppValues");
            errorinfo::NoteText(L"%s is not an array of VARIANTs.", L"ppValues");
            m_status = E_INVALIDARG;
            return;
        }
        // This is the first stored element whatever the lower bound of the array is, which matches
        // the server's counting from 0.
        m_data = static_cast<VARIANT*>(m_access.Data());
        m_status = S_OK;
    }

    HRESULT Status() const noexcept { return m_status; }
    VARIANT* Data() const noexcept { return m_data; }

private:
    // A member, so that the access lasts as long as the block. That is why the writes put the
    // block in a scope of its own around the server call.
    SafeArrayAccess m_access;
    VARIANT* m_data = nullptr;
    HRESULT m_status = E_UNEXPECTED;
};

// The item handles of the positions that name an item and that the server accepted, for the
// bookkeeping of an asynchronous read or write.
std::vector<DWORD> AcceptedItems(SAFEARRAY* clientHandles, const Positions& positions, LONG count,
                                 const HRESULT* serverErrors) noexcept {
    std::vector<DWORD> items;
    // A failed call may leave no error array. The list is then empty, and the caller can still
    // close its booking with it.
    if (!serverErrors) return items;
    ArrayReader<LONG> handles(clientHandles);
    try {
        for (LONG k = 0; k < count; ++k)
            if (positions.Named(k) && SUCCEEDED(serverErrors[k]))
                items.push_back(static_cast<DWORD>(handles[k]));
    } catch (...) {
        items.clear();  // the completion then names no item; the error still reaches the client
    }
    return items;
}

OPCDATASOURCE SourceOf(short source) noexcept {
    // The short is widened with its sign and not checked against a range, so the value goes on to
    // the server as the client gave it.
    return static_cast<OPCDATASOURCE>(static_cast<LONG>(source));
}

}  // namespace

// ---- synchronous IO ----

STDMETHODIMP COPCGroup::SyncRead(short Source, LONG NumItems, SAFEARRAY** ServerHandles,
                                 SAFEARRAY** Values, SAFEARRAY** Errors, VARIANT* Qualities,
                                 VARIANT* TimeStamps) {
    MethodFrame frame(L"COPCGroup::SyncRead");
    if (!IsBound()) return E_FAIL;
    TraceArgShort(frame, L"Source", Source);
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppValues", Values, false)) return E_INVALIDARG;
    if (!CheckPtrPtr(frame, L"ppErrors", Errors, false)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pQualities", Qualities, false)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pTimeStamps", TimeStamps, false)) return E_INVALIDARG;
    *Values = nullptr;
    *Errors = nullptr;
    // Both outputs are null by now and are filled only at the very end, so a failure from here on
    // leaves the client without a half-built or stale array.
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ServerHandles)))
        return E_INVALIDARG;
    // The local reference keeps the interface alive through the call, even if the group is unbound
    // on another thread meanwhile.
    ComPtr<IOPCSyncIO> syncIO = SyncIO();
    if (!syncIO) return NotBound(frame, L"IOPCSyncIO", E_NOINTERFACE);

    Positions positions;
    // The translation is finished before the server is called, so the lock of the items collection
    // is not held while the server works.
    HRESULT hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    ItemStates states(static_cast<DWORD>(NumItems));
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(log_wording::kSyncRead, [&] {
        return syncIO->Read(SourceOf(Source), static_cast<DWORD>(NumItems),
                            positions.serverHandles.data(), states.Put(), serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    // Success without the two arrays is treated as a failure, since the loops below index both.
    if (!states || !serverErrors) return frame.Failed(log_wording::kSyncRead, E_POINTER);

    const bool wantQualities = !IsOmitted(Qualities, false);
    const bool wantTimeStamps = !IsOmitted(TimeStamps, false);
    // All four arrays are made before a cache is touched, so running out of memory here returns
    // with the caches as they were. The optional two are made even when the client omitted them.
    ResultArray<VARIANT> values(NumItems);
    ResultArray<LONG> errors(NumItems);
    ResultArray<SHORT> qualities(NumItems);
    ResultArray<DATE> timeStamps(NumItems);
    if (!values.Valid() || !errors.Valid() || !qualities.Valid() || !timeStamps.Valid())
        return E_OUTOFMEMORY;
    // This pass settles the code of each position and converts the values in place. Two later
    // passes, one for the caches and one for the outputs, rely on the codes it leaves in
    // serverErrors.
    for (LONG k = 0; k < NumItems; ++k) {
        HRESULT code = positions.Named(k) ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        if (SUCCEEDED(code)) {
            // A value the client cannot be given fails its position (and leaves its cache).
            const HRESULT given = ToClientValue(&states[static_cast<DWORD>(k)].vDataValue);
            if (FAILED(given)) {
                TraceRefusedValue(frame, k, given);
                // Stored in serverErrors as well as in code: the later passes test that array, so
                // one refused value keeps its position out of both the cache and the outputs.
                code = serverErrors[k] = given;
            }
        }
        errors.Set(k, code);
    }
    // The caches, in one pass under the items' locks: a position whose item has gone (or was
    // replaced) since the translation updates nothing.
    std::vector<std::pair<DWORD, ComPtr<COPCItem>>> deferred;
    {
        ArrayReader<LONG> handles(ArrayOf(ServerHandles));
        m_pItems->ForEachHandle(
            static_cast<size_t>(NumItems), [&](size_t k) { return handles[static_cast<LONG>(k)]; },
            [&](size_t i, COPCItem* item) {
                const DWORD k = static_cast<DWORD>(i);
                // The server handle shows whether this is still the item that was read. If a
                // client handle meant server handle 5 at the translation and now means 9, the
                // value belongs to the old item and is dropped. A position that was unnamed then
                // holds the placeholder, so an item added since under that client handle does not
                // match either.
                if (!item || item->m_serverHandle != positions.serverHandles[i] ||
                    FAILED(serverErrors[k]))
                    return;
                const OPCITEMSTATE& state = states[k];
                // A false result means the cache was not updated here. The item is then put aside
                // and updated after ForEachHandle has returned, with the ComPtr keeping it alive
                // until then.
                if (item->SetCacheLocked(state.vDataValue, state.wQuality, state.ftTimeStamp))
                    return;
                // An exception must not travel out through ForEachHandle. If the list cannot grow,
                // this item's cache keeps its old value and the read still delivers the new one to
                // the client.
                try {
                    deferred.emplace_back(k, ComPtr<COPCItem>(item));
                } catch (...) {
                }
            },
            nullptr, false);
    }
    // Has to run before the output loop, which moves vDataValue out of the state and would leave
    // nothing to cache.
    for (const auto& [k, item] : deferred)
        item->UpdateFromItemState(states[k]);
    for (LONG k = 0; k < NumItems; ++k) {
        // A skipped position keeps what its new array element held from the start; the Errors
        // entry tells the client why.
        if (!positions.Named(k) || FAILED(serverErrors[k])) continue;
        OPCITEMSTATE& state = states[static_cast<DWORD>(k)];
        // The 16 bits are kept as they are: a quality of 192 stays 192, and one above 32767 shows
        // as a negative SHORT.
        if (wantQualities) qualities.Set(k, static_cast<SHORT>(state.wQuality));
        if (wantTimeStamps) timeStamps.Set(k, ClientDate(state.ftTimeStamp, frame));
        values.Move(k, &state.vDataValue);
    }
    *Values = values.Detach();
    *Errors = errors.Detach();
    if (wantQualities) StoreArray(Qualities, qualities.Detach(), VT_I2);
    if (wantTimeStamps) StoreArray(TimeStamps, timeStamps.Detach(), VT_DATE);
    CheckPtrPtr(frame, L"ppValues", Values, true);
    CheckPtrPtr(frame, L"ppErrors", Errors, true);
    CheckVariantPtr(frame, L"pQualities", Qualities, true);
    CheckVariantPtr(frame, L"pTimeStamps", TimeStamps, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::SyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                                  SAFEARRAY** Errors) {
    MethodFrame frame(L"COPCGroup::SyncWrite");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", Errors, false)) return E_INVALIDARG;
    *Errors = nullptr;
    // Both arrays are held against the same count, because the server pairs handle k with value k
    // and reads NumItems of each.
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ServerHandles)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppValues", ArrayOf(Values)))
        return E_INVALIDARG;
    ComPtr<IOPCSyncIO> syncIO = SyncIO();
    if (!syncIO) return NotBound(frame, L"IOPCSyncIO", E_NOINTERFACE);

    Positions positions;
    HRESULT hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    {
        ValuesBlock block(frame, ArrayOf(Values));
        // A refused array returns before the server is called, so nothing has been written at this
        // point.
        if (FAILED(block.Status())) return block.Status();
        hr = frame.Call(log_wording::kSyncWrite, [&] {
            return syncIO->Write(static_cast<DWORD>(NumItems), positions.serverHandles.data(),
                                 block.Data(), serverErrors.Put());
        });
    }
    if (FAILED(hr)) return hr;
    // An item the server refused does not make the member fail. Its code is found in Errors, so a
    // client has to look there even after a success.
    hr = BuildErrors(frame, log_wording::kSyncWrite, positions, NumItems, serverErrors.Get(), Errors);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

// ---- asynchronous IO ----

HRESULT COPCGroup::AsyncPath(const MethodFrame& frame, const wchar_t* neither,
                             std::shared_ptr<ServerGroupPath>& path) noexcept {
    // The caller gets the same path object whose state is judged here. Holding it as a shared_ptr
    // keeps the two consistent even if the group takes another path before the call is made.
    path = Path();
    switch (path->AsyncState()) {
    case ServerGroupPath::Async::Ready: return S_OK;
    case ServerGroupPath::Async::None:
        // A caller may pass its own name for what is missing, as the read and the write do. With
        // null, as from the refresh and the cancel, the path names its interface.
        return NotBound(frame, neither ? neither : path->AsyncInterfaceName(), E_NOINTERFACE);
    default:
        // A group must never call through the missing interface of its own path.
        return frame.NoInterface(path->AsyncInterfaceName(), E_NOINTERFACE);
    }
}

STDMETHODIMP COPCGroup::AsyncRead(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Errors,
                                  LONG TransactionID, LONG* CancelID) {
    MethodFrame frame(L"COPCGroup::AsyncRead");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", Errors, false)) return E_INVALIDARG;
    TraceArgLong(frame, L"TransactionID", TransactionID);
    if (!CheckLongPtr(frame, L"pCancelID", CancelID, false)) return E_INVALIDARG;
    *Errors = nullptr;
    *CancelID = 0;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ServerHandles)))
        return E_INVALIDARG;
    std::shared_ptr<ServerGroupPath> path;
    HRESULT hr = AsyncPath(frame, log_wording::kEitherAsyncIO, path);
    if (FAILED(hr)) return hr;

    Positions positions;
    hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    // LONG and DWORD have the same size, so the server's cancel ID lands directly in the client's
    // variable. It was set to 0 above because End reads it below even when the call failed.
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    // Invoke and not Call, so that the booking is closed before a failure is reported further
    // down.
    frame.Invoke(log_wording::kAsyncRead);
    // Every read is kept: its completion is told by it (on the 1.0 path also from a refresh's),
    // and one of a transaction the client never started is dropped. The items only for recovery.
    const bool tracking = TracksOperations();
    // Begun before the call, since a completion can arrive on another thread before Read has
    // returned. End must follow on every outcome, with hr telling whether the operation is under
    // way.
    const AsyncOperations::Booking booking = m_operations.Begin(AsyncOperations::Kind::Read, true);
    hr = path->Read(static_cast<DWORD>(NumItems), positions.serverHandles.data(),
                    static_cast<DWORD>(TransactionID), cancel, serverErrors.Put());
    // The read is booked by the transaction its completion carries.
    m_operations.End(booking, hr, path->CompletionTransaction(static_cast<DWORD>(TransactionID), *cancel),
                     tracking ? AcceptedItems(ArrayOf(ServerHandles), positions, NumItems, serverErrors.Get())
                              : std::vector<DWORD>());
    if (FAILED(hr)) return frame.Failed(log_wording::kAsyncRead, hr);
    hr = BuildErrors(frame, log_wording::kAsyncRead, positions, NumItems, serverErrors.Get(), Errors);
    if (FAILED(hr)) return hr;
    CheckLongPtr(frame, L"pCancelID", CancelID, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::AsyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                                   SAFEARRAY** Errors, LONG TransactionID, LONG* CancelID) {
    MethodFrame frame(L"COPCGroup::AsyncWrite");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", Errors, false)) return E_INVALIDARG;
    TraceArgLong(frame, L"TransactionID", TransactionID);
    if (!CheckLongPtr(frame, L"pCancelID", CancelID, false)) return E_INVALIDARG;
    *Errors = nullptr;
    *CancelID = 0;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ServerHandles)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppValues", ArrayOf(Values)))
        return E_INVALIDARG;
    std::shared_ptr<ServerGroupPath> path;
    HRESULT hr = AsyncPath(frame, L"IOPCAsyncIO", path);
    if (FAILED(hr)) return hr;

    Positions positions;
    hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    {
        // The array is judged before Begin, so refusing it leaves no booking open. The booking is
        // opened and closed within the scope of the block.
        ValuesBlock block(frame, ArrayOf(Values));
        if (FAILED(block.Status())) return block.Status();
        frame.Invoke(log_wording::kAsyncWrite);
        const bool tracking = TracksOperations();
        const AsyncOperations::Booking booking = m_operations.Begin(AsyncOperations::Kind::Write, true);
        hr = path->Write(static_cast<DWORD>(NumItems), positions.serverHandles.data(), block.Data(),
                         static_cast<DWORD>(TransactionID), cancel, serverErrors.Put());
        m_operations.End(booking, hr, path->CompletionTransaction(static_cast<DWORD>(TransactionID), *cancel),
                         tracking ? AcceptedItems(ArrayOf(ServerHandles), positions, NumItems, serverErrors.Get())
                                  : std::vector<DWORD>());
    }
    if (FAILED(hr)) return frame.Failed(log_wording::kAsyncWrite, hr);
    hr = BuildErrors(frame, log_wording::kAsyncWrite, positions, NumItems, serverErrors.Get(), Errors);
    if (FAILED(hr)) return hr;
    CheckLongPtr(frame, L"pCancelID", CancelID, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::AsyncRefresh(short Source, LONG TransactionID, LONG* CancelID) {
    MethodFrame frame(L"COPCGroup::AsyncRefresh");
    if (!IsBound()) return E_FAIL;
    TraceArgShort(frame, L"Source", Source);
    TraceArgLong(frame, L"TransactionID", TransactionID);
    if (!CheckLongPtr(frame, L"pCancelID", CancelID, false)) return E_INVALIDARG;
    *CancelID = 0;
    std::shared_ptr<ServerGroupPath> path;
    HRESULT hr = AsyncPath(frame, nullptr, path);
    if (FAILED(hr)) return hr;
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    const DWORD transaction = static_cast<DWORD>(TransactionID);
    // Unlike reads and writes, which are kept in every case, a refresh is kept only if the path
    // asks for it for this transaction.
    const AsyncOperations::Booking booking =
        m_operations.Begin(AsyncOperations::Kind::Refresh, path->KeepsRefresh(transaction));
    hr = frame.Call(log_wording::kAsyncRefresh, [&] { return path->Refresh(SourceOf(Source), transaction, cancel); });
    // Closed before hr is tested, so a failed refresh ends its booking too. The item list is empty
    // because a refresh names no items.
    m_operations.End(booking, hr, path->CompletionTransaction(transaction, *cancel), {});
    if (FAILED(hr)) return hr;
    CheckLongPtr(frame, L"pCancelID", CancelID, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::AsyncCancel(LONG CancelID) {
    MethodFrame frame(L"COPCGroup::AsyncCancel");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"CancelID", CancelID);
    std::shared_ptr<ServerGroupPath> path;
    HRESULT hr = AsyncPath(frame, nullptr, path);
    if (FAILED(hr)) return hr;
    hr = frame.Call(log_wording::kAsyncCancel, [&] { return path->Cancel(static_cast<DWORD>(CancelID)); });
    // A refused cancel returns before the bookkeeping is touched, so the operation stays booked
    // and its completion can still be matched.
    if (FAILED(hr)) return hr;
    // Without a cancel completion the operation ends here.
    if (!path->CompletesCancel()) m_operations.Cancelled(static_cast<DWORD>(CancelID));
    return frame.Succeed();
}
