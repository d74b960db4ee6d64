// SpotOracleBuilder and SharedStateBuilder: the market environment of a simulation before it is built.
#include <fmt/format.h>

#include <set>

#include "bindings/python/error.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/py_value.hpp"
#include "bindings/python/spot/builders_py.hpp"
#include "bindings/python/time/time_py.hpp"
#include "bindings/python/utf8_text.hpp"
#include "history/sources/market_data_sources.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace {

// Each docstring starts with the text signature, then a "--" line and a blank line, which is the
// CPython form that lets `inspect` read the signature apart from the body.
constexpr const char* kSpotDoc = "SpotOracleBuilder(numeraire)\n--\n\nmirror of [`simulator::SpotOracleBuilder`]";
constexpr const char* kSharedDoc =
    "SharedStateBuilder(spot_oracle_builder)\n--\n\nmirror of [`simulator::SharedStateBuilder`]";
// The ValueError text from `held` when the record no longer has an engine builder, as after a
// SharedStateBuilder has been made from it.
constexpr const char* kTakenSpot = "Uninitialized or already taken SpotOracleBuilder";
// Log target of the trace spans opened by `__init__`, `mandatory_tokens` and `numeraire`.
constexpr std::string_view kSpotTarget = "kelvara::spot_oracle::builder";

// Every builder failure in this file goes through here as a simulator_builder BindingsError: the
// outer message plus its causes, none by default.
[[noreturn]] void throw_builder(std::string message, std::vector<std::string> causes = {}) {
    throw BindingsError::simulator_builder(GeneralError{std::move(message), std::move(causes)});
}

// Methods call this only after their arguments are read and checked, so a bad argument is reported
// before the builder being already taken.
spot::SpotOracleBuilder& held(PySpotOracleBuilder& self) {
    if (!self.internal) raise(PyExc_ValueError, kTakenSpot);
    return *self.internal;
}

// A pair text that does not parse fails with the parser's own message as a builder error, not as
// an error on the argument.
types::TokenSymbolPair to_pair(const std::string& text) {
    auto pair = types::TokenSymbolPair::from_str(text);
    if (!pair) throw_builder(pair.error().message());
    return *std::move(pair);
}

// Turns a failed spot-builder result into a builder error carrying the result's message.
void check_spot(const spot::SpotResult<void>& result) {
    if (!result) throw_builder(result.error().message());
}

// Reads the Python object as the record of a SpotOracleBuilder; the type name given is used when
// the object is of another type.
PySpotOracleBuilder& to_spot_builder(nb::handle value) {
    return record_of<PySpotOracleBuilder>(value, "SpotOracleBuilder");
}

// A sequence that is not a text, as a list of its items.
nb::object sequence_items(nb::handle value) {
    // A str passes PySequence_Check, so it is tested first and refused on its own; anything else
    // that is not a sequence gets the same wrong-type error naming "Sequence".
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_wrong_type(value, "Sequence");
    // An invalid result means a Python error is already set, and it is raised as it is.
    nb::object items = sequence_fast(value);
    if (!items.is_valid()) raise_current();
    return items;
}

// The spot section from a Python mapping: "spot_list" (a sequence, or a set) of entries read as a
// document's entries, "correlation" (None or rows of decimals); other keys are skipped unread.
config::SpotList spot_config_from_py(nb::handle value) {
    // Only a mapping is accepted, and the error names the Python type it got, for example "'int'
    // object cannot be converted to 'Mapping'".
    if (!is_mapping(value)) {
        throw BindingsError::py_convert(
            fmt::format("'{}' object cannot be converted to 'Mapping'", type_name_text(value)));
    }
    // Keys and values are taken as two lists read side by side by index, so entry i of each
    // belongs to the same mapping item.
    nb::object keys = nb::steal(pycode::keys(value.ptr()));
    nb::object values = nb::steal(pycode::values(value.ptr()));
    if (!keys.is_valid() || !values.is_valid()) raise_current();
    record::Value section = record::Value::map();
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle key = PyList_GET_ITEM(keys.ptr(), i);
        // The str check comes before the name filter, so a non-str key fails even though it would
        // be skipped.
        if (!PyUnicode_Check(key.ptr())) throw BindingsError::py_convert("dict keys must have type str");
        const std::string name = to_text(key);
        if (name != "spot_list" && name != "correlation") continue;
        // A mapping that yields the same name twice is refused rather than letting the later value
        // overwrite the earlier one.
        if (section.find(name)) throw BindingsError::py_convert(fmt::format("duplicate field `{}`", name));
        nb::handle item = PyList_GET_ITEM(values.ptr(), i);
        // Only spot_list is checked here: a str or a mapping is refused with its type name, while
        // other values, a set among them, go to py_to_value.
        if (name == "spot_list" && (PyUnicode_Check(item.ptr()) || is_mapping(item))) {
            throw BindingsError::py_convert(fmt::format("invalid type: {}, expected a sequence", type_name_text(item)));
        }
        section.insert(name, py_to_value(item, kDocumentValues));
    }
    // The collected map is decoded as a document's spot section, so missing or malformed entries
    // fail with the decoder's message as a PyConvert error.
    auto list = record::try_decode<config::SpotList>(section);
    if (!list) throw BindingsError::py_convert(list.error().message());
    return *std::move(list);
}

// Each element goes through to_i64; the first one that fails ends the call, and the caller reports
// that failure under "timestamps".
std::vector<std::int64_t> to_timestamps(nb::handle value) {
    nb::object items = sequence_items(value);
    std::vector<std::int64_t> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_i64(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

// One optional decimal per element, in order, from to_amount; the caller reports failures under
// "path".
std::vector<std::optional<decimal::Decimal>> to_path(nb::handle value) {
    nb::object items = sequence_items(value);
    std::vector<std::optional<decimal::Decimal>> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(to_amount(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

using StochasticAdd = spot::SpotResult<void> (spot::SpotOracleBuilder::*)(std::uint64_t, const spot::SimulationTimeView&,
                                                                          const types::TokenSymbolPair&, double, double,
                                                                          double);

// One procedure for the three stochastic kinds; the checks in their documented order.
template <StochasticAdd Add>
void add_stochastic(PySpotOracleBuilder& self, nb::handle seed, nb::handle time, nb::handle pair, nb::handle s0,
                    nb::handle mean, nb::handle vol) {
    // The builder is held exclusively for the whole call. Arguments are read in signature order,
    // so the first bad one is the one named; then the pair is parsed, then the time is borrowed,
    // and only then is a taken builder reported.
    ExclusiveUse use(self.use);
    const auto seed_value = argument("seed", [&] { return to_u64(seed); });
    PySimulationTime& span = *argument("time", [&] { return &to_simulation_time(time); });
    const auto pair_text = argument("pair", [&] { return to_text(pair); });
    const double s0_value = argument("s0", [&] { return to_f64(s0); });
    const double mean_value = argument("mean", [&] { return to_f64(mean); });
    const double vol_value = argument("vol", [&] { return to_f64(vol); });
    const auto parsed = to_pair(pair_text);
    // The SimulationTime stays borrowed shared until the call returns, so its range cannot change
    // while the process is added.
    SharedUse time_use(span.use);
    const sim::SimulationTime& range = held_time(span);
    spot::SpotOracleBuilder& builder = held(self);
    // Add is fixed per instantiation, so each of the three registered methods is a separate
    // function calling its own builder member.
    check_spot((builder.*Add)(seed_value, range.spot_view(), parsed, s0_value, mean_value, vol_value));
}

}  // namespace

void register_builders(nb::module_& m) {
    auto sharedb = nb::class_<PySharedStateBuilder>(m, "SharedStateBuilder", kSharedDoc, nb::is_final());
    // Built in place: `self` is storage that becomes a PySharedStateBuilder only at the placement
    // new below, after creation has succeeded.
    sharedb.def("__init__", [](PySharedStateBuilder* self, nb::handle spot_oracle_builder) {
        // `.none()` lets None reach to_spot_builder, so None fails there as a wrong-typed
        // spot_oracle_builder argument.
        PySpotOracleBuilder& source =
            *argument("spot_oracle_builder", [&] { return &to_spot_builder(spot_oracle_builder); });
        ExclusiveUse use(source.use);
        // The spot-oracle builder is taken first and stays taken when the shared-state builder
        // cannot be made.
        spot::SpotOracleBuilder builder = std::move(held(source));
        // Emptying the optional after the move makes every later method on the source raise
        // kTakenSpot.
        source.internal.reset();
        auto created = sim::SharedStateBuilder::create(std::move(builder));
        if (!created) {
            // The first message is the outer error and the rest are its causes, in order.
            auto messages = created.error().messages();
            throw_builder(messages.front(), std::vector<std::string>(messages.begin() + 1, messages.end()));
        }
        new (self) PySharedStateBuilder(*std::move(created));
    }, nb::arg("spot_oracle_builder").none(),
       nb::sig("def __init__(self, spot_oracle_builder: SpotOracleBuilder) -> None"));
    // Sets the text signatures that `inspect` reports for the listed methods.
    finish_class(sharedb, "kelvara", kSharedDoc, {{"__init__", "($self, /, spot_oracle_builder)"}});

    auto spotb = nb::class_<PySpotOracleBuilder>(m, "SpotOracleBuilder", kSpotDoc, nb::is_final());
    // Only a str numeraire is read; the text is then checked by TokenSymbol::create.
    spotb.def("__init__", [](PySpotOracleBuilder* self, nb::handle numeraire) {
        const auto text = argument("numeraire", [&] { return to_text(numeraire); });
        log::Span span(log::Level::Trace, kSpotTarget, "new");
        auto symbol = types::TokenSymbol::create(text);
        // The context names the refused text once; the rule's message follows it alone.
        if (!symbol) {
            // For a numeraire text x the error reads: invalid numeraire "x": followed by the
            // rule's message without its found-value part.
            raise(PyExc_ValueError,
                  fmt::format("invalid numeraire \"{}\": {}", text, symbol.error().text_without_found()));
        }
        // The UseFlag starts default-constructed, and the engine builder is present until a
        // SharedStateBuilder takes it.
        new (self) PySpotOracleBuilder{spot::SpotOracleBuilder(*std::move(symbol)), {}};
    }, nb::arg("numeraire").none(), nb::sig("def __init__(self, numeraire: str) -> None"));
    spotb.def("with_config", [](PySpotOracleBuilder& self, nb::handle simulation_time, nb::handle spot_list_config) {
        // Exclusive use of the builder, and shared use of the time taken a few lines below, both
        // last until the call returns.
        ExclusiveUse use(self.use);
        PySimulationTime& span = *argument("simulation_time", [&] { return &to_simulation_time(simulation_time); });
        SharedUse time_use(span.use);
        const sim::SimulationTime& time = held_time(span);
        // The time, then the spot list, then the builder's own state.
        std::vector<spot::SpotProcess> processes;
        // With None for spot_list_config, processes stays empty and with_config is given an empty
        // list.
        if (!spot_list_config.is_none()) {
            const config::SpotList list = spot_config_from_py(spot_list_config);
            // No environment seed on this road: the entries' seeds derive from 0 and their positions.
            auto built = config::spot_processes(list, time, 0);
            if (!built) {
                auto messages = built.error().messages();
                throw_builder(messages.front(), std::vector<std::string>(messages.begin() + 1, messages.end()));
            }
            processes = *std::move(built);
        }
        // held is called last, so a taken builder is reported only after the time and spot list
        // were read without error.
        held(self).with_config(std::move(processes));
    }, nb::arg("simulation_time").none(), nb::arg("spot_list_config").none(),
       nb::sig("def with_config(self, simulation_time: SimulationTime, spot_list_config: "
               "collections.abc.Mapping[str, object] | None) -> None"));
    // The three stochastic kinds share add_stochastic and differ only in the builder member they
    // call.
    spotb.def("add_gbm_process", &add_stochastic<&spot::SpotOracleBuilder::add_gbm_process>, nb::arg("seed").none(),
              nb::arg("time").none(), nb::arg("pair").none(), nb::arg("s0").none(), nb::arg("mean").none(), nb::arg("vol").none(),
              nb::sig("def add_gbm_process(self, seed: int, time: SimulationTime, pair: str, s0: float, mean: float, "
                      "vol: float) -> None"));
    spotb.def("add_wgn_process", &add_stochastic<&spot::SpotOracleBuilder::add_wgn_process>, nb::arg("seed").none(),
              nb::arg("time").none(), nb::arg("pair").none(), nb::arg("s0").none(), nb::arg("mean").none(), nb::arg("vol").none(),
              nb::sig("def add_wgn_process(self, seed: int, time: SimulationTime, pair: str, s0: float, mean: float, "
                      "vol: float) -> None"));
    spotb.def("add_ou_process", &add_stochastic<&spot::SpotOracleBuilder::add_ou_process>, nb::arg("seed").none(),
              nb::arg("time").none(), nb::arg("pair").none(), nb::arg("s0").none(), nb::arg("mean").none(), nb::arg("vol").none(),
              nb::sig("def add_ou_process(self, seed: int, time: SimulationTime, pair: str, s0: float, mean: float, "
                      "vol: float) -> None"));
    // Checks run in order: name text, time, pair parse, builder present, installed block source,
    // data source configured, market data context; the process is added only after all of them
    // pass.
    spotb.def("add_historical_process", [](PySpotOracleBuilder& self, nb::handle name, nb::handle time) {
        ExclusiveUse use(self.use);
        const auto text = argument("name", [&] { return to_text(name); });
        PySimulationTime& span = *argument("time", [&] { return &to_simulation_time(time); });
        const auto parsed = to_pair(text);
        SharedUse time_use(span.use);
        const auto& range = held_time(span);
        auto& builder = held(self);
        auto source = sim::installed_block_source();
        // A missing block source fails with that error's message before the data configuration is
        // looked at.
        if (!source) throw_builder(source.error().message());
        // Without a loadable data context, say so rather than blame the pair: "Generic error: "
        // and the failure's text, as the process's own construction reports it.
        if (!history::sources::data_source_configured()) {
            throw_builder(sim::SimulatorError::generic(DynError(history::sources::kNoConfiguration)).message());
        }
        // The context is only checked here, and its error is wrapped the same way as the missing
        // configuration above.
        if (auto context = sim::market_data_context(); !context) {
            throw_builder(sim::SimulatorError::generic(std::move(context.error())).message());
        }
        check_spot(builder.add_historical_process(parsed, range.spot_view()));
    }, nb::arg("name").none(), nb::arg("time").none(),
       nb::sig("def add_historical_process(self, name: str, time: SimulationTime) -> None"));
    // Timestamps are whole Unix seconds, and path gives one optional decimal per timestamp.
    spotb.def("add_custom_process", [](PySpotOracleBuilder& self, nb::handle name, nb::handle timestamps,
                                       nb::handle path) {
        ExclusiveUse use(self.use);
        const auto text = argument("name", [&] { return to_text(name); });
        const auto seconds = argument("timestamps", [&] { return to_timestamps(timestamps); });
        const auto values = argument("path", [&] { return to_path(path); });
        const auto parsed = to_pair(text);
        std::vector<spot::Instant> times;
        times.reserve(seconds.size());
        for (std::int64_t s : seconds) {
            // Two checks in turn: a second that cannot be a date at all fails with "Cannot convert
            // {s} to a datetime", and one that is a date but outside the oracle's years fails with
            // timestamp_outside_years.
            if (!instant::Instant::from_unix(s).within_dates()) throw_builder(fmt::format("Cannot convert {} to a datetime", s));
            // The oracle's instants end in 1678 and 2262: a later or earlier one is refused, not
            // moved to the end of the range.
            auto instant = spot::instant_from_unix(s);
            if (!instant) throw_builder(spot::timestamp_outside_years(s));
            times.push_back(*instant);
        }
        // A length mismatch between times and values is left to add_custom_process to report.
        check_spot(held(self).add_custom_process(parsed, times, values));
    }, nb::arg("name").none(), nb::arg("timestamps").none(), nb::arg("path").none(),
       nb::sig("def add_custom_process(self, name: str, timestamps: collections.abc.Sequence[int], "
               "path: collections.abc.Sequence[int | float | str | decimal.Decimal]) -> None"));
    // Shared use only, so it can run while other readers hold the builder.
    spotb.def("mandatory_tokens", [](PySpotOracleBuilder& self) {
        SharedUse use(self.use);
        log::Span span(log::Level::Trace, kSpotTarget, "mandatory_tokens");
        nb::set out;
        // Tokens go into a Python set, so their order is not kept and repeated ones are collapsed.
        for (const auto& token : held(self).mandatory_tokens()) out.add(text_to_py(token.view()));
        return out;
    }, nb::sig("def mandatory_tokens(self) -> set[str]"));
    // A read-only property that returns the numeraire's text; on a taken builder it raises the
    // same ValueError as the methods do.
    spotb.def_prop_ro("numeraire", [](PySpotOracleBuilder& self) {
        SharedUse use(self.use);
        log::Span span(log::Level::Trace, kSpotTarget, "numeraire");
        return held(self).numeraire().str();
    }, nb::for_getter(nb::sig("def numeraire(self) -> str")));
    // Text signatures for each method, with `self` positional-only only in `__init__`.
    finish_class(spotb, "kelvara", kSpotDoc,
                 {{"__init__", "($self, /, numeraire)"},
                  {"with_config", "($self, simulation_time, spot_list_config)"},
                  {"add_gbm_process", "($self, seed, time, pair, s0, mean, vol)"},
                  {"add_wgn_process", "($self, seed, time, pair, s0, mean, vol)"},
                  {"add_ou_process", "($self, seed, time, pair, s0, mean, vol)"},
                  {"add_historical_process", "($self, name, time)"},
                  {"add_custom_process", "($self, name, timestamps, path)"},
                  {"mandatory_tokens", "($self)"}});
}

}  // namespace kelvara::py
