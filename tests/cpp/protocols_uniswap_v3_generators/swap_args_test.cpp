// The swap arguments against the reference cases of tests/data/gen_arbitrage_cases.py (Python
// integers and `decimal`): the price limit is exactly floor(m * 2^96 / 10^e) for the decimal root
// m / 10^e the computation took, and agrees with the 50-digit root of the exact price; the amount
// is the decimal product truncated toward zero.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <fstream>
#include <sstream>

#include "arb_support.hpp"

using namespace arb_test;
using Int = boost::multiprecision::cpp_int;

namespace {

struct Case {
    int d0 = 0, d1 = 0;
    bool zero_for_one = false;
    std::string price, amount, amount_specified, ref50, ref50_scaled;
    std::vector<std::pair<std::string, std::string>> candidates;  // root text, exact limit
};

std::vector<Case> read_cases() {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/arbitrage_cases.txt");
    std::vector<Case> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        Case c;
        int z = 0;
        s >> c.d0 >> c.d1 >> z >> c.price >> c.amount >> c.amount_specified >> c.ref50 >> c.ref50_scaled;
        c.zero_for_one = z != 0;
        std::string cand;
        while (s >> cand) {
            const auto colon = cand.find(':');
            c.candidates.emplace_back(cand.substr(0, colon), cand.substr(colon + 1));
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

TEST(ArbitrageSwapArgs, LimitAndAmountMatchThePythonReference) {
    const auto cases = read_cases();
    ASSERT_GE(cases.size(), 180u);
    const Int q96 = Int(1) << 96;
    std::size_t relative_checked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.price + " " + std::to_string(c.d0) + "/" + std::to_string(c.d1));
        auto action = arbitrage_swap_args(dec(c.amount), c.zero_for_one, static_cast<std::uint8_t>(c.d0),
                                          static_cast<std::uint8_t>(c.d1), dec(c.price));
        ASSERT_TRUE(action);
        const RawSwap& swap = std::get<RawSwap>(*action);
        EXPECT_EQ(swap.zero_for_one, c.zero_for_one);
        EXPECT_EQ(swap.amount_specified.str(), c.amount_specified);
        const Int limit(swap.sqrt_price_limit_x96->str());

        // The root the computation took: among the reference's candidates, with its exact limit.
        const int k = c.d1 - c.d0;
        const Decimal power = *kelvara::decimal::checked_powi(Decimal::from_u64(10), k < 0 ? -k : k);
        const Decimal scaled = k < 0 ? *kelvara::decimal::checked_div(dec(c.price), power)
                                     : *kelvara::decimal::checked_mul(dec(c.price), power);
        const Decimal root = kelvara::decimal::sqrt(scaled);
        bool found = false;
        for (const auto& [text, exact] : c.candidates) {
            if (dec(text) != root) continue;
            found = true;
            EXPECT_EQ(limit, Int(exact));
        }
        EXPECT_TRUE(found) << root.to_string();
        // The same floor from the root's own mantissa and scale, with Boost's integers.
        Int ten_e = 1;
        for (std::uint32_t i = 0; i < root.scale(); ++i) ten_e *= 10;
        const kelvara::decimal::U128 mantissa = root.mantissa();
        const Int m = (Int(static_cast<std::uint64_t>(mantissa >> 64)) << 64) + static_cast<std::uint64_t>(mantissa);
        EXPECT_EQ(limit, m * q96 / ten_e);

        // Agreement with the 50-digit root of the exact price: 27 significant digits wherever the
        // decimal root carries 28 (roots of 0.1 and above). Smaller roots have 28 fraction digits
        // only, and their scaled price may itself be rounded to 28 fraction digits (d1 < d0): there
        // the limit agrees with the 50-digit root of that decimal to the root's last places
        // (2 units of 10^-28, times 2^96, is below 17).
        const Int ref(root >= dec("0.1") ? c.ref50 : c.ref50_scaled);
        const Int diff = limit > ref ? Int(limit - ref) : Int(ref - limit);
        if (root >= dec("0.1")) {
            ++relative_checked;
            EXPECT_LE(diff * Int("1000000000000000000000000000"), ref);
        } else {
            EXPECT_LE(diff, Int(17));
        }
    }
    EXPECT_GE(relative_checked, 100u);
}
