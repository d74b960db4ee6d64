// Deterministic hashing: no per-process seed, so hashes and the iteration order of
// hash maps are the same in every run.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/shared_text.hpp"

namespace kelvara {

// Incremental 64-bit FNV-1a over bytes, finished with a strong mixer.
class DetHasher {
public:
    void write(const void* data, std::size_t len) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < len; ++i) {
            state_ ^= p[i];
            state_ *= 0x100000001b3ULL;
        }
    }
    void write_u64(std::uint64_t v) noexcept { write(&v, sizeof v); }
    void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
    void write_str(std::string_view s) noexcept {
        write(s.data(), s.size());
        write_u8(0xff);
    }
    std::uint64_t finish() const noexcept {
        std::uint64_t z = state_ + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Types opt in by providing `void det_hash(DetHasher&) const`; texts and integers are built in.
template <class T>
struct DetHash {
    std::size_t operator()(const T& value) const noexcept {
        DetHasher h;
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            h.write_u64(static_cast<std::uint64_t>(value));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            h.write_str(std::string_view(value));
        } else {
            value.det_hash(h);
        }
        return static_cast<std::size_t>(h.finish());
    }
};

template <class K, class V>
using DetHashMap = std::unordered_map<K, V, DetHash<K>>;
template <class K>
using DetHashSet = std::unordered_set<K, DetHash<K>>;

// The entries of a hash container in the order of `proj(key)`: written forms list them this way so
// that a form read back and written again gives the same text, whatever the hashing did.
template <class Container, class Proj = std::identity>
std::vector<const typename Container::value_type*> entries_in_key_order(const Container& c, Proj proj = {}) {
    std::vector<const typename Container::value_type*> out;
    out.reserve(c.size());
    for (const auto& e : c) out.push_back(&e);
    auto key = [&proj](const typename Container::value_type* e) -> decltype(auto) {
        if constexpr (requires { e->first; }) {
            return std::invoke(proj, e->first);
        } else {
            return std::invoke(proj, *e);
        }
    };
    std::stable_sort(out.begin(), out.end(), [&key](auto* a, auto* b) { return key(a) < key(b); });
    return out;
}

}  // namespace kelvara
