// Reading the random-generation parameters: forms, choices and their error texts.
#include <gtest/gtest.h>

#include "protocols/uniswap_v3/factory/pool_config.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"

namespace kelvara::univ3 {
namespace {

// Parses the text and calls detach before copying the value out. On a parse failure the test is
// marked failed and an empty Value goes on, so the decode that follows fails instead of reading
// nothing.
record::Value tree(std::string_view text) {
    auto v = record::parse_json(text);
    EXPECT_TRUE(v) << text;
    if (!v) return {};
    v->detach();
    return *v;
}

// Empty text when decoding succeeds, otherwise the decoder's message, so successes and expected
// messages can be compared the same way.
template <class T>
std::string error_of(std::string_view text) {
    auto read = record::try_decode<T>(tree(text));
    return read ? "" : read.error().message();
}

TEST(RandomGeneration, ParameterSetsReadInEveryForm) {
    // tick_spacing is given as the string "1_0", the linear frequency as the decimal string "2.5",
    // and the key "a" appears twice, with a different distribution each time.
    auto params = record::try_decode<TransactionGenerationParams>(tree(
        R"({"tick_spacing": "1_0", "frequency": {"linear": {"nb_of_users_to_simulate": "2.5"}},
            "values": {"a": {"uniform": {"min": 1, "max": 2}}, "b": {"normal": {"mean": 0, "std": 1}},
                       "a": {"two_dim_discrete": {"weights": [1], "ignored": true}}}})"));
    ASSERT_TRUE(params) << params.error().message();
    // The underscore is read as a digit separator, so "1_0" becomes 10.
    EXPECT_EQ(params->tick_spacing, std::optional<std::uint64_t>(10));
    // The linear choice sits at index 1 of the frequency variant.
    EXPECT_EQ(params->frequency.value.index(), 1u);
    // So "b" stays second even though its entry sits between the two "a" entries, and the first
    // "a" slot holds the later two_dim_discrete value.
    ASSERT_EQ(params->values.size(), 2u);  // "a" given twice: its first place, its last value
    EXPECT_EQ(params->values[0].first.view(), "a");
    // Members unknown to a distribution, such as "ignored", are passed over without an error.
    EXPECT_EQ(params->values[0].second.kind, ValueDistribution::Kind::TwoDimDiscrete);
    EXPECT_EQ(params->values[1].second.kind, ValueDistribution::Kind::Normal);

    // The positional form: tick spacing, frequency, values; a variant by its position.
    auto listed = record::try_decode<TransactionGenerationParams>(tree(R"([null, {"1": {"nb_of_users_to_simulate": 1}}])"));
    ASSERT_FALSE(listed);  // a numeric text is a name, not a position
    // A two-element list reads: tick_spacing is null and the third member, values, is left out and
    // reads as empty. The empty list in ReadingErrors fails on its length.
    auto positional = record::try_decode<TransactionGenerationParams>(tree(R"([null, {"poisson": {"nb_of_users_to_simulate": 1}}])"));
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_FALSE(positional->tick_spacing);
    EXPECT_TRUE(positional->values.empty());
}

TEST(RandomGeneration, ReadingErrors) {
    // Each malformed parameter document is paired with the exact message the decoder must give for
    // it. They cover missing and unknown fields, wrong types, variant maps with zero or two keys,
    // value names that fail the identifier pattern, and wrong list lengths.
    const struct {
        const char* json;
        const char* message;
    } params_cases[] = {
        {R"({"values": {}})", "missing field `frequency`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "extra": 1})",
         "unknown field `extra`, expected one of `tick_spacing`, `frequency`, `values`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "tick_spacing": -10})",
         "invalid value: integer `-10`, expected a Decimal type representing a fixed-point number"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "tick_spacing": true})",
         "invalid type: boolean `true`, expected a Decimal type representing a fixed-point number"},
        {R"({"frequency": {"poisson": {}}})", "missing field `nb_of_users_to_simulate`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}, "linear": {"nb_of_users_to_simulate": 1}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"frequency": {"gamma": {}}})", "unknown variant `gamma`, expected `poisson` or `linear`"},
        {R"({"frequency": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"frequency": "poisson"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"frequency": {"poisson": 5}})", "invalid type: integer `5`, expected struct PoissonDistribution"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "values": {"my-v": {"normal": {"mean": 0, "std": 1}}}})",
         "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"my-v\")\n"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "values": []})",
         "invalid type: sequence, expected a map"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "values": {"v": {"uniform": {"min": 1, "max": 2, "x": 0}}}})",
         "unknown field `x`, expected `min` or `max`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "values": {"v": {"beta": {}}}})",
         "unknown variant `beta`, expected one of `uniform`, `normal`, `discrete`, `two_dim_discrete`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}, "values": {"v": {"discrete": {}}}})",
         "missing field `weights`"},
        {R"({"frequency": {"poisson": {"nb_of_users_to_simulate": "abc"}}})",
         "invalid value: string \"abc\", expected a Decimal type representing a fixed-point number"},
        {"5", "invalid type: integer `5`, expected struct TransactionGenerationParams"},
        {"[]", "invalid length 0, expected struct TransactionGenerationParams with 3 elements"},
    };
    // Streaming the input after the check names the failing case in the test output.
    for (const auto& c : params_cases) EXPECT_EQ(error_of<TransactionGenerationParams>(c.json), c.message) << c.json;

    // A generation name that is no identifier fails the pool entry (and so the section).
    EXPECT_EQ(error_of<Pools<TransactionGeneration>>(
                  R"({"pools": [{"pool_name": "a", "my-gen": {"frequency": {"poisson": {"nb_of_users_to_simulate": 1}}}}]})"),
              "[0]: does not match pattern /^[a-zA-Z_][a-zA-Z0-9_]*$/ (found \"my-gen\")\n");
    // A pool entry without pool_name fails on the missing name, even though its swaps entry would
    // fail on its own.
    EXPECT_EQ(error_of<Pools<TransactionGeneration>>(R"({"pools": [{"swaps": {}}]})"), "missing field `pool_name`");
    // A null random_generation_params and an empty initial_state together still decode.
    EXPECT_EQ(error_of<UniswapV3Protocol>(R"({"initial_state": {}, "random_generation_params": null})"), "");
}

}  // namespace
}  // namespace kelvara::univ3
