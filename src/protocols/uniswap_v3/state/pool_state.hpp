// The mutable state of one native Uniswap V3 pool (`UniswapV3State`), its slot (`Slot0`) and its
// change record (`UniswapV3StateChange`).
//
// Every write to a state inside a transaction goes through a `Revertible<UniswapV3State>` handle,
// which records what the write replaced; undo replays the records newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/dyn_error.hpp"
#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"
#include "protocols/uniswap_v3/metrics/metrics_collector.hpp"
#include "protocols/uniswap_v3/records/observation.hpp"
#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "protocols/uniswap_v3/records/positions.hpp"
#include "protocols/uniswap_v3/records/tick_bitmap.hpp"
#include "protocols/uniswap_v3/records/ticks.hpp"
#include "record/value.hpp"
#include "revertible/any_change.hpp"
#include "revertible/handle.hpp"
#include "revertible/record.hpp"
#include "protocols/uniswap_v3/math/wide.hpp"

namespace kelvara::univ3 {


// The pool's slot: price, tick, oracle cursor, protocol-fee setting and the swap lock.
struct Slot0 {
    U160 sqrt_price_x96 = 0;  // Q64.96
    I24 tick = 0;
    std::uint16_t observation_index = 0;
    std::uint16_t observation_cardinality = 0;
    std::uint16_t observation_cardinality_next = 0;
    // Protocol-fee denominators: low 4 bits for token0 → token1 swaps, high 4 bits for the other
    // direction; 0 means no protocol fee.
    std::uint8_t fee_protocol = 0;
    bool unlocked = true;  // false only while a swap runs

    bool operator==(const Slot0&) const = default;

    // Record "Slot0": its seven fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static Slot0 from_value(const record::Value& node);
    std::string debug_text() const;
};
KELVARA_REVERTIBLE_RECORD(Slot0, (sqrt_price_x96, SqrtPriceX96), (tick, Tick), (observation_index, ObservationIndex),
                          (observation_cardinality, ObservationCardinality),
                          (observation_cardinality_next, ObservationCardinalityNext), (fee_protocol, FeeProtocol),
                          (unlocked, Unlocked));

struct UniswapV3State {
    // The name of the state among the registered protocol-state implementations.
    static constexpr std::string_view registered_name = "UniswapV3State";

    U128 liquidity = 0;                  // active liquidity at the current tick
    Pair<U256> fee_growth_global_x128;   // Q128, per token, wrapping
    Pair<U128> protocol_fees;            // per token, wrapping
    Positions positions;
    TicksMap ticks;
    TickBitmap tick_bitmap;
    ObservationArray observations;
    Slot0 slot0;
    UniswapV3MetricsCollector metrics_collector;

    bool operator==(const UniswapV3State&) const = default;

    // A deep copy: every map and record copied, shared texts shared.
    UniswapV3State clone() const { return *this; }
    // Undoes one recorded change. A change of any other type is dropped and ends the call with
    // InvariantViolation ("internal error: entered unreachable code: failed to revert, expected
    // change of type uniswap_v3_native::protocol::UniswapV3StateChange, …").
    void revert(revertible::AnyChange change);

    // Adds a signed delta to the active liquidity with the checked liquidity arithmetic and records
    // the previous value; "LS" when a negative delta exceeds it, "LA" past 2^128 − 1 (unchanged).
    static std::expected<void, DynError> add_liquidity_delta(revertible::Revertible<UniswapV3State>& state,
                                                                I128 liquidity_delta);

    // Record "UniswapV3State": its nine fields in declaration order; read from a map or a sequence.
    record::Value to_value() const;
    static UniswapV3State from_value(const record::Value& node);
    // "UniswapV3State { liquidity: …, fee_growth_global_x128: Pair(…, …), … }".
    std::string debug_text() const;
};

// Writes a swap's zero-liquidity updates of the positions it moved through into the pool's
// positions and the metrics' positions of one state, with one record for a run of them. Each write
// puts `fee_growth_inside_x128` and `tokens_owed` into the pool's entry (its liquidity stays) and
// `metrics` into the entry of the position's metrics when it changes anything, after recording
// what they held; a write that changes nothing writes and records nothing. The entries are the
// state's, of the owner given and of distinct positions. `end_run` ends a run: the next write opens
// a new record. Nothing else may record a change of the state during a run.
class TouchedPositionsWriter {
public:
    explicit TouchedPositionsWriter(revertible::Revertible<UniswapV3State>& state) noexcept : state_(state) {}
    // `room`: how many writes, this one included, the run may still take at most.
    void write(const EthAddr& owner, TouchMark::PoolEntry& pool_entry, TouchMark::MetricsEntry& metrics_entry,
               const Pair<U256>& fee_growth_inside_x128, const Pair<U128>& tokens_owed,
               const RefreshedPosition& metrics, std::size_t room);
    void end_run() noexcept { record_ = nullptr; }

private:
    revertible::Revertible<UniswapV3State>& state_;
    void* record_ = nullptr;  // the open record of the run, if any
};

// The change record of the pool state: its changes detached from a journal. A change nests the
// way the state does: a field of the state, then a key of one of its maps, then a field of the
// record found there.
struct UniswapV3StateChange : revertible::Changes<UniswapV3State> {
    using Changes::Changes;

    // The type's name in the messages of broken invariants.
    static constexpr std::string_view qualified_type_name = "uniswap_v3_native::protocol::UniswapV3StateChange";

    // What `Revertible<UniswapV3State>` offers besides `field<>()` and `set_field<>()`.
    template <class Handle>
    struct Accessors {
        auto positions() { return self().template field<&UniswapV3State::positions>(); }
        auto ticks() { return self().template field<&UniswapV3State::ticks>(); }
        auto tick_bitmap() { return self().template field<&UniswapV3State::tick_bitmap>(); }
        auto observations() { return self().template field<&UniswapV3State::observations>(); }
        auto slot0() { return self().template field<&UniswapV3State::slot0>(); }
        auto metrics_collector() { return self().template field<&UniswapV3State::metrics_collector>(); }
        void set_liquidity(U128 value) { self().template set_field<&UniswapV3State::liquidity>(value); }
        void set_fee_growth_global_x128(Pair<U256> value) {
            self().template set_field<&UniswapV3State::fee_growth_global_x128>(std::move(value));
        }
        void set_protocol_fees(Pair<U128> value) {
            self().template set_field<&UniswapV3State::protocol_fees>(std::move(value));
        }
        void set_metrics_collector(UniswapV3MetricsCollector value) {
            self().template set_field<&UniswapV3State::metrics_collector>(std::move(value));
        }

    private:
        Handle& self() { return static_cast<Handle&>(*this); }
    };
};
UniswapV3StateChange kelvara_revertible_change(const UniswapV3State*);

}  // namespace kelvara::univ3
