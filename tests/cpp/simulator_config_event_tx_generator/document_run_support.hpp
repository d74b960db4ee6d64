// Helpers of the document runs: the conversion services (the native pool factory for the kind
// "uniswap_v3"), the registrations snapshots need, and observation records
// keyed by metric text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/uniswap_v3/factory/factory.hpp"
#include "protocols/uniswap_v3/factory/section_factory.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "record/yaml.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator/spot/builder.hpp"
#include "simulator_config/event_tx_generator/conversion.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "simulator_fields/register.hpp"

namespace doc_test {

using kelvara::DynError;
using kelvara::decimal::Decimal;

inline void register_all() {
    static const bool done = [] {
        kelvara::fields::register_field_components();
        kelvara::sim::register_engine_components();
        kelvara::sim::register_simulator_components();
        kelvara::univ3::register_univ3_pool();
        kelvara::config::register_event_tx_generator();
        return true;
    }();
    (void)done;
}

// The kind "uniswap_v3" built by the native factory.
inline kelvara::config::ConversionServices services() {
    kelvara::config::ConversionServices s;
    s.factories.add(std::make_shared<kelvara::univ3::UniswapV3Factory>());
    return s;
}

inline kelvara::config::ConfigVersion read_yaml(std::string_view text) {
    auto file = kelvara::config::ConfigFile::deserialize_yaml(text);
    if (!file) throw std::runtime_error(file.error().message());
    return std::move(file->version100);
}

inline std::expected<kelvara::sim::Simulator, DynError> build(const kelvara::config::ConfigVersion& document) {
    auto builder = kelvara::config::into_simulator_builder(document, services());
    if (!builder) return std::unexpected(std::move(builder.error()));
    return std::move(*builder).build();
}

// One observation: its block and every value by metric text.
struct Observation {
    std::uint64_t block = 0;
    std::map<std::string, std::string> values;
    friend bool operator==(const Observation&, const Observation&) = default;
};

// Steps until the end (or `limit` observations).
inline std::vector<Observation> run(kelvara::sim::Simulator& sim, std::size_t limit = static_cast<std::size_t>(-1)) {
    std::vector<Observation> out;
    while (out.size() < limit) {
        auto step = sim.step();
        if (!step) {
            ADD_FAILURE() << step.error().chain();
            break;
        }
        if (!*step) break;
        Observation o{(*step)->block, {}};
        for (const auto& [field, value] : (*step)->observables) {
            auto text = sim.shared_state.registry.registry.field_to_string(field);
            o.values[text ? *text : field.debug()] = value.to_string();
        }
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace doc_test
