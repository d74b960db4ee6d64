// The configuration records of the native pool factory: which pools to build and how each one
// starts, either from a start state the user sets (`UniswapV3CustomState`) or as a copy of a real
// pool (`UniswapV3HistoricalState`), grouped in pool lists (`Pools` of `Pool` entries) and in the
// section of the Uniswap V3 protocol kind (`SimulationOrBacktest`).
//
// Readers take the record layer's value tree (JSON, YAML or a tree built in memory) and throw
// record::ReadError with the framework's texts. A pool entry is one map holding `pool_name` and,
// beside it, the keys of its state; keys a record does not declare are ignored except in
// `UniswapV3Protocol`, `Uniswapv3InitialState` and `Pools`, which reject them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/factory/random_generation.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/forms.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::univ3 {

// The token in which an initial balance is counted; read as "token0" or "token1" (or a map with
// that one key and a null or empty value).
enum class BalanceUnit : std::uint8_t { Token0, Token1 };

// "token0" or "token1".
std::string_view balance_unit_text(BalanceUnit unit);
BalanceUnit from_value(const record::Value& node, record::Tag<BalanceUnit>);

// Another reader of the unit, for a road whose own reading of it differs (throws record::ReadError);
// null: the reader above.
using BalanceUnitReader = BalanceUnit (*)(const record::Value& node);

// The balance a custom pool starts with, counted in one of its tokens.
struct UniswapV3InitialBalance {
    decimal::Decimal amount;  // at least 0 on the checked roads
    BalanceUnit unit = BalanceUnit::Token0;

    // {"amount", "unit"}; other keys ignored; the sequence form needs both values. The unit is read
    // by `read_unit` when given.
    static UniswapV3InitialBalance from_value(const record::Value& node, BalanceUnitReader read_unit = nullptr);
};

// The start state of a pool the user describes completely; the start price comes from the
// simulation's spot oracle.
struct UniswapV3CustomState {
    types::TokenSymbol symbol_token0;
    types::TokenSymbol symbol_token1;
    decimal::Decimal fee_tier;  // a fraction: 0.003 is the 0.3 % tier
    UniswapV3InitialBalance initial_balance;
    std::optional<std::uint8_t> decimals0;
    std::optional<std::uint8_t> decimals1;

    // Read from a map only; other keys ignored; missing keys reported in the order symbol_token0,
    // symbol_token1, fee_tier, initial_balance; null decimals mean none. The balance's unit is read
    // by `read_unit` when given; `check_balance`, when given, sees the balance's value before it is
    // read, for a road that takes fewer of its forms (it throws record::ReadError to refuse it).
    static UniswapV3CustomState from_value(const record::Value& node, BalanceUnitReader read_unit = nullptr,
                                           const std::function<void(const record::Value&)>& check_balance = {});
};

// A pool copied from the chain: the address of the real pool.
struct UniswapV3HistoricalState {
    types::EthAddr address;

    // {"address"}: 40 hexadecimal digits with or without "0x"; other keys ignored.
    static UniswapV3HistoricalState from_value(const record::Value& node);
};

// One pool entry: the protocol id of the pool and its state, written beside it in one map.
template <class T>
struct Pool {
    types::IdentifierOrAddr pool_name;
    T state;

    // A map holding `pool_name` and the keys of T ("invalid type: ..., expected struct Pool" for
    // anything else); T is read from the other keys.
    static Pool from_value(const record::Value& node);
};

// An ordered list of pool entries: {"pools": [...]}; absent "pools" is an empty list; other keys
// are rejected.
template <class T>
struct Pools {
    std::vector<Pool<T>> pools;

    static Pools from_value(const record::Value& node);
};

// The pools of a simulation: custom pools, copied pools, or both; an absent list counts as empty.
struct Uniswapv3InitialState {
    std::optional<Pools<UniswapV3CustomState>> custom_state;
    std::optional<Pools<UniswapV3HistoricalState>> historical_state;

    static Uniswapv3InitialState from_value(const record::Value& node);
};

// The simulation form of the section. `random_generation_params` is read (absent or null: none)
// and checked on the document road; the factory builds nothing from it.
struct UniswapV3Protocol {
    Uniswapv3InitialState initial_state;
    std::optional<Pools<TransactionGeneration>> random_generation_params;

    static UniswapV3Protocol from_value(const record::Value& node);
};

// The Uniswap V3 section: Simulation (a `UniswapV3Protocol`) or Backtest (copied pools, each
// replayed from the chain). Untagged: the simulation form is tried first; when neither reads,
// "data did not match any variant of untagged enum SimulationOrBacktest".
struct SimulationOrBacktest {
    std::variant<UniswapV3Protocol, Pools<UniswapV3HistoricalState>> value;

    bool is_simulation() const { return value.index() == 0; }
    static SimulationOrBacktest from_value(const record::Value& node);
};

// The start state of one pool as the Python factory hands it over: {"Custom": {...}} or
// {"Historical": {...}}.
struct InitialState {
    std::variant<UniswapV3CustomState, UniswapV3HistoricalState> value;

    static InitialState from_value(const record::Value& node);
};

// ---- template definitions -----------------------------------------------------------------------

namespace detail {
// Splits a pool entry into its name and the map of the other keys (in their order).
std::pair<types::IdentifierOrAddr, record::Value> split_pool_entry(const record::Value& node);
// Reads the "pools" list of a Pools record, each element through `read_entry`.
void read_pools(const record::Value& node, const std::function<void(const record::Value&)>& read_entry);
}  // namespace detail

template <class T>
Pool<T> Pool<T>::from_value(const record::Value& node) {
    auto [name, rest] = detail::split_pool_entry(node);
    return Pool{std::move(name), T::from_value(rest)};
}

template <class T>
Pools<T> Pools<T>::from_value(const record::Value& node) {
    Pools out;
    detail::read_pools(node, [&out](const record::Value& entry) { out.pools.push_back(Pool<T>::from_value(entry)); });
    return out;
}

}  // namespace kelvara::univ3
