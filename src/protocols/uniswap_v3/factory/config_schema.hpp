// The JSON Schema (draft-07) documents of the native pool factory's configuration: the whole
// Uniswap V3 section (simulation or backtest form) and the start state of one pool.
//
// Both are generated anew on each call from the descriptions of the configuration records and are
// the same on every call.
#pragma once

#include <string>

#include "record/value.hpp"

namespace kelvara::univ3 {

// The full type name of the section's configuration type, the key of compiled-schema caches.
extern const std::string_view kSectionConfigTypeName;

// The schema of one section entry: SimulationOrBacktest of UniswapV3Protocol and
// Pools of UniswapV3HistoricalState.
record::Value section_config_schema();

// The schema of one pool's start state, InitialState ({"Custom": ...} or {"Historical": ...}).
record::Value initial_state_schema();
// That document as JSON text, two blanks of indentation per level, no final line break.
std::string initial_state_schema_text();

}  // namespace kelvara::univ3
