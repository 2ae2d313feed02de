// HandleTable: issues the 32-bit handles of items and groups. A handle is unique among live
// objects, never 0, and resolved in constant time; a handle that comes from a client or a
// server is only ever a key into the table, never a pointer.
//
// Both vectors grow geometrically, so Insert is O(1) amortised; the free list always has room
// for every slot, so Erase never allocates. Once no handle is live a large table gives its
// memory back; slots made after that start at the next generation, so the handles issued next
// are not those of the objects just gone.
#pragma once
#include <windows.h>
#include <vector>
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/recursive_lock.h"

template <class T>  // T: a ComObject-based class (TryAddRef)
class HandleTable {
public:
    // Registers an object and returns its new handle; 0 only when memory runs out.
    DWORD Insert(T* object) noexcept {
        CsLock lock(m_lock);
        size_t index;
        if (m_free.empty()) {
            if (m_slots.size() >= kIndexMask) return 0;
            try {
                if (m_free.capacity() < m_slots.size() + 1)
                    m_free.reserve(2 * m_slots.size() + 16);
                m_slots.push_back(Slot{nullptr, m_epoch});
            } catch (...) {
                return 0;
            }
            index = m_slots.size() - 1;
        } else {
            index = m_free.back();
            m_free.pop_back();
        }
        Slot& slot = m_slots[index];
        slot.generation = (slot.generation + 1) & kGenerationMask;
        slot.object = object;
        ++m_live;
        return MakeHandle(index, slot.generation);
    }

    // Forgets a handle; a handle that names nothing is ignored.
    void Erase(DWORD handle) noexcept {
        CsLock lock(m_lock);
        Slot* slot = Find(handle);
        if (!slot) return;
        slot->object = nullptr;
        m_free.push_back((handle & kIndexMask) - 1);
        if (--m_live == 0 && m_slots.size() > kKeptSlots) {
            m_epoch = (m_epoch + 1) & kGenerationMask;
            std::vector<Slot>().swap(m_slots);
            std::vector<DWORD>().swap(m_free);
        }
    }

    // The live object of a handle, with a reference; null when the handle names nothing or
    // its object is already being destroyed.
    ComPtr<T> Lookup(DWORD handle) noexcept {
        CsLock lock(m_lock);
        Slot* slot = Find(handle);
        if (!slot || !slot->object->TryAddRef()) return nullptr;
        return ComPtr<T>::Attach(slot->object);
    }

    // A run of lookups of borrowed objects for a batch, under the table's lock, which it lets
    // go and takes again every few lookups so that threads making or destroying objects wait
    // no longer than that. The lock keeps an object from being freed while its caller looks at
    // it; a pointer used after the next Find must be kept alive by something else (a
    // reference the caller's own lock guards). Nothing that takes this table's lock (making,
    // destroying or looking up an object of the table) may run on the thread meanwhile.
    class Batch {
    public:
        explicit Batch(HandleTable& table) noexcept : m_table(table) { m_table.m_lock.lock(); }
        ~Batch() { m_table.m_lock.unlock(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        T* Find(DWORD handle) noexcept {
            if (++m_finds % kFindsPerHold == 0) Rehold();
            Slot* slot = m_table.Find(handle);
            return slot ? slot->object : nullptr;
        }

    private:
        // Out of line, so that Find stays small enough to inline into a batch's loop.
        [[gnu::noinline]] void Rehold() noexcept {
            m_table.m_lock.unlock();
            m_table.m_lock.lock();
        }

        static constexpr unsigned kFindsPerHold = 256;
        HandleTable& m_table;
        unsigned m_finds = 0;
    };

private:
    static constexpr DWORD kIndexBits = 24;
    static constexpr DWORD kIndexMask = (1u << kIndexBits) - 1;
    static constexpr DWORD kGenerationMask = 0xFF;
    // Tables up to this size keep their memory when they empty (320 KB at most), so that a
    // client adding and removing batches of thousands does not grow the table afresh each time.
    static constexpr size_t kKeptSlots = 16384;

    struct Slot {
        T* object = nullptr;
        DWORD generation = 0;
    };

    // Index 0 of the slots is handle index 1, so that no handle is 0.
    static DWORD MakeHandle(size_t index, DWORD generation) noexcept {
        return (generation << kIndexBits) | static_cast<DWORD>(index + 1);
    }
    Slot* Find(DWORD handle) noexcept {
        DWORD index = handle & kIndexMask;
        if (index == 0 || index > m_slots.size()) return nullptr;
        Slot& slot = m_slots[index - 1];
        if (!slot.object || MakeHandle(index - 1, slot.generation) != handle) return nullptr;
        return &slot;
    }

    RecursiveLock m_lock;
    std::vector<Slot> m_slots;
    std::vector<DWORD> m_free;  // capacity >= m_slots.size()
    size_t m_live = 0;
    DWORD m_epoch = 0;          // generation of new slots
};
