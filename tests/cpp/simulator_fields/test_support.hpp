// Helpers shared by the fields tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "composed_identifier/parser.hpp"
#include "record/json.hpp"
#include "simulator_fields/errors.hpp"
#include "simulator_fields/register.hpp"

namespace kelvara::fields::testing {

// Registers the built-in kinds before any test runs.
class RegisterKinds : public ::testing::Environment {
public:
    void SetUp() override { register_field_components(); }
};

// A parsed metric text that keeps its text alive (the parse result views into it).
struct Parsed {
    explicit Parsed(std::string t) : text(std::move(t)) {
        auto r = cid::parse_composed_identifier(text);
        if (!r) ADD_FAILURE() << "cannot parse " << text << ": " << r.error().message();
        else id = *r;
    }
    Parsed(const Parsed&) = delete;
    std::string text;
    cid::ComposedIdentifier id;
};


inline record::Value json(std::string_view text) {
    auto v = record::parse_json(text);
    if (!v) ADD_FAILURE() << "bad JSON in test: " << text << ": " << v.error().message();
    return v ? *v : record::Value();
}

}  // namespace kelvara::fields::testing
