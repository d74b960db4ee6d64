// Differential test: every case of tests/data/univ3_cases.txt, written by the exact-integer
// model gen_univ3_cases.py, against the C++ math.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/uniswap_v3/math/full_math.hpp"
#include "protocols/uniswap_v3/math/liquidity_math.hpp"
#include "protocols/uniswap_v3/math/sqrt_price_math.hpp"
#include "protocols/uniswap_v3/math/swap_math.hpp"
#include "protocols/uniswap_v3/math/tick_math.hpp"
#include "wide_int/u256.hpp"

using namespace kelvara::univ3;
using kelvara::DynError;

namespace {

using Results = std::vector<std::string>;

// Parses the case arguments by position. Each accessor reads text.at(i) and throws on text that
// does not parse or does not fit. The exception escapes the operation lambda, so gtest fails the
// whole test instead of counting it as one mismatch.
struct Args {
    std::vector<std::string> text;

    U256 u256(std::size_t i) const {
        auto v = parse_u256(text.at(i));
        if (!v) throw std::runtime_error("bad unsigned argument " + text.at(i));
        return *v;
    }
    // Parses at full 256-bit width and only then checks the range. So "2^160" in decimal is
    // rejected with a clear message, instead of being truncated by the cast.
    U160 u160(std::size_t i) const {
        const U256 v = u256(i);
        if (!fits_u160(v)) throw std::runtime_error("argument wider than 160 bits: " + text.at(i));
        return static_cast<U160>(v);
    }
    U128 u128(std::size_t i) const {
        const U256 v = u256(i);
        // A value fits in 128 bits only if the bits above bit 127 are all zero.
        if (!(v >> 128).is_zero()) throw std::runtime_error("argument wider than 128 bits: " + text.at(i));
        return low_u128(v);
    }
    I256 i256(std::size_t i) const {
        auto v = parse_i256(text.at(i));
        if (!v) throw std::runtime_error("bad signed argument " + text.at(i));
        return *v;
    }
    I128 i128(std::size_t i) const {
        const I256 v = i256(i);
        // The value is range-checked first, then its two's-complement low 128 bits are
        // reinterpreted as I128. For example, -1 becomes 256 one bits, whose low half cast to I128
        // is again -1.
        if (v < I256(I128_MIN) || v > I256(I128_MAX)) throw std::runtime_error("argument outside I128: " + text.at(i));
        const U128 bits = low_u128(to_twos(v));
        return static_cast<I128>(bits);
    }
    std::int64_t int64(std::size_t i) const { return std::stoll(text.at(i)); }
    // Only the exact text "1" is true; "0", "true" or anything else reads as false.
    bool flag(std::size_t i) const { return text.at(i) == "1"; }
};

// Turns a failure into the one-line form the case file stores: a leading '!' marks it as an error,
// and newlines become the two characters \n so the message stays on its line.
std::string escape(std::string message) {
    std::string out = "!";
    for (char c : message) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string str(const U256& v) { return v.str(); }
std::string str(const U160& v) { return v.str(); }
std::string str(const I256& v) { return v.str(); }
std::string str(I24 v) { return std::to_string(v); }
std::string str(U128 v) { return U256(v).str(); }

template <class T, class E>
Results show(const std::expected<T, E>& r) {
    // A result is always a one-element list: either the value's decimal text or the escaped error
    // message.
    if (!r) return {escape(r.error().message())};
    return {str(*r)};
}

Results show_step(const std::expected<SwapStepResult, DynError>& r) {
    if (!r) return {escape(r.error().message())};
    // A swap step is compared field by field in this fixed order: next price, amount in, amount
    // out, fee.
    return {str(r->sqrt_ratio_next_x96), str(r->amount_in), str(r->amount_out), str(r->fee_amount)};
}

// Maps each operation name in the case file to a lambda that parses its arguments and formats its
// result. The map is built once on first call. std::less<> allows lookups without building a key
// string. Argument positions in each lambda must match the column order the file uses.
const std::map<std::string, std::function<Results(const Args&)>, std::less<>>& operations() {
    static const std::map<std::string, std::function<Results(const Args&)>, std::less<>> ops = {
        {"sqrt_at_tick",
         [](const Args& a) { return show(get_sqrt_ratio_at_tick(static_cast<I24>(a.int64(0)))); }},
        {"tick_at_sqrt", [](const Args& a) { return show(get_tick_at_sqrt_ratio(a.u160(0))); }},
        {"mul_div", [](const Args& a) { return show(full_mul_div(a.u256(0), a.u256(1), a.u256(2))); }},
        {"mul_div_up", [](const Args& a) { return show(mul_div_rounding_up(a.u256(0), a.u256(1), a.u256(2))); }},
        {"amount0",
         [](const Args& a) { return show(get_amount0_delta(a.u160(0), a.u160(1), a.u128(2), a.flag(3))); }},
        {"amount1",
         [](const Args& a) { return show(get_amount1_delta(a.u160(0), a.u160(1), a.u128(2), a.flag(3))); }},
        {"amount0_signed",
         [](const Args& a) { return show(get_amount0_delta_signed(a.u160(0), a.u160(1), a.i128(2))); }},
        {"amount1_signed",
         [](const Args& a) { return show(get_amount1_delta_signed(a.u160(0), a.u160(1), a.i128(2))); }},
        {"next0",
         [](const Args& a) {
             return show(get_next_sqrt_price_from_amount0_rounding_up(a.u160(0), a.u128(1), a.u256(2), a.flag(3)));
         }},
        {"next1",
         [](const Args& a) {
             return show(get_next_sqrt_price_from_amount1_rounding_down(a.u160(0), a.u128(1), a.u256(2), a.flag(3)));
         }},
        {"next_in",
         [](const Args& a) {
             return show(get_next_sqrt_price_from_input(a.u160(0), a.u128(1), a.u256(2), a.flag(3)));
         }},
        {"next_out",
         [](const Args& a) {
             return show(get_next_sqrt_price_from_output(a.u160(0), a.u128(1), a.u256(2), a.flag(3)));
         }},
        {"add_delta", [](const Args& a) { return show(add_delta(a.u128(0), a.i128(1))); }},
        {"swap",
         [](const Args& a) {
             // The fee is read as a 64-bit integer and narrowed to U24 without a range check here.
             return show_step(compute_swap_step(a.u160(0), a.u160(1), a.u128(2), a.i256(3),
                                                static_cast<U24>(a.int64(4))));
         }},
    };
    return ops;
}

// Always returns at least one field. An empty input gives {""}, and adjacent separators give empty
// fields; for example "a||b" gives {"a", "", "b"}. On the last field, end is npos, and
// substr(start, npos - start) takes the rest of the line.
std::vector<std::string> split(std::string_view line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(sep, start);
        out.emplace_back(line.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

}  // namespace

TEST(Univ3MathCases, EveryCaseOfTheExactModelMatches) {
    // KELVARA_TEST_DATA_DIR must be defined at build time; the case file is read relative to it,
    // so the test can run from any working directory.
    const std::string path = std::string(KELVARA_TEST_DATA_DIR) + "/univ3_cases.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot open " << path;

    std::set<std::string> seen;
    std::string line;
    int line_no = 0;
    int failures = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // Blank lines and '#' comment lines are skipped, but they are still counted, so reported
        // line numbers match the file.
        if (line.empty() || line.front() == '#') continue;
        // "op|arg|...|=|result|..."; a failure's message may itself hold '|'.
        const std::size_t eq = line.find("|=|");
        ASSERT_NE(eq, std::string::npos) << "line " << line_no << " has no '='";
        // Only the text before the "|=|" marker is split: the operation name is field 0 and its
        // arguments follow.
        const std::vector<std::string> fields = split(std::string_view(line).substr(0, eq), '|');
        // eq + 3 skips the three characters of "|=|".
        const std::string_view result_text = std::string_view(line).substr(eq + 3);
        auto op = operations().find(fields[0]);
        ASSERT_NE(op, operations().end()) << "line " << line_no << ": unknown operation " << fields[0];
        seen.insert(fields[0]);

        const Args args{std::vector<std::string>(fields.begin() + 1, fields.end())};
        // A failure result (leading '!') is kept whole, because its message may contain '|'. A
        // success is split into fields, so "!T" gives one entry and "a|b|c|d" gives four.
        const Results want = result_text.starts_with('!') ? Results{std::string(result_text)} : split(result_text, '|');
        const Results got = op->second(args);
        if (got != want) {
            ADD_FAILURE() << "line " << line_no << ": " << line << "\n  got: " << testing::PrintToString(got);
            // After 20 mismatches FAIL() returns from the test, which caps the output on a badly
            // broken build.
            if (++failures >= 20) FAIL() << "stopping after 20 mismatches";
        }
    }
    // Guards against a truncated or empty file passing vacuously.
    for (const auto& [name, fn] : operations()) EXPECT_TRUE(seen.contains(name)) << "no case of " << name;
}
