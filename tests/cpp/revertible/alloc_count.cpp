// A counting global operator new for the revertible test program.
#include "alloc_count.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// The count is shared by every thread that allocates, and the atomic makes concurrent calls each
// add exactly one.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

std::uint64_t rvtest::allocations() noexcept { return g_allocations.load(); }

void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc may return null for zero bytes, so a zero-size request asks for one byte. A null
    // result from malloc becomes std::bad_alloc, as the standard operator new throws.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
