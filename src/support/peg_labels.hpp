// Syntax-error reporting for the PEGTL grammars: the farthest offset at which a labelled rule
// failed, and every label that failed exactly there.
//
// A rule reports when it declares `static constexpr std::string_view label`; a rule that also
// declares `static constexpr bool quiet = true` hides the labels of everything it contains and
// reports only its own. A parse runs twice when it fails: the first run only moves the farthest
// offset, the second (with `collecting` set, no actions) gathers the labels failing there.
//
// Include only from parser sources: this pulls in PEGTL.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <tao/pegtl.hpp>

namespace kelvara::peg {

struct LabelTracker {
    bool collecting = false;
    bool failed = false;
    std::size_t farthest = 0;
    std::set<std::string> labels;
    int quiet = 0;

    void fail(std::size_t at, std::string_view label) {
        if (quiet > 0) return;
        if (collecting) {
            if (at == farthest) labels.emplace(label);
        } else if (!failed || at > farthest) {
            failed = true;
            farthest = at;
        }
    }
};

template <class Rule>
concept LabelledRule = requires {
    { Rule::label } -> std::convertible_to<std::string_view>;
};

template <class Rule>
concept QuietRule = LabelledRule<Rule> && requires {
    { Rule::quiet } -> std::convertible_to<bool>;
} && Rule::quiet;

// The control class: records labelled failures in the tracker (the first state of every parse).
template <class Rule>
struct label_control : tao::pegtl::normal<Rule> {
    template <tao::pegtl::apply_mode A,
              tao::pegtl::rewind_mode M,
              template <class...> class Action,
              template <class...> class Control,
              class ParseInput,
              class... States>
    static bool match(ParseInput& in, LabelTracker& tracker, States&&... st) {
        using base = tao::pegtl::normal<Rule>;
        if constexpr (LabelledRule<Rule>) {
            const std::size_t at = in.byte();
            bool ok = false;
            if constexpr (QuietRule<Rule>) {
                struct Quiet {
                    LabelTracker& t;
                    explicit Quiet(LabelTracker& tr) : t(tr) { ++t.quiet; }
                    ~Quiet() { --t.quiet; }
                    Quiet(const Quiet&) = delete;
                    Quiet& operator=(const Quiet&) = delete;
                } quiet(tracker);
                ok = base::template match<A, M, Action, Control>(in, tracker, st...);
            } else {
                ok = base::template match<A, M, Action, Control>(in, tracker, st...);
            }
            if (!ok) tracker.fail(at, Rule::label);
            return ok;
        } else {
            return base::template match<A, M, Action, Control>(in, tracker, st...);
        }
    }
};

// A literal token reporting itself in double quotes.
template <char... Cs>
struct token_label {
    static constexpr char text[] = {'"', Cs..., '"'};
    static constexpr std::string_view label{text, sizeof...(Cs) + 2};
};
template <char... Cs>
struct token : tao::pegtl::string<Cs...>, token_label<Cs...> {};
// A keyword: the token not followed by a letter, digit or "_".
template <char... Cs>
struct keyword : tao::pegtl::keyword<Cs...>, token_label<Cs...> {};

// Line from 1 (line feeds before the offset, plus 1) and column from 1 (characters, not bytes,
// since the last line feed before the offset, plus 1).
inline std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t lf = before.rfind('\n');
    const std::string_view last_line = lf == std::string_view::npos ? before : before.substr(lf + 1);
    // A UTF-8 character starts at every byte that is not a continuation byte (10xxxxxx).
    const auto chars = static_cast<std::size_t>(std::count_if(last_line.begin(), last_line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    return {line, chars + 1};
}

// The expected labels as messages show them: the one label, "one of " and all of them joined by
// ", ", or "<unreported>" when there is none.
inline std::string render_expected(const std::set<std::string>& labels) {
    if (labels.empty()) return "<unreported>";
    if (labels.size() == 1) return *labels.begin();
    std::string out = "one of ";
    bool first = true;
    for (const auto& label : labels) {
        if (!first) out += ", ";
        first = false;
        out += label;
    }
    return out;
}

}  // namespace kelvara::peg
