// C++ exceptions thrown by this program: the benchmark programs that link throw_counter.cpp define
// `__cxa_throw` themselves (counting each call, then handing it to the C++ runtime's own), so they
// can report throws per item.
#pragma once

#include <cstdint>

namespace kelvara::bench {
// Calls of __cxa_throw so far, on every thread.
std::uint64_t throws() noexcept;
}  // namespace kelvara::bench
