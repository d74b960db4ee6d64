// Debug texts of collections: the entries of a range, each written by a function, joined by ", ".
#pragma once

#include <string>

namespace kelvara {

// Appends the entries of `range` to `out`, each as `write(entry)` returns it, with ", " between them.
template <class Range, class Write>
void append_debug_join(std::string& out, const Range& range, Write&& write) {
    const char* sep = "";
    for (const auto& entry : range) {
        out += sep;
        out += write(entry);
        sep = ", ";
    }
}

// The same, as a text of its own.
template <class Range, class Write>
std::string debug_join(const Range& range, Write&& write) {
    std::string out;
    append_debug_join(out, range, write);
    return out;
}

}  // namespace kelvara
