#include "history/univ3_replay/historical_generator.hpp"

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

std::string power_of_ten_text(unsigned exp) {
    std::string text(exp + 1, '0');
    text.front() = '1';
    return text;
}

// The exponent of a written factor: "1" then only zeros.
unsigned read_power_of_ten(const Value& node, std::string_view field) {
    if (!node.is_string()) throw ReadError::custom(fmt::format("{} must be a power of ten written as text", field));
    const std::string& text = node.as_string();
    if (text.empty() || text[0] != '1' || text.find_first_not_of('0', 1) != std::string::npos || text.size() > 256) {
        throw ReadError::custom(fmt::format("{} must be a power of ten written as text, not {}", field, text));
    }
    return static_cast<unsigned>(text.size() - 1);
}

}  // namespace

// ---- loader -------------------------------------------------------------------------------------

HistoricalLoader::HistoricalLoader(std::shared_ptr<const market_data::query_cache::TarvixDataSource> source,
                                   types::IdentifierOrAddr name, EthAddr pool_address, std::uint8_t decimals0,
                                   std::uint8_t decimals1)
    : source(std::move(source)),
      name(std::move(name)),
      pool_address(pool_address),
      factor_exp((static_cast<unsigned>(decimals0) + decimals1) / 2),
      factor0_exp(decimals0),
      factor1_exp(decimals1) {}

std::string HistoricalLoader::pool_text() const { return pool_address.lower_hex(); }

Value HistoricalLoader::to_value() const {
    Value out = Value::map();
    out.insert("source", Value::string(std::string(market_data::query_cache::kTarvixDataSourceName)));
    out.insert("name", Value::string(std::string(name.view())));
    out.insert("pool_address", Value::string(pool_text()));
    out.insert("factor", Value::string(power_of_ten_text(factor_exp)));
    out.insert("factor0", Value::string(power_of_ten_text(factor0_exp)));
    out.insert("factor1", Value::string(power_of_ten_text(factor1_exp)));
    return out;
}

std::string HistoricalLoader::debug() const {
    return fmt::format("HistoricalLoader {{ source: {}, name: {}, pool_address: {}, factor: {}, "
                       "factor0: {}, factor1: {} }}",
                       market_data::query_cache::TarvixDataSource::debug_text(), name.view(), pool_text(),
                       power_of_ten_text(factor_exp), power_of_ten_text(factor0_exp), power_of_ten_text(factor1_exp));
}

std::shared_ptr<const HistoricalLoader> HistoricalLoader::from_value(const Value& node) {
    std::shared_ptr<const market_data::query_cache::TarvixDataSource> source;
    std::optional<types::IdentifierOrAddr> name;
    std::optional<EthAddr> pool;
    unsigned f = 0, f0 = 0, f1 = 0;
    using P = record::RecordReader::Presence;
    record::RecordReader(node, "struct HistoricalLoader")
        .field("source",
               [&source](const Value& v) {
                   if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string");
                   auto context = market_data::query_cache::cache_settings();
                   if (!context) throw ReadError::custom(context.error().message());
                   source = *context;
               },
               P::Required)
        .field("name",
               [&name](const Value& v) {
                   if (!v.is_string()) throw ReadError::invalid_type(record::Unexpected::of(v), "a string");
                   auto parsed = types::IdentifierOrAddr::from_str(v.as_string());
                   if (!parsed) throw ReadError::custom(parsed.error().message());
                   name = std::move(*parsed);
               },
               P::Required)
        .field("pool_address", [&pool](const Value& v) { pool = record::decode<EthAddr>(v); }, P::Required)
        .field("factor", [&f](const Value& v) { f = read_power_of_ten(v, "factor"); }, P::Required)
        .field("factor0", [&f0](const Value& v) { f0 = read_power_of_ten(v, "factor0"); }, P::Required)
        .field("factor1", [&f1](const Value& v) { f1 = read_power_of_ten(v, "factor1"); }, P::Required)
        .read();
    return std::make_shared<const HistoricalLoader>(std::move(source), std::move(*name), *pool, f, f0, f1);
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
    auto id = types::Identifier::create("backtest_" + std::string(protocol.view()));
    if (!id) {
        return std::unexpected(
            sim::SimulatorError::generic(DynError("protocol name cannot be used to generate identifier for backtest")));
    }
    auto loader = runtime.block_on([&]() { return fetch_pool_info(source, protocol, pool); });
    if (!loader) return std::unexpected(std::move(loader.error()));
    const std::uint64_t start = time.start_block();
    ReplayWindow window = ReplayWindow::create(std::move(*loader), start, kReplayChunkSize, kReplayMaxCache, true,
                                               time.stop_block(), runtime);
    auto generator = std::make_unique<TarvixHistoricalGenerator>(std::move(*id), std::move(window), std::deque<ReplayEntry>{});
    auto first = generator->cache.prefetch(
        [g = generator.get()](std::vector<ReplayEntry>&& rows) { store_pool_call_rows(g->values, std::move(rows)); },
        time.stop_block(), start, runtime);
    if (!first) return std::unexpected(std::move(first.error()));
    return generator;
}

std::unique_ptr<sim::TxGenerator> TarvixHistoricalGenerator::clone_box() const {
    // The loader is copied, so the copy shares no fetch with this generator; the window copy has
    // none running.
    ReplayWindow window = cache;
    if (cache.gen) window.gen = std::make_shared<const HistoricalLoader>(*cache.gen);
    return std::make_unique<TarvixHistoricalGenerator>(id_value, std::move(window), values);
}

std::string TarvixHistoricalGenerator::debug_text() const {
    std::string queued;
    for (const ReplayEntry& e : values) {
        if (!queued.empty()) queued += ", ";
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
        entry.push(Value::integer(e.block));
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
                   window = ReplayWindow::from_value(v, [](const Value& g) { return HistoricalLoader::from_value(g); });
               },
               P::Required)
        .field("values",
               [&queued](const Value& v) {
                   if (!v.is_seq()) throw ReadError::invalid_type(record::Unexpected::of(v), "a sequence");
                   for (const Value& item : v.items()) {
                       if (!item.is_seq() || item.items().size() != 3) {
                           throw ReadError::custom("a queued call is a sequence of [block, trace_index, request]");
                       }
                       const auto& parts = item.items();
                       queued.push_back(ReplayEntry{record::decode<std::uint64_t>(parts[0]),
                                                    record::decode<std::uint32_t>(parts[1]),
                                                    sim::TxRequest::from_value(parts[2])});
                   }
               },
               P::Required)
        .read();
    return std::make_unique<TarvixHistoricalGenerator>(std::move(*id), std::move(*window), std::move(queued));
}

std::expected<sim::WithNextBlock<std::vector<sim::TxRequest>>, sim::SimulatorError> TarvixHistoricalGenerator::next(
    sim::SimulationClock clock, sim::SharedState& state, std::span<const sim::TxRequest>, const sim::ObserverOutputs&) {
    const std::uint64_t b = clock.current_block();
    auto fetched = cache.prefetch([this](std::vector<ReplayEntry>&& rows) { store_pool_call_rows(values, std::move(rows)); },
                                  clock.time().stop_block(), b, state.runtime);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    sim::WithNextBlock<std::vector<sim::TxRequest>> out;
    out.now = take_block(values, b, id_text_.view());
    const std::uint64_t hint = values.empty() ? cache.cached_up_to : values.front().block;
    out.next_block = sim::NextBlock::block(hint > b ? hint : sim::saturating_add(b, 1));
    return out;
}

bool TarvixHistoricalGenerator::claims_system_request(const sim::TxRequest& request) const {
    if (!cache.gen || request.source.view() != source_text_.view() || !(request.protocol == cache.gen->name)) return false;
    const auto* payload = request.payload->as<RawActionPayload>();
    return payload != nullptr && payload->action.from() == request.sender;
}

void register_historical_generator() {
    static const bool done = [] {
        sim::generator_registry().add(std::string(kHistoricalGeneratorName), [](const Value& node) {
            return std::unique_ptr<sim::TxGenerator>(TarvixHistoricalGenerator::from_value(node));
        });
        return true;
    }();
    (void)done;
}

}  // namespace kelvara::history::univ3_replay
