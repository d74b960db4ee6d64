// A configuration document built from the fuzzer's bytes: the common section, spot processes,
// native pools, actors with wallets and timed or continuous events whose actions carry
// conditions, and odd values in every place a number or a name goes (zero, tiny and huge
// decimals, NaN and infinities as texts, negative counts, unknown names). The bytes steer the
// structure, so that mutations stay documents most of the time; the few text fields that take the
// fuzzer's bytes as they are (a condition, a name) reach the readers' error paths.
//
// Shared by the targets that build and run simulators from documents, and by the simulator's
// components registered as at module start.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocols/uniswap_v3/generators/arbitrager.hpp"
#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/event_tx_generator/conversion.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "simulator_config/document/validation.hpp"
#include "simulator_fields/register.hpp"

namespace fuzz {

using kelvara::record::Value;

// The system's components, registered as the module does at start.
inline void register_system_components() {
    // Registers the engine, field, simulator, native pool, generator, execution cost estimator,
    // transaction transformer and event generator components, one call each, in this order.
    kelvara::sim::register_engine_components();
    kelvara::fields::register_field_components();
    kelvara::sim::register_simulator_components();
    kelvara::univ3::register_univ3_pool();
    kelvara::univ3::register_univ3_generators();
    kelvara::univ3::register_execution_cost_estimators();
    kelvara::univ3::register_univ3_tx_transformer();
    kelvara::config::register_event_tx_generator();
}

// Each call of document() reads the provider's bytes in a fixed order, so a given input always
// yields the same document. document() sets start_ and span_ before actor() reaches event(), which
// reads them to place block numbers.
class DocumentGenerator {
public:
    // Keeps only a reference to the provider, so the provider must outlive the generator.
    explicit DocumentGenerator(FuzzedDataProvider& in) : in_(in) {}

    Value document() {
        Value doc = Value::map();
        // "1.0.0" fills three of the five options, so the other versions come up less often.
        doc.insert("version", Value::string(pick<const char*>({"1.0.0", "1.0.0", "1.0.0", "0.9", "2.0.0"})));
        // start_ and span_ are kept for event(), which places events around this window.
        start_ = in_.ConsumeIntegralInRange<std::uint64_t>(0, 3000);
        span_ = in_.ConsumeIntegralInRange<std::uint64_t>(0, 30);
        Value common = Value::map();
        common.insert("block_number_start", Value::integer(start_));
        // When one_in(16) holds, the end falls before the start. Subtracting min(start_, span_)
        // keeps the unsigned value from wrapping: start 100 and span 20 give 80, while start 5 and
        // span 20 give 0.
        common.insert("block_number_end", Value::integer(one_in(16) ? start_ - std::min(start_, span_) : start_ + span_));
        common.insert("numeraire", Value::string(token()));
        if (!one_in(4)) common.insert("block_step_metrics", Value::integer(in_.ConsumeIntegralInRange<std::int64_t>(0, 5)));
        if (one_in(4)) common.insert("collect_all_observables", Value::boolean(in_.ConsumeBool()));
        doc.insert("common", std::move(common));
        doc.insert("spot", spot());
        Value environment = Value::map();
        if (!one_in(8)) environment.insert("seed", Value::integer(in_.ConsumeIntegral<std::uint32_t>()));
        Value protocols = Value::map();
        if (!one_in(8)) protocols.insert("uniswap_v3", uniswap_v3());
        environment.insert("protocols_to_simulate", std::move(protocols));
        doc.insert("simulation_environment", std::move(environment));
        Value actors = Value::sequence();
        // Actors get indices 0 to 2, which become their names "a0" to "a2" unless actor() draws a
        // random name.
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < n; ++i) actors.push(actor(i));
        doc.insert("actors", std::move(actors));
        return doc;
    }

    // Builds a fresh document, so it consumes more bytes each time it is called.
    std::string json() { return kelvara::record::to_json_string(document()); }

private:
    template <class T>
    T pick(std::initializer_list<T> options) {
        // options must not be empty, since size() - 1 is the upper bound of the draw.
        const std::size_t i = in_.ConsumeIntegralInRange<std::size_t>(0, options.size() - 1);
        return *(options.begin() + i);
    }
    // True when the draw from 1..n is 1.
    bool one_in(unsigned n) { return in_.ConsumeIntegralInRange<unsigned>(1, n) == 1; }
    // Up to `n` of the input's bytes as printable text (a text that is no UTF-8 would only stop
    // the JSON reader).
    std::string text(std::size_t n) {
        // Each byte is mapped into 0x20..0x7e by 0x20 + b % 0x5f. For example, byte 0xff gives 255
        // % 95 = 65, and 32 + 65 = 97, which is 'a'.
        std::string out = in_.ConsumeRandomLengthString(n);
        for (char& c : out) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);
        return out;
    }

    std::string token() { return pick<const char*>({"USDC", "USDC", "WETH", "DAI", "WBTC", "X"}); }
    std::string pair() {
        return pick<const char*>({"WETH/USDC", "WETH/USDC", "DAI/USDC", "WBTC/WETH", "USDC/WETH", "WETH/WETH", "A/B"});
    }
    // Index 0 gives "pool" and index 1 gives "pool1". These match the names uniswap_v3() gives its
    // first two pools.
    std::string pool_name(std::size_t i) { return i == 0 ? "pool" : "pool" + std::to_string(i); }

    // A number as a document writes it: mostly plain values, sometimes odd ones.
    Value amount() {
        // Cases 10 to 15 fall to the default, so the odd values (cases 0 to 9) come from fewer
        // than two thirds of the draws.
        switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
            case 0: return Value::integer(0);
            case 1: return Value::string("1e-27");
            case 2: return Value::string("NaN");
            case 3: return Value::string("inf");
            case 4: return Value::integer(-1);
            case 5: return Value::floating(1e300);
            case 6: return Value::string("79228162514264337593543950335");
            case 7: return Value::floating(0.5);
            case 8: return Value::string(text(12));
            case 9: return Value::floating(in_.ConsumeFloatingPoint<double>());
            default: return Value::integer(in_.ConsumeIntegralInRange<std::int64_t>(1, 2'000'000));
        }
    }
    // Mostly a price of 1 to 5000. When one_in(6) holds, it is any amount, odd ones included.
    Value price() {
        if (one_in(6)) return amount();
        return Value::integer(in_.ConsumeIntegralInRange<std::int64_t>(1, 5000));
    }

    Value spot() {
        Value list = Value::sequence();
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < n; ++i) {
            Value entry = Value::map();
            entry.insert("name", Value::string(pair()));
            Value params = Value::map();
            // Case 4 falls to the default, a gbm entry with fixed mu and vol. Case 3 gives a wgn
            // entry with no parameters at all.
            switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
                case 0:
                    params.insert("s0", price());
                    params.insert("mu", one_in(3) ? amount() : Value::floating(0.0));
                    params.insert("vol", one_in(3) ? amount() : Value::floating(0.5));
                    entry.insert("gbm", std::move(params));
                    break;
                case 1:
                    params.insert("s0", price());
                    params.insert("mean", price());
                    params.insert("vol", one_in(3) ? amount() : Value::floating(0.2));
                    // "ou" and "wgn" receive the same parameter set.
                    entry.insert(pick<const char*>({"ou", "wgn"}), std::move(params));
                    break;
                case 2: {
                    Value stamps = Value::sequence();
                    Value path = Value::sequence();
                    // Each custom path has one to three points.
                    const std::size_t points = in_.ConsumeIntegralInRange<std::size_t>(1, 3);
                    for (std::size_t p = 0; p < points; ++p) {
                        // The first stamp is always 0. Later stamps are drawn independently, so
                        // they may be negative, repeat, or go backwards.
                        stamps.push(Value::integer(p == 0 ? 0 : in_.ConsumeIntegralInRange<std::int64_t>(-10, 4'000'000'000)));
                        path.push(price());
                    }
                    // When this holds, the path is one entry longer than the timestamps.
                    if (one_in(8)) path.push(price());  // one more value than times
                    params.insert("timestamps", std::move(stamps));
                    params.insert("path", std::move(path));
                    entry.insert("custom", std::move(params));
                    break;
                }
                case 3: entry.insert("wgn", Value::map()); break;
                default:
                    params.insert("s0", price());
                    params.insert("mu", Value::floating(0.0));
                    params.insert("vol", Value::floating(0.8));
                    entry.insert("gbm", std::move(params));
            }
            list.push(std::move(entry));
        }
        Value out = Value::map();
        out.insert("spot_list", std::move(list));
        return out;
    }

    Value uniswap_v3() {
        Value pools = Value::sequence();
        // Zero to two pools. Metrics and actions can still refer to "pool" and "pool1", so they
        // may name pools that do not exist.
        pools_ = in_.ConsumeIntegralInRange<std::size_t>(0, 2);
        for (std::size_t i = 0; i < pools_; ++i) {
            Value pool = Value::map();
            pool.insert("pool_name", Value::string(pool_name(i)));
            const std::string p = pair();
            // Every pair() option contains '/', so slash is always found. "WETH/WETH" gives the
            // same symbol for both tokens.
            const auto slash = p.find('/');
            pool.insert("symbol_token0", Value::string(p.substr(0, slash)));
            pool.insert("symbol_token1", Value::string(p.substr(slash + 1)));
            // All six candidate Values are built before one is picked. The options mix floating,
            // integer, and string forms, and include a zero and a 0.5 fee.
            pool.insert("fee_tier", pick<Value>({Value::floating(0.003), Value::floating(0.0005), Value::floating(0.01),
                                                 Value::integer(0), Value::floating(0.5), Value::string("0.003")}));
            Value balance = Value::map();
            balance.insert("amount", one_in(4) ? amount() : Value::integer(1'000'000));
            // "token1" fills two of the four options. "token2" is included among them.
            balance.insert("unit", Value::string(pick<const char*>({"token0", "token1", "token1", "token2"})));
            pool.insert("initial_balance", std::move(balance));
            // decimals0 includes 0, 38, and 255 as well as the usual 18 and 6.
            pool.insert("decimals0", Value::integer(pick<std::int64_t>({18, 18, 6, 0, 38, 255})));
            pool.insert("decimals1", Value::integer(pick<std::int64_t>({6, 6, 18, 0, 38})));
            pools.push(std::move(pool));
        }
        Value custom = Value::map();
        custom.insert("pools", std::move(pools));
        Value initial = Value::map();
        initial.insert("custom_state", std::move(custom));
        Value out = Value::map();
        out.insert("initial_state", std::move(initial));
        return out;
    }

    std::string metric() {
        // Only pool indices 0 and 1 are drawn. The fixed "a0" and "a1" metrics name actors by
        // their default names, and "nope.x" names nothing generated here.
        const std::string pool = pool_name(in_.ConsumeIntegralInRange<std::size_t>(0, 1));
        return pick<std::string>({pool + ".dex_spot", pool + ".liquidity", pool + ".current_tick",
                                  "a0.all.net_position", "a1.all.wallet_holdings:{token=\"WETH\"}", "nope.x"});
    }

    std::string condition() {
        // The bound is drawn before the case, so its bytes are consumed even when case 5 ignores
        // it.
        const std::string bound = std::to_string(in_.ConsumeIntegralInRange<int>(-10, 3000));
        // Cases 6 to 9 fall to the default ">=" comparison, so it is the most frequent form.
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: return metric() + " > " + bound;
            case 1: return metric() + " < " + bound + " AND " + metric() + " > 0";
            case 2: return "mean of " + metric() + " between t=t-hours(1) and t > " + bound;
            case 3: return "NOT (" + metric() + " = " + bound + ")";
            case 4: return "min of " + metric() + " between t=t-minutes(5) and t < " + bound;
            // A printable text of up to 40 characters that is not built to any condition form.
            case 5: return text(40);
            default: return metric() + " >= " + bound;
        }
    }

    Value action() {
        Value a = Value::map();
        a.insert("action_name", Value::string(pick<const char*>({"buy", "sell", "add", "9bad"})));
        // "missing" names no pool. Otherwise the id is "pool" or "pool1".
        a.insert("protocol_id", Value::string(one_in(8) ? "missing" : pool_name(in_.ConsumeIntegralInRange<std::size_t>(0, 1))));
        // When one_in(3) holds, the action has no condition.
        if (!one_in(3)) a.insert("condition", Value::string(condition()));
        a.insert("name", Value::string(pick<const char*>({"swap", "swap", "swap", "mint", "burn", "collect", "fly"})));
        Value args = Value::map();
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < n; ++i) {
            // Keys are drawn with repetition, so one action may draw the same key more than once.
            const char* key = pick<const char*>({"amount0_in", "amount1_in", "amount0_out", "amount1_out", "amount", "amount0",
                                                 "amount1", "amount_ratio", "price_lower", "price_upper", "tick_lower",
                                                 "tick_upper", "price_limit", "from", "label"});
            // The value is either an amount or an integer 0 to 1000 written as a string.
            args.insert(key, one_in(3) ? amount() : Value::string(std::to_string(in_.ConsumeIntegralInRange<int>(0, 1000))));
        }
        a.insert("args", std::move(args));
        return a;
    }

    Value event(bool continuous, std::size_t index) {
        Value e = Value::map();
        e.insert("name", Value::string("e" + std::to_string(index)));
        // The offset runs from 2 before the window's start to 2 past its span. Clamping at 0 keeps
        // the block number non-negative: start 1 with offset -2 gives -1, which becomes 0.
        const std::int64_t offset = in_.ConsumeIntegralInRange<std::int64_t>(-2, static_cast<std::int64_t>(span_) + 2);
        e.insert("block_number", Value::integer(std::max<std::int64_t>(0, static_cast<std::int64_t>(start_) + offset)));
        // Only continuous events get a frequency, and it may be 0.
        if (continuous) e.insert("frequency", Value::integer(in_.ConsumeIntegralInRange<std::int64_t>(0, 4)));
        Value actions = Value::sequence();
        // Every event has at least one action.
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(1, 3);
        for (std::size_t i = 0; i < n; ++i) actions.push(action());
        e.insert("actions", std::move(actions));
        return e;
    }

    Value actor(std::size_t index) {
        Value a = Value::map();
        // When one_in(16) holds, the name is random printable text, which the "a0" and "a1"
        // metrics cannot refer to.
        a.insert("name", Value::string(one_in(16) ? text(8) : "a" + std::to_string(index)));
        Value wallet = Value::map();
        const std::size_t tokens = in_.ConsumeIntegralInRange<std::size_t>(0, 4);
        for (std::size_t i = 0; i < tokens; ++i) {
            // token() repeats symbols, so the same wallet key may be drawn more than once.
            wallet.insert(token(), one_in(3) ? amount() : Value::integer(in_.ConsumeIntegralInRange<std::int64_t>(0, 100000)));
        }
        a.insert("wallet", std::move(wallet));
        Value strategy = Value::map();
        Value timed = Value::sequence();
        Value continuous = Value::sequence();
        const std::size_t events = in_.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < events; ++i) {
            // Repeating events go to continuous_events with a frequency. The rest go to
            // timed_events without one.
            const bool repeating = in_.ConsumeBool();
            (repeating ? continuous : timed).push(event(repeating, i));
        }
        strategy.insert("timed_events", std::move(timed));
        strategy.insert("continuous_events", std::move(continuous));
        a.insert("strategy", std::move(strategy));
        return a;
    }

    FuzzedDataProvider& in_;
    std::uint64_t start_ = 0;
    std::uint64_t span_ = 0;
    std::size_t pools_ = 0;
};

// The simulator a document builds, as `SimulatorConfig.build` makes it with the native pool
// factory; none when the document does not read, validate or build.
inline std::optional<kelvara::sim::Simulator> simulator_of(std::string_view json) {
    // Any failure along the chain of reading, validating, converting, and building yields nullopt
    // rather than an error.
    auto file = kelvara::config::ConfigFile::deserialize_json(json);
    if (!file) return std::nullopt;
    // validate returns its findings. Any finding at all rejects the document.
    if (!kelvara::config::validate(*file).empty()) return std::nullopt;
    kelvara::config::ConversionServices services;
    // The uniswap_v3 factory is the only pool factory added to the services.
    services.factories.add(std::make_shared<kelvara::univ3::UniswapV3Factory>());
    // Only the version100 form of the file is converted.
    auto builder = kelvara::config::into_simulator_builder(file->version100, std::move(services));
    if (!builder) return std::nullopt;
    auto sim = std::move(*builder).build();
    if (!sim) return std::nullopt;
    return std::move(*sim);
}

// One observation as text: its block and its values in field order.
inline std::string observation_text(const kelvara::sim::SingleStepObservables& o) {
    // Entries are sorted by the debug text of the field, then by the value. Two observations with
    // the same values therefore give the same text whatever order the observables are held in.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [field, value] : o.observables) values.emplace_back(field.debug(), value.debug_string());
    std::sort(values.begin(), values.end());
    std::string out = std::to_string(o.block);
    for (const auto& [field, value] : values) out += " " + field + "=" + value;
    return out;
}

// What `steps` calls of step() give: each observation's text, "end", or the error's text.
inline std::vector<std::string> run_steps(kelvara::sim::Simulator& sim, std::size_t steps) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < steps; ++i) {
        // step() yields an error, an empty result when the run has ended, or an observation.
        auto step = sim.step();
        if (!step) {
            // After an error the loop keeps stepping. So the output has one entry per call until
            // "end" or until steps calls have been made.
            out.push_back("error: " + step.error().chain());
            continue;
        }
        // An empty result ends the run. "end" is recorded once and the loop stops.
        if (!*step) {
            out.push_back("end");
            break;
        }
        out.push_back(observation_text(**step));
    }
    return out;
}

}  // namespace fuzz
