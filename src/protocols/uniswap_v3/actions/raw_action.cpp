/*
 * Writes RawUniswapV3Action values into the record model and reads them back. to_value visits the
 * active call, fills one flat "args" map through put_from and put_tick, writes wide integers as
 * decimal text, and lets tagged_value wrap the map for the chosen form. Reading starts at
 * read_raw_action, which has detail::read_adjacently_tagged resolve the name against kNames;
 * read_variant_args then passes that index to one reader per call. Each reader scans its direct
 * keys through an ArgsMap, reads the tick range as flat keys and then checks the required keys.
 * from_value, raw_action_if_reads, raw_action_reads_into and raw_action_argument_fault share these
 * readers and differ only in how a failure comes out: a throw, none, false or a message.
 */
#include "protocols/uniswap_v3/actions/raw_action.hpp"

#include <fmt/format.h>

#include "protocols/uniswap_v3/actions/action_reading.hpp"
#include "wide_int/wide_int.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::univ3 {

using record::Value;

namespace {

// Combines one lambda per alternative into a single overload set, so that one std::visit call can
// dispatch on the call type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// ---- writing ----------------------------------------------------------------------------------

void put_from(Value& args, const std::optional<EthAddr>& from, ActionForm form) {
    // An absent `from` leaves the key out entirely, and the reader also takes a missing key or
    // null as absent, so the round trip keeps it absent.
    if (from) args.insert("from", address_value(*from, form));
}

// Ticks are written as plain integers, not text, which matches the read_i32 reading in
// read_prefix_tick.
void put_tick(Value& args, const PrefixTick& tick) {
    args.insert("tick_lower", Value::integer(tick.tick_lower));
    args.insert("tick_upper", Value::integer(tick.tick_upper));
}

Value text(std::string s) { return Value::string(std::move(s)); }

// ---- reading ----------------------------------------------------------------------------------

using record::Reading;

constexpr std::string_view kEnum = "RawUniswapV3Action";

// Both tick keys are read as flat keys of the same args map, each into its signed 32-bit field,
// with no range or order check; those are left to check_raw_call.
bool read_prefix_tick(const Reading& r, const detail::ArgsMap& args, PrefixTick& tick) {
    return detail::read_flat(
        r, args, args.node(),
        detail::Flat{"tick_lower", [&](const Reading& q, const Value& v) { return detail::read_i32(q, v, tick.tick_lower); }},
        detail::Flat{"tick_upper", [&](const Reading& q, const Value& v) { return detail::read_i32(q, v, tick.tick_upper); }});
}

// The index passed to the scan lambda is the key's position in kDirect: 0 from, 1 amount, 2
// token_id. require(r, 1) makes only "amount" mandatory. Because && short-circuits, the ticks are
// read only after a successful scan.
bool read_mint(const Reading& r, const Value& node, RawMint& out) {
    static constexpr std::string_view kDirect[] = {"from", "amount", "token_id"};
    detail::ArgsMap args(node, kDirect);
    if (!args.is_map(r, kEnum, "RawMint")) return false;
    const bool scanned = args.scan(r, [&](const Reading& q, std::size_t i, const Value& v) {
        switch (i) {
            case 0: return detail::read_from(q, v, out.from);
            case 1: return read_u128_text_or_number(q, v, "amount", out.amount);
            default: return detail::read_token_id(q, v, out.token_id);
        }
    });
    return scanned && read_prefix_tick(r, args, out.tick) && args.require(r, 1);
}

// Same shape as read_mint without token_id: index 0 is "from" and any other index is "amount", the
// only required direct key.
bool read_burn(const Reading& r, const Value& node, RawBurn& out) {
    static constexpr std::string_view kDirect[] = {"from", "amount"};
    detail::ArgsMap args(node, kDirect);
    if (!args.is_map(r, kEnum, "RawBurn")) return false;
    const bool scanned = args.scan(r, [&](const Reading& q, std::size_t i, const Value& v) {
        if (i == 0) return detail::read_from(q, v, out.from);
        return read_u128_text_or_number(q, v, "amount", out.amount);
    });
    return scanned && read_prefix_tick(r, args, out.tick) && args.require(r, 1);
}

// Of the four direct keys, only zero_for_one (1) and amount_specified (2) are required; "from" and
// the limit may be missing or null.
bool read_swap(const Reading& r, const Value& node, RawSwap& out) {
    static constexpr std::string_view kDirect[] = {"from", "zero_for_one", "amount_specified", "sqrt_price_limit_x96"};
    detail::ArgsMap args(node, kDirect);
    if (!args.is_map(r, kEnum, "RawSwap")) return false;
    const bool scanned = args.scan(r, [&](const Reading& q, std::size_t i, const Value& v) {
        switch (i) {
            case 0: return detail::read_from(q, v, out.from);
            case 1: return detail::read_bool(q, v, out.zero_for_one);
            case 2: return read_i256_text_or_number(q, v, "amount_specified", out.amount_specified);
            default: {
                // Null means no limit, the same as leaving the key out, which is how to_value
                // writes an absent limit.
                if (v.is_null()) {
                    out.sqrt_price_limit_x96.reset();
                    return true;
                }
                // The value is read into a local so that the optional is set only after the value
                // has read in full.
                U160 limit = 0;
                if (!read_u160_text_or_number(q, v, "sqrt_price_limit_x96", limit)) return false;
                out.sqrt_price_limit_x96 = limit;
                return true;
            }
        }
    });
    return scanned && args.require(r, 1) && args.require(r, 2);
}

// Only "from" is a direct key here. The tick range is read next and the two requested amounts
// last, so a bad tick is reported before a bad amount.
bool read_collect(const Reading& r, const Value& node, RawCollect& out) {
    static constexpr std::string_view kDirect[] = {"from"};
    detail::ArgsMap args(node, kDirect);
    if (!args.is_map(r, kEnum, "RawCollect")) return false;
    const bool scanned =
        args.scan(r, [&](const Reading& q, std::size_t, const Value& v) { return detail::read_from(q, v, out.from); });
    if (!scanned || !read_prefix_tick(r, args, out.tick)) return false;
    AmountRequested& amounts = out.amount_requested;
    return detail::read_flat(r, args, node,
                             detail::Flat{"amount_0_requested",
                                          [&](const Reading& q, const Value& v) {
                                              return read_u128_text_or_number(q, v, "amount_0_requested",
                                                                              amounts.amount_0_requested);
                                          }},
                             detail::Flat{"amount_1_requested", [&](const Reading& q, const Value& v) {
                                              return read_u128_text_or_number(q, v, "amount_1_requested",
                                                                              amounts.amount_1_requested);
                                          }});
}

// The call is default-built and filled in place. `out` is emplaced only on success, so a failed
// read leaves `out` untouched.
template <class Call, class Read>
bool read_call(const Reading& r, const Value& args, std::optional<RawUniswapV3Action>& out, Read read) {
    Call call;
    if (!read(r, args, call)) return false;
    out.emplace(std::move(call));
    return true;
}

// Index 3, and any index above it, reaches the collect reader; raw_action_argument_fault refuses
// indices past kNames before it calls this.
bool read_variant_args(const Reading& r, std::size_t index, const Value& args, std::optional<RawUniswapV3Action>& out) {
    switch (index) {
        case 0: return read_call<RawMint>(r, args, out, read_mint);
        case 1: return read_call<RawBurn>(r, args, out, read_burn);
        case 2: return read_call<RawSwap>(r, args, out, read_swap);
        default: return read_call<RawCollect>(r, args, out, read_collect);
    }
}

// read_adjacently_tagged turns the outer "name" (a tag or an index) into a position in kNames and
// hands that position and "args" to the dispatch.
bool read_raw_action(const Reading& r, const Value& node, std::optional<RawUniswapV3Action>& out) {
    return detail::read_adjacently_tagged(r, node, kEnum, RawUniswapV3Action::kNames,
                                          [&](const Reading& q, std::size_t index, const Value& args) {
                                              return read_variant_args(q, index, args, out);
                                          });
}

// Written in the same Some(...)/None style as the other debug_text fields, e.g.
// "Some(79228162514264337593543950336)".
std::string some_u160(const std::optional<U160>& v) { return v ? "Some(" + decimal_string(*v) + ")" : "None"; }

}  // namespace

// The binary form carries the 20 raw bytes, and the text form uses types::to_value of the address.
record::Value address_value(const EthAddr& address, ActionForm form) {
    if (form == ActionForm::Binary) return Value::bytes(Value::Bytes(address.bytes().begin(), address.bytes().end()));
    return types::to_value(address);
}

// The binary form is a two-element sequence with the name first. The text form is a map with
// "name" and "args" keys.
record::Value tagged_value(std::string_view name, record::Value args, ActionForm form) {
    if (form == ActionForm::Binary) {
        Value out = Value::sequence();
        out.push(Value::string(std::string(name)));
        out.push(std::move(args));
        return out;
    }
    Value out = Value::map();
    out.insert("name", Value::string(std::string(name)));
    out.insert("args", std::move(args));
    return out;
}

std::string debug_text(const PrefixTick& tick) {
    return fmt::format("PrefixTick {{ tick_lower: {}, tick_upper: {} }}", tick.tick_lower, tick.tick_upper);
}

std::string debug_text(const std::optional<EthAddr>& from) {
    return from ? "Some(" + from->debug() + ")" : std::string("None");
}

// Every alternative has a `from` member, so one generic lambda is enough; the returned reference
// points into the active alternative and lives as long as the action.
const std::optional<EthAddr>& RawUniswapV3Action::from() const noexcept {
    return std::visit([](const auto& call) -> const std::optional<EthAddr>& { return call.from; }, *this);
}

// Inside this member, the name debug_text hides the free overloads, so the using-declaration below
// makes them visible to the lambdas.
std::string RawUniswapV3Action::debug_text() const {
    using univ3::debug_text;
    return std::visit(
        Overloaded{
            [](const RawMint& m) {
                // An absent token_id prints as None; a present one is quoted by
                // record::debug_quote inside Some(...).
                return fmt::format("RawMint {{ from: {}, tick: {}, amount: {}, token_id: {} }}", debug_text(m.from),
                                   debug_text(m.tick), decimal_string(m.amount),
                                   m.token_id ? "Some(" + record::debug_quote(m.token_id->view()) + ")" : "None");
            },
            [](const RawBurn& b) {
                return fmt::format("RawBurn {{ from: {}, tick: {}, amount: {} }}", debug_text(b.from),
                                   debug_text(b.tick), decimal_string(b.amount));
            },
            [](const RawSwap& s) {
                return fmt::format("RawSwap {{ from: {}, zero_for_one: {}, amount_specified: {}, sqrt_price_limit_x96: {} }}",
                                   debug_text(s.from), s.zero_for_one, decimal_string(s.amount_specified),
                                   some_u160(s.sqrt_price_limit_x96));
            },
            [](const RawCollect& c) {
                return fmt::format(
                    "RawCollect {{ from: {}, tick: {}, amount_requested: AmountRequested {{ amount_0_requested: {}, "
                    "amount_1_requested: {} }} }}",
                    debug_text(c.from), debug_text(c.tick), decimal_string(c.amount_requested.amount_0_requested),
                    decimal_string(c.amount_requested.amount_1_requested));
            },
        },
        static_cast<const RawUniswapV3Action::variant&>(*this));
}

record::Value to_value(const RawUniswapV3Action& action, ActionForm form) {
    Value args = Value::map();
    // The action is visited as its std::variant base, through the explicit cast below.
    std::visit(Overloaded{
                   [&](const RawMint& m) {
                       put_from(args, m.from, form);
                       put_tick(args, m.tick);
                       args.insert("amount", text(decimal_string(m.amount)));
                       // Unlike `from`, token_id is always written, as null when absent; the
                       // reader takes null as absent.
                       args.insert("token_id", m.token_id ? Value::string(m.token_id->str()) : Value::null());
                   },
                   [&](const RawBurn& b) {
                       put_from(args, b.from, form);
                       put_tick(args, b.tick);
                       args.insert("amount", text(decimal_string(b.amount)));
                   },
                   [&](const RawSwap& s) {
                       put_from(args, s.from, form);
                       args.insert("zero_for_one", Value::boolean(s.zero_for_one));
                       args.insert("amount_specified", text(decimal_string(s.amount_specified)));
                       // The limit key is left out when there is no limit, so a written swap has
                       // three or four argument keys.
                       if (s.sqrt_price_limit_x96) {
                           args.insert("sqrt_price_limit_x96", text(decimal_string(*s.sqrt_price_limit_x96)));
                       }
                   },
                   [&](const RawCollect& c) {
                       put_from(args, c.from, form);
                       put_tick(args, c.tick);
                       args.insert("amount_0_requested", text(decimal_string(c.amount_requested.amount_0_requested)));
                       args.insert("amount_1_requested", text(decimal_string(c.amount_requested.amount_1_requested)));
                   },
               },
               static_cast<const RawUniswapV3Action::variant&>(action));
    // name() indexes kNames by the variant index, e.g. a RawSwap is written under "raw_swap".
    return tagged_value(action.name(), std::move(args), form);
}

// The loud reading reports the first failure as a record::ReadError.
RawUniswapV3Action from_value(const record::Value& node, record::Tag<RawUniswapV3Action>) {
    return detail::read_loudly<RawUniswapV3Action>(node, read_raw_action);
}

// The quiet reading runs the same readers and returns none on failure.
std::optional<RawUniswapV3Action> raw_action_if_reads(const record::Value& node) {
    return detail::read_quietly<RawUniswapV3Action>(node, read_raw_action);
}

// The name index is resolved by the caller, so no outer {"name", "args"} value has to be built.
bool raw_action_reads_into(std::size_t name_index, const record::Value& args, std::optional<RawUniswapV3Action>& out) {
    return detail::args_read_into(name_index, args, out, read_variant_args);
}

// An index past kNames means an unknown name, not a fault of one argument, so there is no key to
// name.
std::optional<std::string> raw_action_argument_fault(std::size_t name_index, const record::Value& args) {
    if (name_index >= std::size(RawUniswapV3Action::kNames)) return std::nullopt;
    std::optional<RawUniswapV3Action> out;
    try {
        // The boolean result is not used: a failure is taken from the caught record::ReadError,
        // which naming_argument turns into "{key}: {error}".
        read_variant_args(record::Reading::loud(), name_index, args, out);
    } catch (const record::ReadError& e) {
        return detail::naming_argument(e, args);
    }
    return std::nullopt;
}

}  // namespace kelvara::univ3
