// ItemSlab: one block for the item objects and strings of a batch.
#include "items/item_slab.h"

#include <atomic>
#include <cstring>
#include <new>

#include "items/items.h"
#include "module/module.h"

// A slot: the slab's address in front of the object, so that operator delete, which gets only
// the object's address, finds its slab.
struct ItemSlab::Slot {
    // Written by Room before the object is constructed, and outside the object's bytes, so it is
    // still readable after the destructor has run.
    ItemSlab* slab;
    alignas(COPCItem) unsigned char object[sizeof(COPCItem)];
};

// Includes the pointer and any padding, so it is more than sizeof(COPCItem).
size_t ItemSlab::SlotBytes() noexcept { return sizeof(Slot); }

ComPtr<ItemSlab> ItemSlab::Create(size_t count, size_t chars,
                                  const std::shared_ptr<GroupLink>& group, IOPCItemMgt* itemMgt,
                                  IOPCSyncIO* syncIO) noexcept {
    static_assert(alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "slots need more alignment");
    // Rounds the header up to the slots' alignment: 60 bytes at alignment 8 would give (60 + 7) /
    // 8 * 8 = 64.
    constexpr size_t kHead = (sizeof(ItemSlab) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    // Dividing the room left, here and for the strings, avoids a product that could wrap and yield
    // too small a block.
    if (count > (SIZE_MAX - kHead) / sizeof(Slot)) return nullptr;
    size_t size = kHead + count * sizeof(Slot);
    if (chars > (SIZE_MAX - size) / sizeof(wchar_t)) return nullptr;
    size += chars * sizeof(wchar_t);
    void* memory = ::operator new(size, std::nothrow);
    if (!memory) return nullptr;
    ItemSlab* slab = new (memory) ItemSlab;
    slab->m_count = count;
    slab->m_slots = reinterpret_cast<Slot*>(static_cast<unsigned char*>(memory) + kHead);
    slab->m_strings = reinterpret_cast<wchar_t*>(slab->m_slots + count);
    slab->m_group = group;
    slab->m_itemMgt = itemMgt;
    slab->m_syncIO = syncIO;
    g_module.Lock();
    // Attach takes over the count of 1 that m_refs starts with.
    return ComPtr<ItemSlab>::Attach(slab);
}

ULONG ItemSlab::Release() noexcept {
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) {
        // The last item is gone: the server's interfaces and the group link go with the block.
        this->~ItemSlab();
        ::operator delete(static_cast<void*>(this));
        // Last, because the module must stay loaded until the block is freed.
        g_module.Unlock();
    }
    return static_cast<ULONG>(refs);
}

void* ItemSlab::Room(size_t k) noexcept {
    if (k >= m_count) return nullptr;
    Slot& slot = m_slots[k];
    slot.slab = this;
    return slot.object;
}

ItemSlab* ItemSlab::Of(void* object) noexcept {
    // Valid only for an address that Room gave out; for others it would read unrelated memory.
    return reinterpret_cast<Slot*>(static_cast<unsigned char*>(object) - offsetof(Slot, object))
        ->slab;
}

// A header with the definitions right behind it in the same allocation.
struct ItemDefArray::Block {
    size_t capacity;  // definitions
    OPCITEMDEF* Defs() noexcept { return reinterpret_cast<OPCITEMDEF*>(this + 1); }
    static void Free(Block* block) noexcept { ::operator delete(static_cast<void*>(block)); }
};

std::atomic<ItemDefArray::Block*>& ItemDefArray::Kept() noexcept {
    // Freed with the module's other statics.
    static struct Holder {
        std::atomic<Block*> block{nullptr};
        ~Holder() { ::operator delete(static_cast<void*>(block.exchange(nullptr))); }
    } kept;
    return kept.block;
}

bool ItemDefArray::Allocate(size_t count) noexcept {
    Reset();
    static_assert(sizeof(Block) % alignof(OPCITEMDEF) == 0, "definitions follow the header");
    // An empty batch still gets one definition, so a true result always comes with a usable
    // pointer.
    if (count == 0) count = 1;
    // The exchange empties the shared place, so no two threads can get the same block. Reset above
    // may just have put this array's own block there.
    Block* block = Kept().exchange(nullptr);
    if (block && block->capacity < count) {
        Block::Free(block);
        block = nullptr;
    }
    if (!block) {
        if (count > (SIZE_MAX - sizeof(Block)) / sizeof(OPCITEMDEF)) return false;
        void* memory = ::operator new(sizeof(Block) + count * sizeof(OPCITEMDEF), std::nothrow);
        if (!memory) return false;
        block = static_cast<Block*>(memory);
        block->capacity = count;
    }
    m_block = block;
    m_defs = block->Defs();
    memset(m_defs, 0, count * sizeof(OPCITEMDEF));
    return true;
}

void ItemDefArray::Reset() noexcept {
    Block* block = m_block;
    m_block = nullptr;
    m_defs = nullptr;
    if (!block) return;
    // Parks this block and gets back the one it displaces, which is freed below. At 48 bytes a
    // definition, 10,922 fit the limit; a larger block is freed itself.
    if (block->capacity * sizeof(OPCITEMDEF) <= kKeptBytes) block = Kept().exchange(block);
    if (block) Block::Free(block);
}
