// Small helpers shared by the readers of the configuration document's sections.
#pragma once

#include <utility>

#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::config::read_helpers {

// Throws `e` placed at `node`.
[[noreturn]] inline void fail(record::ReadError e, const record::Value& node) { throw std::move(e.at(node)); }

// A form rejection whose reason the untagged reader drops.
[[noreturn]] inline void reject_form() { throw record::ReadError::custom("form does not match"); }

}  // namespace kelvara::config::read_helpers
