// Whole-document validation: paths, messages and order.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "simulator_config/document/validation.hpp"
#include "test_support.hpp"

namespace kelvara::config {
namespace {

using testing::doc;
using testing::read_ok;

// Reads the text on both roads, validates it, and returns the report text, one "path: message"
// line per finding.
std::string report_of(std::string_view text) { return validate(read_ok(text)).text(); }

TEST(ConfigValidation, ValidDocumentGivesAnEmptyReport) {
    EXPECT_TRUE(validate(read_ok(doc())).empty());
    // Validation raises no finding for s0 = 0, a NaN vol, two entries with the same pair, or the
    // calibrated form that conversion later refuses.
    EXPECT_TRUE(validate(read_ok(doc(R"("spot": {"spot_list": [{"name": "A/B", "gbm": {"s0": 0, "vol": "NaN"}},
        {"name": "A/B", "wgn": {"calibrate": true}}]})", R"("simulation_environment": {"protocols_to_simulate": {"uniswap_v3": {}}})")))
                    .empty());
}

TEST(ConfigValidation, ReportsTextsPathsAndOrder) {
    struct Case {
        std::string text;
        std::string report;
    };
    const std::string lower = "lower than 0";
    const Case cases[] = {
        {doc(R"("spot": {"spot_list": [{"name": "ETH/USDC", "gbm": {"s0": -1}}]})"),
         "[0].spot.spot_list[0].gbm.s0: lower than 0\n"},
        {doc(R"("spot": {"spot_list": [{"name": "ETH/USDC", "gbm": {"s0": -1, "vol": -2}}]})"),
         "[0].spot.spot_list[0].gbm.s0: lower than 0\n[0].spot.spot_list[0].gbm.vol: lower than 0\n"},
        {doc(R"("spot": {"spot_list": [{"name": "A/B", "ou": [1, 0, -1]}, {"name": "A/B", "wgn": {"s0": -1}}]})"),
         "[0].spot.spot_list[0].ou.vol: lower than 0\n[0].spot.spot_list[1].wgn[0].s0: lower than 0\n"},
        // Sections in the order actors, common, environment, spot, whatever the document's order;
        // two actors with one name.
        {R"({"spot": {"spot_list": [{"name": "A/B", "gbm": {"vol": -1}}]}, "version": "1.0.0",
             "simulation_environment": {}, "common": {"block_number_start": 1, "block_number_end": 2, "numeraire": "USDC"},
             "actors": [{"name": "alice"}, {"name": "bob"}, {"name": "alice"}]})",
         "[0].actors[2].name: actor name alice is used more than once\n[0].spot.spot_list[0].gbm.vol: lower than 0\n"},
    };
    // Every path starts with "[0]" and follows the section order shown above, whatever order the
    // document uses.
    for (const Case& c : cases) EXPECT_EQ(report_of(c.text), c.report) << c.text;
}

// format_bound prints a bound as a plain decimal with no exponent.
TEST(ConfigValidation, BoundsArePlainDecimals) {
    EXPECT_EQ(format_bound(0.0), "0");
    EXPECT_EQ(format_bound(2.5), "2.5");
    const std::string max = format_bound(std::numeric_limits<double>::max());
    EXPECT_EQ(max.size(), 309u);
    // The largest double prints as its 17 significant digits followed by 292 zeros, 309 characters
    // in all.
    EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
}

}  // namespace
}  // namespace kelvara::config
