#include "simulator/spot/oracle.hpp"

#include "record/json.hpp"
#include "simulator/spot/forms.hpp"

namespace kelvara::spot {

namespace {

SpotResult<double> process_value(const SpotProcess& process, const SimulationTimeView& time, types::BlockNumber block) {
    switch (process.kind()) {
        case SpotProcess::Kind::Stochastic: return process.stochastic()->value();
        case SpotProcess::Kind::Custom: return process.custom()->spot_at(time, block);
        case SpotProcess::Kind::Historical: return process.historical()->spot_at(block);
    }
    return std::unexpected(SpotValidationError::no_data_source(process.pair()));
}

}  // namespace

SpotResult<double> SpotOracle::direct_spot(const TokenSymbol& base, const TokenSymbol& quote, const SimulationTimeView& time,
                                           types::BlockNumber block) const {
    if (base == quote) return 1.0;
    TokenSymbolPair pair{base, quote};
    if (const SpotProcess* p = processes_.find(pair)) return process_value(*p, time, block);
    if (const SpotProcess* p = processes_.find(TokenSymbolPair{quote, base})) {
        auto v = process_value(*p, time, block);
        if (!v) return v;
        return 1.0 / *v;
    }
    return std::unexpected(SpotValidationError::no_data_source(std::move(pair)));
}

SpotResult<double> SpotOracle::get_spot(const TokenSymbol& base, const TokenSymbol& quote, const SimulationTimeView& time,
                                        types::BlockNumber block) const {
    // A pair with a process of its own (either way round) is priced by it alone: its failure (a
    // historical process without rates, a path without a point) is the answer, not a missing pair.
    // Priced here as direct_spot prices it, each way round looked up once.
    if (base == quote) return 1.0;
    TokenSymbolPair pair{base, quote};
    if (const SpotProcess* p = processes_.find(pair)) return process_value(*p, time, block);
    if (const SpotProcess* p = processes_.find(TokenSymbolPair{quote, base})) {
        auto v = process_value(*p, time, block);
        if (!v) return v;
        return 1.0 / *v;
    }
    if (const auto* found = paths_.find(pair)) {
        const auto& path = *found;
        double price = 1.0;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto step = direct_spot(path[i], path[i + 1], time, block);
            if (!step) return step;
            price *= *step;
        }
        return price;
    }
    if (const auto* found = paths_.find(TokenSymbolPair{quote, base})) {
        // A path from quote to base, walked backwards.
        const auto& path = *found;
        double price = 1.0;
        for (std::size_t i = path.size(); i >= 2; --i) {
            auto step = direct_spot(path[i - 1], path[i - 2], time, block);
            if (!step) return step;
            price *= *step;
        }
        return price;
    }
    return std::unexpected(SpotValidationError::no_data_source(std::move(pair)));
}

SpotResult<void> SpotOracle::advance_to_block(const SimulationTimeView& time, types::BlockNumber block) {
    // The windows first, the only step that can fail: a failed advance steps no process.
    for (auto& [pair, process] : processes_) {
        if (auto* h = process.historical()) {
            if (auto r = h->prefetch(time, block); !r) return r;
        }
    }
    for (auto& [pair, process] : processes_) {
        if (auto* s = process.stochastic()) s->advance(time, block);
    }
    return {};
}

void SpotOracle::serialize(std::string& out) const { out += record::to_json_string(to_value(*this)); }

SpotResult<double> get_spot_for_metrics(const SpotOracle& oracle, const TokenSymbol& token, const SimulationTimeView& time,
                                        types::BlockNumber block) {
    return oracle.get_spot(token, oracle.numeraire(), time, block);
}

}  // namespace kelvara::spot
