// Deterministic hashing: no per-process seed, so hashes and the iteration order of
// hash maps are the same in every run.
#pragma once

#include <cstddef>
#include <algorithm>
#include <array>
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

namespace detail {
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Four FNV-1a steps with the byte 0xff from the state l, for each low byte l alone.
inline constexpr std::array<std::uint64_t, 256> kFnvFourOnes = [] {
    std::array<std::uint64_t, 256> out{};
    for (std::uint64_t l = 0; l < 256; ++l) {
        std::uint64_t h = l;
        for (int i = 0; i < 4; ++i) h = (h ^ 0xff) * kFnvPrime;
        out[l] = h;
    }
    return out;
}();
}  // namespace detail

// Incremental 64-bit FNV-1a over bytes, finished with a strong mixer.
class DetHasher {
public:
    void write(const void* data, std::size_t len) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < len; ++i) {
            state_ ^= p[i];
            state_ *= kPrime;
        }
    }
    // The eight bytes of v, least significant first, as `write` takes them. Most keys are small
    // (ticks, indices, 32-bit fields, negative ones sign-extended), so the four high bytes are
    // usually all zero or all 0xff. A step h ↦ (h ^ b) × p changes only the low byte of h before
    // multiplying, so four steps send h = 256·H + l to 256·H·p⁴ + f(l) modulo 2^64, with f(l)
    // the four steps applied to l alone: one multiplication and a table in place of four steps.
    void write_u64(std::uint64_t v) noexcept {
        const std::uint32_t high = static_cast<std::uint32_t>(v >> 32);
        if (high != 0 && high != 0xffffffffU) {
            write(&v, sizeof v);
            return;
        }
        for (unsigned i = 0; i < 4; ++i) {
            state_ ^= (v >> (8 * i)) & 0xff;
            state_ *= kPrime;
        }
        const std::uint64_t low = state_ & 0xff;
        state_ = (state_ - low) * kPrime4 + (high == 0 ? low * kPrime4 : detail::kFnvFourOnes[low]);
    }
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
    static constexpr std::uint64_t kPrime = detail::kFnvPrime;
    static constexpr std::uint64_t kPrime4 = kPrime * kPrime * kPrime * kPrime;  // modulo 2^64
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Types opt in by providing `void det_hash(DetHasher&) const`; texts and integers are built in.
//
// Deliberately not declared noexcept: the standard library then keeps each key's hash code in its
// map node, so that a lookup walking a bucket compares stored codes instead of hashing every key
// it passes (the codes, and so the buckets and the iteration order, are the same either way).
template <class T>
struct DetHash {
    std::size_t operator()(const T& value) const {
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
