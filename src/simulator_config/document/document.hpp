// The versioned configuration document: a YAML or JSON text whose top-level key `version` (the
// text "1.0.0") names the body's version and whose other top-level keys are the body's sections:
// `common`, `actors`, `spot` and one of `simulation_environment` and `backtest_environment`.
//
// Reading is done in two passes: the text becomes a value tree (the front ends' limits hold: depth,
// alias expansion, one document) while the tag is checked, with positions in the errors; then the
// sections are read from the tree and their errors carry no position. From JSON, the entries of
// `actors` are read while the text is parsed, each from its own tree, and their results (or their
// errors) wait for the second pass: the outcome is the same, without every actor's tree at once.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "record/read_error.hpp"
#include "simulator/simulation_clock/simulation_time.hpp"
#include "simulator_config/document/actors.hpp"
#include "simulator_config/document/sections.hpp"

namespace kelvara::config {

struct ConfigVersion {
    CommonConfig common;
    std::vector<ActorConfig> actors;
    SimulationOrBacktestEnvironment simulation_or_backtest_environment;
    std::optional<SpotList> spot;

    friend bool operator==(const ConfigVersion&, const ConfigVersion&) = default;

    // Reads the body from the top-level entries other than the tag; throws record::ReadError.
    static ConfigVersion visit_map(const Value& body);

    // Actors read while the text was parsed (see document.cpp): what reading each entry of every
    // `actors` sequence gave, in document order. visit_map takes them in place of the sequences.
    struct PreReadActors;
    static ConfigVersion visit_map(const Value& body, PreReadActors* pre_read);

    // The span of the run: a block range on the simulated chain's clock in a simulation
    // environment (no market-data service is asked), through the installed market-data source in
    // a back-test environment. Failures are returned, never fatal.
    std::expected<sim::SimulationTime, sim::SimulatorError> simulation_time() const;
};

// Forgets the places of a body read from a text, as its sections' readers take it: their errors carry
// no position, except that the keys of `common` keep theirs, so that a key given twice there is
// named with its line.
void detach_body(record::Value& body);

// The one version of the document, "1.0.0".
struct ConfigFile {
    ConfigVersion version100;

    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;

    static std::expected<ConfigFile, record::ReadError> deserialize_json(std::string_view text);
    static std::expected<ConfigFile, record::ReadError> deserialize_yaml(std::string_view text);
};

}  // namespace kelvara::config
