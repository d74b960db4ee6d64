/*
 * Implements an actor's event-driven transaction generator. It keeps a schedule of ActorEvents,
 * each holding actions with an optional micro-language condition; a condition is compiled once
 * into a cell that copies share. The schedule stays sorted with the earliest event at the back.
 * next fires every due event, evaluates conditions against the history of observed fields the
 * generator keeps, emits requests, re-enters repeating events and drops one-shot ones. initialize
 * compiles the conditions and derives the fields each event reads, and consume tells the engine
 * which fields to observe. to_value and from_value save and restore the full state, including
 * history and requests held back after a failing step.
 */
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "micro_language/condition.hpp"
#include "record/json.hpp"
#include "simulator/simulation/evaluation_context.hpp"
#include "record/decode.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/shared_state/shared_state.hpp"
#include "simulator_fields/metric_registry.hpp"
#include "simulator_types/forms.hpp"
#include "support/log.hpp"

namespace kelvara::config {

using fields::SimulationField;
using sim::NextBlock;
using sim::TxRequest;

namespace {

// Ceiling for block arithmetic: a repeating event whose next block would overflow is parked here
// instead of wrapping around.
constexpr std::uint64_t kLastBlock = std::numeric_limits<std::uint64_t>::max();

// Example: a = max − 3, b = 10. Since 10 > 3 the result is max, not a wrapped small block.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kLastBlock - a ? kLastBlock : a + b; }

// The cause becomes a nested error only when it has text, so an empty cause adds no empty link to
// the chain.
DynError language_error(const micro::LanguageError& e) {
    return e.cause().empty() ? DynError(e.message()) : DynError(e.message(), DynError(e.cause()));
}

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// Schedule order: later blocks first; at one block, names ascending byte by byte.
bool schedule_before(const ActorEvent& a, const ActorEvent& b) {
    // Later blocks sort first, which puts the earliest event at the back, where due_count,
    // next_after and pop_back look. Example: (9,a), (5,b), (5,a) sort to [(9,a), (5,a), (5,b)].
    // The due tail at block 5 is then fired front to back: a, then b.
    if (a.execute_at != b.execute_at) return a.execute_at > b.execute_at;
    return a.name.view() < b.name.view();
}

// Both branches are stable, so events with equal block and name keep their relative order.
void sort_schedule(std::vector<ActorEvent>& events) {
    if (events.size() <= 20) {
        // Insertion sort: stable, and linear on the nearly sorted lists re-entering leaves.
        for (std::size_t i = 1; i < events.size(); ++i) {
            if (!schedule_before(events[i], events[i - 1])) continue;
            ActorEvent moving = std::move(events[i]);
            std::size_t j = i;
            // Moves only past elements that must come after it, never past equal ones; this is
            // what keeps the sort stable.
            while (j > 0 && schedule_before(moving, events[j - 1])) {
                events[j] = std::move(events[j - 1]);
                --j;
            }
            events[j] = std::move(moving);
        }
    } else {
        std::stable_sort(events.begin(), events.end(), schedule_before);
    }
}

}  // namespace

// ---- conditions -------------------------------------------------------------------------------------

struct ConfigCondition::Cell {
    std::mutex lock;                 // held while compiling
    std::atomic<bool> ready{false};  // set (release) once `compiled` and `fields` are filled
    // Written only under the lock. A reader without the lock touches it only after an acquire load
    // has seen `ready`.
    std::optional<micro::InitializedCondition> compiled;
    // Each distinct field read by the condition, in first-seen order. `windowed` is the subset
    // read as time series.
    std::vector<SimulationField> fields;
    std::vector<SimulationField> windowed;
};

// Each condition built from text starts with its own empty, uncompiled cell.
ConfigCondition::ConfigCondition(SharedText raw) : raw_(std::move(raw)), cell_(std::make_shared<Cell>()) {}

bool ConfigCondition::is_compiled() const { return cell_->ready.load(std::memory_order_acquire); }

std::expected<void, DynError> ConfigCondition::ensure_initialized(const fields::SimulatorRegistry& registry,
                                                                  const instant::Instant& start_time) const {
    // Fast path: after compilation no lock is taken.
    if (is_compiled()) return {};
    // Copies restored from one snapshot share the cell and may run on two threads: one compiles,
    // the other waits and finds it filled.
    const std::lock_guard guard(cell_->lock);
    // A relaxed load is enough here, because the store this would see was made under the same
    // mutex.
    if (cell_->ready.load(std::memory_order_relaxed)) return {};
    // The one sealed parameter set is used for parsing and for making the condition, and it is
    // kept in the compiled condition for eval.
    const micro::SealedParameters sealed = micro::Parameters::make(registry, start_time).seal();
    auto parsed = micro::Condition::parse(raw_.view(), sealed);
    // On failure nothing is stored and `ready` stays false, so a later call tries to compile
    // again.
    if (!parsed) return std::unexpected(language_error(parsed.error()));
    auto compiled = micro::InitializedCondition::make(std::move(*parsed), sealed);
    if (!compiled) return std::unexpected(language_error(compiled.error()));
    std::vector<SimulationField> read;
    std::vector<SimulationField> windowed;
    // Example: shapes (price, scalar), (price, timeseries), (vol, timeseries) give fields [price,
    // vol] and windowed [price, vol].
    for (const micro::ValueShape& shape : compiled->fields) {
        if (std::find(read.begin(), read.end(), shape.field) == read.end()) read.push_back(shape.field);
        if (shape.kind == micro::ValueShape::Kind::Timeseries &&
            std::find(windowed.begin(), windowed.end(), shape.field) == windowed.end()) {
            windowed.push_back(shape.field);
        }
    }
    cell_->fields = std::move(read);
    cell_->windowed = std::move(windowed);
    cell_->compiled = std::move(*compiled);
    // The release store comes after all three members are filled, so an acquire reader that sees
    // `ready` also sees them.
    cell_->ready.store(true, std::memory_order_release);
    return {};
}

// Empty until compiled; returns a copy of the cached list.
std::vector<SimulationField> ConfigCondition::fields() const {
    if (!is_compiled()) return {};
    return cell_->fields;
}

std::vector<SimulationField> ConfigCondition::windowed_fields() const {
    if (!is_compiled()) return {};
    return cell_->windowed;
}

std::expected<bool, DynError> ConfigCondition::eval(sim::SimulationClock clock,
                                                    const fields::SimulatorRegistry& registry,
                                                    const sim::ObserverOutputs& history,
                                                    sim::SeriesCache* cache) const {
    // Compiles lazily when initialize was never called, using the instant of the start block as
    // the start time.
    if (!is_compiled()) {
        const sim::SimulationTime& time = clock.time();
        if (auto done = ensure_initialized(registry, time.time_at(time.start_block())); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // Safe to dereference: either the cell was already ready or ensure_initialized just filled it.
    const micro::InitializedCondition& compiled = *cell_->compiled;
    // Conditions read this generator's kept history, not the engine's full observations, and share
    // one series cache per generator.
    const sim::EvalContext context{clock, compiled.sealed, history.series, cache};
    auto holds = compiled.eval(context);
    if (!holds) return std::unexpected(language_error(holds.error()));
    return *holds;
}

std::string ConfigCondition::debug() const {
    return fmt::format("ConfigCondition {{ raw: {}, initialized: OnceCell({}) }}", quoted(raw_.view()),
                       is_compiled() ? micro::debug_text(*cell_->compiled) : std::string("<uninit>"));
}

// ---- events and actions -----------------------------------------------------------------------------

std::string ActorAction::debug() const {
    return fmt::format("ActorAction {{ name: {}, condition: {}, request: {} }}", quoted(name.view()),
                       condition ? "Some(" + condition->debug() + ")" : std::string("None"), request.debug_text());
}

std::string ActorEvent::debug() const {
    std::string actions_text = "[";
    // Each element after the first is preceded by ", ". The closing bracket comes from the format
    // string.
    for (std::size_t i = 0; i < actions.size(); ++i) actions_text += (i ? ", " : "") + actions[i].debug();
    std::string fields_text = "[";
    for (std::size_t i = 0; i < expected_data.size(); ++i) fields_text += (i ? ", " : "") + expected_data[i].debug();
    return fmt::format("ActorEvent {{ name: {}, execute_at: {}, repeat: {}, actions: {}], expected_data: {}] }}",
                       quoted(name.view()), execute_at, repeat ? fmt::format("Some({})", *repeat) : "None",
                       actions_text, fields_text);
}

// ---- the generator ----------------------------------------------------------------------------------

EventBasedTxGenerator::EventBasedTxGenerator(SharedText name, types::EthAddr wallet, std::vector<ActorEvent> events)
    : name_(std::move(name)), wallet_(wallet), events_(std::move(events)), cache_(std::make_unique<sim::SeriesCache>()) {
    // Built from the events' current expected_data: empty for fresh events until initialize, the
    // saved lists for restored ones.
    collect_fields();
}

// Everything is copied except the series cache, so a copy (and each clone_box result) starts with
// an empty cache.
EventBasedTxGenerator::EventBasedTxGenerator(const EventBasedTxGenerator& other)
    : name_(other.name_),
      wallet_(other.wallet_),
      events_(other.events_),
      collected_(other.collected_),
      windowed_(other.windowed_),
      history_(other.history_),
      pending_(other.pending_),
      cache_(std::make_unique<sim::SeriesCache>()) {}

EventBasedTxGenerator::EventBasedTxGenerator(EventBasedTxGenerator&&) noexcept = default;
EventBasedTxGenerator::~EventBasedTxGenerator() = default;

std::unique_ptr<sim::TxGenerator> EventBasedTxGenerator::clone_box() const {
    return std::make_unique<EventBasedTxGenerator>(*this);
}

// Union of every event's expected_data, in first-seen order.
void EventBasedTxGenerator::collect_fields() {
    collected_.clear();
    for (const ActorEvent& event : events_) {
        for (const SimulationField& field : event.expected_data) {
            if (std::find(collected_.begin(), collected_.end(), field) == collected_.end()) collected_.push_back(field);
        }
    }
}

// After one-shot events leave, drops the history of any field no remaining event reads.
void EventBasedTxGenerator::forget_unread_fields() {
    collect_fields();
    std::erase_if(history_.series, [this](const auto& entry) {
        return std::find(collected_.begin(), collected_.end(), entry.first) == collected_.end();
    });
}

// Only fields some event reads are kept, and only points beyond the last kept block are appended.
// Example: kept blocks [10, 20] and observed [10, 20, 30] append only 30. The map entry is created
// only once there is a point to add.
void EventBasedTxGenerator::keep_history(const sim::ObserverOutputs& observed) {
    for (const SimulationField& field : collected_) {
        auto it = observed.series.find(field);
        if (it == observed.series.end()) continue;
        std::vector<sim::ObservedPoint>* kept = nullptr;
        for (const sim::ObservedPoint& point : it->second) {
            if (!kept) kept = &history_.series[field];
            // Entries already kept (a step asked again at the same block) are not added twice.
            if (!kept->empty() && point.block <= kept->back().block) continue;
            kept->push_back(point);
        }
    }
}

// Drops one-shot events scheduled before `start`. Repeating ones are moved to their first
// occurrence at or after it. Example: execute_at 3, repeat 5, start 20 gives gap 17 and steps 3 +
// 1 = 4, so the event lands at 23.
void EventBasedTxGenerator::align_to_start_block(std::uint64_t start) {
    sort_schedule(events_);
    std::vector<ActorEvent> advanced;
    while (!events_.empty() && events_.back().execute_at < start) {
        ActorEvent event = std::move(events_.back());
        events_.pop_back();
        if (!event.repeat) continue;
        // With a zero interval no step can advance the event, so it is placed at the start itself.
        if (*event.repeat == 0) {
            event.execute_at = start;
        } else {
            // The first k with execute_at + k·repeat >= start, computed at once.
            const std::uint64_t repeat = *event.repeat;
            const std::uint64_t gap = start - event.execute_at;
            const std::uint64_t steps = gap / repeat + (gap % repeat != 0 ? 1 : 0);
            // Overflow guard: when steps·repeat would pass the largest block, the event is parked
            // at kLastBlock.
            event.execute_at = steps > (kLastBlock - event.execute_at) / repeat ? kLastBlock
                                                                               : event.execute_at + steps * repeat;
        }
        advanced.push_back(std::move(event));
    }
    reschedule(std::move(advanced));
}

void EventBasedTxGenerator::reschedule(std::vector<ActorEvent> events) {
    if (events.empty()) return;
    // Appended, then resorted stably, so ties keep the earlier events ahead of the re-entered
    // ones.
    events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    sort_schedule(events_);
}

// Counts from the back while events are at or before `block`; overdue events count as due. The
// count is correct only while the schedule is sorted.
std::size_t EventBasedTxGenerator::due_count(std::uint64_t block) const {
    std::size_t n = 0;
    for (auto it = events_.rbegin(); it != events_.rend() && it->execute_at <= block; ++it) ++n;
    return n;
}

// Skips events due at `block` itself and returns the nearest strictly later block, or never when
// there is none.
NextBlock EventBasedTxGenerator::next_after(std::uint64_t block) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->execute_at > block) return NextBlock::block(it->execute_at);
    }
    return NextBlock::never();
}

std::expected<sim::WithNextBlock<std::vector<TxRequest>>, sim::SimulatorError> EventBasedTxGenerator::next(
    sim::SimulationClock clock, sim::SharedState& state, std::span<const TxRequest>,
    const sim::ObserverOutputs& observed) {
    const std::uint64_t block = clock.current_block();
    // History is updated before any condition runs, so this step's observations are visible to
    // them.
    if (!collected_.empty()) keep_history(observed);
    std::vector<TxRequest> requests;
    // A held result is handed out only at its own block and without evaluating again. At any other
    // block it is discarded and the schedule proceeds normally.
    if (pending_) {
        // The requests of a step that reported a failure at this block: its events have fired.
        const bool same_block = pending_->block == block;
        if (same_block) requests = std::move(pending_->requests);
        pending_.reset();
        if (same_block) return sim::WithNextBlock<std::vector<TxRequest>>{std::move(requests), next_after(block)};
    }
    const std::size_t due = due_count(block);
    if (due == 0) return sim::WithNextBlock<std::vector<TxRequest>>{std::move(requests), next_after(block)};

    // The due events stand at the end, in firing order. A repeating event keeps its actions and
    // sends copies of their requests; a one-shot event gives its requests away.
    const std::size_t first = events_.size() - due;
    std::vector<std::string> failures;
    std::size_t repeating = 0;
    for (std::size_t i = first; i < events_.size(); ++i) {
        ActorEvent& event = events_[i];
        for (ActorAction& action : event.actions) {
            // A failing condition records an error and skips only its action; the other actions
            // still run. A false condition skips silently.
            if (action.condition) {
                auto holds = action.condition->eval(clock, state.registry.registry, history_, cache_.get());
                if (!holds) {
                    failures.push_back(fmt::format("actor {}, event {}, action {}: {}", name_.view(), event.name.view(),
                                                   action.name.view(), holds.error().chain()));
                    continue;
                }
                if (!*holds) continue;
            }
            // A repeating event fires again later, so its request is copied. A one-shot event is
            // removed below, so its request is moved out.
            if (event.repeat) {
                requests.push_back(action.request);
            } else {
                requests.push_back(std::move(action.request));
            }
        }
        if (event.repeat) {
            // Saturates rather than wraps: a repeat past the largest block parks the event at
            // kLastBlock.
            event.execute_at = saturating_add(event.execute_at, *event.repeat);
            ++repeating;
        }
    }

    // Re-enter the repeating events; the one-shot events leave.
    if (repeating == due) {
        // Every due event stays: the list holds the earlier events followed by those re-entered.
        sort_schedule(events_);
    } else {
        // Repeating events are moved out, the whole due tail is erased, and only the moved events
        // are reinserted.
        std::vector<ActorEvent> again;
        again.reserve(repeating);
        for (std::size_t i = first; i < events_.size(); ++i) {
            if (events_[i].repeat) again.push_back(std::move(events_[i]));
        }
        bool read_fields = false;
        // Trimming is skipped when none of the due events declared fields.
        for (std::size_t i = first; i < events_.size(); ++i) read_fields |= !events_[i].expected_data.empty();
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end());
        reschedule(std::move(again));
        if (read_fields) forget_unread_fields();
    }

    // By now the events have already advanced. The requests that passed are held for a retry at
    // this block, which returns them without firing again. The error text joins all failures with
    // "; ".
    if (!failures.empty()) {
        // The passing actions are kept for the engine's next call at this block.
        pending_ = Pending{block, std::move(requests)};
        std::string text = failures.front();
        for (std::size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
        return std::unexpected(sim::SimulatorError::generic(DynError(std::move(text))));
    }
    return sim::WithNextBlock<std::vector<TxRequest>>{std::move(requests), next_after(block)};
}

// Compiles every condition first, failing on the first error with actor, event and action named.
// Then each event's read fields, the collected union and the windowed fields are derived from the
// compiled conditions.
std::expected<void, DynError> EventBasedTxGenerator::initialize(const fields::MetricRegistry& registry,
                                                                const instant::Instant& start_time) {
    for (const ActorEvent& event : events_) {
        for (const ActorAction& action : event.actions) {
            if (!action.condition) continue;
            if (auto done = action.condition->ensure_initialized(registry.registry, start_time); !done) {
                return std::unexpected(DynError(fmt::format("actor {}, event {}, action {}", name_.view(),
                                                            event.name.view(), action.name.view()),
                                                std::move(done.error())));
            }
        }
    }
    for (ActorEvent& event : events_) {
        std::vector<SimulationField> read;
        for (const ActorAction& action : event.actions) {
            if (!action.condition) continue;
            for (SimulationField& field : action.condition->fields()) {
                if (std::find(read.begin(), read.end(), field) == read.end()) read.push_back(std::move(field));
            }
        }
        // Replaces any expected_data carried over from a saved record with what the compiled
        // conditions actually read.
        event.expected_data = std::move(read);
    }
    collect_fields();
    // Rebuilt from the conditions, so windowed fields restored from a record are replaced.
    windowed_.clear();
    for (const ActorEvent& event : events_) {
        for (const ActorAction& action : event.actions) {
            if (!action.condition) continue;
            for (SimulationField& field : action.condition->windowed_fields()) {
                if (std::find(windowed_.begin(), windowed_.end(), field) == windowed_.end()) {
                    windowed_.push_back(std::move(field));
                }
            }
        }
    }
    return {};
}

// Asks for the read fields of every due event, plus all windowed fields at every block whether or
// not an event is due.
std::expected<sim::WithNextBlock<sim::FieldSet>, DynError> EventBasedTxGenerator::consume(
    const fields::MetricRegistry&, sim::SimulationClock clock) const {
    const std::uint64_t block = clock.current_block();
    sim::WithNextBlock<sim::FieldSet> out;
    for (auto it = events_.rbegin(); it != events_.rend() && it->execute_at <= block; ++it) {
        out.now.insert(it->expected_data.begin(), it->expected_data.end());
    }
    out.now.insert(windowed_.begin(), windowed_.end());
    out.next_block = next_after(block);
    return out;
}

std::string EventBasedTxGenerator::debug_text() const {
    std::string events_text = "[";
    for (std::size_t i = 0; i < events_.size(); ++i) events_text += (i ? ", " : "") + events_[i].debug();
    return fmt::format("EventBasedTxGenerator {{ name: {}, wallet: {}, events: {}] }}", quoted(name_.view()),
                       wallet_.debug(), events_text);
}

// ---- written form -----------------------------------------------------------------------------------

namespace {

// Only the raw condition text is written. On reading it becomes a fresh, uncompiled condition.
record::Value action_to_value(const ActorAction& action) {
    record::Value out = record::Value::map();
    out.insert("name", record::Value::string(action.name.str()));
    out.insert("has_condition", record::Value::boolean(action.condition.has_value()));
    if (action.condition) out.insert("condition", record::Value::string(action.condition->raw().str()));
    out.insert("request", action.request.to_value());
    return out;
}

record::Value event_to_value(const ActorEvent& event) {
    record::Value out = record::Value::map();
    out.insert("name", record::Value::string(event.name.str()));
    out.insert("execute_at", record::Value::integer(event.execute_at));
    out.insert("repeat", event.repeat ? record::Value::integer(*event.repeat) : record::Value::null());
    record::Value actions = record::Value::sequence();
    for (const ActorAction& action : event.actions) actions.push(action_to_value(action));
    out.insert("actions", std::move(actions));
    record::Value fields_value = record::Value::sequence();
    for (const SimulationField& field : event.expected_data) fields_value.push(field.to_value(fields::Form::Readable));
    out.insert("expected_data", std::move(fields_value));
    return out;
}

using Presence = record::RecordReader::Presence;

// A condition text yields an uncompiled ConfigCondition. When `has_condition` is set but no text
// is present, a warning is logged and the action is read without a condition.
ActorAction action_from_value(const record::Value& node) {
    std::string name;
    bool has_condition = false;
    std::optional<std::string> condition;
    std::optional<TxRequest> request;
    record::RecordReader(node, "struct ActorActionHelper")
        .required("name", name)
        .defaulted("has_condition", has_condition)
        .field("request", [&](const record::Value& v) { request.emplace(TxRequest::from_value(v)); },
               Presence::Required)
        .field("condition", [&](const record::Value& v) { condition = record::decode<std::optional<std::string>>(v); },
               Presence::Defaulted)
        .counted_fields(3)
        .read();
    std::optional<ConfigCondition> guard;
    if (condition) {
        guard.emplace(SharedText(*condition));
    } else if (has_condition) {
        log::warn(kEventTxGeneratorTarget,
                  "ActorAction had a condition but conditions cannot be deserialized; condition will be None");
    }
    // `request` always holds a value here, because the field is required and the reader fails
    // without it.
    return ActorAction{SharedText(name), std::move(guard), std::move(*request)};
}

ActorEvent event_from_value(const record::Value& node) {
    ActorEvent event;
    std::string name;
    record::RecordReader(node, "struct ActorEvent")
        .required("name", name)
        .required("execute_at", event.execute_at)
        .optional("repeat", event.repeat)
        .field(
            "actions",
            [&](const record::Value& v) {
                event.actions.clear();
                for (const record::Value& item : record::read_seq(v)) event.actions.push_back(action_from_value(item));
            },
            Presence::Required)
        .field(
            "expected_data",
            [&](const record::Value& v) {
                event.expected_data.clear();
                for (const record::Value& item : record::read_seq(v)) {
                    event.expected_data.push_back(SimulationField::from_value(item));
                }
            },
            Presence::Required)
        .read();
    event.name = SharedText(name);
    return event;
}

}  // namespace

record::Value EventBasedTxGenerator::to_value() const {
    record::Value out = record::Value::map();
    out.insert("name", record::Value::string(name_.str()));
    out.insert("wallet", types::to_value(wallet_));
    record::Value events = record::Value::sequence();
    // Events are written in their current schedule order, and from_value keeps that order.
    for (const ActorEvent& event : events_) events.push(event_to_value(event));
    out.insert("events", std::move(events));
    // Every read field with its kept entries, and every windowed field that no remaining event reads
    // (still asked for, without entries), in the order of the fields' written texts: the order in
    // which a generator came to know its fields depends on when it was made (a resumed generator
    // collects them from its saved schedule), so equal generators would otherwise write different
    // records.
    std::vector<std::pair<std::string, record::Value>> kept_fields;
    auto keep = [&](const SimulationField& field, const std::vector<sim::ObservedPoint>& points) {
        record::Value entries = record::Value::sequence();
        for (const sim::ObservedPoint& point : points) {
            record::Value entry = record::Value::sequence();
            entry.push(record::Value::integer(point.block));
            entry.push(record::Value::string(point.value.to_string()));
            entries.push(std::move(entry));
        }
        record::Value field_value = field.to_value(fields::Form::Readable);
        // The field's JSON text is the sort key that makes the history order independent of when
        // fields were learned.
        std::string order = record::to_json_string(field_value);
        record::Value kept = record::Value::map();
        kept.insert("field", std::move(field_value));
        kept.insert("windowed",
                    record::Value::boolean(std::find(windowed_.begin(), windowed_.end(), field) != windowed_.end()));
        kept.insert("entries", std::move(entries));
        kept_fields.emplace_back(std::move(order), std::move(kept));
    };
    // Shared empty list for fields with no kept entries.
    static const std::vector<sim::ObservedPoint> kNone;
    for (const SimulationField& field : collected_) {
        auto it = history_.series.find(field);
        keep(field, it == history_.series.end() ? kNone : it->second);
    }
    for (const SimulationField& field : windowed_) {
        if (std::find(collected_.begin(), collected_.end(), field) == collected_.end()) keep(field, kNone);
    }
    std::sort(kept_fields.begin(), kept_fields.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    record::Value history = record::Value::sequence();
    for (auto& [order, kept] : kept_fields) history.push(std::move(kept));
    out.insert("history", std::move(history));
    // Written only when present; on reading, an absent or null `pending` both mean none.
    if (pending_) {
        record::Value pending = record::Value::map();
        pending.insert("block", record::Value::integer(pending_->block));
        record::Value requests = record::Value::sequence();
        for (const TxRequest& request : pending_->requests) requests.push(request.to_value());
        pending.insert("requests", std::move(requests));
        out.insert("pending", std::move(pending));
    }
    return out;
}

EventBasedTxGenerator EventBasedTxGenerator::from_value(const record::Value& node) {
    std::string name;
    types::EthAddr wallet;
    std::vector<ActorEvent> events;
    sim::ObserverOutputs history;
    std::vector<SimulationField> windowed;
    std::optional<Pending> pending;
    record::RecordReader(node, "struct EventBasedTxGenerator")
        .required("name", name)
        .required("wallet", wallet)
        .field(
            "events",
            [&](const record::Value& v) {
                events.clear();
                for (const record::Value& item : record::read_seq(v)) events.push_back(event_from_value(item));
            },
            Presence::Required)
        .field(
            "history",
            [&](const record::Value& v) {
                history.series.clear();
                for (const record::Value& item : record::read_seq(v)) {
                    std::optional<SimulationField> field;
                    bool is_windowed = false;
                    std::vector<sim::ObservedPoint> points;
                    record::RecordReader(item, "struct KeptHistory")
                        .field("field", [&](const record::Value& f) { field.emplace(SimulationField::from_value(f)); },
                               Presence::Required)
                        .defaulted("windowed", is_windowed)
                        .field(
                            "entries",
                            [&](const record::Value& e) {
                                for (const record::Value& entry : record::read_seq(e)) {
                                    // Each entry is [block, decimal text], and blocks must
                                    // strictly increase. Example: [[5, "1.2"], [5, "1.3"]] fails
                                    // on the second entry.
                                    record::SeqReader pair(entry, "a tuple of size 2", 2);
                                    const auto block = pair.next<std::uint64_t>();
                                    const record::Value& text_node = pair.next();
                                    const std::string& text = record::read_string(text_node, "a decimal text");
                                    auto value = decimal::Decimal::from_text(text);
                                    if (!value) throw record::ReadError("invalid decimal text " + text).at(text_node);
                                    if (!points.empty() && block <= points.back().block) {
                                        throw record::ReadError("history entries must be in increasing block order")
                                            .at(entry);
                                    }
                                    points.push_back(sim::ObservedPoint{block, *value});
                                }
                            },
                            Presence::Required)
                        .read();
                    // The windowed flag is honoured even for a field with no entries; such a field
                    // gets no history entry.
                    if (is_windowed) windowed.push_back(*field);
                    if (!points.empty()) history.series.insert_or_assign(std::move(*field), std::move(points));
                }
            },
            Presence::Defaulted)
        .field(
            "pending",
            [&](const record::Value& v) {
                if (v.is_null()) return;
                Pending kept;
                record::RecordReader(v, "struct Pending")
                    .required("block", kept.block)
                    .field(
                        "requests",
                        [&](const record::Value& r) {
                            for (const record::Value& item : record::read_seq(r)) {
                                kept.requests.push_back(TxRequest::from_value(item));
                            }
                        },
                        Presence::Required)
                    .read();
                pending = std::move(kept);
            },
            Presence::Defaulted)
        .counted_fields(3)
        .read();
    // Saved in schedule order; kept as read.
    EventBasedTxGenerator generator(SharedText(name), wallet, std::move(events));
    // Only the entries of the read fields are kept; every windowed field is still asked for.
    for (const SimulationField& field : generator.collected_) {
        auto it = history.series.find(field);
        if (it != history.series.end()) generator.history_.series.insert_or_assign(field, std::move(it->second));
    }
    // Windowed fields are added without duplicates; a later initialize rebuilds this list from the
    // conditions.
    for (SimulationField& field : windowed) {
        if (std::find(generator.windowed_.begin(), generator.windowed_.end(), field) == generator.windowed_.end()) {
            generator.windowed_.push_back(std::move(field));
        }
    }
    // Restoring the held requests lets a run resumed at the same block receive them on its first
    // call.
    generator.pending_ = std::move(pending);
    return generator;
}

void register_event_tx_generator() {
    static std::once_flag once;
    // call_once makes the registration happen at most once, even when this is called repeatedly or
    // from several threads.
    std::call_once(once, [] {
        sim::generator_registry().add(std::string(EventBasedTxGenerator::kRegisteredName),
                                      [](const record::Value& node) -> std::unique_ptr<sim::TxGenerator> {
                                          return std::make_unique<EventBasedTxGenerator>(
                                              EventBasedTxGenerator::from_value(node));
                                      });
    });
}

}  // namespace kelvara::config
