// ItemSlab: the memory of the item objects of one AddItems, AddItem or Validate batch, in one
// block with the ItemID and access path strings of its definitions, and what all the items of
// the batch share: the link to their group and the server group's interfaces.
//
// A batch of n items costs one allocation and one free instead of 2n of each (an object and its
// ItemID string per item): the process heap takes its lock on every call, and that traffic was
// most of what adding and removing items cost beside the server's own work.
//
// The block lives as long as any of its items: every item object holds a reference on its slab,
// taken when the item is made in its slot and given back by COPCItem's operator delete once the
// object is destroyed, and whoever builds the batch holds one more until the batch is done. An
// item that a client keeps after its collection, its group or its batch are gone keeps its slab
// (and so the memory of its whole batch) until it is released. The slab holds a lock on the
// module for as long as it lives, since the last item's delete ends in it.
//
// The fields are fixed once the slab is made; the reference count is atomic; nothing else needs
// a lock.
#pragma once
#include <windows.h>
#include <cstddef>
#include <memory>

#include "module/com_ptr.h"
#include "opcda.h"

class COPCItem;
class GroupLink;

class ItemSlab {
public:
    // The size a slab of several items keeps within.
    static constexpr size_t kBytes = 64 * 1024;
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
