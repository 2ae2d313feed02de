// ItemTable: slots in order of addition, a handle index and a Fenwick tree for positions.
#include "items/item_table.h"

#include <algorithm>

#include "items/items.h"

ItemTable::ItemTable() noexcept = default;
ItemTable::~ItemTable() = default;

bool ItemTable::Reserve(size_t more) noexcept {
    try {
        m_slots.reserve(m_slots.size() + more);
        m_tree.reserve(m_slots.size() + more);
    } catch (...) {
        return false;
    }
    return m_index.Reserve(m_live + more);
}

bool ItemTable::Append(COPCItem* item) noexcept {
    if (!item || item->Handle() == 0 || m_slots.size() >= UINT32_MAX) return false;
    const uint32_t slot = static_cast<uint32_t>(m_slots.size());
    if (m_index.Find(item->Handle())) return false;
    try {
        // Grow all three first, so that a failure leaves the table as it was.
        if (m_slots.size() == m_slots.capacity()) m_slots.reserve(m_slots.size() * 2 + 16);
        if (m_tree.size() == m_tree.capacity()) m_tree.reserve(m_tree.size() * 2 + 16);
    } catch (...) {
        return false;
    }
    if (!m_index.Reserve(m_live + 1)) return false;
    m_index.Insert(item->Handle(), slot);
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

COPCItem* ItemTable::Find(DWORD handle) const noexcept {
    const uint32_t* slot = m_index.Find(handle);
    return slot ? m_slots[*slot].Get() : nullptr;
}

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

ComPtr<COPCItem> ItemTable::Take(DWORD handle) noexcept {
    const uint32_t* found = m_index.Find(handle);
    if (!found) return nullptr;
    const size_t slot = *found;
    m_index.Erase(handle);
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
    for (ComPtr<COPCItem>& slot : m_slots)
        if (slot) m_slots[kept++] = std::move(slot);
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
        *m_index.Find(slot->Handle()) = static_cast<uint32_t>(kept);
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
            if (m_index.Capacity() > 8 * kept + 64) m_index.Rehash(kept);
        } catch (...) {
        }
    }
}

void ItemTable::Release() noexcept {
    std::vector<ComPtr<COPCItem>>().swap(m_slots);
    std::vector<uint32_t>().swap(m_tree);
    m_index.Release();
    m_live = 0;
    m_lastPosition = SIZE_MAX;
    m_placeholderUses = 0;
}

const uint32_t* ItemTable::Index::Find(DWORD key) const noexcept {
    if (key == 0 || m_entries.empty()) return nullptr;  // 0 marks free places
    for (size_t at = Home(key);; at = (at + 1) & m_mask) {
        const Entry& entry = m_entries[at];
        if (entry.key == key) return &entry.slot;
        if (entry.key == 0) return nullptr;
    }
}

bool ItemTable::Index::Reserve(size_t count) noexcept {
    return count * 2 <= m_entries.size() || Rehash(count);
}

bool ItemTable::Index::Rehash(size_t count) noexcept {
    size_t capacity = 16;
    unsigned shift = 28;
    while (capacity < count * 2) {
        capacity *= 2;
        --shift;
    }
    std::vector<Entry> grown;
    try {
        grown.assign(capacity, Entry{0, 0});
    } catch (...) {
        return false;
    }
    grown.swap(m_entries);
    m_mask = capacity - 1;
    m_shift = shift;
    m_size = 0;
    for (const Entry& entry : grown)
        if (entry.key != 0) Insert(entry.key, entry.slot);
    return true;
}

void ItemTable::Index::Insert(DWORD key, uint32_t slot) noexcept {
    size_t at = Home(key);
    while (m_entries[at].key != 0) at = (at + 1) & m_mask;
    m_entries[at] = Entry{key, slot};
    ++m_size;
}

void ItemTable::Index::Erase(DWORD key) noexcept {
    if (key == 0 || m_entries.empty()) return;
    size_t hole = Home(key);
    while (m_entries[hole].key != key) {
        if (m_entries[hole].key == 0) return;
        hole = (hole + 1) & m_mask;
    }
    // Move back every following entry of the run that may sit in the hole's place.
    for (size_t at = (hole + 1) & m_mask; m_entries[at].key != 0; at = (at + 1) & m_mask) {
        const size_t home = Home(m_entries[at].key);
        // The entry may move back when its home does not lie cyclically in (hole, at].
        const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (stays) continue;
        m_entries[hole] = m_entries[at];
        hole = at;
    }
    m_entries[hole] = Entry{0, 0};
    --m_size;
}

void ItemTable::Index::Release() noexcept {
    std::vector<Entry>().swap(m_entries);
    m_mask = 0;
    m_shift = 32;
    m_size = 0;
}
