// ItemSlab: the memory of item objects made together by one AddItems, AddItem or Validate
// call, in one block with the ItemID and access path strings of their definitions, and what
// those items share: the link to their group and the server group's interfaces.
//
// A batch of n items costs n / 100 or so allocations and frees instead of 2n (an object and its
// ItemID string per item): the process heap takes its lock on every call, and that traffic was
// most of what adding and removing items cost beside the server's own work. A large batch is
// spread over slabs of at most kBytes each rather than one block: the process heap serves
// blocks of that size from memory it already has, where a block of megabytes would be fresh
// pages from the system every time, and a page fault costs more than the items made on it.
//
// A slab lives as long as any of its items: every item object holds a reference on its slab,
// taken when the item is made in its slot and given back by COPCItem's operator delete once the
// object is destroyed, and whoever builds the batch holds one more until the batch is done. An
// item that a client keeps after its collection, its group or the rest of its batch are gone
// keeps its slab (kBytes at most, beside a single item with long strings) until it is released.
// A slab holds a lock on the module for as long as it lives: the last item's delete ends in it.
//
// The fields are fixed once the slab is made and the reference count is atomic: no lock.
#pragma once
#include <windows.h>
#include <atomic>
#include <cstddef>
#include <memory>

#include "module/com_ptr.h"
#include "opcda.h"

class COPCItem;
class GroupLink;

class ItemSlab {
public:
    // The size a slab of several items keeps within.
    static constexpr size_t kBytes = 16 * 1024;
    // The bytes one item takes in a slab, beside its strings.
    static size_t SlotBytes() noexcept;

    // A slab with room for `count` item objects and `chars` characters of strings, sharing
    // `group` and the two interfaces (either may be null); null when out of memory. The caller
    // gets the only reference.
    static ComPtr<ItemSlab> Create(size_t count, size_t chars,
                                   const std::shared_ptr<GroupLink>& group,
                                   IOPCItemMgt* itemMgt, IOPCSyncIO* syncIO) noexcept;

    ULONG AddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    ULONG Release() noexcept;

    size_t Count() const noexcept { return m_count; }
    // The uninitialised room for item k (k < Count()), which the item's constructor fills.
    void* Room(size_t k) noexcept;
    // The slab of an item object made in one of its slots (the address operator delete gets).
    static ItemSlab* Of(void* object) noexcept;
    // Room for the strings of the batch: `chars` characters.
    wchar_t* Strings() noexcept { return m_strings; }

    const std::shared_ptr<GroupLink>& Group() const noexcept { return m_group; }
    IOPCItemMgt* ItemMgt() const noexcept { return m_itemMgt.Get(); }
    IOPCSyncIO* SyncIO() const noexcept { return m_syncIO.Get(); }

private:
    ItemSlab() noexcept = default;
    ~ItemSlab() = default;
    struct Slot;

    volatile LONG m_refs = 1;
    size_t m_count = 0;
    Slot* m_slots = nullptr;
    wchar_t* m_strings = nullptr;
    std::shared_ptr<GroupLink> m_group;
    ComPtr<IOPCItemMgt> m_itemMgt;
    ComPtr<IOPCSyncIO> m_syncIO;
};

// The definitions array (OPCITEMDEF per position) that one batch passes to the server. The
// block of the last batch is kept for the next one when it is at most kKeptBytes (batches of
// up to about 10,000 items): a new block of that size is fresh pages every time, and their page
// faults cost more than filling in the definitions. One block is kept for the whole process,
// and any thread may take it.
class ItemDefArray {
public:
    static constexpr size_t kKeptBytes = 512 * 1024;

    ItemDefArray() noexcept = default;
    ItemDefArray(const ItemDefArray&) = delete;
    ItemDefArray& operator=(const ItemDefArray&) = delete;
    ~ItemDefArray() { Reset(); }

    // Room for count definitions, zero-filled; false when out of memory.
    bool Allocate(size_t count) noexcept;
    void Reset() noexcept;
    OPCITEMDEF* Get() const noexcept { return m_defs; }
    OPCITEMDEF& operator[](size_t k) const noexcept { return m_defs[k]; }
    explicit operator bool() const noexcept { return m_defs != nullptr; }

private:
    struct Block;
    static std::atomic<Block*>& Kept() noexcept;  // the kept block, or null
    Block* m_block = nullptr;
    OPCITEMDEF* m_defs = nullptr;
};
