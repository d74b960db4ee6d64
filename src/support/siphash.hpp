// SipHash: the keyed 64-bit hash of Aumasson and Bernstein, streaming, with the number of
// compression rounds (C) and finalisation rounds (D) as parameters. SipHash-1-3 with two zero keys
// is the system's stable hash (metric names, cache file names, signatures); SipHash-2-4 is the
// variant of the published test vectors.
//
// Feeding is byte oriented: a sequence of writes hashes exactly like one write of the
// concatenated bytes. Integers are fed as their little-endian bytes and a text as its bytes
// followed by the byte 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvara {

template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const void* data, std::size_t len) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += len;
        if (tail_len_ > 0) {
            while (len > 0 && tail_len_ < 8) {
                tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
                --len;
            }
            if (tail_len_ < 8) return;
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
        while (len >= 8) {
            compress(load_le(p));
            p += 8;
            len -= 8;
        }
        for (std::size_t i = 0; i < len; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        tail_len_ = len;
    }

    void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
    void write_u64(std::uint64_t v) noexcept {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 8);
    }
    // A signed machine word: its two's-complement 8 bytes.
    void write_i64(std::int64_t v) noexcept { write_u64(static_cast<std::uint64_t>(v)); }
    // A text: its bytes, then the byte 0xFF.
    void write_str(std::string_view s) noexcept {
        write(s.data(), s.size());
        write_u8(0xff);
    }

    // The digest of everything written so far; the hasher can be fed further.
    std::uint64_t finish() const noexcept {
        SipHasher s = *this;
        std::uint64_t last = s.tail_ | (static_cast<std::uint64_t>(s.length_ & 0xff) << 56);
        s.compress(last);
        s.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
    static std::uint64_t load_le(const unsigned char* p) noexcept {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    void round() noexcept {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // pending bytes, little-endian
    std::size_t tail_len_ = 0;
    std::uint64_t length_ = 0;  // bytes written in total
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// SipHash-1-3 with two zero keys of a byte string.
inline std::uint64_t siphash13(std::string_view bytes) noexcept {
    SipHasher13 h;
    h.write(bytes.data(), bytes.size());
    return h.finish();
}

}  // namespace kelvara
