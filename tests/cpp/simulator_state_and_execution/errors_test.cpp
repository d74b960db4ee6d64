// SimulatorError texts and debug forms, DynError chains, and the small value types of the
// extension interfaces.
#include <gtest/gtest.h>

#include <limits>
#include <system_error>

#include "engine_test_support.hpp"
#include "simulator/errors/simulator_error.hpp"
#include "simulator/simulation_clock/next_block.hpp"

namespace {

using kelvara::DynError;
using kelvara::sim::EnvVarError;
using kelvara::sim::NextBlock;
using kelvara::sim::SimulatorError;
using kelvara::sim::TaskError;
using engine_test::sym;

// This fixed asset supplies the address expected in the texts built from a below.
kelvara::types::Asset asset() {
    return kelvara::types::Asset{*kelvara::types::EthAddr::from_hex("0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640")};
}

// Each error is checked for its kind, its message (which what() also returns), its debug form, and
// its rendering as a DynError.
TEST(EngineErrors, MessagesAndDebugForms) {
    const std::string a = "Asset { address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }";
    kelvara::types::ValidationReport report;
    report.add({std::string("name"), std::size_t{0}}, "does not match pattern /^[a-z]+$/");
    struct Case {
        SimulatorError error;
        SimulatorError::Kind kind;
        std::string message;
        std::string debug;
    };
    // An empty EnvVarError renders as NotPresent. For connection and generic errors, the message
    // shows only the outer DynError while the debug form shows the whole chain joined by ": ". An
    // empty generics list renders as [] in both forms.
    const Case cases[] = {
        {SimulatorError::environment_variable({}, "TARVIX_URL"), SimulatorError::Kind::EnvironmentVariable,
         "Environment variable TARVIX_URL: environment variable not found",
         "EnvironmentVariable { source: NotPresent, name: \"TARVIX_URL\" }"},
        {SimulatorError::environment_variable({EnvVarError::Kind::NotUnicode, "\xff"}, "X"),
         SimulatorError::Kind::EnvironmentVariable,
         // A byte that is not UTF-8 is written as \xFF: the text stays UTF-8.
         "Environment variable X: environment variable was not valid unicode: \"\\xFF\"",
         "EnvironmentVariable { source: NotUnicode(\"\\xFF\"), name: \"X\" }"},
        {SimulatorError::under_range_block_retrieve(), SimulatorError::Kind::UnderRangeBlockRetrieve,
         "Cannot retrieve block info before first known block", "UnderRangeBlockRetrieve"},
        {SimulatorError::pool_not_found(asset()), SimulatorError::Kind::PoolNotFound, "Pool not found: " + a,
         "PoolNotFound(" + a + ")"},
        {SimulatorError::io(std::make_error_code(std::errc::no_such_file_or_directory)), SimulatorError::Kind::IO,
         "IO: No such file or directory", "IO(Os { code: 2, message: \"No such file or directory\" })"},
        {SimulatorError::async(TaskError{true, {}}), SimulatorError::Kind::Async, "Async: task was cancelled",
         "Async(Cancelled)"},
        {SimulatorError::connection(DynError("refused", DynError("port 443"))), SimulatorError::Kind::Connection,
         "Connection error: refused", "Connection(\"refused: port 443\")"},
        {SimulatorError::generic(DynError("outer", DynError("inner"))), SimulatorError::Kind::Generic,
         "Generic error: outer", "Generic(\"outer: inner\")"},
        {SimulatorError::generics({}), SimulatorError::Kind::Generics, "Generic errors: []", "Generics([])"},
        {SimulatorError::tarvix(DynError("no pool for x")), SimulatorError::Kind::Tarvix, "Tarvix error: no pool for x",
         "Tarvix(\"no pool for x\")"},
        {SimulatorError::unvalidated_field(report), SimulatorError::Kind::UnvalidatedField,
         "Unvalidated field in report: ValidationReport { entries: [ValidationEntry { path: \"name[0]\", message: "
         "\"does not match pattern /^[a-z]+$/\" }] }",
         "UnvalidatedField(ValidationReport { entries: [ValidationEntry { path: \"name[0]\", message: \"does not "
         "match pattern /^[a-z]+$/\" }] })"},
        {SimulatorError::proxy(), SimulatorError::Kind::Proxy, "Proxy error", "Proxy"},
        {SimulatorError::json("EOF while parsing"), SimulatorError::Kind::Json, "JSON error: EOF while parsing",
         "Json(\"EOF while parsing\")"},
        {SimulatorError::spot(kelvara::spot::SpotValidationError::missing_mandatory_token(sym("WETH"))),
         SimulatorError::Kind::Spot, "Spot error: Missing mandatory token WETH",
         "Spot(MissingMandatoryToken(TokenSymbol(SharedText(\"WETH\"))))"},
        {SimulatorError::unknown_actor(kelvara::SharedText("bob")), SimulatorError::Kind::UnknownActor,
         "Unknown actor: bob", "UnknownActor(SharedText(\"bob\"))"},
        {SimulatorError::invalid_timestamp(-5), SimulatorError::Kind::InvalidTimeStamp, "Invalid timestamp: -5",
         "InvalidTimeStamp(-5)"},
        {SimulatorError::mismatched_block_interval_bounds(), SimulatorError::Kind::MismatchedBlockIntervalBounds,
         "Mismatched block interval bounds: start and end must be the same type (both BlockNumber or both "
         "Timestamp)",
         "MismatchedBlockIntervalBounds"},
        {SimulatorError::contract_not_found_at_block(asset(), 100), SimulatorError::Kind::ContractNotFoundAtBlock,
         "Contract " + a + " not found at block 100", "ContractNotFoundAtBlock(" + a + ", 100)"},
        {SimulatorError::block_not_found(17), SimulatorError::Kind::BlockNotFound, "Block not found: 17",
         "BlockNotFound(17)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), c.message.c_str());
        EXPECT_EQ(c.error.debug(), c.debug);
        // As a DynError, the plain rendering is the message.
        EXPECT_EQ(c.error.to_dyn_error().chain(), c.message);
    }
}

TEST(EngineErrors, GenericsListsEachErrorInDebugForm) {
    std::vector<SimulatorError> inner{SimulatorError::block_not_found(5), SimulatorError::under_range_block_retrieve()};
    const auto nested = SimulatorError::generics(
        {SimulatorError::generics(std::move(inner)), SimulatorError::contract_not_found_at_block(asset(), 1)});
    // A Generics message lists each inner error in its debug form, not its message.
    EXPECT_EQ(SimulatorError::generics({SimulatorError::block_not_found(5), SimulatorError::under_range_block_retrieve()})
                  .message(),
              "Generic errors: [BlockNotFound(5), UnderRangeBlockRetrieve]");
    // Nested Generics render recursively, the inner list inside the outer one.
    EXPECT_EQ(nested.debug(),
              "Generics([Generics([BlockNotFound(5), UnderRangeBlockRetrieve]), ContractNotFoundAtBlock(Asset { "
              "address: 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640 }, 1)])");
    ASSERT_NE(nested.errors(), nullptr);
    // errors() exposes only the top-level list: the inner Generics counts as one of the two
    // entries.
    EXPECT_EQ(nested.errors()->size(), 2u);
    // Copies own their elements.
    SimulatorError copy = nested;
    EXPECT_EQ(copy.debug(), nested.debug());
}

TEST(EngineErrors, GenericsMessageKeepsTheLinesOfATraceback) {
    // The message keeps the inner text's real newlines but escapes its quotes and backslashes. The
    // literal backslash-n in the input becomes two backslashes and n.
    const auto error = SimulatorError::generics({SimulatorError::generic(DynError(
        "Error binding: ValueError: boom\nTraceback (most recent call last):\n  File \"g.py\", line 6\nValueError: \\n"))});
    EXPECT_EQ(error.message(),
              "Generic errors: [Generic(\"Error binding: ValueError: boom\nTraceback (most recent call last):\n"
              "  File \\\"g.py\\\", line 6\nValueError: \\\\n\")]");
    // The debug form stays one line.
    EXPECT_EQ(error.debug().find('\n'), std::string::npos);
}

// from_spot keeps a validation error as kind Spot. A SpotError::generic instead becomes kind
// Generic, with the "Generic error:" prefix rather than "Spot error:".
TEST(EngineErrors, SpotErrorsKeepTheirKind) {
    const auto spot = SimulatorError::from_spot(kelvara::spot::SpotValidationError::bad_graph());
    EXPECT_EQ(spot.kind(), SimulatorError::Kind::Spot);
    EXPECT_EQ(spot.to_dyn_error().message(), "Spot error: Spot Oracle pairs do not form a single acyclic graph");
    const auto generic = SimulatorError::from_spot(kelvara::spot::SpotError::generic(DynError("fetch failed")));
    EXPECT_EQ(generic.kind(), SimulatorError::Kind::Generic);
    EXPECT_EQ(generic.message(), "Generic error: fetch failed");
}

TEST(EngineErrors, DynErrorChains) {
    const DynError e("Skipping transaction", DynError("pool failed", DynError("LS")));
    // what() gives only the outermost text, while chain() joins every level with ": ".
    EXPECT_STREQ(e.what(), "Skipping transaction");
    EXPECT_EQ(e.chain(), "Skipping transaction: pool failed: LS");
}

// min treats never as later than any block, so it yields never only when both sides are never.
TEST(EngineValues, NextBlockCombinesByMinimum) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        NextBlock a, b, min;
    };
    const Case cases[] = {
        {NextBlock::block(7), NextBlock::never(), NextBlock::block(7)},
        {NextBlock::never(), NextBlock::block(7), NextBlock::block(7)},
        {NextBlock::never(), NextBlock::never(), NextBlock::never()},
        {NextBlock::block(7), NextBlock::block(3), NextBlock::block(3)},
        {NextBlock::block(0), NextBlock::block(max), NextBlock::block(0)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a.min(c.b), c.min) << c.a.debug() << " " << c.b.debug();
    EXPECT_EQ(NextBlock::block(7).debug(), "Block(7)");
    EXPECT_EQ(NextBlock::never().debug(), "Never");
    // after(n) is block n + 1, and it stays at the maximum instead of wrapping to 0.
    EXPECT_EQ(NextBlock::after(9), NextBlock::block(10));
    EXPECT_EQ(NextBlock::after(max), NextBlock::block(max));
    EXPECT_EQ(kelvara::sim::GeneratorId{3}.debug(), "GeneratorId(3)");
    EXPECT_EQ(kelvara::sim::execution_mode_name(kelvara::spot::ExecutionMode::Backtest), "Backtest");
}

}  // namespace
