// The pool's integers: the wide integers (`U256`, `I256`, `U160` …, src/wide_int) by their plain
// names inside kelvara::univ3, where every formula of the pool is written in them.
#pragma once

#include "wide_int/int_types.hpp"
#include "wide_int/u256.hpp"

namespace kelvara::univ3 {

using namespace kelvara::wide_int;

}  // namespace kelvara::univ3
