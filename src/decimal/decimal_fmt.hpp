// fmt support for Decimal: "{}" prints the plain form, "{:.N}" exactly N fraction digits
// (rounded half to even, or zero-padded); NaN prints "NaN" either way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "decimal/decimal.hpp"

// Lets fmt print a Decimal. parse reads an optional ".N" from the format spec into the precision
// field, and format, called afterwards on the same formatter, uses that field to choose between
// the fixed-precision text and the plain text.
template <>
struct fmt::formatter<kelvara::decimal::Decimal> {
    std::optional<std::uint32_t> precision;

    constexpr auto parse(format_parse_context& ctx) -> format_parse_context::iterator {
        auto it = ctx.begin();
        const auto end = ctx.end();
        if (it != end && *it == '.') {
            ++it;
            std::uint32_t p = 0;
            bool any = false;
            while (it != end && *it >= '0' && *it <= '9') {
                p = p * 10 + static_cast<std::uint32_t>(*it - '0');
                any = true;
                ++it;
            }
            // A "." with no digits after it, as in "{:.}", is refused rather than taken as zero.
            if (!any) throw format_error("missing precision for a Decimal");
            precision = p;
        }
        // Anything else left before the closing brace, as in "{:x}" or "{:.2f}", is refused.
        if (it != end && *it != '}') throw format_error("invalid format for a Decimal");
        return it;
    }

    template <class FormatContext>
    auto format(const kelvara::decimal::Decimal& d, FormatContext& ctx) const -> decltype(ctx.out()) {
        const auto text = precision ? d.to_string(*precision) : d.to_string();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
