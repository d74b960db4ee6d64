// The round trip of a registered generator's tagged form: JSON read through the generator registry,
// written back, read again and written again must give the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"

namespace fuzz {

inline std::string written_generator(const kelvara::record::Value& tree) {
    using kelvara::sim::generator_registry;
    return kelvara::record::to_json_string(kelvara::sim::write_registered(*generator_registry().read(tree)));
}

inline int generator_round_trip(const std::uint8_t* data, std::size_t size) {
    using kelvara::record::ReadError;
    auto tree = kelvara::record::parse_json(text_of(data, size));
    if (!tree) return 0;
    std::string first;
    try {
        first = written_generator(*tree);
    } catch (const ReadError&) {
        return 0;
    }
    auto again = kelvara::record::parse_json(first);
    if (!again) fail("written generator is not JSON: " + again.error().message(), printable(first));
    try {
        same_form(first, written_generator(*again), "generator written twice");
    } catch (const ReadError& e) {
        fail("written generator does not read: " + e.message(), printable(first));
    }
    return 0;
}

}  // namespace fuzz
