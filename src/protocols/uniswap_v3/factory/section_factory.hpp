// UniswapV3Factory: the protocol factory of the native Uniswap V3 pool on the configuration
// document's road. Each entry is checked against the JSON schema of the section's configuration
// (section_config_schema), read, checked by the typed rules and built by UniswapV3NativeFactory.
//
// The schema check runs twice on the document road: freshly compiled in build_from_config and with
// the calling thread's cached compilation in build_validated (each thread compiles once and keeps
// its compilation to its end).
#pragma once

#include <expected>
#include <string>

#include "json_schema/validator.hpp"
#include "protocols/uniswap_v3/factory/pool_config.hpp"
#include "simulator_config/document/protocol_factory.hpp"
#include "simulator_types/validation_report.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::univ3 {

// The report of a validation state, or nothing when it has neither errors nor missing references:
// per error "> error {code} {title} {path} {detail}\n  detail: {debug form}\n", then per missing
// reference "> missing {url}\n".
std::expected<void, DynError> format_validation_report(const json_schema::ValidationState& state);

// The typed rules of a read section: ranges of the custom pools' fee tiers and amounts, token
// symbols, pool names, and the random-generation parameters (paths from [0], fields in name order).
types::ValidationReport validate_factory_config(const SimulationOrBacktest& section);

// The calling thread's compiled schemas, by full type name.
class SchemaCache {
public:
    // Compiles the section schema on this thread's first use.
    static std::expected<void, DynError> ensure_compiled();
    static json_schema::ValidationState validate(const record::Value& value);
    // How many compilations the cache has made, in all threads (for tests and benchmarks).
    static std::size_t compilations();
};

class UniswapV3Factory final : public config::ProtocolFactory {
public:
    explicit UniswapV3Factory(types::Identifier id = types::Identifier::known("uniswap_v3")) : id_(std::move(id)) {}

    std::string debug() const override;  // UniswapV3Factory { id: <the identifier's debug form> }
    const types::Identifier& id() const override { return id_; }
    record::Value schema() const override;

    // A schema finding: "Protocol provided an invalid config for {id}" over the report.
    std::expected<config::ProtocolBuild, DynError> build_from_config(const sim::SimulationTime& time,
                                                                     sim::SharedStateBuilder& builder,
                                                                     const record::Value& config,
                                                                     config::EnvironmentSection section) const override;
    // The cached schema check (the report alone), the reading ("Invalid JSON after validation"
    // over the untagged reader's error), the form of the section the entry stands in, the typed
    // rules (the rendered report), then the build. An entry that builds no pool gives a WARN.
    std::expected<config::ProtocolBuild, DynError> build_validated(const sim::SimulationTime& time,
                                                                   sim::SharedStateBuilder& builder,
                                                                   const record::Value& config,
                                                                   config::EnvironmentSection section) const override;

private:
    types::Identifier id_;
};

}  // namespace kelvara::univ3
