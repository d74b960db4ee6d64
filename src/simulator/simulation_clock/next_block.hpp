// NextBlock: the block at which a generator, a consumer or the observation schedule next wants the
// engine to run, or Never; and WithNextBlock, a value produced at one block with its producer's
// hint. Hints combine by minimum, Never being neutral.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kelvara::sim {

class NextBlock {
public:
    static constexpr NextBlock never() { return NextBlock(); }
    static constexpr NextBlock block(std::uint64_t block) { return NextBlock(block); }
    // Block(b + 1), or Block(b) when b is the largest block number (the addition saturates).
    static constexpr NextBlock after(std::uint64_t b) {
        return NextBlock(b == std::numeric_limits<std::uint64_t>::max() ? b : b + 1);
    }

    constexpr bool is_never() const { return !block_.has_value(); }
    constexpr std::optional<std::uint64_t> block() const { return block_; }

    // The earlier of two hints: Never is neutral, two blocks give the smaller.
    constexpr NextBlock min(const NextBlock& other) const {
        if (!block_) return other;
        if (!other.block_) return *this;
        return NextBlock(*block_ < *other.block_ ? *block_ : *other.block_);
    }

    // The hint as the engine follows it at block `current`: the clock never goes back, so a block
    // below `current` means the block after it. (A hint of `current` itself stays.)
    constexpr NextBlock not_before(std::uint64_t current) const {
        return block_ && *block_ < current ? after(current) : *this;
    }

    // "Never" or "Block(7)".
    std::string debug() const { return block_ ? "Block(" + std::to_string(*block_) + ")" : std::string("Never"); }

    friend constexpr bool operator==(const NextBlock&, const NextBlock&) = default;

private:
    constexpr NextBlock() = default;
    constexpr explicit NextBlock(std::uint64_t block) : block_(block) {}
    std::optional<std::uint64_t> block_;
};

template <class T>
struct WithNextBlock {
    T now;
    NextBlock next_block = NextBlock::never();
};

}  // namespace kelvara::sim
