// The foundation types that wallets and the address book keep in revertible records, declared
// plain revertible values (their change record is the previous value).
#pragma once

#include <type_traits>

#include "revertible/traits.hpp"
#include "simulator/config/eth.hpp"
#include "simulator_types/identifier.hpp"

template <>
struct kelvara::revertible::IsPlain<kelvara::types::Identifier> : std::true_type {};
template <>
struct kelvara::revertible::IsPlain<kelvara::types::TokenSymbol> : std::true_type {};
template <>
struct kelvara::revertible::IsPlain<kelvara::sim::EthAddr> : std::true_type {};
