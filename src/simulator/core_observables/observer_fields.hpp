// The check with which an observer that keeps its own field types turns the requested fields into
// those types: every requested field must hold the observer's type for its variant (base,
// protocol or actor-protocol field).
#pragma once

#include <expected>
#include <vector>

#include "simulator/engine/observed_values.hpp"
#include "support/dyn_error.hpp"

namespace kelvara::sim {

// One requested field viewed as the observer's type for its variant; exactly one of the three
// typed pointers is set. The names the variant carries are the field's `protocol()` and `actor()`.
template <class BaseT, class ProtocolT, class ActorT>
struct ObserverField {
    const fields::SimulationField* field = nullptr;
    const BaseT* base = nullptr;
    const ProtocolT* protocol = nullptr;
    const ActorT* actor = nullptr;
};

// The requested fields in set order, each viewed as the observer's type. The first field whose
// value is of another type ends the check with "Metric {field debug} is not supported by
// observer", which the caller reports as the failure of its observation.
template <class BaseT, class ProtocolT, class ActorT>
std::expected<std::vector<ObserverField<BaseT, ProtocolT, ActorT>>, DynError> check_observer_fields(
    const FieldSet& requested) {
    using View = ObserverField<BaseT, ProtocolT, ActorT>;
    std::vector<View> out;
    out.reserve(requested.size());
    for (const fields::SimulationField& field : requested) {
        View view;
        view.field = &field;
        switch (field.variant()) {
            case fields::SimulationField::Variant::BaseField: view.base = field.field().as<BaseT>(); break;
            case fields::SimulationField::Variant::ProtocolField: view.protocol = field.field().as<ProtocolT>(); break;
            case fields::SimulationField::Variant::ActorProtocolField: view.actor = field.field().as<ActorT>(); break;
        }
        if (!view.base && !view.protocol && !view.actor) {
            return std::unexpected(DynError::fmt("Metric {} is not supported by observer", field.debug()));
        }
        out.push_back(view);
    }
    return out;
}

}  // namespace kelvara::sim
