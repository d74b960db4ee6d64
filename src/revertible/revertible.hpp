// The revertible library: journals, recorders, handles, containers, records and type-erased
// changes. Include the narrower headers where only a part is needed.
#pragma once

#include "revertible/any_change.hpp"
#include "revertible/containers.hpp"
#include "revertible/handle.hpp"
#include "revertible/journal.hpp"
#include "revertible/record.hpp"
#include "revertible/recorder.hpp"
#include "revertible/traits.hpp"
