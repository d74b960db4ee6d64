// The grammar of condition texts: a parsing-expression grammar run by PEGTL (alternatives in order,
// the first match wins, failing alternatives consume nothing). A syntax error names the farthest
// offset where a token or a labelled rule failed and every label that failed there. Keywords (OR,
// AND, NOT, of, between, and, true, false) must not be followed by a letter, digit or "_". Nesting
// (parentheses, NOT, calls) deeper than `kMaxNesting` levels is refused ("nesting deeper than 128
// levels"); chains of operators at one level (a AND b AND …, 1 + 2 + …) are flat and have no
// bound: the walks over parsed trees follow chains with stacks of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "micro_language/error.hpp"
#include "micro_language/tree.hpp"

namespace kelvara::micro {

inline constexpr std::size_t kMaxNesting = 128;

// A condition and nothing after it but blanks (space, tab, line feed). Identifiers stay unchecked.
std::expected<ConditionTree, LanguageError> parse_condition_text(std::string_view text);

}  // namespace kelvara::micro
