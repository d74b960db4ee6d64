// The names the engine and simulator tests write their values with: the value and identifier
// types, and short makers of identifiers, protocol ids and token symbols from known-good texts.
// A test support header brings them into its namespace with `using namespace kelvara::test::names;`.
#pragma once

#include <string_view>

#include "record/value.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"
#include "support/shared_text.hpp"

namespace kelvara::test::names {

using kelvara::SharedText;
using kelvara::record::Value;
using kelvara::types::EthAddr;
using kelvara::types::Identifier;
using kelvara::types::IdentifierOrAddr;
using kelvara::types::TokenSymbol;

inline Identifier id(std::string_view s) { return Identifier::known(s); }
inline IdentifierOrAddr pid(std::string_view s) { return *IdentifierOrAddr::from_str(s); }
inline TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }

}  // namespace kelvara::test::names
