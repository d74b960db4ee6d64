// A protocol state of the tests' own: a count and the list of values it was given, revertible
// field by field. `Name::value` is the state's registered name; a test support header names it
// and declares the record beside the name:
//
//   struct CounterName { static constexpr std::string_view value = "CounterState"; };
//   using CounterState = kelvara::test::CountingState<CounterName>;
//   KELVARA_REVERTIBLE_RECORD(CounterState, (count, Count), (history, History));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/decode.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"

namespace kelvara::test {

template <class Name>
struct CountingState {
    static constexpr std::string_view registered_name = Name::value;
    std::int64_t count = 0;
    kelvara::revertible::RevertibleVec<std::int64_t> history;

    bool operator==(const CountingState&) const = default;
    std::vector<std::int64_t> values() const { return {history.begin(), history.end()}; }
    // "{name} { count: {count} }".
    std::string debug_text() const {
        return std::string(registered_name) + " { count: " + std::to_string(count) + " }";
    }
    // {"count": count, "history": [...]}.
    kelvara::record::Value to_value() const {
        using kelvara::record::Value;
        Value out = Value::map();
        out.insert("count", Value::integer(count));
        Value h = Value::sequence();
        for (auto x : history) h.push(Value::integer(x));
        out.insert("history", std::move(h));
        return out;
    }
    static CountingState from_value(const kelvara::record::Value& node) {
        CountingState s;
        std::vector<std::int64_t> history;
        kelvara::record::RecordReader(node, "struct " + std::string(registered_name))
            .required("count", s.count)
            .required("history", history)
            .read();
        s.history.assign(history.begin(), history.end());
        return s;
    }
};

}  // namespace kelvara::test
