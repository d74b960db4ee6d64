// The values that travel between observation and the generators: sets of metric names, collected
// metric values (decimals, NaN when an observable cannot give a number) and the per-field series
// handed to every generator's `next`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
