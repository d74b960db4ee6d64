// The process-wide two-generation memo of KECCAK-256 hashes.
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "support/keccak.hpp"
#include "evm_builtins/support.hpp"

namespace kelvara::evm_builtins {

void fatal(std::string_view message) noexcept {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

namespace {

using Hash = std::array<std::uint8_t, 32>;

// Looks inputs up without building a key.
struct InputHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, Hash, InputHash, std::equal_to<>>;

struct Memo {
    std::mutex lock;
    Table current;
    Table previous;
    std::uint64_t counter = 0;
    std::size_t current_bytes = 0;   // entry_bytes of every entry of `current`
    std::size_t previous_bytes = 0;  // the same for `previous`
    std::size_t byte_budget = kMemoGenerationBytes;
};

// A malloc chunk holding n bytes: an 8-byte header, rounded up to 16.
constexpr std::size_t chunk(std::size_t n) { return (n + 8 + 15) / 16 * 16; }

// The heap one entry of `size` input bytes takes, counted from above: the input's own allocation
// (none when it fits the string's inline buffer), the node (the pair, the next pointer and the
// cached hash), and two bucket pointers (the bucket array is at most twice the entry count).
std::size_t entry_bytes(std::size_t size) {
    constexpr std::size_t kInline = 15;  // std::string's inline capacity in libstdc++
    const std::size_t input = size > kInline ? chunk(size + 1) : 0;
    return input + chunk(sizeof(Table::value_type) + 2 * sizeof(void*)) + 2 * sizeof(void*);
}

// Created on first use and never freed.
Memo& memo() {
    static Memo* m = new Memo();
    return *m;
}

}  // namespace

std::array<std::uint8_t, 32> memo_hash(std::string_view data) noexcept {
    if (data.size() > kMemoMaxInput) return kelvara::keccak256(data);
    Memo* m = nullptr;
    try {
        m = &memo();
    } catch (...) {
        return kelvara::keccak256(data);
    }
    std::unique_lock<std::mutex> guard(m->lock, std::defer_lock);
    try {
        guard.lock();
    } catch (...) {
        fatal("the KECCAK256 memo lock is unusable");
    }
    if (!m->current.empty()) {
        if (auto it = m->current.find(data); it != m->current.end()) return it->second;
    }
    Hash hash;
    if (auto it = m->previous.find(data); it != m->previous.end()) {
        hash = it->second;
    } else {
        hash = kelvara::keccak256(data);
    }
    try {
        m->current.emplace(std::string(data), hash);
    } catch (...) {
        return hash;  // no room: hashed without being stored
    }
    m->current_bytes += entry_bytes(data.size());
    // A generation ends on its count or on its bytes, whichever comes first: large inputs would
    // otherwise let two generations hold gigabytes.
    if (m->counter >= kMemoRotateAfter || m->current_bytes >= m->byte_budget) {
        // Fresh tables rather than cleared ones, whose buckets would stay allocated.
        Table().swap(m->previous);
        m->previous.swap(m->current);
        m->previous_bytes = m->current_bytes;
        m->current_bytes = 0;
        m->counter = 0;
    } else {
        ++m->counter;
    }
    return hash;
}

MemoStats memo_stats() noexcept {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    return MemoStats{m.current.size(), m.previous.size(), m.counter, m.current_bytes, m.previous_bytes};
}

int memo_generation(std::string_view data) noexcept {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    if (m.current.contains(data)) return 1;
    return m.previous.contains(data) ? 2 : 0;
}

void memo_reset() noexcept {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    Table().swap(m.current);
    Table().swap(m.previous);
    m.counter = 0;
    m.current_bytes = 0;
    m.previous_bytes = 0;
}

void memo_set_byte_budget(std::size_t bytes) noexcept {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    m.byte_budget = bytes;
}

}  // namespace kelvara::evm_builtins
