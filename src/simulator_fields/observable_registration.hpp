// ObservableRegistration: what one observable protocol or generator registers at simulator build
// (its common tokens, actor ids and protocol entries), consumed by SimulatorRegistry::build.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simulator_fields/field_parser.hpp"

namespace kelvara::fields {

struct ProtocolEntry {
    std::string name;
    std::unique_ptr<FieldParser> protocol_parser;  // protocol-level metrics
    std::unique_ptr<FieldParser> agent_parser;     // actor-level metrics

    // "ProtocolEntry { name: .., protocol_parser: .., agent_parser: .. }".
    std::string debug() const;
};

struct ObservableRegistration {
    std::vector<std::string> common_tokens;  // in call order, repeats kept
    std::vector<std::string> agent_ids;
    std::vector<ProtocolEntry> protocol_entries;

    // Appends one entry; no check of any kind.
    void push_entry(std::string_view name, std::unique_ptr<FieldParser> protocol_parser,
                    std::unique_ptr<FieldParser> agent_parser) {
        protocol_entries.push_back(ProtocolEntry{std::string(name), std::move(protocol_parser), std::move(agent_parser)});
    }

    // "ObservableRegistration { common_tokens: [..], agent_ids: [..], protocol_entries: [..] }".
    std::string debug() const;
};

}  // namespace kelvara::fields
