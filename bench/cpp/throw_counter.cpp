// The counting `__cxa_throw` of the benchmark programs (see throw_counter.hpp). The program's own
// definition comes before the C++ runtime's in symbol lookup, so every throw of the program and of
// the libraries linked into it passes here; the runtime's function is found with RTLD_NEXT.
#include "throw_counter.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace {
std::atomic<std::uint64_t> g_throws{0};

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn runtime_throw() {
    static const ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return fn;
}
}  // namespace

std::uint64_t kelvara::bench::throws() noexcept { return g_throws.load(std::memory_order_relaxed); }

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    ++g_throws;
    const ThrowFn fn = runtime_throw();
    if (fn == nullptr) std::abort();
    fn(object, type, destroy);
    __builtin_unreachable();
}
