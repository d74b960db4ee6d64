// Calls of the global operator new in the revertible test program (alloc_count.cpp replaces it).
#pragma once

#include <cstdint>

namespace rvtest {
std::uint64_t allocations() noexcept;
}  // namespace rvtest
