/*
 * Keeps shared protocol factories in the order they were first added, with at most one per id, and
 * gives each environment section its document key. A factory added under an id already present
 * takes that factory's slot, so the registry's order stays unchanged. find walks the list and
 * compares the text of each id with the kind.
 */
#include "simulator_config/document/protocol_factory.hpp"

#include <algorithm>

namespace kelvara::config {

std::string_view section_key(EnvironmentSection section) {
    return section == EnvironmentSection::Simulation ? "protocols_to_simulate" : "protocols_to_replay";
}

void ProtocolFactories::add(SharedProtocolFactory factory) {
    const auto same = std::find_if(factories_.begin(), factories_.end(),
                                   [&](const SharedProtocolFactory& f) { return f->id() == factory->id(); });
    // A factory with the same id is replaced in its own slot.
    if (same != factories_.end()) {
        *same = std::move(factory);
    } else {
        factories_.push_back(std::move(factory));
    }
}

const ProtocolFactory* ProtocolFactories::find(std::string_view kind) const {
    for (const auto& f : factories_) {
        if (f->id().view() == kind) return f.get();
    }
    return nullptr;
}

}  // namespace kelvara::config
