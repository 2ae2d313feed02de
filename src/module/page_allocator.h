// PageAllocator: a std::allocator for arrays that a table keeps while it is empty. Blocks of
// kPageBlockBytes and more are pages of their own (VirtualAlloc) rather than process heap: a
// large block that the heap hands out in the middle of a busy stretch and that is then kept
// holds the heap's memory around it committed long after everything else there is freed. Its
// own pages give back exactly what they hold. Smaller blocks come from the heap as usual.
#pragma once
#include <windows.h>
#include <cstddef>
#include <new>

constexpr size_t kPageBlockBytes = 64 * 1024;

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = count * sizeof(T);
        void* memory = bytes >= kPageBlockBytes
                           ? VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
                           : ::operator new(bytes, std::nothrow);
        if (!memory) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t count) noexcept {
        if (count * sizeof(T) >= kPageBlockBytes) VirtualFree(memory, 0, MEM_RELEASE);
        else ::operator delete(static_cast<void*>(memory));
    }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const PageAllocator<U>&) const noexcept { return false; }
};
