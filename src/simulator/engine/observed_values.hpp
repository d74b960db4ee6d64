// The values that travel between observation and the generators: sets of metric names, collected
// metric values (decimals, NaN when an observable cannot give a number) and the per-field series
// handed to every generator's `next`.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator_fields/simulation_field.hpp"
#include "support/det_hash.hpp"

namespace kelvara::sim {

using FieldSet = DetHashSet<fields::SimulationField>;
using MetricValues = DetHashMap<fields::SimulationField, decimal::Decimal>;

// The entries of metric value maps, kept per thread between observations: an observation of
// every metric fills maps of hundreds of thousands of values at every block, and taking their
// entries from here (and giving them back once read) spares an allocation and a release per value
// per block. A map filled through `put_metric` holds the same entries in the same order as one
// filled by `insert_or_assign`.
class MetricNodePool {
public:
    static MetricNodePool& of_thread() {
        thread_local MetricNodePool pool;
        return pool;
    }

    // `values.insert_or_assign(field, value)`, on a kept entry when the name is new.
    MetricValues::iterator put(MetricValues& values, const fields::SimulationField& field,
                               const decimal::Decimal& value) {
        if (spare_.empty()) return values.insert_or_assign(field, value).first;
        MetricValues::node_type& node = spare_.back();
        node.key() = field;
        node.mapped() = value;
        auto done = values.insert(std::move(node));
        if (done.inserted) {
            spare_.pop_back();
        } else {
            done.position->second = value;  // the entry goes back to the pool as it was
            node = std::move(done.node);
        }
        return done.position;
    }

    // Takes back every entry of `values` (left empty): as many as the largest map given back, or a
    // fixed count, whichever is larger; the rest are released.
    void give_back(MetricValues& values) {
        largest_ = std::max(largest_, values.size());
        const std::size_t keep = std::max(kMinKept, largest_);
        if (spare_.capacity() < keep && spare_.size() + values.size() > spare_.capacity()) {
            spare_.reserve(std::min(keep, spare_.size() + values.size()));
        }
        while (!values.empty() && spare_.size() < keep) spare_.push_back(values.extract(values.begin()));
        values.clear();
    }

private:
    static constexpr std::size_t kMinKept = std::size_t{1} << 12;
    std::vector<MetricValues::node_type> spare_;
    std::size_t largest_ = 0;
};

// The metric names of an observation in its order, made once and shared by every observation that
// lists the same names in the same order: a run whose names do not change makes one plan, and the
// values of each block are an array in the plan's order.
class ObservationPlan {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // `names` must not repeat a name.
    explicit ObservationPlan(std::vector<fields::SimulationField> names) : names_(std::move(names)) {
        table_.assign(std::bit_ceil(2 * names_.size() + 2), 0);
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::size_t at = static_cast<std::size_t>(names_[i].hash()) & mask;
            while (table_[at] != 0) at = (at + 1) & mask;
            table_[at] = static_cast<std::uint32_t>(i + 1);
        }
    }

    std::size_t size() const { return names_.size(); }
    const fields::SimulationField& operator[](std::size_t i) const { return names_[i]; }
    const std::vector<fields::SimulationField>& names() const { return names_; }

    // The position of `field`, or npos when the plan does not name it.
    std::size_t position(const fields::SimulationField& field) const {
        const std::size_t mask = table_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(field.hash()) & mask;; at = (at + 1) & mask) {
            const std::uint32_t entry = table_[at];
            if (entry == 0) return npos;
            if (names_[entry - 1] == field) return entry - 1;
        }
    }

private:
    std::vector<fields::SimulationField> names_;
    std::vector<std::uint32_t> table_;  // open addressing by the names' hashes: position + 1, 0 empty
};

// The values of one observation: a plan of names and a value per name (NaN: no value), iterated in
// the plan's order as (name, value) pairs.
class ObservedValues {
public:
    using value_type = std::pair<const fields::SimulationField&, const decimal::Decimal&>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ObservedValues::value_type;
        using difference_type = std::ptrdiff_t;
        struct Arrow {
            value_type entry;
            const value_type* operator->() const { return &entry; }
        };

        iterator() = default;
        iterator(const ObservedValues* of, std::size_t at) : of_(of), at_(at) {}
        value_type operator*() const { return {(*of_->plan_)[at_], of_->values_[at_]}; }
        Arrow operator->() const { return Arrow{**this}; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

    private:
        const ObservedValues* of_ = nullptr;
        std::size_t at_ = 0;
    };

    ObservedValues() = default;
    // `values` holds one value per name of `plan`, in its order.
    ObservedValues(std::shared_ptr<const ObservationPlan> plan, std::vector<decimal::Decimal> values)
        : plan_(std::move(plan)), values_(std::move(values)) {}

    // The entries of `values` in the map's order (the map is left empty, its entries given back to
    // the thread's pool). With `kept`, the plan it holds is taken when it names the same names in
    // the same order; otherwise a new plan is made and left there.
    static ObservedValues from_map(MetricValues& values, std::shared_ptr<const ObservationPlan>* kept = nullptr) {
        std::vector<decimal::Decimal> flat = room(values.size());
        bool same = kept && *kept && (*kept)->size() == values.size();
        std::size_t i = 0;
        for (const auto& [field, value] : values) {
            if (same && !((**kept)[i] == field)) same = false;
            flat.push_back(value);
            ++i;
        }
        std::shared_ptr<const ObservationPlan> plan;
        if (same) {
            plan = *kept;
        } else {
            std::vector<fields::SimulationField> names;
            names.reserve(values.size());
            for (const auto& entry : values) names.push_back(entry.first);
            plan = std::make_shared<const ObservationPlan>(std::move(names));
            if (kept) *kept = plan;
        }
        MetricNodePool::of_thread().give_back(values);
        return ObservedValues(std::move(plan), std::move(flat));
    }

    // An empty array with room for `n` values, taken from what `recycle` gave back when it can.
    static std::vector<decimal::Decimal> room(std::size_t n) {
        std::vector<std::vector<decimal::Decimal>>& spare = spare_rooms();
        std::vector<decimal::Decimal> out;
        if (!spare.empty()) {
            out = std::move(spare.back());
            spare.pop_back();
            out.clear();
        }
        out.reserve(n);
        return out;
    }

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    // Null only for an observation made empty.
    const std::shared_ptr<const ObservationPlan>& plan() const { return plan_; }
    std::span<const decimal::Decimal> values() const { return values_; }

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, values_.size()); }
    iterator find(const fields::SimulationField& field) const {
        if (!plan_) return end();
        const std::size_t at = plan_->position(field);
        return at == ObservationPlan::npos ? end() : iterator(this, at);
    }
    bool contains(const fields::SimulationField& field) const { return find(field) != end(); }
    // Throws std::out_of_range when the observation has no such name.
    const decimal::Decimal& at(const fields::SimulationField& field) const {
        const std::size_t at = plan_ ? plan_->position(field) : ObservationPlan::npos;
        if (at == ObservationPlan::npos) throw std::out_of_range("ObservedValues::at");
        return values_[at];
    }

    // The same names with equal values, in any order (as maps of names to values compare).
    friend bool operator==(const ObservedValues& a, const ObservedValues& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [field, value] : a) {
            auto found = b.find(field);
            if (found == b.end() || !(found->second == value)) return false;
        }
        return true;
    }

    // Gives the values' room to the thread for a later observation; the observation is left empty.
    void recycle() {
        std::vector<std::vector<decimal::Decimal>>& spare = spare_rooms();
        if (spare.size() < kSpareRooms && values_.capacity() != 0) spare.push_back(std::move(values_));
        values_ = {};
        plan_.reset();
    }

private:
    static constexpr std::size_t kSpareRooms = 2;
    static std::vector<std::vector<decimal::Decimal>>& spare_rooms() {
        thread_local std::vector<std::vector<decimal::Decimal>> spare;
        return spare;
    }

    std::shared_ptr<const ObservationPlan> plan_;
    std::vector<decimal::Decimal> values_;
};

// One entry of a metric's series.
struct ObservedPoint {
    std::uint64_t block = 0;
    decimal::Decimal value;
};

// The observed values handed to the generators: per field, its series in ascending block order,
// at most one entry per block.
struct ObserverOutputs {
    DetHashMap<fields::SimulationField, std::vector<ObservedPoint>> series;
};

}  // namespace kelvara::sim
