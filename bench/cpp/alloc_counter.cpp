// The counting global operator new of the benchmark binaries (see alloc_counter.hpp).
#include "alloc_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// One counter for the whole process, kept atomic so that concurrent allocations from several
// benchmark threads each add exactly one.
std::atomic<std::uint64_t> g_allocations{0};

// Counts the call before allocating, so a request that then fails is still counted. Alignments up
// to that of max_align_t go to malloc, which already guarantees them. Larger ones go to
// aligned_alloc, whose size must be a multiple of the alignment: a size of 100 with alignment 64
// rounds to (100 + 63) / 64 * 64 = 128.
void* allocate(std::size_t size, std::size_t align) {
    ++g_allocations;
    // A zero-byte new must still return a usable, distinct pointer, and malloc(0) may return null,
    // which would throw below.
    if (size == 0) size = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// Relaxed is enough because callers need the count, not ordering with other memory.
std::uint64_t kelvara::bench::allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align));
}
// The nothrow forms too: a runtime that brings its own (AddressSanitizer's) would otherwise pair its
// allocation with the free() of the deletes below (std::stable_sort's temporary buffer does).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Counted the same way as the throwing forms; only the failure is turned into a null result.
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(align));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(align));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Every form releases with free, which matches both malloc and aligned_alloc, so the sizes and
// alignments passed to the deletes are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
