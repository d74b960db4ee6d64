#include "simulator_fields/observable_registration.hpp"

#include <fmt/format.h>

#include "record/read_error.hpp"

namespace kelvara::fields {

std::string ProtocolEntry::debug() const {
    return fmt::format("ProtocolEntry {{ name: {}, protocol_parser: {}, agent_parser: {} }}", record::debug_quote(name),
                       protocol_parser->debug(), agent_parser->debug());
}

std::string ObservableRegistration::debug() const {
    auto texts = [](const std::vector<std::string>& list) {
        std::string out = "[";
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + record::debug_quote(list[i]);
        return out + "]";
    };
    std::string entries = "[";
    for (std::size_t i = 0; i < protocol_entries.size(); ++i) {
        entries += (i ? ", " : "") + protocol_entries[i].debug();
    }
    entries += "]";
    return fmt::format("ObservableRegistration {{ common_tokens: {}, agent_ids: {}, protocol_entries: {} }}",
                       texts(common_tokens), texts(agent_ids), entries);
}

}  // namespace kelvara::fields
