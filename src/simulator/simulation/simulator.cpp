#include "simulator/simulation/simulator.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

#include <fmt/format.h>

#include "simulator/shared_state/execution.hpp"
#include "support/debug_join.hpp"
#include "support/log.hpp"

namespace kelvara::sim {

Simulator::Simulator(std::uint64_t observe_all_interval, bool collect_all_observables, SimulationTime time,
                     std::vector<std::unique_ptr<TxGenerator>> generators, LegacySimulatorMemPool mem_pool,
                     ObservableMapping observable_mapping, SharedState shared_state, std::uint64_t current_block,
                     Aggregations aggregations, ExecutionCostModels execution_cost_models, FeeModels fee_models,
                     random::Pcg64 rng)
    : observe_all_interval(observe_all_interval),
      collect_all_observables(collect_all_observables),
      time(std::move(time)),
      generators(std::move(generators)),
      mem_pool(std::move(mem_pool)),
      observable_mapping(std::move(observable_mapping)),
      shared_state(std::move(shared_state)),
      current_block(current_block),
      aggregations(std::move(aggregations)),
      execution_cost_models(std::move(execution_cost_models)),
      fee_models(std::move(fee_models)),
      rng(rng) {}

Simulator::Simulator(Simulator&&) noexcept = default;
Simulator& Simulator::operator=(Simulator&&) noexcept = default;
Simulator::~Simulator() = default;

std::string Simulator::debug() const {
    const auto by_debug = [](const auto& item) { return item.debug(); };
    std::string out = fmt::format("Simulator {{ observe_all_interval: {}, collect_all_observables: {}, time: {}, generators: [",
                                  observe_all_interval, collect_all_observables, time.debug());
    append_debug_join(out, generators, [](const auto& generator) { return generator->debug_text(); });
    out += "], mem_pool: LegacySimulatorMemPool { tx: [";
    append_debug_join(out, mem_pool.tx, [](const auto& request) { return request.debug_text(); });
    out += "] }, observable_mapping: {";
    append_debug_join(out, observable_mapping, [&](const auto& entry) {
        return fields::protocol_debug(entry.first) + ": [" + debug_join(entry.second, by_debug) + "]";
    });
    out += "}, shared_state: " + shared_state.debug();
    out += fmt::format(", current_block: {}, aggregations: {{", current_block);
    append_debug_join(out, aggregations, [&](const auto& entry) {
        return entry.first.debug() + ": Sum([" + debug_join(entry.second.sources(), by_debug) + "])";
    });
    out += "}, execution_cost_models: {";
    append_debug_join(out, execution_cost_models,
                      [](const auto& entry) { return fields::protocol_debug(entry.first) + ": " + entry.second.debug_text(); });
    out += "}, fee_models: {";
    append_debug_join(out, fee_models,
                      [](const auto& entry) { return fields::protocol_debug(entry.first) + ": " + entry.second->debug_text(); });
    out += "}, rng: " + rng.debug() + " }";
    return out;
}

Simulator Simulator::copy() const {
    std::vector<std::unique_ptr<TxGenerator>> generator_copies;
    generator_copies.reserve(generators.size());
    for (const auto& generator : generators) generator_copies.push_back(generator->clone_independent());

    Protocols protocols;
    for (const auto& [id, protocol] : shared_state.protocols) protocols.insert_or_assign(id, protocol->clone_independent());
    SharedState state{shared_state.address_book,  shared_state.protocol_states, std::move(protocols),
                      shared_state.runtime,       shared_state.tarvix_client,   shared_state.registry,
                      shared_state.spot_oracle,   {}};

    FeeModels fee_copies;
    for (const auto& [id, model] : fee_models) fee_copies.insert_or_assign(id, model->clone_box());

    LegacySimulatorMemPool pool_copy;
    pool_copy.tx.reserve(mem_pool.tx.size());
    for (const TxRequest& request : mem_pool.tx) pool_copy.tx.push_back(request.independent_copy());

    Simulator out(observe_all_interval, collect_all_observables, time, std::move(generator_copies), std::move(pool_copy),
                  observable_mapping, std::move(state), current_block, aggregations, execution_cost_models,
                  std::move(fee_copies), rng);
    out.progress_ = progress_;
    out.runs_of_block_ = runs_of_block_;
    return out;
}

ObservationInputs Simulator::observation_inputs() const {
    return ObservationInputs{generators, observable_mapping, aggregations, shared_state, time};
}

std::expected<std::optional<SingleStepObservables>, DynError> Simulator::step(BlockBoundaryCheck* check) {
    for (;;) {
        const std::uint64_t b = current_block;
        // Ends every run: without a stop block, block 2^64 − 1 is never processed, and a stop block
        // of 2^64 − 1 cannot be built, so the saturated next block always passes this test.
        if (time.is_finished(b)) return std::nullopt;
        if (progress_.block != b) {
            if (check && check->stop_here()) return std::nullopt;
            progress_.restart(b);
        }
        const SimulationClock clock(time, b);

        if (!progress_.transactions_done) {
            if (!progress_.spot_advanced) {
                auto advanced = shared_state.spot_oracle.advance_to_block(time.spot_view(), types::BlockNumber{b});
                if (!advanced) {
                    // As below: a generic failure goes on as its own error, named generic once.
                    const SimulatorError failure = SimulatorError::from_spot(advanced.error());
                    if (failure.kind() == SimulatorError::Kind::Generic) return std::unexpected(*failure.dyn_error());
                    return std::unexpected(failure.to_dyn_error());
                }
                progress_.spot_advanced = true;
            }

            const ObservationInputs inputs = observation_inputs();
            auto consumer_hint = observation_cache_.consume(inputs, clock);
            if (!consumer_hint) return std::unexpected(std::move(consumer_hint.error()));
            auto observed = observation_cache_.outputs_at(inputs, b == 0 ? 0 : b - 1);
            if (!observed) return std::unexpected(std::move(observed.error()));

            auto generator_hint = run_tx_generators(clock, **observed);
            if (!generator_hint) {
                // A generic failure is handed on as its own error: the caller names it generic once.
                const SimulatorError& failure = generator_hint.error();
                if (failure.kind() == SimulatorError::Kind::Generic) return std::unexpected(*failure.dyn_error());
                return std::unexpected(failure.to_dyn_error());
            }

            run_transactions(clock);
            progress_.transactions_done = true;
            progress_.hint = consumer_hint->min(*generator_hint);
        }

        NextBlock hint = progress_.hint;
        std::optional<SingleStepObservables> observation;
        if (observe_all_interval != 0) {
            const ObservationPoint point = time.observation_point(b, observe_all_interval);
            hint = hint.min(point.next);
            if (point.observe) {
                auto observed = observe_block(observation_inputs(), observation_cache_, collect_all_observables, b);
                if (!observed) return std::unexpected(std::move(observed.error()));
                observation = std::move(*observed);
            }
        }

        // Each hint was taken as not before this block; so is a hint read from a snapshot.
        const std::uint64_t next = time.next_current_block(hint.not_before(b));
        if (next == b) {
            if (runs_of_block_ + 1 >= kMaxRunsOfOneBlock) return std::unexpected(block_repeated(clock));
            ++runs_of_block_;
        } else {
            runs_of_block_ = 0;
        }
        current_block = next;
        progress_.restart(std::nullopt);
        if (observation) return observation;
    }
}

namespace {

// The failures of a block's generators in user texts: one as it is, several as one Generic error
// whose message lists theirs (never the debug forms).
SimulatorError generator_failures(std::vector<SimulatorError> errors) {
    if (errors.size() == 1) return std::move(errors.front());
    std::string text;
    // A generic failure is listed by its own message: the whole is named generic once.
    for (const SimulatorError& e : errors) {
        if (!text.empty()) text += "; ";
        text += e.kind() == SimulatorError::Kind::Generic ? e.dyn_error()->message() : e.message();
    }
    return SimulatorError::generic(DynError(std::move(text)));
}

}  // namespace

std::expected<NextBlock, SimulatorError> Simulator::run_tx_generators(SimulationClock clock,
                                                                      const ObserverOutputs& observed) {
    progress_.generated.resize(generators.size(), false);

    // Requests already queued for this block (produced by an earlier, failed attempt, or read from
    // a snapshot) stay: they keep their order ahead of new requests of equal `order`.
    std::vector<TxRequest> carried = std::move(mem_pool.tx);
    mem_pool.tx.clear();

    // Ascending ids, equal ids in list order: short lists by insertion (no buffer), longer ones by
    // a stable sort; both give the one stable order. The list is kept for the next block.
    std::vector<std::size_t>& by_id = generator_order_;
    by_id.resize(generators.size());
    std::iota(by_id.begin(), by_id.end(), std::size_t{0});
    auto id_less = [this](std::size_t a, std::size_t b) {
        return generators[a]->id().view() < generators[b]->id().view();
    };
    if (by_id.size() <= 20) {
        for (std::size_t i = 1; i < by_id.size(); ++i) {
            const std::size_t index = by_id[i];
            std::size_t j = i;
            for (; j > 0 && id_less(index, by_id[j - 1]); --j) by_id[j] = by_id[j - 1];
            by_id[j] = index;
        }
    } else {
        std::stable_sort(by_id.begin(), by_id.end(), id_less);
    }

    std::vector<SimulatorError> errors;
    std::vector<TxRequest> fresh;
    for (std::size_t index : by_id) {
        if (progress_.generated[index]) continue;
        auto step = generators[index]->next(clock, shared_state, carried, observed);
        if (!step) {
            errors.push_back(std::move(step.error()));
            continue;
        }
        progress_.generated[index] = true;
        // A hint below the block means the next block: the clock never goes back.
        const NextBlock next_block = step->next_block.not_before(clock.current_block());
        progress_.generator_hint = progress_.generator_hint.min(next_block);
        if (next_block == NextBlock::block(clock.current_block())) progress_.asked_again.push_back(index);
        for (TxRequest& request : step->now) request.system_origin = generators[index]->claims_system_request(request);
        if (fresh.empty()) {
            fresh = std::move(step->now);  // the first generator's requests are taken over whole
        } else {
            fresh.insert(fresh.end(), std::make_move_iterator(step->now.begin()),
                         std::make_move_iterator(step->now.end()));
        }
    }

    // Already in execution order (every request of the same `order`, the usual case): the carried
    // requests, then the new ones, as they are.
    const auto in_order = [](const std::vector<TxRequest>& requests, std::uint64_t& last) {
        for (const TxRequest& request : requests) {
            const std::uint64_t key = tx_order_key(request.order);
            if (key < last) return false;
            last = key;
        }
        return true;
    };
    std::uint64_t last_key = 0;
    if (in_order(carried, last_key) && in_order(fresh, last_key)) {
        if (carried.empty()) {
            mem_pool.tx = std::move(fresh);
        } else {
            mem_pool.tx = std::move(carried);
            mem_pool.tx.insert(mem_pool.tx.end(), std::make_move_iterator(fresh.begin()),
                               std::make_move_iterator(fresh.end()));
        }
        if (!errors.empty()) return std::unexpected(generator_failures(std::move(errors)));
        return progress_.generator_hint;
    }

    // Sequence numbers: the carried requests first, then the new ones in generation order.
    struct Numbered {
        std::uint64_t key;
        std::size_t sequence;
        TxRequest* request;
    };
    std::vector<Numbered> numbered;
    numbered.reserve(carried.size() + fresh.size());
    for (TxRequest& request : carried) numbered.push_back({tx_order_key(request.order), numbered.size(), &request});
    for (TxRequest& request : fresh) numbered.push_back({tx_order_key(request.order), numbered.size(), &request});
    std::sort(numbered.begin(), numbered.end(), [](const Numbered& a, const Numbered& b) {
        return a.key != b.key ? a.key < b.key : a.sequence < b.sequence;
    });
    mem_pool.tx.reserve(numbered.size());
    for (const Numbered& n : numbered) mem_pool.tx.push_back(std::move(*n.request));

    if (!errors.empty()) return std::unexpected(generator_failures(std::move(errors)));
    return progress_.generator_hint;
}

DynError Simulator::block_repeated(SimulationClock clock) const {
    const std::uint64_t b = clock.current_block();
    std::vector<std::size_t> askers = progress_.asked_again;
    // Consumers name their block apart from their requests: asked again here (this is no hot path).
    for (std::size_t i = 0; i < generators.size(); ++i) {
        const ObservableConsumer* consumer = generators[i]->as_observable_consumer();
        if (!consumer) continue;
        auto wanted = consumer->consume(shared_state.registry, clock);
        if (wanted && wanted->next_block == NextBlock::block(b)) askers.push_back(i);
    }
    std::sort(askers.begin(), askers.end());
    askers.erase(std::unique(askers.begin(), askers.end()), askers.end());
    // Named in the order the generators run.
    std::stable_sort(askers.begin(), askers.end(), [this](std::size_t x, std::size_t y) {
        return generators[x]->id().view() < generators[y]->id().view();
    });
    std::string names;
    for (std::size_t i : askers) {
        if (!names.empty()) names += ", ";
        names += fmt::format("\"{}\"", generators[i]->id().view());
    }
    const std::string head = fmt::format("Block {} was processed {} times in a row", b, kMaxRunsOfOneBlock);
    if (askers.empty()) return DynError(head);  // only a hint read back from a snapshot's progress
    return DynError::fmt("{}: {} {} {} asking for the block it is in", head,
                         askers.size() == 1 ? "generator" : "generators", names,
                         askers.size() == 1 ? "keeps" : "keep");
}

void Simulator::run_transactions(SimulationClock clock) {
    std::vector<TxRequest> queue = std::move(mem_pool.tx);
    mem_pool.tx.clear();
    std::size_t skipped = 0;
    for (TxRequest& request : queue) {
        if (auto model = execution_cost_models.find(request.protocol); model != execution_cost_models.end()) {
            const SharedStateRef view(shared_state);
            if (auto trade = model->second.transformer->applies(request, view)) {
                const double deviation = model->second.estimator->estimate(*trade, shared_state.spot_oracle, rng);
                request = model->second.transformer->apply(std::move(request), clock, view, deviation);
            }
        }
        std::vector<Fee> fees;
        if (auto model = fee_models.find(request.protocol); model != fee_models.end()) {
            fees = model->second->fees(request, shared_state);
        }
        const EthAddr sender = request.sender;
        auto executed = execute_tx_request(shared_state, std::move(request), clock);
        if (executed) {
            if (!fees.empty()) pay_fees(shared_state.address_book, sender, fees);
        } else {
            // The error's text is built only when the event is wanted; it names the sender's
            // address, the event names the actor whose wallet is there.
            if (log::enabled(log::Level::Warn, kSimulatorTarget)) {
                if (const Wallet* wallet = shared_state.address_book.get_wallet(sender)) {
                    log::warn(kSimulatorTarget, "Actor {}: {}", wallet->actor_name.view(), executed.error().chain());
                } else {
                    log::warn(kSimulatorTarget, "{}", executed.error().chain());
                }
            }
            ++skipped;
        }
    }
    if (skipped != 0) {
        log::info(kSimulatorTarget, "{} transaction(s) skipped at block {} (state divergence)", skipped,
                  clock.current_block());
    }
}

}  // namespace kelvara::sim
