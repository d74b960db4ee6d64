/*
 * Builds a simulator's field registry. default_protocol_parsers seeds it with the global parser
 * and the two reserved protocol entries. build then runs each registration step in order: it adds
 * the step's actor ids, feeds its common tokens into the whitelists of the reserved "all" actor
 * parser and "common" protocol parser, and adds its protocol entries after refusing reserved
 * names. The first failure ends the build and returns its error, and the partly filled registry is
 * dropped.
 */
#include "simulator_fields/metric_registry.hpp"

#include <fmt/format.h>

#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "support/invariant.hpp"

namespace kelvara::fields {

SimulatorRegistry default_protocol_parsers() {
    SimulatorRegistry registry(std::make_unique<GlobalFieldParser>());
    auto all = registry.insert_protocol(kReservedAll, std::make_unique<EmptyFieldParser>(),
                                        std::make_unique<ActorAnyProtocolFieldParser>());
    auto common = registry.insert_protocol(kReservedCommon, std::make_unique<CommonFieldParser>(),
                                           std::make_unique<EmptyFieldParser>());
    // Neither insert depends on caller input, so a failure here is treated as a broken invariant
    // rather than returned as an error.
    if (!all || !common) invariant_failure("the reserved protocol entries could not be added");
    return registry;
}

std::expected<void, FieldError> check_reserved_word(std::string_view name, std::string_view kind) {
    // The comparison is exact, so "All" or "all " pass. With name "all" and kind "all protocol"
    // the message is "Cannot add all protocol with reserved word 'all'".
    if (name == kReservedAll || name == kReservedCommon) {
        return std::unexpected(FieldError::message_only(fmt::format("Cannot add {} with reserved word '{}'", kind, name)));
    }
    return {};
}

std::expected<SimulatorRegistry, FieldError> SimulatorRegistry::build(std::span<const RegistrationStep> observables) {
    SimulatorRegistry registry = default_protocol_parsers();
    for (const RegistrationStep& step : observables) {
        // Steps are invoked here one by one, so a step after a failing one is never run.
        auto registration = step();
        if (!registration) return std::unexpected(FieldError(std::move(registration.error())));

        for (const std::string& actor : registration->agent_ids) {
            if (auto added = registry.insert_actor(actor); !added) return std::unexpected(std::move(added.error()));
        }

        // The reserved parsers are found by type on every step, so this relies on
        // default_protocol_parsers having inserted them.
        auto* wallet_parser = registry.find_reserved_parser<ActorAnyProtocolFieldParser>();
        if (!wallet_parser) {
            return std::unexpected(
                FieldError::message_only("ActorAnyProtocolFieldParser cannot be missing, big bug happened"));
        }
        // The same common_tokens go into both reserved whitelists. Tokens from successive
        // registrations accumulate there.
        if (auto added = wallet_parser->whitelist().add_tokens(registration->common_tokens); !added) {
            return std::unexpected(FieldError(std::move(added.error())));
        }
        auto* common_parser = registry.find_reserved_parser<CommonFieldParser>();
        if (!common_parser) {
            return std::unexpected(FieldError::message_only("CommonFieldParser cannot be missing, big bug happened"));
        }
        if (auto added = common_parser->whitelist().add_tokens(registration->common_tokens); !added) {
            return std::unexpected(FieldError(std::move(added.error())));
        }

        for (ProtocolEntry& entry : registration->protocol_entries) {
            // The check runs before insert_protocol, so a registration can never reach the
            // reserved entries. An entry named "common" fails with "Cannot add common protocol
            // with reserved word 'common'".
            if (auto allowed = check_reserved_word(entry.name, entry.name + " protocol"); !allowed) {
                return std::unexpected(std::move(allowed.error()));
            }
            auto added =
                registry.insert_protocol(entry.name, std::move(entry.protocol_parser), std::move(entry.agent_parser));
            if (!added) return std::unexpected(std::move(added.error()));
        }
    }
    return registry;
}

}  // namespace kelvara::fields
