/*
 * Reads a JSON contract ABI into functions with canonical signatures and four-byte Keccak-256
 * selectors, and decodes pool call data by selector into an ordered argument object.
 * PoolAbi::parse builds the function list sorted by name. uniswap_v3_pool_abi parses the embedded
 * text once and checks through pool_function that exactly four functions carry the mint, burn,
 * swap or collect names. It keeps either the result or the error for every later call.
 * decode_pool_call matches the first four input bytes with PoolAbi::find, maps the function name
 * to a call kind, picks that kind's fixed parameter list and renders one 32-byte word per
 * parameter with word_value.
 */
#include "market_data/rows/pool_abi.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "wide_int/wide_int.hpp"
#include "wide_int/u256.hpp"
#include "record/json.hpp"
#include "support/invariant.hpp"
#include "support/keccak.hpp"
#include "market_data/rows/embedded.hpp"

namespace kelvara::market_data::rows {

namespace {

using record::Kind;
using record::Value;

// The canonical type of an ABI parameter: its `type`, with a tuple written as its components'
// canonical types in parentheses (array suffixes kept).
std::optional<std::string> canonical_type(const Value& param) {
    // A parameter that is not a map, or whose `type` is absent or not a string, yields nullopt;
    // parse turns that into a "parameter without a type" error.
    const Value* type = param.is_map() ? param.find("type") : nullptr;
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string& text = type->as_string();
    // Only types beginning with "tuple" are expanded; every other type text is kept verbatim.
    if (!text.starts_with("tuple")) return text;
    const Value* components = param.find("components");
    if (components == nullptr || !components->is_seq()) return std::nullopt;
    std::string out = "(";
    for (const Value& c : components->items()) {
        auto inner = canonical_type(c);
        if (!inner) return std::nullopt;
        // The size test after "(" puts a comma before every component but the first; an empty
        // component list gives "()".
        if (out.size() > 1) out += ',';
        out += *inner;
    }
    out += ')';
    // substr(5) keeps what follows "tuple": for "tuple[]" with components address and uint256 the
    // result is "(address,uint256)[]".
    out += text.substr(5);
    return out;
}

// The decoder's own parameter lists: (ABI type, argument name) per supported function.
enum class WordType : std::uint8_t { Address, Int24, Uint128, Uint160, Int256, Bool };
// One static 32-byte word of call data: how to render it and the key it gets in the argument
// object.
struct Param {
    WordType type;
    std::string_view name;
};
// The order of each list fixes both the word offsets (argument k at byte 4 + 32·k) and the order
// of keys in the decoded object.
constexpr Param kMint[] = {{WordType::Address, "recipient"},
                           {WordType::Int24, "tickLower"},
                           {WordType::Int24, "tickUpper"},
                           {WordType::Uint128, "amount"}};
// Burn has no recipient, so its first word is tickLower.
constexpr Param kBurn[] = {{WordType::Int24, "tickLower"}, {WordType::Int24, "tickUpper"}, {WordType::Uint128, "amount"}};
constexpr Param kSwap[] = {{WordType::Address, "recipient"},
                           {WordType::Bool, "zeroForOne"},
                           {WordType::Int256, "amountSpecified"},
                           {WordType::Uint160, "sqrtPriceLimitX96"}};
constexpr Param kCollect[] = {{WordType::Address, "recipient"},
                              {WordType::Int24, "tickLower"},
                              {WordType::Int24, "tickUpper"},
                              {WordType::Uint128, "amount0Requested"},
                              {WordType::Uint128, "amount1Requested"}};

// Collect, and any value outside the three named cases, falls through to the collect list.
std::span<const Param> params_of(UniswapV3PoolCallKind kind) {
    switch (kind) {
        case UniswapV3PoolCallKind::Mint: return kMint;
        case UniswapV3PoolCallKind::Burn: return kBurn;
        case UniswapV3PoolCallKind::Swap: return kSwap;
        case UniswapV3PoolCallKind::Collect: break;
    }
    return kCollect;
}

// The unsigned value of bytes [from, 32) of a word, big-endian.
template <class UIntN>
UIntN word_tail(const std::uint8_t* word, unsigned from) {
    // Limbs are little-endian 64-bit words: byte i lands at bit (31 − i)·8, so byte 31 fills the
    // low byte of limb 0, and byte 12 (shift 152) lands in limb 2.
    wide_int::wide::u64 limbs[UIntN::kLimbs] = {};
    for (unsigned i = from; i < 32; ++i) {
        const unsigned shift = (31 - i) * 8;
        limbs[shift / 64] |= static_cast<wide_int::wide::u64>(word[i]) << (shift % 64);
    }
    return UIntN::from_limbs(limbs);
}

// Each case reads only the low-order bytes its type occupies; the higher bytes of the word are not
// looked at.
Value word_value(WordType type, const std::uint8_t* word) {
    switch (type) {
        case WordType::Address: {
            types::EthAddr::Bytes bytes{};
            // An address is the last 20 bytes of its word.
            std::copy(word + 12, word + 32, bytes.begin());
            return Value::string(types::EthAddr(bytes).lower_hex());
        }
        case WordType::Int24: {
            // The three low bytes as a 24-bit two's-complement value: 0xFFFFC4 has bit 23 set, so
            // 16777156 − 16777216 gives −60.
            std::int32_t v = (word[29] << 16) | (word[30] << 8) | word[31];
            if (v & 0x800000) v -= 0x1000000;
            return Value::string(std::to_string(v));
        }
        case WordType::Uint128: {
            wide_int::U128 v = 0;
            // Bytes 16..31 are shifted in most significant first, giving the low 128 bits of the
            // word.
            for (unsigned i = 16; i < 32; ++i) v = (v << 8) | word[i];
            return Value::string(wide_int::decimal_string(v));
        }
        case WordType::Uint160: return Value::string(wide_int::decimal_string(word_tail<wide_int::U160>(word, 12)));
        case WordType::Int256:
            // The whole word is read unsigned and then taken as two's complement, so a word of all
            // 0xFF bytes renders as "-1".
            return Value::string(wide_int::decimal_string(wide_int::from_twos(word_tail<wide_int::U256>(word, 0))));
        case WordType::Bool: break;
    }
    // True when any of the 32 bytes is nonzero, not only when the word equals 1.
    return Value::boolean(std::any_of(word, word + 32, [](std::uint8_t b) { return b != 0; }));
}

}  // namespace

std::expected<PoolAbi, PoolCallError> PoolAbi::parse(std::string_view json) {
    auto tree = record::parse_json(json);
    if (!tree) return std::unexpected(PoolCallError(tree.error().message()));
    if (!tree->is_seq()) return std::unexpected(PoolCallError("the ABI is not a JSON array"));
    PoolAbi abi;
    // index counts every entry, functions or not, so messages give the entry's position in the
    // JSON array.
    std::size_t index = 0;
    for (const Value& entry : tree->items()) {
        const Value* type = entry.is_map() ? entry.find("type") : nullptr;
        if (type == nullptr || !type->is_string()) {
            return std::unexpected(PoolCallError(fmt::format("ABI entry {} has no type", index)));
        }
        // Incremented once the type is known, so the current entry's position is index − 1 below.
        ++index;
        // Events, errors, constructors and other kinds are skipped without reading their other
        // fields.
        if (type->as_string() != "function") continue;
        const Value* name = entry.find("name");
        const Value* inputs = entry.find("inputs");
        if (name == nullptr || !name->is_string() || inputs == nullptr || !inputs->is_seq()) {
            return std::unexpected(
                PoolCallError(fmt::format("ABI function entry {} lacks its name or inputs", index - 1)));
        }
        AbiFunction f;
        f.name = name->as_string();
        // The signature is name(type,type,...), e.g. "burn(int24,int24,uint128)". Its hash gives
        // the selector.
        f.signature = f.name + '(';
        bool first = true;
        for (const Value& input : inputs->items()) {
            auto canonical = canonical_type(input);
            if (!canonical) {
                return std::unexpected(
                    PoolCallError(fmt::format("ABI function {} has a parameter without a type", f.name)));
            }
            if (!first) f.signature += ',';
            first = false;
            f.signature += *canonical;
        }
        f.signature += ')';
        const auto digest = keccak256(f.signature);
        // The selector is the first four bytes of the Keccak-256 digest.
        std::copy_n(digest.begin(), 4, f.selector.begin());
        abi.functions_.push_back(std::move(f));
    }
    // A stable sort by name keeps overloads of one name in document order. find returns the
    // earliest function in this order when selectors repeat.
    std::stable_sort(abi.functions_.begin(), abi.functions_.end(),
                     [](const AbiFunction& a, const AbiFunction& b) { return a.name < b.name; });
    return abi;
}

// Linear scan over the name-sorted list; the first match wins, nullptr when no function has the
// selector.
const AbiFunction* PoolAbi::find(const Selector& selector) const {
    for (const AbiFunction& f : functions_) {
        if (f.selector == selector) return &f;
    }
    return nullptr;
}

std::string_view uniswap_v3_pool_abi_text() noexcept { return embedded::uniswap_v3_pool_abi_json(); }

std::string_view to_text(UniswapV3PoolCallKind kind) {
    switch (kind) {
        case UniswapV3PoolCallKind::Mint: return "mint";
        case UniswapV3PoolCallKind::Burn: return "burn";
        case UniswapV3PoolCallKind::Swap: return "swap";
        case UniswapV3PoolCallKind::Collect: break;
    }
    return "collect";
}

// Matching is exact and case-sensitive: "Mint" is refused.
std::expected<UniswapV3PoolCallKind, PoolCallError> pool_call_kind_from_text(std::string_view text) {
    if (text == "mint") return UniswapV3PoolCallKind::Mint;
    if (text == "burn") return UniswapV3PoolCallKind::Burn;
    if (text == "swap") return UniswapV3PoolCallKind::Swap;
    if (text == "collect") return UniswapV3PoolCallKind::Collect;
    return std::unexpected(PoolCallError("Matching variant not found"));
}

// Counts every function whose name parses as a call kind, so an extra overload of one of the names
// also moves the count away from four.
std::vector<Selector> pool_function(const PoolAbi& abi) {
    std::vector<Selector> out;
    for (const AbiFunction& f : abi.functions()) {
        if (pool_call_kind_from_text(f.name)) out.push_back(f.selector);
    }
    if (out.size() != 4) {
        invariant_failure(
            fmt::format("the pool ABI has {} functions named mint, burn, swap or collect, not 4", out.size()));
    }
    return out;
}

const std::expected<EmbeddedPoolAbi, PoolCallError>& uniswap_v3_pool_abi() {
    // A function-local static: built on the first call, with initialization synchronised by the
    // language, then the same value or error is returned to every caller.
    static const std::expected<EmbeddedPoolAbi, PoolCallError> abi =
        []() -> std::expected<EmbeddedPoolAbi, PoolCallError> {
        auto parsed = PoolAbi::parse(uniswap_v3_pool_abi_text());
        if (!parsed) return std::unexpected(parsed.error());
        try {
            std::vector<Selector> selectors = pool_function(*parsed);
            return EmbeddedPoolAbi{std::move(*parsed), std::move(selectors)};
        } catch (const InvariantViolation& e) {
            return std::unexpected(PoolCallError(e.what()));
        }
    }();
    return abi;
}

std::expected<DecodedPoolCall, PoolCallError> decode_pool_call(const PoolAbi& abi,
                                                               std::span<const std::uint8_t> input) {
    // Checked first so the selector copy below never reads past the input.
    if (input.size() < 4) {
        return std::unexpected(PoolCallError(
            fmt::format("call data of {} bytes is too short: the function selector needs 4", input.size())));
    }
    Selector selector;
    std::copy_n(input.begin(), 4, selector.begin());
    const AbiFunction* function = abi.find(selector);
    if (function == nullptr) {
        return std::unexpected(PoolCallError(fmt::format("Cannot match function selector 0x{:02x}{:02x}{:02x}{:02x}",
                                                         selector[0], selector[1], selector[2], selector[3])));
    }
    // A selector found in the ABI whose name is not one of the four gives "not supported".
    const auto kind = pool_call_kind_from_text(function->name);
    if (!kind) return std::unexpected(PoolCallError(fmt::format("Function {} not supported", function->name)));
    const std::span<const Param> params = params_of(*kind);
    // Each parameter is one word after the selector: a swap needs 4 + 32·4 = 132 bytes.
    const std::size_t needed = 4 + 32 * params.size();
    // Only a lower bound: bytes beyond the needed words are not read.
    if (input.size() < needed) {
        return std::unexpected(PoolCallError(
            fmt::format("call data of {} bytes is too short: {} needs {}", input.size(), function->name, needed)));
    }
    DecodedPoolCall out;
    out.function = function;
    out.kind = *kind;
    // Entries are appended in the parameter list's order, so the object's key order follows that
    // list.
    Value::Map& entries = out.arguments.entries();
    entries.reserve(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
        entries.push_back(record::MapEntry{Value::string(std::string(params[k].name)),
                                           word_value(params[k].type, input.data() + 4 + 32 * k)});
    }
    return out;
}

std::expected<DecodedPoolCall, PoolCallError> decode_pool_call(std::span<const std::uint8_t> input) {
    const auto& abi = uniswap_v3_pool_abi();
    if (!abi) return std::unexpected(abi.error());
    return decode_pool_call(abi->abi, input);
}

std::expected<types::EthAddr, PoolCallError> address_from_be_bytes(std::span<const std::uint8_t> bytes) {
    // Shorter input is left-padded with zeros: the two bytes 0x12 0x34 give 18 zero bytes followed
    // by 0x12 0x34.
    if (bytes.size() > 20) return std::unexpected(PoolCallError("input string has an invalid number of bytes"));
    types::EthAddr::Bytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(20 - bytes.size()));
    return types::EthAddr(out);
}

types::BlockInfo timestamp_to_datetime(std::uint32_t number, std::uint32_t seconds) {
    return types::BlockInfo{number, instant::Instant::from_unix(seconds)};
}

}  // namespace kelvara::market_data::rows
