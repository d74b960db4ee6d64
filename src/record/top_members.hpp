// A check of the members of a text's top-level container, run by the text readers as they read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "record/read_error.hpp"
#include "record/value.hpp"

namespace kelvara::record {

// Called with each member of the top-level map or sequence as soon as the reader has read it whole:
// a map's entry with its key, or a sequence's item with a null key and its index. A refusal ends the
// reading there with that error, so that a fault of a member comes after every fault of the text
// that stands before the member and before every fault that stands after it.
using TopMemberCheck = std::function<std::optional<ReadError>(const Value* key, std::size_t index, const Value& value)>;

// Makes a check for one reading of a text. A check may keep what it has seen (a member that may
// stand only once); a reader that reads a text more than once (the YAML reader, again after a fault)
// starts each reading with a new one.
using TopMemberCheckMaker = std::function<TopMemberCheck()>;

}  // namespace kelvara::record
