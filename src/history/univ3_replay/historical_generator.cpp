/*
 * Replays the recorded calls of one pool as simulator requests and saves and restores that replay
 * as a record Value. HistoricalLoader holds the data source, the protocol name, the pool address
 * and three decimal factors kept as text; plain_decimal_text normalizes any factor read back from
 * a record. TarvixHistoricalGenerator pairs a ReplayWindow (a prefetching cache driven by the
 * loader) with a deque of queued ReplayEntry rows. create builds the loader and fetches the first
 * window before returning; each later next prefetches up to the clock's block, takes that block's
 * entries and hints at the next block. register_historical_generator adds from_value to the
 * generator registry once.
 */
#include "history/univ3_replay/historical_generator.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "protocols/uniswap_v3/pool/payloads.hpp"
#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_types/forms.hpp"
#include "simulator/engine/registries.hpp"
#include "support/log.hpp"

namespace kelvara::history::univ3_replay {

using record::ReadError;
using record::Value;

namespace {

// Gives "1" followed by exp zeros: exp 3 gives "1000" (four characters, the first set to '1'), and
// exp 0 gives "1".
std::string power_of_ten_text(unsigned exp) {
    std::string text(exp + 1, '0');
    text.front() = '1';
    return text;
}

// Caps both the digits collected while parsing and the length of the plain result, so a text like
// "1e999999" fails instead of growing into a huge string.
constexpr std::size_t kMaxFactorText = 1024;

// The plain text of a decimal number written as text: an optional sign, digits with an optional
// fraction (either side of the point may be empty, not both), an optional exponent. The digits keep
// their scale ("1.50" stays "1.50"); an exponent is applied ("1e3" is "1000", "15e-1" is "1.5"); a
// zero has no sign. None for any other text, or a plain text beyond kMaxFactorText characters.
std::optional<std::string> plain_decimal_text(std::string_view text) {
    // Trace of "007.50": both leading zeros are dropped, the point is noted, then "750" is kept
    // with fraction 2. Those values feed the scale computation below.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    std::size_t fraction = 0;
    bool point = false;
    bool any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            any = true;
            // Leading zeros are dropped, so digits holds only significant digits. A value that is
            // all zeros leaves digits empty while any is true.
            if (!(digits.empty() && c == '0')) digits.push_back(c);
            // Every digit after the point counts, including dropped leading zeros, so the scale
            // stays right. For "0.05", digits is "5" and fraction is 2.
            if (point) ++fraction;
            // Stops on an overlong mantissa before the rest of the text is read.
            if (digits.size() > kMaxFactorText) return std::nullopt;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // Leaves i at the first non-digit, non-point character for the exponent check.
            // Anything else left over fails later.
            break;
        }
    }
    // Text with no digit at all fails, such as "", "-", "." or "e5".
    if (!any) return std::nullopt;
    // The exponent, saturated far beyond any text that could be written.
    constexpr std::int64_t kExponentBound = 1'000'000;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
        const std::size_t first = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Saturating at the bound keeps a long exponent from overflowing int64. Any exponent
            // that large is rejected later by the length checks, unless the value is zero.
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), kExponentBound);
        }
        // An 'e' with no digits after it, as in "1e" or "1e+", fails.
        if (i == first) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    // Any trailing character fails, such as a second point or a space.
    if (i != text.size()) return std::nullopt;
    // scale is the number of digits right of the point once the exponent is applied. For "15e-1",
    // fraction is 0 and exponent is -1, so scale is 1.
    const std::int64_t scale = static_cast<std::int64_t>(fraction) - exponent;
    // A zero value: "0.00" has scale 2 and gives "0.00", while "-0" and "0e5" both give "0".
    if (digits.empty()) {  // zero: no sign, its scale kept
        if (scale <= 0) return std::string("0");
        if (scale + 2 > static_cast<std::int64_t>(kMaxFactorText)) return std::nullopt;
        return "0." + std::string(static_cast<std::size_t>(scale), '0');
    }
    std::string out = negative ? "-" : "";
    const auto size = static_cast<std::int64_t>(digits.size());
    // An integer result: "1e3" has digits "1" and scale -3, so three zeros are appended, giving
    // "1000".
    if (scale <= 0) {
        // size - scale is the number of characters the integer result will have.
        if (size - scale > static_cast<std::int64_t>(kMaxFactorText)) return std::nullopt;
        out += digits;
        out.append(static_cast<std::size_t>(-scale), '0');
    } else if (scale < size) {
        out += digits.substr(0, static_cast<std::size_t>(size - scale));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(size - scale));
    } else {
        if (scale + 2 > static_cast<std::int64_t>(kMaxFactorText)) return std::nullopt;
        out += "0.";
        out.append(static_cast<std::size_t>(scale - size), '0');
        out += digits;
    }
    return out;
}

// A factor: a decimal number written as text, kept in its plain text.
std::string read_factor(const Value& node) {
    // A factor must be a string; a number node is rejected here, which keeps its decimal digits
    // exact.
    if (!node.is_string()) {
        throw std::move(ReadError::invalid_type(record::Unexpected::of(node), "a decimal number written as text").at(node));
    }
    auto plain = plain_decimal_text(node.as_string());
    // The error names the original string, not the normalized one.
    if (!plain) {
        throw std::move(ReadError::invalid_value(record::Unexpected::string(node.as_string()),
                                                 "a decimal number written as text")
                            .at(node));
    }
    return *std::move(plain);
}

}  // namespace

// ---- loader -------------------------------------------------------------------------------------

HistoricalLoader::HistoricalLoader(std::shared_ptr<const market_data::query_cache::TarvixDataSource> source,
                                   types::IdentifierOrAddr name, EthAddr pool_address, std::uint8_t decimals0,
                                   std::uint8_t decimals1)
    : source(std::move(source)),
      name(std::move(name)),
      pool_address{pool_address},
      factor(power_of_ten_text((static_cast<unsigned>(decimals0) + decimals1) / 2)),
      factor0(power_of_ten_text(decimals0)),
      factor1(power_of_ten_text(decimals1)) {}

// The same text is stamped into every fetched request as its source and kept as source_text_.
// claims_system_request matches on it, so the two must stay identical.
std::string HistoricalLoader::pool_text() const { return pool_address.address.lower_hex(); }

// "source" records only the data source's fixed name. from_value ignores that string and rebinds
// to the process-wide cache settings.
Value HistoricalLoader::to_value() const {
    Value out = Value::map();
    out.insert("source", Value::string(std::string(market_data::query_cache::kTarvixDataSourceName)));
    out.insert("name", Value::string(std::string(name.view())));
    out.insert("pool_address", Value::string(pool_text()));
    out.insert("factor", Value::string(factor));
    out.insert("factor0", Value::string(factor0));
    out.insert("factor1", Value::string(factor1));
    return out;
}

// The source part comes from the data source type's static debug text, not from the instance held
// here.
std::string HistoricalLoader::debug() const {
    return fmt::format("HistoricalLoader {{ source: {}, name: {}, pool_address: {}, factor: {}, "
                       "factor0: {}, factor1: {} }}",
                       market_data::query_cache::TarvixDataSource::debug_text(), name.debug(), pool_address.debug(),
                       factor, factor0, factor1);
}

// All six fields are read through one RecordReader. Any field failure throws a ReadError located
// at the offending node.
std::shared_ptr<const HistoricalLoader> HistoricalLoader::from_value(const Value& node) {
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> source;
    std::optional<types::IdentifierOrAddr> name;
    std::optional<EthAddr> pool;
    std::string f, f0, f1;
    using P = record::RecordReader::Presence;
    record::RecordReader(node, "struct HistoricalLoader")
        .field("source",
               [&source](const Value& v) {
                   // Only the type of "source" is checked; its content is never compared against
                   // anything.
                   if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string").at(v);
                   auto context = market_data::query_cache::cache_settings();
                   // If the process-wide data context cannot be built, its message becomes a
                   // custom ReadError at this field.
                   if (!context) throw ReadError::custom(context.error().message()).at(v);
                   source = *context;
               },
               P::Required)
        .field("name",
               [&name](const Value& v) {
                   if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string").at(v);
                   name = record::decode<types::IdentifierOrAddr>(v);
               },
               P::Required)
        .field("pool_address", [&pool](const Value& v) { pool = record::decode<EthAddr>(v); }, P::Required)
        .field("factor", [&f](const Value& v) { f = read_factor(v); }, P::Required)
        .field("factor0", [&f0](const Value& v) { f0 = read_factor(v); }, P::Required)
        .field("factor1", [&f1](const Value& v) { f1 = read_factor(v); }, P::Required)
        .read();
    // Dereferences name and pool, relying on read() having thrown already if a Required field was
    // absent.
    return std::make_shared<const HistoricalLoader>(std::move(source), std::move(*name), *pool, std::move(f),
                                                    std::move(f0), std::move(f1));
}

// ---- the generator ------------------------------------------------------------------------------

TarvixHistoricalGenerator::TarvixHistoricalGenerator(types::Identifier id, ReplayWindow window,
                                                     std::deque<ReplayEntry> queued)
    : id_value(std::move(id)),
      cache(std::move(window)),
      values(std::move(queued)),
      id_text_(std::string(id_value.view())),
      source_text_(cache.gen ? cache.gen->pool_text() : std::string()) {}

std::expected<std::unique_ptr<TarvixHistoricalGenerator>, sim::SimulatorError> TarvixHistoricalGenerator::create(
    const types::IdentifierOrAddr& protocol, const EthAddr& pool, const sim::SimulationTime& time,
    const runtime::StateRuntime& runtime, std::shared_ptr<const market_data::query_cache::TarvixDataSource> source) {
    // The identifier text is "backtest_" plus the protocol text. create fails here if
    // Identifier::create rejects that text.
    auto id = types::Identifier::create("backtest_" + std::string(protocol.view()));
    if (!id) {
        return std::unexpected(
            sim::SimulatorError::generic(DynError("protocol name cannot be used to generate identifier for backtest")));
    }
    // Runs the pool-info query on the runtime and waits for it, so create blocks the calling
    // thread.
    auto loader = runtime.block_on([&]() { return fetch_pool_info(source, protocol, pool); });
    if (!loader) return std::unexpected(std::move(loader.error()));
    const std::uint64_t start = time.start_block();
    // The window starts at the simulation's start block and uses the header's chunk size (50,000)
    // and maximum cache span (1,000,000).
    ReplayWindow window = ReplayWindow::create(std::move(*loader), start, kReplayChunkSize, kReplayMaxCache, true,
                                               time.stop_block(), runtime);
    // The queue starts empty; the first prefetch below fills it through the callback.
    auto generator = std::make_unique<TarvixHistoricalGenerator>(std::move(*id), std::move(window), std::deque<ReplayEntry>{});
    // The callback holds a raw pointer to the new generator, which the local unique_ptr keeps
    // alive while this prefetch runs.
    auto first = generator->cache.prefetch(
        [g = generator.get()](std::vector<ReplayEntry>&& rows) { store_pool_call_rows(g->values, std::move(rows)); },
        time.stop_block(), start, runtime);
    // If the first window fails, the whole create fails and the generator is discarded.
    if (!first) return std::unexpected(std::move(first.error()));
    return generator;
}

std::unique_ptr<sim::TxGenerator> TarvixHistoricalGenerator::clone_box() const {
    // The loader is copied, so the copy shares no fetch with this generator; the window copy has
    // none running.
    ReplayWindow window = cache;
    if (cache.gen) window.gen = std::make_shared<const HistoricalLoader>(*cache.gen);
    // The queued rows are copied as they are, so the clone hands out the same pending calls.
    return std::make_unique<TarvixHistoricalGenerator>(id_value, std::move(window), values);
}

std::string TarvixHistoricalGenerator::debug_text() const {
    std::string queued;
    for (const ReplayEntry& e : values) {
        if (!queued.empty()) queued += ", ";
        // Each entry prints as (BlockNumber(b), trace index, request), in queue order.
        queued += fmt::format("(BlockNumber({}), {}, {})", e.block, e.trace_index, e.request.debug_text());
    }
    return fmt::format("TarvixHistoricalGenerator {{ id: {}, cache: {}, values: [{}] }}", id_value.debug(), cache.debug(),
                       queued);
}

Value TarvixHistoricalGenerator::to_value() const {
    Value out = Value::map();
    out.insert("id", Value::string(std::string(id_value.view())));
    out.insert("cache", cache.to_value());
    Value queued = Value::sequence();
    for (const ReplayEntry& e : values) {
        Value entry = Value::sequence();
        // Each queued call is written as a three-element sequence [block, trace_index, request].
        // from_value reads it back with the SeqReader below.
        entry.push(types::to_value(types::BlockNumber{e.block}));
        entry.push(Value::integer(e.trace_index));
        entry.push(e.request.to_value());
        queued.push(std::move(entry));
    }
    out.insert("values", std::move(queued));
    return out;
}

std::unique_ptr<TarvixHistoricalGenerator> TarvixHistoricalGenerator::from_value(const Value& node) {
    std::optional<types::Identifier> id;
    std::optional<ReplayWindow> window;
    std::deque<ReplayEntry> queued;
    using P = record::RecordReader::Presence;
    record::RecordReader(node, "struct TarvixHistoricalGenerator")
        .field("id", [&id](const Value& v) { id = record::decode<types::Identifier>(v); }, P::Required)
        .field("cache",
               [&window](const Value& v) {
                   // The window's loader is rebuilt through HistoricalLoader::from_value, so its
                   // source is rebound to the process-wide context.
                   window = ReplayWindow::from_value(v, [](const Value& g) { return HistoricalLoader::from_value(g); });
               },
               P::Required)
        .field("values",
               [&queued](const Value& v) {
                   // Each entry a tuple (block, trace index, request), read as every tuple is; the
                   // block is a BlockNumber, whose errors name it.
                   for (const Value& item : record::read_seq(v)) {
                       // Each item must be a sequence of exactly three elements; finish() rejects
                       // extra elements.
                       record::SeqReader entry(item, "a tuple of size 3", 3);
                       const std::uint64_t block = entry.next<types::BlockNumber>().value;
                       const auto trace_index = entry.next<std::uint32_t>();
                       sim::TxRequest request = sim::TxRequest::from_value(entry.next());
                       entry.finish();
                       // Entries keep their written order, which is the order take_block later
                       // sees.
                       queued.push_back(ReplayEntry{block, trace_index, std::move(request)});
                   }
               },
               P::Required)
        .read();
    // Dereferences id and window, relying on read() to have thrown if either Required field was
    // missing.
    return std::make_unique<TarvixHistoricalGenerator>(std::move(*id), std::move(*window), std::move(queued));
}

std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> TarvixHistoricalGenerator::next(
    sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest>, const sim::ObserverOutputs&) {
    const std::uint64_t b = clock.current_block();
    // Prefetching before the take lets the window cover block b. Rows arriving through the
    // callback are appended to values.
    auto fetched = cache.prefetch([this](std::vector<ReplayEntry>&& rows) { store_pool_call_rows(values, std::move(rows)); },
                                  clock.time().stop_block(), b, state.runtime);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    sim::WithNextBlock<std::vector<sim::TxRequest>> out;
    // take_block draws this block's requests from the queue that prefetch has just extended,
    // passing the generator's id text along.
    out.now = take_block(values, b, id_text_.view());
    // The hint is the block of the front queued entry, or cached_up_to when nothing is queued.
    const std::uint64_t hint = values.empty() ? cache.cached_up_to : values.front().block;
    // The hint never lands at or before b. With b = 100, a front block of 250 gives 250, while a
    // front block of 100 or an empty queue with cached_up_to 90 both give 101.
    out.next_block = sim::NextBlock::block(hint > b ? hint : sim::saturating_add(b, 1));
    return out;
}

bool TarvixHistoricalGenerator::claims_system_request(const sim::TxRequest& request) const {
    // Short-circuit order matters: cache.gen is checked for null before its name is read. Source
    // text and protocol must both match this replay.
    if (!cache.gen || request.source.view() != source_text_.view() || !(request.protocol == cache.gen->name)) return false;
    const auto* payload = request.payload->as<RawActionPayload>();
    // Only a RawActionPayload whose action acts for the request's own sender is claimed; any other
    // payload type yields null and is not claimed.
    return payload != nullptr && payload->action.from() == request.sender;
}

void register_historical_generator() {
    // A function-local static initializer runs once, so repeated calls register the factory only
    // once.
    static const bool done = [] {
        sim::generator_registry().add(std::string(kHistoricalGeneratorName), [](const Value& node) {
            return std::unique_ptr<sim::TxGenerator>(TarvixHistoricalGenerator::from_value(node));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::history::univ3_replay
