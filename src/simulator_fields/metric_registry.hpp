// The starting registry of a simulator, its assembly from the observables' registrations
// (SimulatorRegistry::build) and the record under which the finished registry is kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "simulator_fields/registry.hpp"

namespace kelvara::fields {

// The protocol names no registration may use.
inline constexpr std::string_view kReservedAll = "all";
inline constexpr std::string_view kReservedCommon = "common";

// The starting registry of every simulator: the base parser GlobalFieldParser, no actor, and the
// reserved entries "all" {actor: ActorAnyProtocolFieldParser, protocol: EmptyFieldParser} and
// "common" {actor: EmptyFieldParser, protocol: CommonFieldParser}, both whitelists empty.
SimulatorRegistry default_protocol_parsers();

// Fails with "Cannot add {kind} with reserved word '{name}'" when the name is exactly "all" or
// "common".
std::expected<void, FieldError> check_reserved_word(std::string_view name, std::string_view kind);

// The assembled registry as the engine keeps it in the shared state and lends it out.
struct MetricRegistry {
    SimulatorRegistry registry;

    // "MetricRegistry(" the registry's debug text ")".
    std::string debug() const { return "MetricRegistry(" + registry.debug() + ")"; }
    record::Value to_value() const { return registry.to_value(); }
    static MetricRegistry from_value(const record::Value& node) { return {SimulatorRegistry::from_value(node)}; }
};

}  // namespace kelvara::fields
