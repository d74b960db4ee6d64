// PyUniswapV3Action: a Uniswap V3 pool operation as a user states it, in whole-token amounts,
// prices (token1 per token0, whole tokens), fractions of a position and tick ranges given as ticks
// or prices. It is converted into a raw call against the pool's state at execution (conversion.hpp).
//
// Written form: {"name": "mint" | "burn" | "swap" | "collect", "args": {...}}, "args" one flat map
// with the keys in this order:
//   "from" (only when present);
//   mint, burn, collect: "tick_lower", "tick_upper" (Tick) or "price_lower", "price_upper" (Price);
//   swap: "price_limit" (PriceLimit), "sqrt_price_limit_x96" (decimal text) or nothing (None);
//   the amount's keys in the order of its variant below;
//   mint: "token_id" (only when present).
// Decimals are written as their text ("NaN" for not-a-number). The binary form is as for the raw
// actions: [tag, args] with the address as 20 bytes.
//
// Reading (outer form as for raw actions, expectation "adjacently tagged enum PyUniswapV3Action";
// "args" must be a map, "struct variant PyUniswapV3Action::Mint", ...): "from" and (mint)
// "token_id" are read as met (null or absent: none; twice: duplicate field); every other key is
// set aside and the nested values are read from all of them: the range then the amount (swap: the
// limit then the amount). Ranges and amounts try their variants in declared order; a variant reads
// when each of its keys is present once with a readable value, the first that reads wins, and
// when none does the error is "data did not match any variant of untagged enum {Type}". The swap
// limit is "price_limit" if present (a decimal), else "sqrt_price_limit_x96" if present (a 160-bit
// StringOrNumber, null refused), else None; a present key that does not read fails the swap.
// Decimals read from an integer (exactly), a float (not-a-number when it has no decimal value) or
// a text ("nan" in any case, else the decimal text, retried without '_'). Values are not checked:
// negative amounts, ratios outside 0..1, not-a-number and reversed ranges are the conversion's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "decimal/decimal.hpp"
#include "protocols/uniswap_v3/actions/raw_action.hpp"
#include "record/value.hpp"

namespace kelvara::univ3 {

// A decimal amount, price or ratio of a user action. Equality is identity of the state (two
// not-a-number values are equal, 1.50 and 1.5 differ), so that a written action reads back equal.
struct AmountConfig {
    decimal::Decimal value;

    AmountConfig() = default;
    AmountConfig(decimal::Decimal d) : value(d) {}  // implicit: a decimal is an amount
    friend bool operator==(const AmountConfig& a, const AmountConfig& b) noexcept { return identical(a.value, b.value); }
};

struct PyUniswapV3Ticks {
    struct Tick {
        PrefixTick tick;
        friend bool operator==(const Tick&, const Tick&) = default;
    };
    struct Price {
        AmountConfig price_lower;
        AmountConfig price_upper;
        friend bool operator==(const Price&, const Price&) = default;
    };
    std::variant<Tick, Price> value;
    friend bool operator==(const PyUniswapV3Ticks&, const PyUniswapV3Ticks&) = default;
};

struct PyUniswapV3MintAmount {
    struct Amount {  // a liquidity in token units
        AmountConfig amount;
        friend bool operator==(const Amount&, const Amount&) = default;
    };
    struct Amount0 {
        AmountConfig amount0;
        friend bool operator==(const Amount0&, const Amount0&) = default;
    };
    struct Amount1 {
        AmountConfig amount1;
        friend bool operator==(const Amount1&, const Amount1&) = default;
    };
    struct AmountDesired {
        AmountConfig amount0_desired;
        AmountConfig amount1_desired;
        AmountConfig amount0_min;
        AmountConfig amount1_min;
        friend bool operator==(const AmountDesired&, const AmountDesired&) = default;
    };
    std::variant<Amount, Amount0, Amount1, AmountDesired> value;
    friend bool operator==(const PyUniswapV3MintAmount&, const PyUniswapV3MintAmount&) = default;
};

struct PyUniswapV3BurnAmount {
    struct Amount {
        AmountConfig amount;
        friend bool operator==(const Amount&, const Amount&) = default;
    };
    struct Amount0 {
        AmountConfig amount0;
        friend bool operator==(const Amount0&, const Amount0&) = default;
    };
    struct Amount1 {
        AmountConfig amount1;
        friend bool operator==(const Amount1&, const Amount1&) = default;
    };
    struct AmountRatio {  // a fraction of the sender's position on the range
        AmountConfig amount_ratio;
        friend bool operator==(const AmountRatio&, const AmountRatio&) = default;
    };
    std::variant<Amount, Amount0, Amount1, AmountRatio> value;
    friend bool operator==(const PyUniswapV3BurnAmount&, const PyUniswapV3BurnAmount&) = default;
};

struct PyUniswapV3CollectAmount {
    struct Normal {
        AmountConfig amount0;
        AmountConfig amount1;
        friend bool operator==(const Normal&, const Normal&) = default;
    };
    struct Ratio {  // fractions of the tokens owed to the sender's position
        AmountConfig amount_ratio_0;
        AmountConfig amount_ratio_1;
        friend bool operator==(const Ratio&, const Ratio&) = default;
    };
    std::variant<Normal, Ratio> value;
    friend bool operator==(const PyUniswapV3CollectAmount&, const PyUniswapV3CollectAmount&) = default;
};

struct PyUniswapV3SwapAmount {
    struct Amount0In {
        AmountConfig amount0_in;
        friend bool operator==(const Amount0In&, const Amount0In&) = default;
    };
    struct Amount1In {
        AmountConfig amount1_in;
        friend bool operator==(const Amount1In&, const Amount1In&) = default;
    };
    struct Amount0Out {
        AmountConfig amount0_out;
        friend bool operator==(const Amount0Out&, const Amount0Out&) = default;
    };
    struct Amount1Out {
        AmountConfig amount1_out;
        friend bool operator==(const Amount1Out&, const Amount1Out&) = default;
    };
    std::variant<Amount0In, Amount1In, Amount0Out, Amount1Out> value;
    friend bool operator==(const PyUniswapV3SwapAmount&, const PyUniswapV3SwapAmount&) = default;

    // True for Amount0In and Amount1Out: token0 goes into the pool.
    bool zero_for_one() const noexcept { return value.index() == 0 || value.index() == 3; }
};

struct PyUniswapV3SwapLimit {
    struct PriceLimit {
        AmountConfig price_limit;
        friend bool operator==(const PriceLimit&, const PriceLimit&) = default;
    };
    struct SqrtPriceLimitX96 {
        U160 sqrt_price_limit_x96 = 0;
        friend bool operator==(const SqrtPriceLimitX96&, const SqrtPriceLimitX96&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    std::variant<PriceLimit, SqrtPriceLimitX96, None> value = None{};
    friend bool operator==(const PyUniswapV3SwapLimit&, const PyUniswapV3SwapLimit&) = default;

    bool is_none() const noexcept { return value.index() == 2; }
};

// `from`: carried unchanged into the raw call (the acting address; absent: the sender).
struct Mint {
    std::optional<EthAddr> from;
    PyUniswapV3Ticks tick;
    PyUniswapV3MintAmount amount;
    std::optional<SharedText> token_id;
    friend bool operator==(const Mint&, const Mint&) = default;
};

struct Burn {
    std::optional<EthAddr> from;
    PyUniswapV3Ticks tick;
    PyUniswapV3BurnAmount amount;
    friend bool operator==(const Burn&, const Burn&) = default;
};

struct Swap {
    std::optional<EthAddr> from;
    PyUniswapV3SwapLimit limit;
    PyUniswapV3SwapAmount amount;
    friend bool operator==(const Swap&, const Swap&) = default;
};

struct Collect {
    std::optional<EthAddr> from;
    PyUniswapV3Ticks tick;
    PyUniswapV3CollectAmount amount;
    friend bool operator==(const Collect&, const Collect&) = default;
};

struct PyUniswapV3Action : std::variant<Mint, Burn, Swap, Collect> {
    using variant::variant;
    static constexpr std::string_view kNames[] = {"mint", "burn", "swap", "collect"};

    std::string_view name() const noexcept { return kNames[index()]; }
    const std::optional<EthAddr>& from() const noexcept;

    // The variant and field names with the fields in declared order, decimals as NaN or
    // Normal(...): Swap { from: None, limit: None, amount: Amount0In { amount0_in: Normal(1.5) } }.
    std::string debug_text() const;
};

record::Value to_value(const PyUniswapV3Action& action, ActionForm form = ActionForm::Text);
// Throws record::ReadError.
PyUniswapV3Action from_value(const record::Value& node, record::Tag<PyUniswapV3Action>);
// The same reading, none when it fails: no error is built or thrown.
std::optional<PyUniswapV3Action> user_action_if_reads(const record::Value& node);
// The reading of {"name": name, "args": args}, without building that value, into `out`, given
// the position of `name` among PyUniswapV3Action::kNames (its size when `name` is none of them):
// false when it fails.
bool user_action_reads_into(std::size_t name_index, const record::Value& args, std::optional<PyUniswapV3Action>& out);
// Why those arguments do not read, naming the argument whose value stops them: "{key}: {the
// value's error}". For an untagged member (a range or an amount) that is its first alternative
// whose keys are all given. None when the arguments read, or when no one value is at fault (a
// missing key, a key given twice, no alternative with all its keys).
std::optional<std::string> user_action_argument_fault(std::size_t name_index, const record::Value& args);
// Whether `key` is an argument that the action named `name` ("mint", "burn", "swap", "collect")
// reads as a decimal (a price, an amount or a ratio) in one of its alternatives; false for other
// names (the raw actions take integers).
bool is_decimal_argument(std::string_view name, std::string_view key) noexcept;

}  // namespace kelvara::univ3
