/*
 * Reads the factory's configuration records from a record::Value tree, each type through its own
 * from_value. Most readers chain fields on a RecordReader and call read(), which throws
 * record::ReadError. Values go into locals or an output record during the read, and the result is
 * assembled only after read() returns, so a throw leaves nothing half-built. A pool entry is first
 * split into its pool_name and a map of its remaining keys, and the state type is then read from
 * that map. The placed helper wraps reads done outside record::decode so that their errors still
 * carry a position.
 */
#include "protocols/uniswap_v3/factory/pool_config.hpp"

#include <string>
#include <utility>

#include "record/read_error.hpp"
#include "simulator/wallet/persistence.hpp"

namespace kelvara::univ3 {

using record::Kind;
using record::ReadError;
using record::RecordReader;
using record::Unexpected;
using record::Value;

// Any value other than Token0 gives "token1"; with two enumerators this covers both.
std::string_view balance_unit_text(BalanceUnit unit) { return unit == BalanceUnit::Token0 ? "token0" : "token1"; }

// Accepts the bare name or a one-key map whose value is null or an empty map. For example,
// {"token1": null} reads as Token1, while {"token1": 5} is refused as "unit" and a number node is
// refused as "string or map".
BalanceUnit from_value(const Value& node, record::Tag<BalanceUnit>) {
    static constexpr std::string_view kNames[] = {"token0", "token1"};
    auto by_name = [&](const Value& name_node) {
        if (name_node.kind() != Kind::String) {
            throw ReadError::invalid_type(Unexpected::of(name_node), "variant identifier");
        }
        // variant_index returns the name's position in kNames, which follows the enumerator order,
        // so "token0" gives 0 and Token0; an unknown name throws inside variant_index.
        return static_cast<BalanceUnit>(record::variant_index(name_node.as_string(), kNames, name_node));
    };
    if (node.kind() == Kind::String) return by_name(node);
    if (node.is_map()) {
        const auto& entries = node.entries();
        if (entries.size() != 1) {
            ReadError error = ReadError::invalid_value(Unexpected::of(node), "map with a single key");
            // A map with zero or several keys is refused, and place_at_extra_entry positions the
            // error within the map.
            throw std::move(record::place_at_extra_entry(error, node));
        }
        const BalanceUnit unit = by_name(entries.front().key);
        const Value& content = entries.front().value;
        if (!content.is_null() && !(content.is_map() && content.entries().empty())) {
            throw ReadError::invalid_type(Unexpected::of(content), "unit");
        }
        return unit;
    }
    throw ReadError::invalid_type(Unexpected::of(node), "string or map");
}

namespace {

// `read(value)`, an error without a position placed at the end of the value (as record::decode does).
template <class Read>
auto placed(const Value& value, Read&& read) {
    try {
        return read(value);
    } catch (ReadError& e) {
        e.at_end_of(value);
        throw;
    }
}

}  // namespace

UniswapV3InitialBalance UniswapV3InitialBalance::from_value(const Value& node, BalanceUnitReader read_unit) {
    UniswapV3InitialBalance out;
    RecordReader(node, "struct UniswapV3InitialBalance")
        .field("amount",
               [&out](const Value& v) {
                   // A finite number no decimal holds is refused naming it (it would read as NaN).
                   if (auto error = sim::decimal_out_of_range(v)) throw std::move(error->with_text("amount: ", "").at(v));
                   out.amount = sim::read_decimal_value(v);
               },
               RecordReader::Presence::Required)
        .field("unit",
               [&out, read_unit](const Value& v) {
                   // A custom unit reader gets its error positioned through placed; the default
                   // road relies on record::decode to position it.
                   out.unit = read_unit ? placed(v, read_unit) : record::decode<BalanceUnit>(v);
               },
               RecordReader::Presence::Required)
        .read();
    return out;
}

UniswapV3CustomState UniswapV3CustomState::from_value(const Value& node, BalanceUnitReader read_unit,
                                                      const std::function<void(const Value&)>& check_balance) {
    // The symbols are optionals only so that the record can be built after read() returns; the
    // Required fields guarantee they are set by then.
    std::optional<types::TokenSymbol> token0;
    std::optional<types::TokenSymbol> token1;
    decimal::Decimal fee_tier;
    UniswapV3InitialBalance balance;
    std::optional<std::uint8_t> decimals0;
    std::optional<std::uint8_t> decimals1;
    RecordReader(node, "struct UniswapV3CustomState")
        .map_only()
        .field("symbol_token0", [&](const Value& v) { token0 = record::decode<types::TokenSymbol>(v); },
               RecordReader::Presence::Required)
        .field("symbol_token1", [&](const Value& v) { token1 = record::decode<types::TokenSymbol>(v); },
               RecordReader::Presence::Required)
        .field("fee_tier", [&](const Value& v) { fee_tier = sim::read_decimal_value(v); },
               RecordReader::Presence::Required)
        .field("initial_balance",
               [&balance, read_unit, &check_balance](const Value& v) {
                   // check_balance sees the raw value first and may throw to refuse forms this
                   // road does not take; only then is the balance parsed. Both steps have their
                   // errors placed at the value's end.
                   if (check_balance) placed(v, check_balance);
                   balance = placed(v, [read_unit](const Value& b) {
                       return UniswapV3InitialBalance::from_value(b, read_unit);
                   });
               },
               RecordReader::Presence::Required)
        .optional("decimals0", decimals0)
        .optional("decimals1", decimals1)
        .read();
    // Dereferencing the symbols is sound only because read() throws for any missing Required field
    // before reaching this line.
    return UniswapV3CustomState{*std::move(token0), *std::move(token1), fee_tier, balance, decimals0, decimals1};
}

UniswapV3HistoricalState UniswapV3HistoricalState::from_value(const Value& node) {
    UniswapV3HistoricalState out;
    // map_only refuses the sequence form, and the address is the one required key.
    RecordReader(node, "struct UniswapV3HistoricalState").map_only().required("address", out.address).read();
    return out;
}

Uniswapv3InitialState Uniswapv3InitialState::from_value(const Value& node) {
    Uniswapv3InitialState out;
    // Both lists are Defaulted, so an absent key leaves its optional empty; deny_unknown refuses
    // any third key.
    RecordReader(node, "struct Uniswapv3InitialState")
        .deny_unknown()
        .defaulted("custom_state", out.custom_state)
        .defaulted("historical_state", out.historical_state)
        .read();
    return out;
}

UniswapV3Protocol UniswapV3Protocol::from_value(const Value& node) {
    std::optional<Uniswapv3InitialState> initial;
    std::optional<Pools<TransactionGeneration>> params;
    RecordReader(node, "struct UniswapV3Protocol")
        .deny_unknown()
        .field("initial_state", [&](const Value& v) { initial = Uniswapv3InitialState::from_value(v); },
               RecordReader::Presence::Required)
        .field(
            "random_generation_params",
            [&](const Value& v) {
                // An explicit null clears the list, which gives the same result as leaving the key
                // out.
                if (v.is_null()) {
                    params.reset();
                } else {
                    params = Pools<TransactionGeneration>::from_value(v);
                }
            },
            RecordReader::Presence::Defaulted)
        .read();
    return UniswapV3Protocol{*std::move(initial), std::move(params)};
}

SimulationOrBacktest SimulationOrBacktest::from_value(const Value& node) {
    // The simulation reader is tried first. A map with "initial_state" that reads as a simulation
    // therefore never reaches the Backtest reader.
    return record::untagged<SimulationOrBacktest>(
        node, "SimulationOrBacktest",
        [](const Value& v) { return SimulationOrBacktest{UniswapV3Protocol::from_value(v)}; },
        [](const Value& v) { return SimulationOrBacktest{Pools<UniswapV3HistoricalState>::from_value(v)}; });
}

InitialState InitialState::from_value(const Value& node) {
    // The names' order fixes the index: 0 is Custom, and the only other index, 1, is Historical.
    const record::Variant variant = record::read_variant(node, "enum InitialState", {"Custom", "Historical"});
    if (variant.index == 0) return InitialState{variant.newtype<UniswapV3CustomState>()};
    return InitialState{variant.newtype<UniswapV3HistoricalState>()};
}

namespace detail {

// Keys must be strings or unsigned numbers, and numeric keys pass into the rest unchanged. For
// example, {"pool_name": "p", "address": "0x…"} splits into the name p and the map {"address":
// "0x…"}.
std::pair<types::IdentifierOrAddr, Value> split_pool_entry(const Value& node) {
    if (!node.is_map()) throw ReadError::invalid_type(Unexpected::of(node), "struct Pool");
    std::optional<types::IdentifierOrAddr> name;
    Value rest = Value::map();
    for (const record::MapEntry& entry : node.entries()) {
        const bool text_key = entry.key.kind() == Kind::String;
        if (!text_key && entry.key.kind() != Kind::U64) {
            throw std::move(ReadError::invalid_type(Unexpected::of(entry.key), "field identifier").at_end_of(entry.key));
        }
        if (text_key && entry.key.as_string() == "pool_name") {
            // A second pool_name is refused as a duplicate even when the first one read
            // successfully.
            if (name) throw std::move(ReadError::duplicate_field("pool_name").at_end_of(entry.key));
            name = record::decode<types::IdentifierOrAddr>(entry.value);
            continue;
        }
        rest.entries().push_back(entry);
    }
    // The missing-field error is placed at the end of the whole entry, since no key exists to
    // point at.
    if (!name) throw std::move(ReadError::missing_field("pool_name").at_end_of(node));
    return {*std::move(name), std::move(rest)};
}

void read_pools(const Value& node, const std::function<void(const Value&)>& read_entry) {
    RecordReader(node, "struct Pools")
        .deny_unknown()
        .field(
            "pools",
            [&read_entry](const Value& v) {
                // Elements are read in list order, and the first element that throws ends the
                // whole list.
                for (const Value& entry : record::read_seq(v)) read_entry(entry);
            },
            RecordReader::Presence::Defaulted)
        .read();
}

}  // namespace detail

}  // namespace kelvara::univ3
