// ItemTable: slots in order of addition and a Fenwick tree for positions.
#include "items/item_table.h"

#include <algorithm>

#include "items/items.h"

ItemTable::ItemTable() noexcept = default;
ItemTable::~ItemTable() {
    // An item that outlives the table must not name it: another table may take its address.
    for (ComPtr<COPCItem>& slot : m_slots)
        if (slot) Forget(slot.Get());
}

bool ItemTable::Reserve(size_t more) noexcept {
    try {
        m_slots.reserve(m_slots.size() + more);
        m_tree.reserve(m_slots.size() + more);
    } catch (...) {
        return false;
    }
    return true;
}

bool ItemTable::Append(COPCItem* item) noexcept {
    if (!item || item->Handle() == 0 || item->m_table || m_slots.size() >= UINT32_MAX)
        return false;
    const uint32_t slot = static_cast<uint32_t>(m_slots.size());
    try {
        // Grow both first, so that a failure leaves the table as it was.
        if (m_slots.size() == m_slots.capacity()) m_slots.reserve(m_slots.size() * 2 + 16);
        if (m_tree.size() == m_tree.capacity()) m_tree.reserve(m_tree.size() * 2 + 16);
    } catch (...) {
        return false;
    }
    item->m_slot = slot;
    item->m_table = this;
    // Node slot+1 of the tree covers the slots (slot+1 - lowbit, slot]: all of them live while
    // there are no holes, else all but the new one are already counted in the prefixes.
    const size_t node = slot + 1;
    const size_t covered = m_live == m_slots.size()
                               ? LowBit(node)
                               : 1 + Prefix(node - 1) - Prefix(node - LowBit(node));
    m_slots.emplace_back(item);
    m_tree.push_back(static_cast<uint32_t>(covered));
    ++m_live;
    if (item->m_serverHandle == m_placeholder) ++m_placeholderUses;
    return true;
}

COPCItem* ItemTable::Find(DWORD handle) const noexcept { return Lookup(*this).Find(handle); }

ItemTable::Lookup::Lookup(const ItemTable& table) noexcept
    : m_table(table), m_handles(ItemHandles()) {}

COPCItem* ItemTable::At(size_t position) noexcept {
    if (position >= m_live) return nullptr;
    size_t slot = SIZE_MAX;
    if (m_live != m_slots.size() && m_lastPosition != SIZE_MAX && position == m_lastPosition + 1) {
        // The next position is the next live slot; a long run of holes goes to the tree.
        for (size_t at = m_lastSlot + 1, end = std::min(at + 64, m_slots.size()); at < end; ++at) {
            if (m_slots[at]) {
                slot = at;
                break;
            }
        }
    }
    if (slot == SIZE_MAX) slot = SlotOfPosition(position);
    m_lastPosition = position;
    m_lastSlot = slot;
    return m_slots[slot].Get();
}

ComPtr<COPCItem> ItemTable::Take(COPCItem* listed) noexcept {
    if (!listed || listed->m_table != this) return nullptr;
    const size_t slot = listed->m_slot;
    Forget(listed);
    m_lastPosition = SIZE_MAX;  // positions after the slot move down by one
    ComPtr<COPCItem> item = std::move(m_slots[slot]);
    for (size_t node = slot + 1; node <= m_tree.size(); node += LowBit(node)) --m_tree[node - 1];
    --m_live;
    if (item->m_serverHandle == m_placeholder) --m_placeholderUses;
    if (m_live == 0) Release();
    else if (m_slots.size() - m_live > m_live) Compact();
    return item;
}

void ItemTable::TakeAll(std::vector<ComPtr<COPCItem>>& out) noexcept {
    // Close the holes in place (no allocation), then hand the slots over whole.
    size_t kept = 0;
    for (ComPtr<COPCItem>& slot : m_slots) {
        if (!slot) continue;
        Forget(slot.Get());
        m_slots[kept++] = std::move(slot);
    }
    m_slots.resize(kept);
    out.clear();
    out.swap(m_slots);
    Release();
}

OPCHANDLE ItemTable::Placeholder() noexcept {
    // The server handed out the current value: pick another that no listed item carries.
    // Candidates come from a fixed pseudo-random sequence, so a server that counts its handles
    // up or down from any start will hardly ever meet the next one.
    while (m_placeholderUses != 0) {
        OPCHANDLE candidate = m_placeholder * 1664525u + 1013904223u;
        size_t uses = 0;
        ForEach([&](COPCItem* item) {
            if (item->m_serverHandle == candidate) ++uses;
        });
        m_placeholder = candidate;
        m_placeholderUses = uses;
    }
    return m_placeholder;
}

size_t ItemTable::Prefix(size_t slots) const noexcept {
    size_t sum = 0;
    for (size_t node = slots; node > 0; node -= LowBit(node)) sum += m_tree[node - 1];
    return sum;
}

size_t ItemTable::SlotOfPosition(size_t position) const noexcept {
    if (m_live == m_slots.size()) return position;
    // The smallest slot count whose prefix exceeds position, by descending the tree.
    size_t node = 0;
    size_t remaining = position + 1;
    size_t step = 1;
    while (step * 2 <= m_tree.size()) step *= 2;
    for (; step != 0; step /= 2) {
        if (node + step <= m_tree.size() && m_tree[node + step - 1] < remaining) {
            node += step;
            remaining -= m_tree[node - 1];
        }
    }
    return node;  // slot index node is node + 1 of the tree
}

void ItemTable::Compact() noexcept {
    size_t kept = 0;
    for (ComPtr<COPCItem>& slot : m_slots) {
        if (!slot) continue;
        slot->m_slot = static_cast<uint32_t>(kept);
        m_slots[kept++] = std::move(slot);
    }
    m_slots.resize(kept);
    // Linear build: every node counts itself and passes its sum on to its parent.
    m_tree.assign(kept, 1);
    for (size_t node = 1; node <= kept; ++node) {
        const size_t parent = node + LowBit(node);
        if (parent <= kept) m_tree[parent - 1] += m_tree[node - 1];
    }
    // Give memory back when the table has shrunk well below what it once held.
    if (m_slots.capacity() > 4 * kept + 64) {
        try {
            m_slots.shrink_to_fit();
            m_tree.shrink_to_fit();
        } catch (...) {
        }
    }
}

void ItemTable::Release() noexcept {
    std::vector<ComPtr<COPCItem>>().swap(m_slots);
    std::vector<uint32_t>().swap(m_tree);
    m_live = 0;
    m_lastPosition = SIZE_MAX;
    m_placeholderUses = 0;
}

void ItemTable::Forget(COPCItem* item) noexcept {
    item->m_table = nullptr;
    item->m_slot = 0;
}
