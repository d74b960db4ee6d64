/*
 * Builds JSON Schema documents, as record values, for the protocol's configuration section and for
 * its initial-state record on its own. Each schema part asks the Generator for a member by a fully
 * qualified id and a short name. It passes a builder lambda that receives the generator and uses
 * it to request any nested members. Shared parts such as Decimal or SharedText are requested many
 * times under the same id. ObjectSchema collects properties with a required flag, an optional
 * additionalProperties and flattened inner objects until build() produces the schema.
 * section_config_schema and initial_state_schema each start a fresh Generator, so nothing carries
 * over from one document to the next.
 */
#include "protocols/uniswap_v3/factory/config_schema.hpp"

#include "json_schema/builder.hpp"
#include "record/json.hpp"

namespace kelvara::univ3 {

namespace js = json_schema;
using js::Generator;
using js::ObjectSchema;
using record::Value;

// The qualified type name of the whole section, exposed to other code. section_config_schema
// titles its own document with a shorter name.
const std::string_view kSectionConfigTypeName =
    "simulator_config::protocol_factory::SimulationOrBacktest<simulator_config::v1::simulation_env::uniswap_v3::"
    "UniswapV3Protocol, simulator_config::v1::simulation_env::Pools<simulator_config::v1::simulation_env::"
    "uniswap_v3::UniswapV3HistoricalState>>";

namespace {

// Module prefixes that id() joins to short names to form member ids. Each ends in "::", so plain
// concatenation yields a full path.
constexpr std::string_view kUniV3 = "simulator_config::v1::simulation_env::uniswap_v3::";
constexpr std::string_view kEnv = "simulator_config::v1::simulation_env::";
constexpr std::string_view kGeneration = "simulator_config::v1::simulation_env::random_generation::";
constexpr std::string_view kDistribution = "simulator_config::v1::simulation_env::distribution::";

std::string id(std::string_view module, std::string_view name) { return std::string(module) + std::string(name); }

// A described member: the reference-sibling pass turns it into description + allOf [ref].
Value described(Value schema, std::string_view text) { return js::described(std::move(schema), text); }

// Used as additionalProperties to reject keys an object does not declare.
Value false_value() { return Value::boolean(false); }

// Used for the uint8 decimals and for the integer branch of UInt64. format only labels the width,
// since no maximum is set.
Value min_zero_integer(std::string_view format) {
    Value s = js::type_schema("integer");
    js::set_keyword(s, "format", Value::string(std::string(format)));
    js::set_keyword(s, "minimum", Value::floating(0.0));
    return s;
}

// ---- foundation types ------------------------------------------------------------------------

Value shared_text(Generator& g) {
    // TokenSymbol, Identifier and EthAddress all build their schema from this member, so all three
    // share one string schema.
    return g.member("kelvara::support::SharedText", "SharedText", [](Generator&) {
        Value s = js::type_schema("string");
        return js::described(std::move(s), "A reference-counted text that is immutable, cheap to clone (a clone shares the storage) and cheap to compare when two values share the same storage.");
    });
}

Value token_symbol(Generator& g) {
    return g.member("simulator_types::token_symbol::TokenSymbol", "TokenSymbol", [](Generator& g2) { return shared_text(g2); });
}
Value identifier(Generator& g) {
    return g.member("simulator_types::identifier::Identifier", "Identifier", [](Generator& g2) { return shared_text(g2); });
}
Value eth_address(Generator& g) {
    return g.member("simulator_types::eth_address::EthAddress", "EthAddress", [](Generator& g2) { return shared_text(g2); });
}
// EthAddr has its own plain string schema rather than SharedText, and its id carries no module
// prefix.
Value eth_addr(Generator& g) {
    return g.member("EthAddr", "EthAddr", [](Generator&) { return js::type_schema("string"); });
}

// anyOf rather than oneOf: both alternatives reduce to the same string schema, so every string
// matches both, and oneOf would reject it.
Value identifier_or_addr(Generator& g) {
    return g.member("simulator_types::identifier_or_address::IdentifierOrAddr", "IdentifierOrAddr", [](Generator& g2) {
        Value s = Value::map();
        Value any = Value::sequence();
        any.push(eth_address(g2));
        any.push(identifier(g2));
        js::set_keyword(s, "anyOf", std::move(any));
        return s;
    });
}

// A Decimal is either a JSON number or a numeric string. The pattern allows underscores after the
// first digit, an optional fraction and an optional exponent; for example "-1_000.5e-3" matches.
// oneOf works here because no value is both a number and a string.
Value decimal(Generator& g) {
    return g.member("Decimal", "Decimal", [](Generator&) {
        Value text = js::type_schema("string");
        js::set_keyword(text, "pattern", Value::string(R"(^-?[0-9][0-9_]*(\.[0-9][0-9_]*)?((e|E)-?[0-9][0-9_]*)?)"));
        Value one = Value::sequence();
        one.push(js::type_schema("number"));
        one.push(std::move(text));
        Value s = Value::map();
        js::set_keyword(s, "oneOf", std::move(one));
        return s;
    });
}

// Either any string or a non-negative integer tagged uint64.
Value uint64(Generator& g) {
    return g.member("UInt64", "UInt64", [](Generator&) {
        Value any = Value::sequence();
        any.push(js::type_schema("string"));
        any.push(min_zero_integer("uint64"));
        Value s = Value::map();
        js::set_keyword(s, "anyOf", std::move(any));
        return s;
    });
}

// A choice written as a one-key object per variant.
struct Variant {
    std::string_view name;
    std::function<Value(Generator&)> member;
    std::string_view description;
};

// Each alternative becomes an object with one required property, its name, and
// additionalProperties false. Alternatives with distinct names therefore never match the same
// value. Example: {"poisson": {...}} can only match the poisson branch.
Value externally_tagged(Generator& g, const std::vector<Variant>& variants) {
    Value one = Value::sequence();
    for (const Variant& v : variants) {
        ObjectSchema o;
        o.property(std::string(v.name), v.member(g), true);
        o.additional_properties = false_value();
        one.push(js::described(o.build(), v.description));
    }
    Value s = Value::map();
    js::set_keyword(s, "oneOf", std::move(one));
    return s;
}

// ---- the records of a pool's state -----------------------------------------------------------

Value balance_unit(Generator& g) {
    // The unit is one of the two literal strings token0 and token1.
    return g.member(id(kUniV3, "BalanceUnit"), "BalanceUnit", [](Generator&) {
        Value s = js::type_schema("string");
        Value names = Value::sequence();
        names.push(Value::string("token0"));
        names.push(Value::string("token1"));
        js::set_keyword(s, "enum", std::move(names));
        return s;
    });
}

// Both amount and unit are required; amount is a Decimal counted in the token that unit names.
Value initial_balance(Generator& g) {
    return g.member(id(kUniV3, "UniswapV3InitialBalance"), "UniswapV3InitialBalance", [](Generator& g2) {
        ObjectSchema o;
        o.property("amount",
                   described(decimal(g2), "The initial amount of token0 or token1 (depending on the unit value) in the pool."),
                   true);
        o.property("unit", described(balance_unit(g2), "Specifies if the amount is specified in token0 or token1 units."),
                   true);
        return o.build();
    });
}

// Returns the ObjectSchema unbuilt so pool() can flatten its properties next to pool_name.
// initial_state_schema builds it directly for the Custom alternative.
ObjectSchema custom_state_object(Generator& g) {
    ObjectSchema o;
    o.property("symbol_token0", described(token_symbol(g), "The symbol of the first token in the selected pool."), true);
    o.property("symbol_token1", described(token_symbol(g), "The symbol of the second token in the selected pool."), true);
    o.property("fee_tier",
               described(decimal(g), "The fee tier of the pool (as a fraction, e.g. 0.0005 for 500 units, not a percentage)"),
               true);
    o.property("initial_balance", described(initial_balance(g), "Parameters to define the initial balance in the pool."),
               true);
    // The two decimals are the only optional members of the custom state. Per their descriptions,
    // giving both lets the factory run without a network lookup.
    o.property("decimals0",
               described(Generator::optional(min_zero_integer("uint8")),
                         "Decimal precision of token0 (e.g. 6 for USDC). When both decimals are provided the factory "
                         "skips the Tarvix token-info lookup, making pure simulation possible without a network "
                         "connection."),
               false);
    o.property("decimals1",
               described(Generator::optional(min_zero_integer("uint8")), "Decimal precision of token1 (e.g. 18 for WETH)."),
               false);
    return o;
}

// Also returned unbuilt for the same two callers; its single required field is the pool address as
// an EthAddr.
ObjectSchema historical_state_object(Generator& g) {
    ObjectSchema o;
    o.property("address",
               described(eth_addr(g), "The address of the real-world pool used to fetch the initial state of the simulated pool."),
               true);
    return o;
}

// ---- random generation parameters ------------------------------------------------------------

Value users_distribution(Generator& g, std::string_view name) {
    return g.member(id(kDistribution, name), name, [](Generator& g2) {
        ObjectSchema o;
        o.property("nb_of_users_to_simulate", described(decimal(g2), "The number of user to simulate via distribution"), true);
        o.additional_properties = false_value();
        return o.build();
    });
}

// Written as either {"poisson": {...}} or {"linear": {...}}; only the poisson branch carries a
// description.
Value frequency_distribution(Generator& g) {
    return g.member(id(kDistribution, "FrequencyDistribution"), "FrequencyDistribution", [](Generator& g2) {
        return externally_tagged(
            g2, {{"poisson", [](Generator& g3) { return users_distribution(g3, "PoissonDistribution"); },
                  "A frequency_process used to simulate the frequency of simulated user transactions."},
                 {"linear", [](Generator& g3) { return users_distribution(g3, "LinearDistribution"); }, ""}});
    });
}

// Appended to the min, max, mean and std descriptions.
constexpr std::string_view kTokenUnits = " The value is in Token units (and NOT cToken).";

Value uniform_distribution(Generator& g) {
    return g.member(id(kDistribution, "UniformDistribution"), "UniformDistribution", [](Generator& g2) {
        ObjectSchema o;
        o.property("min",
                   described(decimal(g2), std::string("This number refers to the minimum end of the range within which "
                                                      "random values are generated or observed.") +
                                              std::string(kTokenUnits)),
                   true);
        o.property("max",
                   described(decimal(g2), std::string("This number refers to the maximum end of the range within which "
                                                      "random values are generated or observed.") +
                                              std::string(kTokenUnits)),
                   true);
        o.additional_properties = false_value();
        return o.build();
    });
}

Value normal_distribution(Generator& g) {
    return g.member(id(kDistribution, "NormalDistribution"), "NormalDistribution", [](Generator& g2) {
        ObjectSchema o;
        o.property("mean",
                   described(decimal(g2), std::string("This parameter in a normal random process represents the average or "
                                                      "central tendency of the distribution. It defines the central value "
                                                      "around which randomly generated values are clustered or observed.") +
                                              std::string(kTokenUnits)),
                   true);
        o.property("std",
                   described(decimal(g2), std::string("This parameter in a normal random process measures the dispersion or "
                                                      "variability around the central tendency of the distribution. It "
                                                      "indicates the spread of random values above and below the mean.") +
                                              std::string(kTokenUnits)),
                   true);
        o.additional_properties = false_value();
        return o.build();
    });
}

// weights is an array of Decimals. It is the only property and is required, but other keys are not
// rejected here.
Value discrete(Generator& g) {
    return g.member(id(kDistribution, "Discrete"), "Discrete", [](Generator& g2) {
        Value weights = js::type_schema("array");
        js::set_keyword(weights, "items", decimal(g2));
        ObjectSchema o;
        o.property(
            "weights",
            described(std::move(weights),
                      "This refers to the \"discrete\" random process used to sample token_to_add. Outcomes are picked "
                      "using the weights provided and the sum of the weights should be equal to 1. For example, on any "
                      "random liquidity minting event, the random actor provides a random token to the pool, and the "
                      "token is chosen using the discrete weights provided. If the pool has two tokens WETH and WBTC and "
                      "weights are set as [0.2, 0.8], then in 20% of the cases WETH will be provided, and in 80% of the "
                      "cases WBTC will be provided."),
            true);
        return o.build();
    });
}

// uniform and normal pass their member functions directly as builders. discrete and
// two_dim_discrete reuse the same Discrete member, so both keys accept the same weights object.
Value value_distribution(Generator& g) {
    return g.member(id(kDistribution, "ValueDistribution"), "ValueDistribution", [](Generator& g2) {
        return externally_tagged(
            g2,
            {{"uniform", uniform_distribution,
              "A uniform random process is a stochastic process in which the probability distribution of the random "
              "variable at any given time is uniform across a specified range. In other words, every value within the "
              "range has an equal probability of occurring at any given point in time, and these probabilities remain "
              "constant over time."},
             {"normal", normal_distribution,
              "A normal random process with one random variable, also known as a Gaussian process, or a univariate "
              "normal process, is a stochastic process characterized by having its values drawn from a normal "
              "(Gaussian) distribution at every point in time or space. In simpler terms, it is a sequence of random "
              "numbers where each number follows a normal distribution."},
             {"discrete", discrete, ""},
             {"two_dim_discrete", discrete, ""}});
    });
}

// values is an open map whose every value must be a ValueDistribution. frequency is the only
// required property, and tick_spacing is an optional UInt64.
Value generation_params(Generator& g) {
    return g.member(id(kGeneration, "TransactionGenerationParams"), "TransactionGenerationParams", [](Generator& g2) {
        ObjectSchema o;
        o.property("tick_spacing", Generator::optional(uint64(g2)), false);
        o.property("frequency",
                   described(frequency_distribution(g2),
                             "Parameters needed to simulate the frequency of the transactions made by simulated users."),
                   true);
        Value values = js::type_schema("object");
        js::set_keyword(values, "additionalProperties", value_distribution(g2));
        o.property("values",
                   described(std::move(values), "Parameters needed to simulate the value of simulated users' transactions."),
                   false);
        o.additional_properties = false_value();
        return o.build();
    });
}

// ---- pools and the section -------------------------------------------------------------------

// Pool of T: pool_name and T's own object schema flattened in.
Value pool(Generator& g, std::string_view t_id, std::string_view t_name, const std::function<ObjectSchema(Generator&)>& inner) {
    // The id appends the inner type's full id, so each payload type gets its own Pool_for_ member.
    // pool_name is required, and the inner properties are merged beside it.
    return g.member(std::string(kEnv) + "Pool_for_" + std::string(t_id), "Pool_for_" + std::string(t_name),
                    [&](Generator& g2) {
                        ObjectSchema o;
                        o.property("pool_name", identifier_or_addr(g2), true);
                        o.flatten(inner(g2));
                        return o.build();
                    });
}

// The pools array is not required, and the wrapper rejects any other key. Each item reuses the
// matching Pool_for_ member.
Value pools(Generator& g, std::string_view t_id, std::string_view t_name, const std::function<ObjectSchema(Generator&)>& inner) {
    return g.member(std::string(kEnv) + "Pools_for_" + std::string(t_id), "Pools_for_" + std::string(t_name),
                    [&](Generator& g2) {
                        Value list = js::type_schema("array");
                        js::set_keyword(list, "items", pool(g2, t_id, t_name, inner));
                        ObjectSchema o;
                        o.property("pools", std::move(list), false);
                        o.additional_properties = false_value();
                        return o.build();
                    });
}

// Full ids of the three pool payloads. initial_state_schema reuses the custom and historical ids
// so both documents name the same members.
const std::string kCustomId = id(kUniV3, "UniswapV3CustomState");
const std::string kHistoricalId = id(kUniV3, "UniswapV3HistoricalState");
const std::string kGenerationId = id(kGeneration, "TransactionGeneration");

Value custom_pools(Generator& g) { return pools(g, kCustomId, "UniswapV3CustomState", custom_state_object); }
Value historical_pools(Generator& g) { return pools(g, kHistoricalId, "UniswapV3HistoricalState", historical_state_object); }
// Each generation pool flattens an object with no named properties whose additionalProperties is
// TransactionGenerationParams. Each extra key of a pool therefore maps to one set of generation
// parameters.
Value generation_pools(Generator& g) {
    return pools(g, kGenerationId, "TransactionGeneration", [](Generator& g2) {
        ObjectSchema o;
        o.additional_properties = generation_params(g2);
        return o;
    });
}

// custom_state and historical_state are both optional, and unknown keys are rejected.
Value initial_state_record(Generator& g) {
    return g.member(id(kUniV3, "Uniswapv3InitialState"), "Uniswapv3InitialState", [](Generator& g2) {
        ObjectSchema o;
        o.property("custom_state",
                   described(Generator::optional(custom_pools(g2)),
                             "Custom state is a type of simulation starting state, where the user has the freedom to "
                             "set all parameters of the initial state of the underlying market and token balances."),
                   false);
        o.property("historical_state",
                   described(Generator::optional(historical_pools(g2)),
                             "The historical state is a type of simulation start state. The simulation is initialized "
                             "using a snapshot of the market at the given starting timestamp or block number."),
                   false);
        o.additional_properties = false_value();
        return o.build();
    });
}

// initial_state is the only required property, and random_generation_params is optional.
Value protocol(Generator& g) {
    return g.member(id(kUniV3, "UniswapV3Protocol"), "UniswapV3Protocol", [](Generator& g2) {
        ObjectSchema o;
        o.property("initial_state",
                   described(initial_state_record(g2),
                             "The initial state of the protocol refers to the state of the protocol at the start of the "
                             "simulation. This includes market parameters and initial balances of the underlying tokens."),
                   true);
        o.property("random_generation_params",
                   described(Generator::optional(generation_pools(g2)),
                             "Random generator parameters are needed to generate random transactions of simulated users "
                             "across the simulated protocols."),
                   false);
        o.additional_properties = false_value();
        return o.build();
    });
}

}  // namespace

// The section accepts either a protocol record or a bare list of historical pools, combined with
// anyOf. The historical pools member is requested under the same id the protocol's initial state
// uses.
Value section_config_schema() {
    Generator g;
    return g.document("SimulationOrBacktest_for_UniswapV3Protocol_and_Pools_for_UniswapV3HistoricalState", [](Generator& g2) {
        Value any = Value::sequence();
        any.push(protocol(g2));
        any.push(historical_pools(g2));
        Value s = Value::map();
        js::set_keyword(s, "anyOf", std::move(any));
        return js::described(std::move(s),
                             "Enum to distinguish between simulation and backtest configurations. Used by protocol "
                             "factories that support both modes.");
    });
}

// A standalone document for the initial state, tagged Custom or Historical. It requests the same
// ids as the section schema but builds the inner objects directly instead of through pool(), so
// there is no pool_name.
Value initial_state_schema() {
    Generator g;
    return g.document("InitialState", [](Generator& g2) {
        return externally_tagged(
            g2, {{"Custom",
                  [](Generator& g3) {
                      return g3.member(kCustomId, "UniswapV3CustomState",
                                       [](Generator& g4) { return custom_state_object(g4).build(); });
                  },
                  ""},
                 {"Historical",
                  [](Generator& g3) {
                      return g3.member(kHistoricalId, "UniswapV3HistoricalState",
                                       [](Generator& g4) { return historical_state_object(g4).build(); });
                  },
                  ""}});
    });
}

// Regenerates the schema on every call and returns it as pretty-printed JSON text.
std::string initial_state_schema_text() { return record::to_json_pretty(initial_state_schema()); }

}  // namespace kelvara::univ3
