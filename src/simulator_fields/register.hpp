// Registration of the field kinds and field parsers of this component with the registries of
// named implementations (kind_registry.hpp). Called once at module start; further calls do nothing.
#pragma once

namespace kelvara::fields {

void register_field_components();

}  // namespace kelvara::fields
