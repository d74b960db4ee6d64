// Decimal text: the system's reading (`from_text`) and the plain and scientific readers, written
// back with `to_string`; the naming of numbers beyond the range (`sign_beyond_range`).
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "decimal/decimal.hpp"

using kelvara::decimal::Decimal;

namespace {

template <class Parse>
void round_trip(std::string_view text, Parse parse, std::string_view what) {
    auto read = parse(text);
    if (!read) return;
    const std::string first = read->to_string();
    auto again = Decimal::from_text(first);
    if (!again) fuzz::fail(std::string(what) + ": written text does not read", fuzz::printable(first));
    fuzz::same_form(first, again->to_string(), what);
}

// A number named beyond the range reads, if at all, only as the largest magnitude with its sign;
// a plain number whose digits overflow is named beyond the range.
void beyond_range(std::string_view text) {
    const auto sign = Decimal::sign_beyond_range(text);
    if (sign) {
        if (auto read = Decimal::from_text(text); read && read->is_number()) {
            if (!(read->abs() == Decimal::max_with_scale(0)) || read->is_sign_negative() != *sign) {
                fuzz::fail("decimal sign_beyond_range: a text beyond the range reads as " + read->to_string(),
                           fuzz::printable(text));
            }
        }
    }
    // Underscores count for nothing, wherever they stand, as the decimal reading retries without
    // them: the text without its underscores is named alike.
    if (text.find('_') != std::string_view::npos) {
        std::string stripped;
        for (char c : text)
            if (c != '_') stripped.push_back(c);
        if (Decimal::sign_beyond_range(stripped) != sign) {
            fuzz::fail("decimal sign_beyond_range: underscores change what a text is named", fuzz::printable(text));
        }
    }
    // (The plain reader stops at the overflow: the rest of the text must be of the plain form too.)
    const std::string_view body = text.substr(!text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0);
    const bool plain_form = body.find_first_not_of("0123456789_.") == std::string_view::npos &&
                            std::count(body.begin(), body.end(), '.') <= 1;
    const auto plain = Decimal::parse_plain(text);
    if (plain_form && !plain && plain.error().kind() == kelvara::decimal::ParseError::Kind::Overflow && !sign) {
        fuzz::fail("decimal sign_beyond_range: an overflowing plain number is not beyond the range",
                   fuzz::printable(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    round_trip(text, Decimal::from_text, "decimal from_text");
    round_trip(text, Decimal::parse_plain, "decimal parse_plain");
    round_trip(text, Decimal::parse_scientific, "decimal parse_scientific");
    beyond_range(text);
    return 0;
}
