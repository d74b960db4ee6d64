/*
 * Implements the native pool's protocol side: its written form and initial state, how transaction
 * payloads are read, and how each transaction runs. A transaction goes from execute_tx to
 * decode_action, which turns the payload into a raw pool call, then through authorisation of the
 * acting address, then to execute_action. execute_action checks the raw call and dispatches it to
 * swap, mint, burn or collect. Token movements for those calls go through pay_from and credit_to,
 * which work on the acting wallet's holdings and can reuse token entries the caller has already
 * looked up. Registration adds the payload kinds, the state type and a factory that builds the
 * pool from its written form, once per process.
 */
#include "protocols/uniswap_v3/pool/pool.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocols/uniswap_v3/actions/conversion.hpp"
#include "protocols/uniswap_v3/actions/execution_checks.hpp"
#include "protocols/uniswap_v3/actions/recognition.hpp"
#include "protocols/uniswap_v3/actions/state_view.hpp"
#include "protocols/uniswap_v3/actions/user_action.hpp"
#include "protocols/uniswap_v3/records/pair_form.hpp"
#include "wide_int/int_form.hpp"
#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator/engine/generic_payload.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator_types/forms.hpp"
#include "support/log.hpp"

namespace kelvara::univ3 {

using record::Value;

UniswapV3::UniswapV3(types::IdentifierOrAddr id, Pair<types::TokenSymbol> token, Pair<std::uint8_t> token_decimals,
                     U24 fee, I24 tick_spacing, U128 max_liquidity_per_tick, UniswapV3State initial_state)
    : pool_id(std::move(id)),
      token(std::move(token)),
      token_decimals(token_decimals),
      fee(fee),
      tick_spacing(tick_spacing),
      max_liquidity_per_tick(max_liquidity_per_tick),
      initial(std::move(initial_state)) {}

// Braces are doubled so fmt prints them literally; the token pair and the decimal pair each go
// through pair_text with their own element formatter.
std::string UniswapV3::debug_text() const {
    return fmt::format(
        "UniswapV3 {{ id: {}, token: {}, token_decimals: {}, fee: {}, tick_spacing: {}, "
        "max_liquidity_per_tick: {}, initial_state: {} }}",
        pool_id.debug(), pair_text(token, [](const types::TokenSymbol& t) { return t.debug(); }),
        pair_text(token_decimals, [](std::uint8_t d) { return std::to_string(d); }), fee, tick_spacing,
        decimal_text(max_liquidity_per_tick), initial.debug_text());
}

Value UniswapV3::to_value() const {
    Value out = Value::map();
    out.insert("id", types::to_value(pool_id));
    Value tokens = Value::sequence();
    tokens.push(types::to_value(token.token0));
    tokens.push(types::to_value(token.token1));
    out.insert("token", std::move(tokens));
    Value decimals = Value::sequence();
    decimals.push(Value::integer(token_decimals.token0));
    decimals.push(Value::integer(token_decimals.token1));
    out.insert("token_decimals", std::move(decimals));
    // Fee and tick spacing are widened to 64-bit integers before being written; the keys match
    // those that from_value requires.
    out.insert("fee", unsigned_form(std::uint64_t{fee}));
    out.insert("tick_spacing", signed_form(std::int64_t{tick_spacing}));
    out.insert("max_liquidity_per_tick", unsigned_form(max_liquidity_per_tick));
    out.insert("initial_state", initial.to_value());
    return out;
}

std::unique_ptr<sim::ProtocolState> UniswapV3::initial_state() const {
    // Each call clones the stored state, so every run starts from its own copy and never mutates
    // initial.
    return std::make_unique<sim::ProtocolStateOf<UniswapV3State>>(initial.clone());
}

namespace {

// Why a payload reads as neither action form, for the caller who built it: the argument whose
// value stops the action its name names, else that action's own error, or the names there are.
std::string unread_detail(const sim::GenericPayload& payload, const Value& value) {
    const std::string_view name = payload.name.view();
    // An argument fault for the named action takes precedence over any decode error.
    if (auto fault = argument_fault(name, payload.args.value())) return " (" + *fault + ")";
    const auto named = [name](const auto& names) {
        return std::find(std::begin(names), std::end(names), name) != std::end(names);
    };
    // The name picks which form to decode so that form's specific ReadError can be reported. The
    // raw names are checked first, so a name in both lists is decoded as raw.
    try {
        if (named(RawUniswapV3Action::kNames)) {
            (void)record::decode<RawUniswapV3Action>(value);
        } else if (named(PyUniswapV3Action::kNames)) {
            (void)record::decode<PyUniswapV3Action>(value);
        } else {
            // For a name in neither list, the unknown-variant text lists the user action names
            // followed by the raw ones.
            std::vector<std::string_view> names(std::begin(PyUniswapV3Action::kNames), std::end(PyUniswapV3Action::kNames));
            names.insert(names.end(), std::begin(RawUniswapV3Action::kNames), std::end(RawUniswapV3Action::kNames));
            return " (" + record::ReadError::unknown_variant(name, names).text() + ")";
        }
    } catch (const record::ReadError& e) {
        return " (" + e.text() + ")";
    }
    // An empty detail means the named form decoded without error, so nothing more can be added to
    // the outer message.
    return "";
}

}  // namespace

std::expected<std::unique_ptr<sim::TxRequestPayload>, DynError> UniswapV3::build_tx_payload(
    const sim::GenericPayload& payload) const {
    const Value value = payload.to_value();
    try {
        // The payload's value is built once and reused both for reading and, on failure, for the
        // JSON context. The error nests the ReadError message plus unread_detail's parenthesised
        // text under "value: {JSON}".
        return boxed_payload(read_user_or_raw(value));
    } catch (const record::ReadError& e) {
        return std::unexpected(
            DynError("value: " + record::to_json_string(value), DynError(e.message() + unread_detail(payload, value))));
    }
}

bool UniswapV3::is_decimal_argument(std::string_view action, std::string_view key) const {
    return univ3::is_decimal_argument(action, key);
}

std::expected<RawUniswapV3Action, DynError> UniswapV3::decode_action(const sim::TxRequest& request,
                                                                     const UniswapV3State& state) const {
    // A user action is converted against a view of the pool's current state as seen by the
    // request's sender, using the pool's token decimals and tick spacing.
    auto convert = [&](const PyUniswapV3Action& action) -> std::expected<RawUniswapV3Action, DynError> {
        auto raw = into_raw(action, pool_view(state, request.sender, token_decimals.token0, token_decimals.token1,
                                              tick_spacing));
        if (!raw) return std::unexpected(DynError("Cannot convert the action into a pool call", raw.error()));
        return std::move(*raw);
    };
    // A raw payload is copied out unchanged; because of the cast order, already-typed payloads
    // never go through JSON.
    if (const auto* raw = request.payload->as<RawActionPayload>()) return raw->action;
    if (const auto* user = request.payload->as<UserActionPayload>()) return convert(user->action);
    auto unread = [&](const record::ReadError& e) -> std::expected<RawUniswapV3Action, DynError> {
        // The payload's JSON is built only on this failure path.
        return std::unexpected(DynError("value: " + record::to_json_string(request.payload->to_json_value()),
                                        DynError(e.message())));
    };
    // A generic payload's own parts are read as they are, without building its JSON form.
    if (const auto* generic = request.payload->as<sim::GenericPayload>()) {
        std::optional<RawUniswapV3Action> raw;
        std::optional<PyUniswapV3Action> user;
        // On success the reader fills raw or user; raw is taken when set, else user is converted.
        if (!read_user_or_raw_into(generic->name.view(), generic->args.value(), raw, user)) {
            return unread(user_or_raw_mismatch());
        }
        if (raw) return std::move(*raw);
        return convert(*user);
    }
    // Any other payload kind: through its JSON form, as a generic payload would be read.
    std::optional<UserOrRaw> read;
    try {
        // Any other kind is read from its JSON form; a ReadError from that read becomes the same
        // value-context error as above.
        read.emplace(read_user_or_raw(request.payload->to_json_value()));
    } catch (const record::ReadError& e) {
        return unread(e);
    }
    if (auto* raw = std::get_if<RawUniswapV3Action>(&*read)) return std::move(*raw);
    return convert(std::get<PyUniswapV3Action>(*read));
}

std::expected<UniswapV3::StateHandle, DynError> UniswapV3::state_mut(sim::SharedStateCtx& ctx) const {
    // Returned as it was made (one object, not copied into another).
    std::expected<StateHandle, DynError> handle = ctx.protocol_state_mut_as<UniswapV3State>(*this);
    // On failure only the message is kept, rewrapped as a fresh DynError.
    if (!handle) handle = std::unexpected(DynError(handle.error().message()));
    return handle;
}

std::expected<void, DynError> UniswapV3::execute_tx(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                    sim::TxRequest request) const {
    const UniswapV3State* state = nullptr;
    {
        // The state is taken without a recording handle, since decoding only needs a read-only
        // view of it.
        auto it = ctx.protocol_states->find(pool_id);
        if (it != ctx.protocol_states->end()) state = it->second.as<UniswapV3State>();
    }
    if (state == nullptr) return std::unexpected(sim::detail::missing_protocol_state());
    // The payload is decoded before any authorisation check, so a malformed payload fails with its
    // decode error even when the sender could not act.
    auto action = decode_action(request, *state);
    if (!action) return std::unexpected(std::move(action.error()));

    // Who acts, and whether this request may act for that address.
    const EthAddr acting = action->from().value_or(request.sender);
    // Outside system-origin requests, a from naming another address is refused; system-origin
    // requests may act for any address.
    if (!request.system_origin && acting != request.sender) {
        return std::unexpected(DynError::fmt("Request from {} cannot act for {}: only the sender's own wallet may act",
                                             request.sender.checksummed(), acting.checksummed()));
    }
    // The acting wallet is looked up once here, and its entry handed to the call.
    WalletEntry* wallet = ctx.address_book.wallets().find_entry(acting);
    // A system-origin request continues with a null wallet entry, so its calls run with no wallet
    // to pay from or credit.
    if (!request.system_origin && wallet == nullptr) {
        return std::unexpected(DynError::fmt("Request from {} cannot act for {}: the address has no wallet",
                                             request.sender.checksummed(), acting.checksummed()));
    }
    // The check keeps request_debug from building its text when debug logging is off.
    if (log::enabled(log::Level::Debug, kPoolLogTarget)) {
        log::debug(kPoolLogTarget, "Execute {}",
                   sim::detail::request_debug("TypedTxRequest", request.protocol, request.source, request.sender,
                                              request.order, action->debug_text()));
    }
    auto done = execute_action(clock, ctx, acting, wallet, *action);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, DynError> UniswapV3::execute_action(sim::SimulationClock clock, sim::SharedStateCtx& ctx,
                                                           const EthAddr& acting, WalletEntry* wallet,
                                                           const RawUniswapV3Action& action) const {
    // The raw call is checked before dispatch, so a rejected call changes nothing. Collect is the
    // only call that is not given the clock.
    if (auto checked = check_raw_call(action); !checked) return std::unexpected(std::move(checked.error()));
    return std::visit(
        [&](const auto& call) -> std::expected<void, DynError> {
            using T = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<T, RawSwap>) return execute_swap(clock, ctx, acting, wallet, call);
            if constexpr (std::is_same_v<T, RawMint>) return execute_mint(clock, ctx, acting, wallet, call);
            if constexpr (std::is_same_v<T, RawBurn>) return execute_burn(clock, ctx, acting, wallet, call);
            if constexpr (std::is_same_v<T, RawCollect>) return execute_collect(ctx, acting, wallet, call);
        },
        static_cast<const RawUniswapV3Action::variant&>(action));
}

std::expected<std::uint32_t, DynError> block_timestamp(sim::SimulationClock clock) {
    const std::int64_t seconds = clock.current_time().unix_seconds();
    // For example, 4294967295 seconds becomes that u32, while 4294967296 or -1 fails.
    if (seconds < 0 || seconds > std::int64_t{0xffffffff}) {
        return std::unexpected(DynError(fmt::format("Block time {} is outside the oracle's 32-bit range", seconds)));
    }
    return static_cast<std::uint32_t>(seconds);
}

std::optional<EthAddr> owner_with_wallet(const sim::AddressBook& book, const EthAddr& acting) {
    // Without a wallet there is no owner, so a mint or burn holds no position for the address.
    if (book.get_wallet(acting) == nullptr) return std::nullopt;
    return acting;
}

// ---- wallet moves ------------------------------------------------------------------------------

std::expected<void, DynError> UniswapV3::pay_from(revertible::Revertible<sim::Wallet>& wallet, const EthAddr& acting,
                                                     const U256& amount0, const U256& amount1,
                                                     HeldEntries* held) const {
    const Pair<U256> amounts{amount0, amount1};
    Pair<sim::UnscaledAmount> remaining;
    // Each token is looked up once (or by the caller): its entry gives the balance and, below, the
    // handle that records the new one (an entry stays in place while the holdings keep it).
    HeldEntries looked_up{nullptr, nullptr};
    // When the caller supplies no pair, both tokens' entries are looked up here once, and entries
    // refers to this local pair.
    if (held == nullptr) {
        auto holdings = wallet.holdings();
        looked_up = HeldEntries{holdings.find_entry(token[0]), holdings.find_entry(token[1])};
    }
    HeldEntries& entries = held != nullptr ? *held : looked_up;
    // First pass: both amounts are checked and both remainders computed before anything is
    // written, so a shortfall in token1 leaves token0's balance untouched.
    for (std::size_t i = 0; i < 2; ++i) {
        // A token absent from the wallet counts as a zero balance.
        const decimal::Decimal balance = entries[i] == nullptr ? decimal::Decimal() : entries[i]->second.inner();
        // wallet_amount fails for amounts the wallet cannot represent, and that error is returned
        // before anything is written.
        auto amount = wallet_amount(amounts[i]);
        if (!amount) return std::unexpected(std::move(amount.error()));
        auto left = balance.is_nan() ? std::nullopt : decimal::checked_sub(balance, *amount);
        // Fails on overflow, a NaN result or a negative remainder; negative zero passes. For
        // example, balance 5 and amount 7 give -2, and the error says "needed 2 more !".
        if (!left || left->is_nan() || (left->is_sign_negative() && !left->is_zero())) {
            std::string missing = "NaN";
            if (!balance.is_nan()) {
                if (auto m = decimal::checked_sub(*amount, balance)) missing = m->to_string();
            }
            return std::unexpected(DynError(fmt::format("Wallet {} ({}) is depleted, needed {} more !",
                                                           acting.checksummed(), token[i].view(), missing)));
        }
        remaining[i] = sim::UnscaledAmount(*left);
    }
    // Both balances are written back, also one that nothing was paid from (balance − 0 is the
    // balance itself).
    for (std::size_t i = 0; i < 2; ++i) {
        const bool was_held = entries[i] != nullptr;
        // The write goes through the recording helper so the engine can undo it if the transaction
        // fails.
        auto set = sim::wallet_set_value_recorded(wallet, token[i], remaining[i], entries[i]);
        if (!set) return std::unexpected(DynError(set.error().message()));
        // When the token had no entry before the set, its new entry is looked up so the held pair
        // stays current for the caller's later moves.
        if (!was_held) entries[i] = wallet.holdings().find_entry(token[i]);
    }
    return {};
}

std::expected<void, DynError> UniswapV3::credit_to(revertible::Revertible<sim::Wallet>& wallet,
                                                      const Pair<U256>& amounts, HeldEntries* held) const {
    if (log::enabled(log::Level::Debug, kPoolLogTarget)) {
        log::debug(kPoolLogTarget, "UniswapV3::do_collect_wallet, amount: Pair({}, {})", decimal_text(amounts.token0),
                   decimal_text(amounts.token1));
    }
    Pair<decimal::Decimal> deposit;  // zero, scale 0, where nothing is credited
    for (std::size_t i = 0; i < 2; ++i) {
        // A zero amount skips conversion and stays the default zero, so it cannot fail in
        // wallet_amount.
        if (amounts[i].is_zero()) continue;
        auto amount = wallet_amount(amounts[i]);
        if (!amount) return std::unexpected(std::move(amount.error()));
        deposit[i] = *amount;
    }
    // Built once and shared by every deposit of every pool.
    static const sim::ActionName collect_action = std::string("UniswapV3 collect wallet");
    // Each token is looked up once (or by the caller).
    HeldEntries looked_up{nullptr, nullptr};
    if (held == nullptr) {
        auto holdings = wallet.holdings();
        looked_up = HeldEntries{holdings.find_entry(token[0]), holdings.find_entry(token[1])};
    }
    HeldEntries& entries = held != nullptr ? *held : looked_up;
    for (std::size_t i = 0; i < 2; ++i) {
        // Both amounts are deposited, also one of 0.
        sim::Holdings::value_type* entry = entries[i];
        auto done =
            sim::wallet_deposit_recorded(wallet, token[i], sim::UnscaledAmount(deposit[i]), collect_action, entry);
        if (!done) return std::unexpected(DynError(done.error().message()));
        // An entry that did not exist before the deposit is looked up afterwards so the caller's
        // held pair sees it.
        if (entry == nullptr) entries[i] = wallet.holdings().find_entry(token[i]);
    }
    return {};
}

// ---- registration --------------------------------------------------------------------------------

UniswapV3 UniswapV3::from_value(const Value& node) {
    constexpr auto required = record::RecordReader::Presence::Required;
    std::optional<types::IdentifierOrAddr> id;
    std::optional<Pair<types::TokenSymbol>> tokens;
    Pair<std::uint8_t> decimals;
    U24 fee = 0;
    I24 spacing = 0;
    U128 max_liquidity = 0;
    UniswapV3State state;
    // Reads a two-element sequence: the reader is told to expect exactly 2 items, and finish()
    // closes it after the second.
    auto pair_of = [](const Value& v, auto read) {
        record::read_seq(v, "a tuple of size 2");
        record::SeqReader seq(v, "a tuple of size 2", 2);
        auto a = read(seq.next());
        auto b = read(seq.next());
        seq.finish();
        return Pair<decltype(a)>{a, b};
    };
    // The dereferences of id and tokens at the end rely on read() having thrown for any missing
    // Required key.
    record::RecordReader(node, "struct UniswapV3")
        .field("id", [&](const Value& v) { id = record::decode<types::IdentifierOrAddr>(v); }, required)
        .field("token",
               [&](const Value& v) {
                   tokens = pair_of(v, [](const Value& t) { return record::decode<types::TokenSymbol>(t); });
               },
               required)
        .field("token_decimals",
               [&](const Value& v) {
                   decimals = pair_of(v, [](const Value& t) { return static_cast<std::uint8_t>(read_unsigned_form(t, 1)); });
               },
               required)
        .field("fee", [&](const Value& v) { fee = static_cast<U24>(read_unsigned_form(v, 3)); }, required)
        .field("tick_spacing", [&](const Value& v) { spacing = static_cast<I24>(read_signed_form(v, 24)); }, required)
        .field("max_liquidity_per_tick", [&](const Value& v) { max_liquidity = read_u128_form(v); }, required)
        .field("initial_state", [&](const Value& v) { state = UniswapV3State::from_value(v); }, required)
        .read();
    return UniswapV3(std::move(*id), std::move(*tokens), decimals, fee, spacing, max_liquidity, std::move(state));
}

void register_univ3_pool() {
    static const bool done = [] {
        // Engine components are registered before this pool's payloads, state and protocol
        // factory, all inside one static initialisation, so repeated calls do nothing.
        sim::register_engine_components();
        register_univ3_payloads();
        sim::register_protocol_state<UniswapV3State>();
        sim::protocol_registry().add(std::string(kPoolRegisteredName), [](const Value& node) {
            // The factory throws whatever from_value throws for a malformed node.
            return std::unique_ptr<sim::Protocol>(std::make_unique<UniswapV3>(UniswapV3::from_value(node)));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::univ3
