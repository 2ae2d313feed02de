// AsyncOperations: the bookkeeping of a group's asynchronous operations (reads, writes and
// refreshes) from the call that starts one to its completion, and what a lost connection does
// to them.
// - Every operation the server accepted and has not completed is pending, by the transaction
//   its completion carries (see PendingTransactions). The 1.0 path always keeps its reads: its
//   data stream carries a read's completion like a refresh's data. While the connection
//   recovers, both paths keep all three kinds, with the item handles a completion names.
// - At a loss the pending operations are taken (TakeLost); after it, with no lock held, they are
//   completed with the loss's error (CompleteLost): AsyncReadComplete and AsyncWriteComplete
//   with the error at every position, a refresh's DataChange with quality "not connected".
// - A completion of the lost server that still comes is dropped, until the next connection.
// Guarded by the group's lock, which the object is given.
#pragma once
#include <utility>
#include <vector>
#include "groups/pending_transactions.h"
#include "module/recursive_lock.h"

class COPCGroup;

class AsyncOperations {
public:
    enum class Kind { Read, Write, Refresh };
    // A call under way: the list it is kept in (null: not kept) and the losses seen when it began.
    struct Booking {
        Kind kind;
        PendingTransactions* pending;
        DWORD connection;
    };

    AsyncOperations(COPCGroup& group, RecursiveLock& lock) noexcept : m_group(group), m_lock(lock) {}
    AsyncOperations(const AsyncOperations&) = delete;
    AsyncOperations& operator=(const AsyncOperations&) = delete;

    // Brackets the call that starts an operation: Begin before it (keep: whether the operation
    // is kept at all), End after it with the call's result, the transaction the completion will
    // carry and the item handles of the positions the server accepted. An operation accepted by
    // a server that was lost before the call returned is completed with the loss's error at once.
    Booking Begin(Kind kind, bool keep) noexcept;
    void End(const Booking& booking, HRESULT hr, DWORD transaction, std::vector<DWORD> items) noexcept;

    // A server's completion of an operation of that kind: false when the operation was already
    // completed with a loss's error, or when it names none the client started and has not seen
    // completed (the server's completion is then dropped, an unknown one with its ERROR line);
    // *known tells whether it named an operation of that kind at all.
    bool TakeCompletion(Kind kind, DWORD transaction, bool* known = nullptr) noexcept;
    // The same for a cancel's completion, of an operation of any kind.
    bool TakeCancelCompletion(DWORD transaction) noexcept;
    // A cancel the server does not complete: the operation ends here. A read keeps its
    // transaction, by which the 1.0 data stream still tells a late completion of it, but nothing
    // of it is completed at a loss.
    void Cancelled(DWORD transaction) noexcept;

    // Under the lock. At a loss: every pending operation is taken, to be completed with error.
    // At the next connection: the lost server's late completions can no longer come. And
    // every operation forgotten (the group unsubscribed or unbound).
    void TakeLostLocked(HRESULT error) noexcept;
    void RestoredLocked() noexcept;
    void ForgetLocked() noexcept;

    // Raises the completions of the operations the loss took (no lock held; after the loss).
    void CompleteLost() noexcept;

private:
    struct LostOperation {
        Kind kind;
        PendingTransactions::Entry operation;
        HRESULT error;
    };
    PendingTransactions& PendingOf(Kind kind) noexcept;
    int TakeLostLocked(const Kind* kind, DWORD transaction) noexcept;
    static void TraceUnknownCompletion(DWORD transaction) noexcept;

    COPCGroup& m_group;
    RecursiveLock& m_lock;
    PendingTransactions m_pendingReads;
    PendingTransactions m_pendingWrites;
    PendingTransactions m_pendingRefreshes;
    // Taken from the pending ones at the loss (a server's completion still under way then takes
    // its operation back), then completed with the error; the transactions so completed, until
    // the next connection, so that a late completion of the lost server is dropped.
    std::vector<LostOperation> m_lostOperations;
    std::vector<std::pair<Kind, DWORD>> m_failedOperations;
    DWORD m_connection = 0;          // counts the losses (an operation's call may span one)
    HRESULT m_lastLossError = S_OK;  // the error of the latest loss
    bool m_lost = false;             // from a loss to the next connection
};
