// The declarative validator's report: entries of a path and a message, in the order the rules ran.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace kelvara::types {

// One path component: a key (a field name) or an index.
using PathComponent = std::variant<std::string, std::size_t>;
using Path = std::vector<PathComponent>;

// "a.b[0]": keys preceded by "." unless first, indexes in brackets.
std::string path_text(const Path& path);

struct ValidationEntry {
    Path path;
    std::string message;
};

class ValidationReport {
public:
    bool empty() const { return entries_.empty(); }
    const std::vector<ValidationEntry>& entries() const { return entries_; }
    void add(Path path, std::string message) { entries_.push_back({std::move(path), std::move(message)}); }
    void append(const ValidationReport& other) {
        entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
    }
    // One line per entry ("path: message" or the message alone), each ending in a line feed.
    std::string text() const;

private:
    std::vector<ValidationEntry> entries_;
};

// Extends a parent path by one component (the path is only built when a rule fails).
Path child_path(const Path& parent, PathComponent component);

// "does not match pattern /{}/".
std::string pattern_message(std::string_view pattern);

}  // namespace kelvara::types
