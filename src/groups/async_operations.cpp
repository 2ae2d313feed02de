// The bookkeeping of a group's asynchronous operations (see async_operations.h).
#include "groups/async_operations.h"

#include "groups/event_arrays.h"
#include "groups/group.h"
#include "items/items.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

PendingTransactions& AsyncOperations::PendingOf(Kind kind) noexcept {
    switch (kind) {
    case Kind::Read: return m_pendingReads;
    case Kind::Write: return m_pendingWrites;
    default: return m_pendingRefreshes;
    }
}

AsyncOperations::Booking AsyncOperations::Begin(Kind kind, bool keep) noexcept {
    CsLock lock(m_lock);
    if (!keep) return {kind, nullptr, m_connection};
    PendingTransactions& pending = PendingOf(kind);
    pending.Begin();
    return {kind, &pending, m_connection};
}

void AsyncOperations::End(const Booking& booking, HRESULT hr, DWORD transaction,
                          std::vector<DWORD> items) noexcept {
    if (!booking.pending) return;
    bool lost = false;
    {
        CsLock lock(m_lock);
        // Accepted by a server that was lost before the call returned (the connection may even
        // be back by now): that server will never complete the operation.
        if (booking.pending->End(SUCCEEDED(hr), transaction, items) &&
            (m_lost || booking.connection != m_connection)) {
            try {
                m_lostOperations.push_back(
                    LostOperation{booking.kind, booking.pending->TakeLast(), m_lastLossError});
                lost = true;
            } catch (...) {
            }
        }
    }
    if (lost) CompleteLost();
}

void AsyncOperations::Cancelled(DWORD transaction) noexcept {
    CsLock lock(m_lock);
    m_pendingReads.ForgetItems(transaction);
    m_pendingWrites.Remove(transaction) || m_pendingRefreshes.Remove(transaction);
}

void AsyncOperations::TakeLostLocked(HRESULT error) noexcept {
    m_lock.AssertHeld();
    for (Kind kind : {Kind::Read, Kind::Write, Kind::Refresh}) {
        for (PendingTransactions::Entry& operation : PendingOf(kind).TakeAll()) {
            try {
                m_lostOperations.push_back(LostOperation{kind, std::move(operation), error});
            } catch (...) {
                // Out of memory: that operation's completion never comes, as without recovery.
            }
        }
    }
    ++m_connection;
    m_lastLossError = error;
    m_lost = true;
}

void AsyncOperations::RestoredLocked() noexcept {
    m_lock.AssertHeld();
    m_lost = false;
    m_failedOperations.clear();
}

void AsyncOperations::ForgetLocked() noexcept {
    m_lock.AssertHeld();
    for (Kind kind : {Kind::Read, Kind::Write, Kind::Refresh}) PendingOf(kind).TakeAll();
    m_lostOperations.clear();
    m_failedOperations.clear();
}

// Under the lock: an operation of the kind (any kind when null) that the loss took. 1: taken
// back from the loss (the server completed it after all); 0: completed with the loss's error
// already; -1: neither.
int AsyncOperations::TakeLostLocked(const Kind* kind, DWORD transaction) noexcept {
    m_lock.AssertHeld();
    auto matches = [&](Kind k, DWORD t) { return (!kind || k == *kind) && t == transaction; };
    for (auto it = m_lostOperations.begin(); it != m_lostOperations.end(); ++it) {
        if (matches(it->kind, it->operation.transaction)) {
            m_lostOperations.erase(it);
            return 1;
        }
    }
    for (auto it = m_failedOperations.begin(); it != m_failedOperations.end(); ++it) {
        if (matches(it->first, it->second)) {
            m_failedOperations.erase(it);
            return 0;
        }
    }
    return -1;
}

// A completion of a transaction the client never started (or one completed already) is dropped.
bool AsyncOperations::TakeCompletion(Kind kind, DWORD transaction, bool* known) noexcept {
    int lost;
    {
        CsLock lock(m_lock);
        lost = PendingOf(kind).Complete(transaction) ? 1 : TakeLostLocked(&kind, transaction);
    }
    if (known) *known = lost >= 0;
    // The 1.0 data stream asks for a read first, then for a refresh: the refresh's answer counts.
    if (lost < 0 && (kind != Kind::Read || !known)) TraceUnknownCompletion(transaction);
    return lost > 0;
}

bool AsyncOperations::TakeCancelCompletion(DWORD transaction) noexcept {
    int lost;
    {
        CsLock lock(m_lock);
        if (m_pendingReads.Remove(transaction) || m_pendingWrites.Remove(transaction) ||
            m_pendingRefreshes.Remove(transaction))
            return true;
        lost = TakeLostLocked(nullptr, transaction);
    }
    // A 2.0 refresh with transaction 0 is not kept: its cancellation is raised all the same.
    if (lost < 0 && transaction != 0) TraceUnknownCompletion(transaction);
    return lost > 0 || (lost < 0 && transaction == 0);
}

void AsyncOperations::TraceUnknownCompletion(DWORD transaction) noexcept {
    TraceError(log_wording::kUnknownCompletion,
               static_cast<unsigned>(transaction));
}

void AsyncOperations::CompleteLost() noexcept {
    std::vector<LostOperation> lost;
    {
        CsLock lock(m_lock);
        // A group removed or unsubscribed meanwhile completes nothing any more.
        if (!m_group.WantsCompletions()) m_lostOperations.clear();
        lost.swap(m_lostOperations);
        try {
            for (const LostOperation& op : lost) m_failedOperations.emplace_back(op.kind, op.operation.transaction);
        } catch (...) {
            // Without the mark a late completion of the lost server would follow the error one.
        }
    }
    if (lost.empty()) return;  // the common case: no line for a group without any
    MethodFrame frame(log_wording::kGroupCompleteLostOperations);
    constexpr WORD kNotConnected = 0x08;  // OPC_QUALITY_NOT_CONNECTED
    static const wchar_t* const kNames[] = {L"AsyncRead", L"AsyncWrite", L"AsyncRefresh"};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const DATE stamp = ClientDate(now, frame);
    COPCItems* items = m_group.Items();
    for (const LostOperation& op : lost) {
        if (!m_group.WantsCompletions()) break;  // removed or unsubscribed meanwhile
        const DWORD t = op.operation.transaction;
        const std::vector<DWORD>& handles = op.operation.items;
        auto trace = [&] {
            TraceError(L"%s, '%s Transaction=%u completed with Error=[0x%08X]: the connection was lost'",
                       frame.Name(), kNames[static_cast<int>(op.kind)], static_cast<unsigned>(t),
                       static_cast<unsigned>(op.error));
        };
        if (op.kind == Kind::Refresh) {
            // The refresh's data change: every active item, no value, quality "not connected".
            std::vector<ComPtr<COPCItem>> active;
            for (ComPtr<COPCItem>& item : items->Snapshot())
                if (item->IsActive()) active.push_back(std::move(item));
            if (active.empty()) continue;
            trace();
            const LONG n = static_cast<LONG>(active.size());
            EventArrays arrays(frame, n, true, false);
            for (LONG k = 0; k < n; ++k) {
                arrays.SetHandle(k, active[static_cast<size_t>(k)]->ClientHandle());
                arrays.PutUnknown(k, kNotConnected, stamp);
            }
            arrays.Finish(n);
            m_group.RaiseDataChange(static_cast<LONG>(t), n,
                                    {arrays.Handles(), arrays.Values(), arrays.Qualities(), arrays.TimeStamps()});
            continue;
        }
        if (handles.empty()) continue;  // none the server accepted, or cancelled
        trace();
        const LONG n = static_cast<LONG>(handles.size());
        const bool read = op.kind == Kind::Read;
        EventArrays arrays(frame, n, read, true);
        items->ForEachHandle(
            handles.size(), [&](size_t k) { return handles[k]; },
            [&](size_t i, COPCItem* item) {
                const LONG k = static_cast<LONG>(i);
                arrays.SetHandle(k, item ? item->ClientHandle() : 0);
                arrays.SetError(k, item ? op.error : OPC_E_INVALIDHANDLE);
                if (read) arrays.PutUnknown(k, kNotConnected, stamp);
            },
            nullptr, false);
        arrays.Finish(n);
        if (read)
            m_group.Fire_AsyncReadComplete(static_cast<LONG>(t), n, arrays.Handles(), arrays.Values(),
                                           arrays.Qualities(), arrays.TimeStamps(), arrays.Errors());
        else
            m_group.Fire_AsyncWriteComplete(static_cast<LONG>(t), n, arrays.Handles(), arrays.Errors());
    }
    frame.Succeed();
}
