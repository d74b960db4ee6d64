#include "support/pretty_debug.hpp"

#include <cstddef>

namespace kelvara {

namespace {

constexpr std::size_t kIndent = 4;

bool opens(char c) { return c == '{' || c == '(' || c == '['; }
bool closes(char c) { return c == '}' || c == ')' || c == ']'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] == ' ') ++i;
    return i;
}

// The index after the quoted text that begins at `i` (its closing quote), or the text's end.
std::size_t quoted_end(std::string_view s, std::size_t i) {
    const char quote = s[i];
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == quote) {
            return i + 1;
        }
    }
    return s.size();
}

// The index after a group that begins at `i` and stays on its line: "{}", "( )", "{ .. }"; `i`
// itself for any other group.
std::size_t kept_group_end(std::string_view s, std::size_t i) {
    std::size_t inner = skip_blanks(s, i + 1);
    if (s.substr(inner).starts_with("..")) inner = skip_blanks(s, inner + 2);
    return inner < s.size() && closes(s[inner]) ? inner + 1 : i;
}

}  // namespace

std::string pretty_debug(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    std::size_t depth = 0;
    std::size_t entry = 0;  // where the current entry begins in `out`
    const auto new_line = [&] {
        out += '\n';
        out.append(depth * kIndent, ' ');
        entry = out.size();
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            const std::size_t end = quoted_end(s, i);
            out.append(s.substr(i, end - i));
            i = end;
        } else if (opens(c)) {
            if (const std::size_t end = kept_group_end(s, i); end != i) {
                out.append(s.substr(i, end - i));
                i = end;
                continue;
            }
            out += c;
            ++depth;
            new_line();
            i = skip_blanks(s, i + 1);
        } else if (depth > 0 && c == ',') {
            out += ',';
            new_line();
            i = skip_blanks(s, i + 1);
        } else if (depth > 0 && c == '\n') {
            // A line break inside a text of its own ("TarvixDataSource\n"): the next line stands at
            // the entry's depth too.
            out += '\n';
            out.append(depth * kIndent, ' ');
            ++i;
        } else if (depth > 0 && closes(c)) {
            while (out.size() > entry && out.back() == ' ') out.pop_back();
            if (out.back() == '\n') out.append(depth * kIndent, ' ');
            // A record showing some of its fields ends with "..", which takes no comma.
            if (std::string_view(out).substr(entry) != "..") out += ',';
            --depth;
            new_line();
            out += c;
            entry = out.size() - 1;  // the entry that holds the group goes on
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace kelvara
