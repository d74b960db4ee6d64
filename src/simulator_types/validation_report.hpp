// The declarative validator's report: entries of a path and a message, in the order the rules ran.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/read_error.hpp"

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

    // Marks the report as the refusal of `given` by its type's pattern: from then on its text shows
    // the refused text after each pattern rule's message (with_found; the other rules of a text name
    // what they refused: an index). The entries keep the rules' own messages.
    ValidationReport& refusing(std::string_view given);
    const std::optional<std::string>& refused() const noexcept { return refused_; }
    // The text without the refused text: only for a message whose own context names that text
    // already ("invalid numeraire \"A/B\": ...").
    std::string text_without_found() const;

private:
    std::vector<ValidationEntry> entries_;
    std::optional<std::string> refused_;
};

// Extends a parent path by one component (the path is only built when a rule fails).
Path child_path(const Path& parent, PathComponent component);

// "does not match pattern /{}/".
std::string pattern_message(std::string_view pattern);

// "[0]: does not match pattern /…/ (found "A/B")": the refusal of a text showing it.
using record::with_found;
// Whether `text` (a message, or a report's text) is the message of a failed pattern rule.
bool is_pattern_refusal(std::string_view text);

// A path made only when a rule fails: each node knows its parent and its own component. A node
// points to its parent, so parents are named locals that outlive their children.
struct LazyPath {
    const LazyPath* parent = nullptr;
    PathComponent component;

    LazyPath key(std::string k) const { return LazyPath{this, std::move(k)}; }
    LazyPath index(std::size_t i) const { return LazyPath{this, i}; }

    Path make() const {
        Path p = parent ? parent->make() : Path{};
        p.push_back(component);
        return p;
    }
};

// Moves the faults of a rule that reported relative to an empty parent under `at`.
inline void report_under(const LazyPath& at, const ValidationReport& local, ValidationReport& report) {
    if (local.empty()) return;
    const Path prefix = at.make();
    for (const auto& e : local.entries()) {
        Path p = prefix;
        p.insert(p.end(), e.path.begin(), e.path.end());
        report.add(std::move(p), e.message);
    }
}

// Runs a rule of the foundation types (which reports relative to an empty parent) and moves its
// faults under `at`.
template <class Rule>
void nested_rule(const LazyPath& at, ValidationReport& report, Rule&& rule) {
    ValidationReport local;
    rule(local);
    report_under(at, local, report);
}

}  // namespace kelvara::types
