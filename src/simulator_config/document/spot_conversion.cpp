/*
 * Turns the spot section of a configuration document into spot processes, building each entry in a
 * scratch builder and returning them only if every entry converts. `spot_processes` walks the
 * entries in order. For each one it derives a seed from the environment seed and the entry's
 * position, then dispatches on the entry's kind to the builder. The historical maker is global
 * state shared with `install_historical_spot_maker` and guarded by a mutex. Custom entries go
 * through `custom_spot_of`, which writes the parameters as a record and reads them back.
 */
#include "simulator_config/document/spot_conversion.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "simulator/spot/builder.hpp"
#include "record/read_error.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::config {

namespace {

constexpr std::string_view kTarget = "kelvara::simulator_config";

// Guards `g_maker`; every read and write of the maker takes this lock.
std::mutex g_maker_mutex;
HistoricalSpotMaker g_maker;

// Returns a copy, so the caller runs the maker without holding the lock, and a later install does
// not disturb a call already made.
HistoricalSpotMaker installed_maker() {
    std::lock_guard lock(g_maker_mutex);
    return g_maker;
}

// Prefixes `what` with the entry's pair text, so every refusal names the entry that caused it.
DynError entry_error(const Spot& entry, std::string_view what) {
    return DynError::fmt("Spot entry {}: {}", entry.name.str(), what);
}

// True only for a square matrix (each row's length equals the row count) with 1 on the diagonal
// and 0 elsewhere; a NaN cell makes it false, and an empty matrix counts as identity. Example:
// [[1,0],[0,1]] passes, [[1,0.5],[0.5,1]] fails.
bool is_identity(const CorrelationMatrixConfig& m) {
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i].size() != m.size()) return false;
        for (std::size_t j = 0; j < m[i].size(); ++j) {
            const decimal::Decimal& v = m[i][j].value;
            if (v.is_nan() || !(v == decimal::Decimal::from_i64(i == j ? 1 : 0))) return false;
        }
    }
    return true;
}

// A process constructor's error as the conversion reports it: a spot error with its "Spot error: "
// prefix, a generic error as its own chain.
DynError process_error(const spot::SpotError& e) {
    // A generic error keeps its own chain; any other error is rebuilt from its message text.
    if (const DynError* generic = e.generic_error()) return *generic;
    return DynError(e.message());  // a spot error, or an engine error with its own text
}

}  // namespace

CustomSpot custom_spot_of(const CustomSpotConfig& config) {
    record::Value written = record::Value::map();
    record::Value timestamps = record::Value::sequence();
    for (const TimestampConfig& t : config.timestamps) timestamps.push(record::Value::integer(t.seconds));
    record::Value path = record::Value::sequence();
    for (const AmountConfig& v : config.path) {
        // NaN is written as the text "NaN" because it has no ordinary decimal text; every other
        // value uses its own decimal text.
        path.push(record::Value::string(v.value.is_nan() ? std::string("NaN") : v.value.to_string()));
    }
    written.insert("timestamps", std::move(timestamps));
    written.insert("path", std::move(path));
    try {
        // A read failure here means the record written above does not match what `CustomSpot`
        // reads, so it is treated as a broken invariant rather than a user error.
        return CustomSpot::from_value(written);
    } catch (const record::ReadError& e) {
        invariant_failure("CustomSpot should deserialize: " + e.message());
    }
}

std::uint64_t spot_entry_seed(std::uint64_t seed, std::size_t index) {
    // Adding (index + 1) times the constant makes entry 0 differ from the raw seed. The three
    // mixing rounds spread a one-step change of index over all bits. All arithmetic wraps modulo
    // 2^64, as unsigned overflow is defined.
    std::uint64_t z = seed + (static_cast<std::uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void install_historical_spot_maker(HistoricalSpotMaker maker) {
    std::lock_guard lock(g_maker_mutex);
    g_maker = std::move(maker);
}

std::expected<std::vector<spot::SpotProcess>, DynError> spot_processes(const SpotList& spot,
                                                                       const sim::SimulationTime& time,
                                                                       std::uint64_t seed) {
    // An absent matrix gives no warning; a present one warns only when `is_identity` rejects it.
    if (spot.correlation && !is_identity(*spot.correlation)) {
        log::warn(kTarget, "The spot correlation matrix is not applied: every process draws independent shocks");
    }
    // The processes are built in a scratch builder (its numeraire plays no part) and handed over
    // only when every entry converted.
    spot::SpotOracleBuilder scratch(types::TokenSymbol::known("_"));
    // One time view is computed once and shared by every entry.
    const auto view = time.spot_view();
    for (std::size_t i = 0; i < spot.spot_list.size(); ++i) {
        const Spot& entry = spot.spot_list[i];
        // The seed depends on position, so reordering the entries changes each stochastic entry's
        // shocks.
        const std::uint64_t entry_seed = spot_entry_seed(seed, i);
        spot::SpotResult<void> added;
        switch (entry.kind()) {
            case Spot::Kind::Gbm: {
                const auto& p = std::get<SpotMuProps>(entry.params);
                added = scratch.add_config_process(spot::StochasticKind::Gbm, entry_seed, view, entry.name,
                                                   p.s0.value.to_f64(), p.mu.value.to_f64(), p.vol.value.to_f64());
                break;
            }
            case Spot::Kind::Ou: {
                const auto& p = std::get<SpotMeanProps>(entry.params);
                added = scratch.add_config_process(spot::StochasticKind::Ou, entry_seed, view, entry.name,
                                                   p.s0.value.to_f64(), p.mean.value.to_f64(), p.vol.value.to_f64());
                break;
            }
            case Spot::Kind::Wgn: {
                const SpotMeanProps* p = std::get<WhiteGaussianNoise>(entry.params).props();
                // The calibrated form holds a bool, so `props()` is null for any such entry
                // whatever the bool's value, and the entry is refused.
                if (!p) {
                    return std::unexpected(entry_error(
                        entry, "the calibrated white-noise form is not supported (there is no price history to "
                               "calibrate on); give s0, mean and vol"));
                }
                added = scratch.add_config_process(spot::StochasticKind::Wgn, entry_seed, view, entry.name,
                                                   p->s0.value.to_f64(), p->mean.value.to_f64(),
                                                   p->vol.value.to_f64());
                break;
            }
            case Spot::Kind::Custom: {
                const CustomSpot c = custom_spot_of(std::get<CustomSpotConfig>(entry.params));
                std::vector<spot::Instant> timestamps;
                timestamps.reserve(c.timestamps.size());
                // Each instant must fit the oracle's time range; the first one that does not fails
                // the whole entry.
                for (const instant::Instant& t : c.timestamps) {
                    auto instant = spot::instant_from_unix(t.unix_seconds());
                    if (!instant) {
                        return std::unexpected(entry_error(entry, spot::timestamp_outside_years(t.unix_seconds())));
                    }
                    timestamps.push_back(*instant);
                }
                std::vector<std::optional<decimal::Decimal>> path;
                path.reserve(c.path.size());
                // Every value is passed as present; the builder's optional slot is never left
                // empty here.
                for (const decimal::Decimal& v : c.path) path.emplace_back(v);
                added = scratch.add_custom_process(entry.name, timestamps, path);
                break;
            }
            case Spot::Kind::Historical: {
                // The maker is fetched per entry, so one installed during the loop applies to
                // later historical entries.
                const HistoricalSpotMaker maker = installed_maker();
                if (!maker) {
                    return std::unexpected(
                        entry_error(entry, "historical prices need a market-data source, and none is installed"));
                }
                auto process = maker(time, entry.name);
                if (!process) {
                    // The entry named no other kind: saying it is historical shows a misspelt kind key.
                    return std::unexpected(entry_error(entry, "historical: " + process_error(process.error()).chain()));
                }
                scratch.with_config([&] {
                    std::vector<spot::SpotProcess> one;
                    one.emplace_back(std::move(*process));
                    return one;
                }());
                break;
            }
        }
        // The first failing entry ends the conversion, and the processes built so far are
        // discarded with the scratch builder.
        if (!added) return std::unexpected(entry_error(entry, process_error(added.error()).chain()));
    }
    return scratch.take_processes();
}

}  // namespace kelvara::config
