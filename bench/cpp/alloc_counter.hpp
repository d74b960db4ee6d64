// Heap allocations made by this program: the global operator new of the benchmark and test
// programs that link alloc_counter.cpp counts every call, so they can report allocations per item.
#pragma once

#include <cstdint>

namespace kelvara::bench {
// Calls of the global operator new so far, on every thread.
std::uint64_t allocations() noexcept;
}  // namespace kelvara::bench
