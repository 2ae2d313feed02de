// The asynchronous operations of one kind (reads, writes or refreshes) that a group's server
// accepted and has not completed yet, by the transaction that their completion carries.
//
// The server may complete an operation before the call that started it has returned (during
// the call, on any thread). So a call is bracketed by Begin and End: a completion that finds no
// entry while calls are under way is kept as early, and the End of its call then drops both.
// Not thread-safe: the group guards it with its own lock.
#pragma once
#include <utility>
#include <vector>
#include <windows.h>

class PendingTransactions {
public:
    struct Entry {
        DWORD transaction = 0;
        std::vector<DWORD> items;  // the item handles of a read or a write (empty: none to complete)
    };

    void Begin() noexcept { ++m_calls; }

    // The call of Begin ended; when the server accepted it, its transaction is pending from now
    // on unless its completion came first. Items are moved from. True when it was entered (it is
    // then the last entry).
    bool End(bool accepted, DWORD transaction, std::vector<DWORD>& items) noexcept {
        if (m_calls > 0) --m_calls;
        bool entered = false;
        if (accepted && !TakeEarly(transaction)) {
            try {
                m_entries.push_back(Entry{transaction, std::move(items)});
                entered = true;
            } catch (...) {
                // Without the entry the completion is taken for another kind; nothing is lost.
            }
        }
        if (m_calls == 0) m_early.clear();  // completions that no call of this kind started
        return entered;
    }

    // The entry End has just made, taken out again.
    Entry TakeLast() noexcept {
        Entry last = std::move(m_entries.back());
        m_entries.pop_back();
        return last;
    }

    // A completion with this transaction: true when it completes a pending operation or one
    // whose call has not yet returned.
    bool Complete(DWORD transaction) noexcept {
        if (Remove(transaction)) return true;
        if (m_calls == 0) return false;
        // A second completion of one whose call has not returned yet completes nothing.
        for (DWORD early : m_early)
            if (early == transaction) return false;
        try {
            m_early.push_back(transaction);
        } catch (...) {
        }
        return true;
    }

    // An operation that ended otherwise (cancelled): true when it was pending.
    bool Remove(DWORD transaction) noexcept {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->transaction == transaction) {
                m_entries.erase(it);
                return true;
            }
        }
        return false;
    }

    // An operation cancelled without a completion of its own: its transaction stays pending
    // (a late completion is still told by it), its item handles go.
    void ForgetItems(DWORD transaction) noexcept {
        for (Entry& entry : m_entries)
            if (entry.transaction == transaction) entry.items.clear();
    }

    // Every pending operation, taken out.
    std::vector<Entry> TakeAll() noexcept {
        std::vector<Entry> taken;
        taken.swap(m_entries);
        return taken;
    }

    bool Empty() const noexcept { return m_entries.empty(); }

private:
    bool TakeEarly(DWORD transaction) noexcept {
        for (auto it = m_early.begin(); it != m_early.end(); ++it) {
            if (*it == transaction) {
                m_early.erase(it);
                return true;
            }
        }
        return false;
    }

    int m_calls = 0;  // calls under way (a count: two client threads may call at once)
    std::vector<Entry> m_entries;
    std::vector<DWORD> m_early;
};
