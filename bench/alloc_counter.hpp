// Heap allocations made by this benchmark program: the global operator new of the benchmark
// binaries counts every call (alloc_counter.cpp), so a benchmark can report allocations per item.
#pragma once

#include <cstdint>

namespace kelvara::bench {
// Calls of the global operator new so far, on every thread.
std::uint64_t allocations() noexcept;
}  // namespace kelvara::bench
