// The pretty (multi-line) form of a debug text: the one-line form with every non-empty group on
// lines of its own, four blanks deeper per level, each entry followed by a comma:
//
//   SimulationClock { time: Span { start: 1, stop: 9 }, current_block: 5 }
//
//   SimulationClock {
//       time: Span {
//           start: 1,
//           stop: 9,
//       },
//       current_block: 5,
//   }
//
// Groups are `{ … }`, `( … )` and `[ … ]`; an empty group ("[]", "{}") stays as it is, and so does a
// record shown without its fields ("SpotOracle { .. }"); a record that shows some of its fields
// ends with ".." on a line of its own and no comma after it. Quoted texts (between double or single
// quotes, with backslash escapes) are copied as they are. A line break that a text holds of its own
// ("TarvixDataSource\n") is kept, and the line after it stands at the same depth:
//
//   Some(TarvixDataSource\n)   →   Some(
//                                      TarvixDataSource
//                                      ,
//                                  )
//
// Used only where a TRACE event is written.
#pragma once

#include <string>
#include <string_view>

namespace kelvara {

std::string pretty_debug(std::string_view compact);

}  // namespace kelvara
