// The two written forms of fields and their parts.
#pragma once

#include <cstdint>

namespace kelvara::fields {

// Readable: the JSON form (records as maps keyed by field name). Compact: the MessagePack form of
// a pickled metric name (records as sequences of their fields in declaration order, no names).
enum class Form : std::uint8_t { Readable, Compact };

}  // namespace kelvara::fields
