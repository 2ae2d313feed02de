// ItemTable: the items of one collection in the order in which they were added, found by
// handle and by position.
//
// Entries sit in slots in order of addition, each holding one reference on its item. Removing
// an entry leaves a hole, so no entry moves; holes are closed in one pass once they outnumber
// the live entries, which keeps removal O(1) amortised and the slots within twice the live
// count. A handle is found through the process-wide item handle table, and a listed item
// carries its table and slot (COPCItem::m_table, m_slot), so the table keeps no index of its
// own. A Fenwick tree over the slots (1 per live entry) turns a position into its slot in
// O(log n) while there are holes, and a position is the slot itself when there are none. Every
// operation costs the same whatever the table's size, up to that logarithm; nothing copies or
// walks the whole table except ForEach and TakeAll.
//
// The table is not synchronised: the collection guards it with its own lock, which also guards
// the m_table and m_slot of the items listed in it. It never calls into an item except
// AddRef/Release through its references and reading m_serverHandle, which is fixed before an
// item enters the table.
#pragma once
#include <windows.h>
#include <cstdint>
#include <vector>

#include "module/com_ptr.h"
#include "module/handle_table.h"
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
    // memory or when the item is already listed (here or in another table).
    bool Append(COPCItem* item) noexcept;
    // The item with that handle, borrowed; null when no item of this table has it.
    COPCItem* Find(DWORD handle) const noexcept;
    // The same for a batch of handles, under one hold of the item handle table's lock (see
    // HandleTable::Batch: no item may be made or destroyed on the thread meanwhile).
    class Lookup {
    public:
        explicit Lookup(const ItemTable& table) noexcept;
        COPCItem* Find(DWORD handle) noexcept;

    private:
        const ItemTable& m_table;
        HandleTable<COPCItem>::Batch m_handles;
    };
    // The item at a 0-based position in order of addition, borrowed; null when out of range.
    // A walk position after position (a script's For loop) costs O(1) per step also while
    // there are holes.
    COPCItem* At(size_t position) noexcept;
    // Takes an item that Find returned out of the table, with the table's reference.
    ComPtr<COPCItem> Take(COPCItem* listed) noexcept;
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
    static size_t LowBit(size_t i) noexcept { return i & (~i + 1); }
    size_t Prefix(size_t slots) const noexcept;  // live entries among the first `slots`
    size_t SlotOfPosition(size_t position) const noexcept;
    void Compact() noexcept;
    void Forget(COPCItem* item) noexcept;  // the item leaves the table
    void Release() noexcept;  // frees every allocation once the table is empty

    std::vector<ComPtr<COPCItem>> m_slots;             // order of addition; null = hole
    std::vector<uint32_t> m_tree;                      // Fenwick tree over m_slots
    size_t m_live = 0;
    size_t m_lastPosition = SIZE_MAX;                  // the last position looked up ...
    size_t m_lastSlot = 0;                             // ... and its slot; SIZE_MAX: none
    OPCHANDLE m_placeholder = 0;
    size_t m_placeholderUses = 0;                      // live items whose m_serverHandle is it
};
