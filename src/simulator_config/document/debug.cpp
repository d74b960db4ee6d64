/*
 * Renders the configuration records as one-line debug texts in a nested struct style, giving each
 * record's type name and its fields in order. Texts are quoted with record::debug_quote and
 * generic JSON values are written by record::to_json_string. The helpers write vectors as [..],
 * optionals as Some(..) or None, and ordered pair lists as {k: v, ..}. The public debug overloads
 * build on one another: a ConfigFile renders its common section, actors, environment and spot
 * list, and an actor renders its strategy's events, whose bodies render their actions.
 */
#include "simulator_config/document/debug.hpp"

#include <fmt/format.h>

#include "record/json.hpp"
#include "record/read_error.hpp"

namespace kelvara::config {

namespace {

using record::debug_quote;

// A short name for the quoting function used throughout.
std::string q(std::string_view s) { return debug_quote(s); }

template <class T, class F>
std::string list(const std::vector<T>& items, F&& item) {
    std::string out = "[";
    // Each item after the first is preceded by ", ": items a, b and c give "[a, b, c]", and no
    // items give "[]".
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + item(items[i]);
    return out + "]";
}

template <class T, class F>
std::string optional(const std::optional<T>& v, F&& item) {
    // item must return std::string, so that "Some(" + ... concatenates.
    return v ? "Some(" + item(*v) + ")" : std::string("None");
}

std::string params(const CommonConfigParams& p) {
    auto token = [](const TokenSymbol& t) { return t.debug(); };
    // Doubled braces are literal braces in fmt. The plain bool fields are formatted by fmt itself,
    // while the optional bool needs a lambda returning text.
    return fmt::format(
        "CommonConfigParams {{ numeraire: {}, block_step_metrics: {}, collect_all_observables: {}, use_arbitrageur: {}, "
        "arbitrage_block_frequency: {}, mandatory_tokens: {}, plot_output: {}, save_metrics: {}, gas_fee_ccy: {}, "
        "gas_fee: {} }}",
        token(p.numeraire), optional(p.block_step_metrics, [](const UInt64Config& u) { return u.debug(); }),
        optional(p.collect_all_observables, [](bool b) { return std::string(b ? "true" : "false"); }),
        p.use_arbitrageur, p.arbitrage_block_frequency.debug(), list(p.mandatory_tokens, token), p.plot_output,
        p.save_metrics, optional(p.gas_fee_ccy, token), p.gas_fee.debug());
}

std::string protocols(const ProtocolMap& m) {
    std::string out = "{";
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Keys use their own debug form and values their JSON text.
        out += fmt::format("{}{}: {}", i ? ", " : "", m[i].first.debug(), record::to_json_string(m[i].second));
    }
    return out + "}";
}

std::string mu(const SpotMuProps& p) {
    return fmt::format("SpotMuProps {{ s0: {}, mu: {}, vol: {} }}", p.s0.debug(), p.mu.debug(), p.vol.debug());
}
std::string mean(const SpotMeanProps& p) {
    return fmt::format("SpotMeanProps {{ s0: {}, mean: {}, vol: {} }}", p.s0.debug(), p.mean.debug(), p.vol.debug());
}

std::string spot(const Spot& s) {
    const std::string name = s.name.debug();
    // Each case takes the params alternative belonging to the kind with std::get, which throws if
    // the two disagree.
    switch (s.kind()) {
        case Spot::Kind::Wgn: {
            const auto& w = std::get<WhiteGaussianNoise>(s.params);
            // A set calibrate is shown as Calibrated; otherwise props are dereferenced and shown
            // as Props.
            const std::string inner = w.calibrate() ? fmt::format("Calibrated {{ calibrate: {} }}", *w.calibrate())
                                                    : fmt::format("Props({})", mean(*w.props()));
            return fmt::format("Wgn {{ name: {}, wgn: {} }}", name, inner);
        }
        case Spot::Kind::Gbm: return fmt::format("Gbm {{ name: {}, gbm: {} }}", name, mu(std::get<SpotMuProps>(s.params)));
        case Spot::Kind::Ou: return fmt::format("Ou {{ name: {}, ou: {} }}", name, mean(std::get<SpotMeanProps>(s.params)));
        case Spot::Kind::Custom: {
            const auto& c = std::get<CustomSpotConfig>(s.params);
            return fmt::format("Custom {{ name: {}, custom: CustomSpotConfig {{ timestamps: {}, path: {} }} }}", name,
                               list(c.timestamps, [](const TimestampConfig& t) { return t.debug(); }),
                               list(c.path, [](const AmountConfig& a) { return a.debug(); }));
        }
        case Spot::Kind::Historical: {
            const auto& h = std::get<std::optional<HistoricalSpot>>(s.params);
            return fmt::format("Historical {{ name: {}, historical: {} }}", name, optional(h, [](const HistoricalSpot& v) {
                                   return fmt::format("HistoricalSpot {{ process_start_timestamp: {} }}",
                                                      optional(v.process_start_timestamp,
                                                               [](const TimestampConfig& t) { return t.debug(); }));
                               }));
        }
    }
    // Reached only for a kind outside the listed cases, and then gives an empty text.
    return {};
}

std::string custom_variable(const CustomVariableConfig& c) {
    return fmt::format("CustomVariableConfig {{ name: {}, value: {} }}", q(c.name), record::to_json_string(c.value));
}

template <class Body>
std::string event(const EventConfig<Body>& e) {
    std::string body;
    if constexpr (std::is_same_v<Body, ContinuousConfig>) {
        // The continuous body shows name, frequency and actions in that order; the timed body has
        // no frequency.
        body = fmt::format("ContinuousConfig {{ name: {}, frequency: {}, actions: {} }}", q(e.event.name.view()),
                           e.event.frequency.debug(), list(e.event.actions, [](const ActionConfig& a) { return debug(a); }));
    } else {
        body = fmt::format("TimedConfig {{ name: {}, actions: {} }}", q(e.event.name.view()),
                           list(e.event.actions, [](const ActionConfig& a) { return debug(a); }));
    }
    // A block start shows its UInt64Config debug form, while a timestamp start shows its RFC 3339
    // instant.
    if (const auto* b = e.block_number()) return fmt::format("BlockNumber {{ block_number: {}, event: {} }}", b->debug(), body);
    // An event's start is a bare instant: the wrapper shows only in the common and spot sections.
    return fmt::format("Timestamp {{ timestamp: {}, event: {} }}", e.timestamp()->instant().rfc3339(), body);
}

}  // namespace

std::string debug(const CommonConfig& c) {
    // Uses the timestamp form when present; otherwise block_number() is taken as non-null.
    if (const auto* t = c.timestamp()) {
        return fmt::format("Timestamp {{ timestamp_start: {}, timestamp_end: {}, common: {} }}", t->timestamp_start.debug(),
                           t->timestamp_end.debug(), params(t->common));
    }
    const auto* b = c.block_number();
    return fmt::format("BlockNumber {{ block_number_start: {}, block_number_end: {}, common: {} }}",
                       b->block_number_start.debug(), b->block_number_end.debug(), params(b->common));
}

std::string debug(const SimulationOrBacktestEnvironment& e) {
    if (const auto* s = e.simulation()) {
        // Built without its closing brace: the "}}" after its placeholder in the format string
        // closes it, as for the address, call and wallet texts below.
        std::string tokens = "{";
        for (std::size_t i = 0; i < s->tokens_info.size(); ++i) {
            tokens += fmt::format("{}{}: TokenDetail {{ decimals: {} }}", i ? ", " : "", q(s->tokens_info[i].first),
                                  s->tokens_info[i].second.decimals.debug());
        }
        return fmt::format("Simulation(SimulationEnv {{ seed: {}, tokens_info: {}}}, protocols_to_simulate: {} }})", s->seed,
                           tokens, protocols(s->protocols_to_simulate));
    }
    // Anything that is not a simulation is taken to be a backtest, and the pointer is dereferenced
    // unchecked.
    const auto* b = e.backtest();
    std::string addresses = "{";
    for (std::size_t i = 0; i < b->token_addresses.size(); ++i) {
        addresses += fmt::format("{}{}: EthAddrConfig({})", i ? ", " : "", b->token_addresses[i].first.debug(),
                                 b->token_addresses[i].second.debug());
    }
    return fmt::format("Backtest(BackTestEnv {{ token_addresses: {}}}, protocols_to_replay: {} }})", addresses,
                       protocols(b->protocols_to_replay));
}

std::string debug(const SpotList& s) {
    // Correlation is a list of rows, each row a list of entries, wrapped in
    // CorrelationMatrixConfig(..).
    return fmt::format("SpotList {{ spot_list: {}, correlation: {} }}", list(s.spot_list, spot),
                       optional(s.correlation, [](const CorrelationMatrixConfig& m) {
                           return "CorrelationMatrixConfig(" + list(m, [](const std::vector<CorrelationConfig>& row) {
                                      return list(row, [](const CorrelationConfig& c) { return c.debug(); });
                                  }) + ")";
                       }));
}

// call arguments keep their order, with their keys quoted and their values as JSON text.
std::string debug(const ActionConfig& a) {
    std::string call = "{";
    for (std::size_t i = 0; i < a.call.size(); ++i) {
        call += fmt::format("{}{}: {}", i ? ", " : "", q(a.call[i].first), record::to_json_string(a.call[i].second));
    }
    return fmt::format(
        "ActionConfig {{ action_name: {}, condition: {}, protocol_id: {}, custom_variables: {}, call: {}}} }}",
        a.action_name.debug(), optional(a.condition, [](const SharedText& t) { return "RawConditionConfig(" + q(t.view()) + ")"; }),
        a.protocol_id.debug(), list(a.custom_variables, custom_variable), call);
}

// Both event kinds share the template above, which picks the body form at compile time.
std::string debug(const TimedEventConfig& e) { return event(e); }
std::string debug(const ContinuousEventConfig& e) { return event(e); }

std::string debug(const ActorConfig& a) {
    std::string wallet = "{";
    for (std::size_t i = 0; i < a.wallet.size(); ++i) {
        wallet += fmt::format("{}{}: {}", i ? ", " : "", a.wallet[i].first.debug(), a.wallet[i].second.debug());
    }
    const StrategyConfig& s = a.strategy;
    const std::string strategy = fmt::format(
        "StrategyConfig {{ timed_events: {}, continuous_events: {}, custom_variables: {} }}",
        list(s.timed_events, [](const TimedEventConfig& e) { return debug(e); }),
        list(s.continuous_events, [](const ContinuousEventConfig& e) { return debug(e); }),
        list(s.custom_variables, custom_variable));
    // Only two strategy names exist, so anything that is not Hodl is shown as LongToken.
    const std::string benchmarks = list(a.benchmarks, [](const BenchmarkConfig& b) {
        return fmt::format("BenchmarkConfig {{ strategy_name: {}, params: {} }}",
                           b.strategy_name == BenchmarkStrategyConfig::Hodl ? "Hodl" : "LongToken",
                           optional(b.params, [](const BenchmarkParamsConfig& p) {
                               return fmt::format("BenchmarkParamsConfig {{ token: {} }}", p.token.debug());
                           }));
    });
    return fmt::format("ActorConfig {{ name: {}, wallet: {}}}, strategy: {}, benchmarks: {} }}", a.name.debug(), wallet,
                       strategy, benchmarks);
}

std::string debug(const ConfigFile& f) {
    const ConfigVersion& v = f.version100;
    // The record is shown wrapped as Version100, with spot as Some(..) or None.
    return fmt::format(
        "Version100(ConfigVersion {{ common: {}, actors: {}, simulation_or_backtest_environment: {}, spot: {} }})",
        debug(v.common), list(v.actors, [](const ActorConfig& a) { return debug(a); }),
        debug(v.simulation_or_backtest_environment), optional(v.spot, [](const SpotList& s) { return debug(s); }));
}

}  // namespace kelvara::config
