// EmptyState: the protocol state of protocols that keep no state of their own, and its change
// record EmptyStateChange (a unit value).
#pragma once

#include <string>
#include <string_view>

#include "revertible/any_change.hpp"
#include "revertible/traits.hpp"

namespace kelvara::revertible {

struct EmptyStateChange {
    static constexpr std::string_view qualified_type_name = "simulator::empty_state::EmptyStateChange";
    bool operator==(const EmptyStateChange&) const = default;
};

struct EmptyState {
    static constexpr std::string_view registered_name = "EmptyState";

    EmptyState clone() const { return {}; }
    // Accepts an EmptyStateChange and changes nothing; any other change is a broken invariant.
    void revert(AnyChange change);
    std::string debug_text() const { return "EmptyState"; }
    bool operator==(const EmptyState&) const = default;
};

template <>
struct Traits<EmptyState> {
    using Change = EmptyStateChange;
    static void undo(EmptyState&, EmptyStateChange&&) {}
};

}  // namespace kelvara::revertible
