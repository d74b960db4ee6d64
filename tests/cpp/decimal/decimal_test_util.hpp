// Shared helpers of the Decimal tests.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "decimal/decimal.hpp"

namespace kelvara::decimal {
inline void PrintTo(const Decimal& d, std::ostream* os) { *os << d.debug_string() << " (scale " << d.scale() << ")"; }
}  // namespace kelvara::decimal

namespace decimal_test {

// A number written in plain text (the text must read).
inline kelvara::decimal::Decimal dec(std::string_view text) {
    auto d = kelvara::decimal::Decimal::from_text(text);
    EXPECT_TRUE(d.has_value()) << "test value " << text << " does not read";
    return d.value_or(kelvara::decimal::Decimal::nan());
}

}  // namespace decimal_test
