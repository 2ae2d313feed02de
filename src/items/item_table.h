// ItemTable: the items of one collection in the order in which they were added, found by
// handle and by position.
//
// Entries sit in slots in order of addition, each holding one reference on its item. Removing
// an entry leaves a hole, so no entry moves; holes are closed in one pass once they outnumber
// the live entries, which keeps removal O(1) amortised and the slots within twice the live
// count. An open-addressing hash index (no allocation per entry) maps handles to slots. A Fenwick tree over the slots (1 per live entry)
// turns a position into its slot in O(log n) while there are holes, and a position is the slot
// itself when there are none. Every operation costs the same whatever the table's size, up to
// that logarithm; nothing copies or walks the whole table except ForEach and TakeAll.
//
// The table is not synchronised: the collection guards it with its own lock. It never calls
// into an item except AddRef/Release through its references and reading m_serverHandle, which
// is fixed before an item enters the table.
#pragma once
#include <windows.h>
#include <cstdint>
#include <vector>

#include "module/com_ptr.h"
#include "opcda.h"

class COPCItem;

class ItemTable {
public:
    ItemTable() noexcept;
    ~ItemTable();
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    size_t Count() const noexcept { return m_live; }
    // Room for `more` appends, so that a batch allocates once; false when out of memory.
    bool Reserve(size_t more) noexcept;
    // Appends at the end of the order with a new reference; false (table unchanged) when out of
    // memory or when the handle is already listed.
    bool Append(COPCItem* item) noexcept;
    // The item with that handle, borrowed; null when none.
    COPCItem* Find(DWORD handle) const noexcept;
    // The item at a 0-based position in order of addition, borrowed; null when out of range.
    // A walk position after position (a script's For loop) costs O(1) per step also while
    // there are holes.
    COPCItem* At(size_t position) noexcept;
    // Takes the item with that handle out of the table, with the table's reference.
    ComPtr<COPCItem> Take(DWORD handle) noexcept;
    // Empties the table and gives back every item in order, with the table's references.
    void TakeAll(std::vector<ComPtr<COPCItem>>& out) noexcept;
    // Calls f(COPCItem*) for every item in order.
    template <class F>
    void ForEach(F&& f) const {
        for (const ComPtr<COPCItem>& slot : m_slots)
            if (slot) f(slot.Get());
    }
    // A server handle that is the m_serverHandle of no item in the table (sent for positions
    // whose handle names no item). O(1) unless the server has handed out the current one.
    OPCHANDLE Placeholder() noexcept;

private:
    // Handle -> slot, linear probing in a power-of-two array at most half full; key 0 marks a
    // free place (no handle is 0), and erasing shifts the following entries back, so there are
    // no tombstones.
    class Index {
    public:
        const uint32_t* Find(DWORD key) const noexcept;
        uint32_t* Find(DWORD key) noexcept {
            return const_cast<uint32_t*>(static_cast<const Index*>(this)->Find(key));
        }
        bool Reserve(size_t count) noexcept;  // room for count keys without growing
        bool Rehash(size_t count) noexcept;   // the smallest array for count keys
        size_t Capacity() const noexcept { return m_entries.size(); }
        void Insert(DWORD key, uint32_t slot) noexcept;  // after Reserve(size + 1)
        void Erase(DWORD key) noexcept;
        void Release() noexcept;
        size_t Size() const noexcept { return m_size; }

    private:
        struct Entry {
            DWORD key;
            uint32_t slot;
        };
        // Fibonacci hashing: the top bits of the product, which every bit of the key reaches.
        size_t Home(DWORD key) const noexcept {
            return static_cast<uint32_t>(key * 0x9E3779B1u) >> m_shift;
        }
        std::vector<Entry> m_entries;
        size_t m_mask = 0;
        unsigned m_shift = 32;
        size_t m_size = 0;
    };

    static size_t LowBit(size_t i) noexcept { return i & (~i + 1); }
    size_t Prefix(size_t slots) const noexcept;  // live entries among the first `slots`
    size_t SlotOfPosition(size_t position) const noexcept;
    void Compact() noexcept;
    void Release() noexcept;  // frees every allocation once the table is empty

    std::vector<ComPtr<COPCItem>> m_slots;             // order of addition; null = hole
    std::vector<uint32_t> m_tree;                      // Fenwick tree over m_slots
    Index m_index;                                     // handle -> slot
    size_t m_live = 0;
    size_t m_lastPosition = SIZE_MAX;                  // the last position looked up ...
    size_t m_lastSlot = 0;                             // ... and its slot; SIZE_MAX: none
    OPCHANDLE m_placeholder = 0;
    size_t m_placeholderUses = 0;                      // live items whose m_serverHandle is it
};
