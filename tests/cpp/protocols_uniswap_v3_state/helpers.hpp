// Shared pieces of the pool-state tests: a transaction over one state (a journal and the handle
// whose changes it records), number literals and error texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocols/uniswap_v3/math/math_error.hpp"
#include "protocols/uniswap_v3/state/pool_state.hpp"
#include "revertible/journal.hpp"

namespace univ3_test {

using namespace kelvara::univ3;
using kelvara::DynError;
using kelvara::revertible::Journal;
using kelvara::revertible::Revertible;

inline U256 u256(std::string_view text) { return parse_u256(text).value(); }
inline U128 u128(std::string_view text) { return low_u128(u256(text)); }

inline EthAddr addr(std::uint8_t last) {
    EthAddr::Bytes bytes{};
    bytes[19] = last;
    return EthAddr(bytes);
}

// A transaction over `state`: every write through `h` is recorded in `journal`.
struct Tx {
    explicit Tx(UniswapV3State& s) : state(s), h(s, journal.recorder()) {}

    UniswapV3State& state;
    Journal journal;
    Revertible<UniswapV3State> h;

    // Nothing recorded so far.
    bool recorded_nothing() const { return journal.empty(); }
    // Undoes every record, newest first.
    void undo() { kelvara::revertible::undo_journal(state, journal); }
};

// The error's message, or "" on success.
template <class T>
std::string error_of(const std::expected<T, DynError>& r) {
    return r ? std::string() : r.error().message();
}

}  // namespace univ3_test
