// Record types shared by the revertible tests: plain fields, a field of a non-revertible type,
// and nesting (a book of accounts holding maps of records and lists of records holding lists).
#pragma once

#include <cstdint>
#include <string>

#include "revertible/revertible.hpp"

namespace rvtest {

using kelvara::SharedText;
using kelvara::revertible::RevertibleMap;
using kelvara::revertible::RevertibleOrderedMap;
using kelvara::revertible::RevertibleVec;

// A plain value by opt-in.
struct Addr {
    std::uint64_t value = 0;
    bool operator==(const Addr&) const = default;
};
KELVARA_REVERTIBLE_PLAIN(Addr);

// Not a revertible value: a field of this type is only replaced as a whole.
struct Unbounded {
    std::string digits;
    bool operator==(const Unbounded&) const = default;
};

struct TokenInfo {
    SharedText name;
    SharedText symbol;
    std::uint8_t decimals = 0;
    bool operator==(const TokenInfo&) const = default;
};
KELVARA_REVERTIBLE_RECORD(TokenInfo, (name, Name), (symbol, Symbol), (decimals, Decimals));

struct Position {
    std::uint64_t token_id = 0;
    std::int32_t tick_lower = 0;
    Unbounded liquidity;
    SharedText pool_name;
    RevertibleVec<std::uint8_t> memo;
    bool operator==(const Position&) const = default;
};
KELVARA_REVERTIBLE_RECORD(Position, (token_id, TokenId), (tick_lower, TickLower), (liquidity, Liquidity),
                          (pool_name, PoolName), (memo, Memo));

struct Account {
    RevertibleMap<SharedText, std::int64_t> holdings;
    RevertibleMap<SharedText, TokenInfo> tokens;
    RevertibleVec<Position> positions;
    SharedText name;
    RevertibleOrderedMap<std::int32_t, RevertibleVec<std::string>> notes;
    bool operator==(const Account&) const = default;
};
KELVARA_REVERTIBLE_RECORD(Account, (holdings, Holdings), (tokens, Tokens), (positions, Positions), (name, Name),
                          (notes, Notes));

struct Book {
    RevertibleMap<SharedText, Account> accounts;
    RevertibleOrderedMap<std::string, Addr> aliases;
    std::uint64_t version = 0;
    bool operator==(const Book&) const = default;
};
KELVARA_REVERTIBLE_RECORD(Book, (accounts, Accounts), (aliases, Aliases), (version, Version));

}  // namespace rvtest
