// The pool factory's configuration records from JSON and from YAML: the Uniswap V3 section
// (simulation or backtest), the pools' initial state, the pool lists and one pool's start state as
// the factory receives it (also with its balance taken as a map only, as the Python state road
// takes it). They have no writer: reading must end in a record or a read error.
#include "fuzz_support.hpp"
#include "protocols/uniswap_v3/factory/pool_config.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"

using namespace kelvara::record;
using namespace kelvara::univ3;

namespace {

template <class T>
void read_as(const Value& tree) {
    try {
        (void)T::from_value(tree);
    } catch (const ReadError& e) {
        (void)e.message();
    }
}

// One pool's custom state as the Python state road reads it: its balance a map only.
void custom_state_of_a_map_balance(const Value& tree) {
    const Value* state = tree.is_map() ? tree.find("Custom") : nullptr;
    try {
        (void)UniswapV3CustomState::from_value(state ? *state : tree, nullptr, [](const Value& balance) {
            if (!balance.is_map()) throw ReadError::custom("'list' object cannot be converted to 'Mapping'");
        });
    } catch (const ReadError& e) {
        (void)e.message();
    }
}

void all_readers(const Value& tree) {
    custom_state_of_a_map_balance(tree);
    read_as<SimulationOrBacktest>(tree);
    read_as<UniswapV3Protocol>(tree);
    read_as<Uniswapv3InitialState>(tree);
    read_as<Pools<UniswapV3CustomState>>(tree);
    read_as<Pools<UniswapV3HistoricalState>>(tree);
    read_as<InitialState>(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto tree = parse_json(text)) all_readers(*tree);
    if (auto tree = parse_yaml(text)) all_readers(*tree);
    return 0;
}
