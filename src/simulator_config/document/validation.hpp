// Whole-document validation: every rule of a read document runs and the faults are gathered, in
// the order the rules run, into one report (paths as "[0].actors[2].name[0]").
//
// Within a record the fields are visited in ascending byte order of their names; list elements
// from position 0; map entries in document order. Paths are built only for faults.
#pragma once

#include "simulator_config/document/document.hpp"
#include "simulator_types/validation_report.hpp"

namespace kelvara::config {

// The report of the whole document (paths start with [0], the document's body).
types::ValidationReport validate(const ConfigFile& file);

// The range rule's bound in plain decimal notation: "0", "2.5", the largest finite double as its
// 309 digits.
std::string format_bound(double bound);

}  // namespace kelvara::config
