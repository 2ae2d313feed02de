// COPCGroup: synchronous and asynchronous IO. Client item handles become the server's handles
// through the items collection; per-position results travel in Errors arrays.
#include <vector>

#include "convert/convert.h"
#include "groups/group.h"
#include "items/items.h"
#include "trace/frame.h"

namespace {

// The handle translation of the IO members: per position the server's handle, or a
// placeholder that names no item of the group where the client's handle names none. Resolved
// in one pass under the items collection's lock; no reference is kept on the items.
struct Positions {
    std::vector<OPCHANDLE> serverHandles;
    OPCHANDLE placeholder = 0;

    bool Named(LONG k) const noexcept {
        return serverHandles[static_cast<size_t>(k)] != placeholder;
    }
};

HRESULT Translate(COPCItems* collection, LONG count, SAFEARRAY* clientHandles,
                  Positions& out) noexcept {
    try {
        // One spare element, so that a count of 0 still passes a valid array to the server.
        out.serverHandles.resize(static_cast<size_t>(count) + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ArrayReader<LONG> handles(clientHandles);
    OPCHANDLE* server = out.serverHandles.data();
    const OPCHANDLE& placeholder = out.placeholder;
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
    if (!serverErrors) return frame.Failed(call, E_POINTER);
    ResultArray<LONG> errors(count);
    if (!errors.Valid()) return E_OUTOFMEMORY;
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
        if (values->cbElements != sizeof(VARIANT) || FAILED(SafeArrayGetVartype(values, &type)) ||
            type != VT_VARIANT) {
            TraceError(L"%s, %s is not an array of VARIANTs.", method, L"ppValues");
            errorinfo::NoteText(L"%s is not an array of VARIANTs.", L"ppValues");
            m_status = E_INVALIDARG;
            return;
        }
        m_data = static_cast<VARIANT*>(m_access.Data());
        m_status = S_OK;
    }

    HRESULT Status() const noexcept { return m_status; }
    VARIANT* Data() const noexcept { return m_data; }

private:
    SafeArrayAccess m_access;
    VARIANT* m_data = nullptr;
    HRESULT m_status = E_UNEXPECTED;
};

// The item handles of the positions that name an item and that the server accepted, for the
// bookkeeping of an asynchronous read or write.
std::vector<DWORD> AcceptedItems(SAFEARRAY* clientHandles, const Positions& positions, LONG count,
                                 const HRESULT* serverErrors) noexcept {
    std::vector<DWORD> items;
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
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ServerHandles)))
        return E_INVALIDARG;
    ComPtr<IOPCSyncIO> syncIO = SyncIO();
    if (!syncIO) return NotBound(frame, L"IOPCSyncIO", E_NOINTERFACE);

    Positions positions;
    HRESULT hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    ItemStates states(static_cast<DWORD>(NumItems));
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"SyncIO::Read", [&] {
        return syncIO->Read(SourceOf(Source), static_cast<DWORD>(NumItems),
                            positions.serverHandles.data(), states.Put(), serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!states || !serverErrors) return frame.Failed(L"SyncIO::Read", E_POINTER);

    const bool wantQualities = !IsOmitted(Qualities, false);
    const bool wantTimeStamps = !IsOmitted(TimeStamps, false);
    ResultArray<VARIANT> values(NumItems);
    ResultArray<LONG> errors(NumItems);
    ResultArray<SHORT> qualities(NumItems);
    ResultArray<DATE> timeStamps(NumItems);
    if (!values.Valid() || !errors.Valid() || !qualities.Valid() || !timeStamps.Valid())
        return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) {
        HRESULT code = positions.Named(k) ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        if (SUCCEEDED(code)) {
            // A value the client cannot be given fails its position (and leaves its cache).
            const HRESULT given = ToClientValue(&states[static_cast<DWORD>(k)].vDataValue);
            if (FAILED(given)) {
                TraceRefusedValue(frame, k, given);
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
                if (!item || item->m_serverHandle != positions.serverHandles[i] ||
                    FAILED(serverErrors[k]))
                    return;
                const OPCITEMSTATE& state = states[k];
                if (item->SetCacheLocked(state.vDataValue, state.wQuality, state.ftTimeStamp))
                    return;
                try {
                    deferred.emplace_back(k, ComPtr<COPCItem>(item));
                } catch (...) {
                }
            },
            nullptr, false);
    }
    for (const auto& [k, item] : deferred)
        item->UpdateFromItemState(states[k]);
    for (LONG k = 0; k < NumItems; ++k) {
        if (!positions.Named(k) || FAILED(serverErrors[k])) continue;
        OPCITEMSTATE& state = states[static_cast<DWORD>(k)];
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
        if (FAILED(block.Status())) return block.Status();
        hr = frame.Call(L"SyncIO::Write", [&] {
            return syncIO->Write(static_cast<DWORD>(NumItems), positions.serverHandles.data(),
                                 block.Data(), serverErrors.Put());
        });
    }
    if (FAILED(hr)) return hr;
    hr = BuildErrors(frame, L"SyncIO::Write", positions, NumItems, serverErrors.Get(), Errors);
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

// ---- asynchronous IO ----

// The asynchronous interface of the group's path, or E_NOINTERFACE with its line. `neither`
// names the interface in the line when the group has no asynchronous interface at all.
HRESULT COPCGroup::PathAsyncIO(const MethodFrame& frame, const wchar_t* neither,
                               ComPtr<IOPCAsyncIO2>& io2, ComPtr<IOPCAsyncIO>& io) noexcept {
    io2 = AsyncIO2();
    io = AsyncIO();
    if (!io2 && !io) return NotBound(frame, neither, E_NOINTERFACE);
    // A group must never call through the missing interface of its own path.
    if (m_useConnectionPoints && !io2) return frame.NoInterface(L"IOPCAsyncIO2", E_NOINTERFACE);
    if (!m_useConnectionPoints && !io) return frame.NoInterface(L"IOPCAsyncIO", E_NOINTERFACE);
    return S_OK;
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
    ComPtr<IOPCAsyncIO2> io2;
    ComPtr<IOPCAsyncIO> io;
    HRESULT hr = PathAsyncIO(frame, L"IAsyncIO", io2, io);
    if (FAILED(hr)) return hr;

    Positions positions;
    hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    frame.Invoke(L"AsyncIO::Read");
    // Every read is kept: its completion is told by it (on the 1.0 path also from a refresh's),
    // and one of a transaction the client never started is dropped. The items only for recovery.
    const bool tracking = TracksOperations();
    const AsyncBooking booking = BeginAsync(AsyncKind::Read, true);
    if (m_useConnectionPoints) {
        hr = io2->Read(static_cast<DWORD>(NumItems), positions.serverHandles.data(),
                       static_cast<DWORD>(TransactionID), cancel, serverErrors.Put());
    } else {
        DWORD connection;
        {
            CsLock lock(m_cs);
            connection = m_adviseCookie;
        }
        hr = io->Read(connection, OPC_DS_DEVICE, static_cast<DWORD>(NumItems),
                      positions.serverHandles.data(), cancel, serverErrors.Put());
    }
    // The read is booked by the transaction its completion carries: the client's on the 2.0
    // path, the server's (the CancelID) on the 1.0 path.
    EndAsync(booking, hr, m_useConnectionPoints ? static_cast<DWORD>(TransactionID) : *cancel,
             tracking ? AcceptedItems(ArrayOf(ServerHandles), positions, NumItems, serverErrors.Get())
                      : std::vector<DWORD>());
    if (FAILED(hr)) return frame.Failed(L"AsyncIO::Read", hr);
    hr = BuildErrors(frame, L"AsyncIO::Read", positions, NumItems, serverErrors.Get(), Errors);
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
    ComPtr<IOPCAsyncIO2> io2;
    ComPtr<IOPCAsyncIO> io;
    HRESULT hr = PathAsyncIO(frame, L"IOPCAsyncIO", io2, io);
    if (FAILED(hr)) return hr;

    Positions positions;
    hr = Translate(m_pItems.Get(), NumItems, ArrayOf(ServerHandles), positions);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    {
        ValuesBlock block(frame, ArrayOf(Values));
        if (FAILED(block.Status())) return block.Status();
        frame.Invoke(L"AsyncIO::Write");
        const bool tracking = TracksOperations();
        const AsyncBooking booking = BeginAsync(AsyncKind::Write, true);
        if (m_useConnectionPoints) {
            hr = io2->Write(static_cast<DWORD>(NumItems), positions.serverHandles.data(),
                            block.Data(), static_cast<DWORD>(TransactionID), cancel,
                            serverErrors.Put());
        } else {
            DWORD connection;
            {
                CsLock lock(m_cs);
                connection = m_writeAdviseCookie;
            }
            hr = io->Write(connection, static_cast<DWORD>(NumItems),
                           positions.serverHandles.data(), block.Data(), cancel,
                           serverErrors.Put());
        }
        EndAsync(booking, hr, m_useConnectionPoints ? static_cast<DWORD>(TransactionID) : *cancel,
                 tracking ? AcceptedItems(ArrayOf(ServerHandles), positions, NumItems, serverErrors.Get())
                          : std::vector<DWORD>());
    }
    if (FAILED(hr)) return frame.Failed(L"AsyncIO::Write", hr);
    hr = BuildErrors(frame, L"AsyncIO::Write", positions, NumItems, serverErrors.Get(), Errors);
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
    ComPtr<IOPCAsyncIO2> io2;
    ComPtr<IOPCAsyncIO> io;
    HRESULT hr = PathAsyncIO(frame, m_useConnectionPoints ? L"IOPCAsyncIO2" : L"IOPCAsyncIO", io2, io);
    if (FAILED(hr)) return hr;
    DWORD* cancel = reinterpret_cast<DWORD*>(CancelID);
    // A 2.0 refresh with transaction 0 is not kept: its completion cannot be told from the
    // subscription's own data changes.
    const AsyncBooking booking = BeginAsync(AsyncKind::Refresh, TransactionID != 0 || !m_useConnectionPoints);
    if (m_useConnectionPoints) {
        hr = frame.Call(L"AsyncIO::Refresh", [&] {
            return io2->Refresh2(SourceOf(Source), static_cast<DWORD>(TransactionID), cancel);
        });
    } else {
        DWORD connection;
        {
            CsLock lock(m_cs);
            connection = m_adviseCookie;
        }
        hr = frame.Call(L"AsyncIO::Refresh",
                        [&] { return io->Refresh(connection, SourceOf(Source), cancel); });
    }
    EndAsync(booking, hr, m_useConnectionPoints ? static_cast<DWORD>(TransactionID) : *cancel, {});
    if (FAILED(hr)) return hr;
    CheckLongPtr(frame, L"pCancelID", CancelID, true);
    return frame.Succeed();
}

STDMETHODIMP COPCGroup::AsyncCancel(LONG CancelID) {
    MethodFrame frame(L"COPCGroup::AsyncCancel");
    if (!IsBound()) return E_FAIL;
    TraceArgLong(frame, L"CancelID", CancelID);
    ComPtr<IOPCAsyncIO2> io2;
    ComPtr<IOPCAsyncIO> io;
    HRESULT hr = PathAsyncIO(frame, m_useConnectionPoints ? L"IOPCAsyncIO2" : L"IOPCAsyncIO", io2, io);
    if (FAILED(hr)) return hr;
    hr = frame.Call(L"AsyncIO::Cancel", [&] {
        return m_useConnectionPoints ? io2->Cancel2(static_cast<DWORD>(CancelID))
                                     : io->Cancel(static_cast<DWORD>(CancelID));
    });
    if (FAILED(hr)) return hr;
    if (!m_useConnectionPoints) {
        // The 1.0 path has no cancel completion: the operation ends here. A read keeps its
        // transaction, by which the data stream still tells a late completion of it, but
        // nothing of it is completed at a loss.
        const DWORD transaction = static_cast<DWORD>(CancelID);
        CsLock lock(m_cs);
        m_pendingReads.ForgetItems(transaction);
        m_pendingWrites.Remove(transaction) || m_pendingRefreshes.Remove(transaction);
    }
    return frame.Succeed();
}
