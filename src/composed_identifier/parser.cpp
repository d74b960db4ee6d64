/*
 * Parses composed identifiers, patterns and `->` mappings with a PEGTL grammar. While the grammar
 * matches, `action` specialisations fill a `Builder`: components and option values go into
 * `current`, and each finished identifier or pattern is moved into `done`. On failure, `run`
 * parses a second time without actions so that `peg::label_control` collects the labels of the
 * named rules at the farthest failing offset, and these become a Syntax error. After a successful
 * parse, quoted option values are checked for UTF-8, and the entry points return `done[0]`, or
 * `done[0]` and `done[1]` for a mapping.
 */
#include "composed_identifier/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>

#include <tao/pegtl.hpp>

#include "record/utf8.hpp"
#include "support/peg_labels.hpp"

namespace kelvara::cid {
namespace {

namespace pegtl = tao::pegtl;

// ---------------------------------------------------------------------------------------------
// Grammar. Alternatives are tried in the order written. Rules carrying a `label` are the named
// elements: when one fails, the control class below records the label at the position where the
// rule was tried. Every other rule is silent.

struct ws : pegtl::star<pegtl::one<' ', '\t', '\n'>> {};

// A letter or underscore, then letters, digits or underscores.
struct identifier
    : pegtl::seq<pegtl::ranges<'a', 'z', 'A', 'Z', '_'>, pegtl::star<pegtl::ranges<'a', 'z', 'A', 'Z', '0', '9', '_'>>> {
};
// Exactly 40 hex digits after "0x". With 41 digits this matches the first 40, and the whole parse
// then fails at the 41st.
struct address : pegtl::seq<pegtl::string<'0', 'x'>, pegtl::rep<40, pegtl::xdigit>> {};
// An address starts with '0', which `identifier` cannot match, so trying `identifier` first never
// hides an address.
struct component : pegtl::sor<identifier, address> {};
struct star_component : pegtl::one<'*'> {};
struct pattern_component : pegtl::sor<component, star_component> {};

// No leading zeros: for "007" this matches only "0", and the following "07" makes the enclosing
// rule fail.
struct integer : pegtl::sor<pegtl::one<'0'>, pegtl::seq<pegtl::range<'1', '9'>, pegtl::star<pegtl::digit>>> {};
struct relative_integer : pegtl::seq<pegtl::opt<pegtl::one<'+', '-'>>, integer> {};
// Accepts "-1.5e+3" and "1.", but not ".5", because an integer part is required.
struct number : pegtl::seq<relative_integer,
                           pegtl::opt<pegtl::one<'.'>, pegtl::star<pegtl::digit>>,
                           pegtl::opt<pegtl::one<'e', 'E'>, relative_integer>> {};

// Any byte except '"', including line feeds and non-UTF-8 bytes. There are no escapes, so a value
// cannot contain '"'.
struct quoted_text : pegtl::star<pegtl::not_one<'"'>> {};
struct quoted_value : pegtl::seq<pegtl::one<'"'>, quoted_text, pegtl::one<'"'>> {};
struct identifier_value : identifier {};
struct value : pegtl::sor<quoted_value, identifier_value, number> {};

struct option_name : identifier {};
// For a bare identifier such as `abc` this fails at '=' and `option` falls back to
// `positional_option`. The `option_name` action has already fired by then, but it only overwrites
// a scalar.
struct named_option : pegtl::seq<option_name, ws, pegtl::one<'='>, ws, value> {};
struct positional_option : value {};
struct option : pegtl::sor<named_option, positional_option> {
    static constexpr std::string_view label = "metric option";
};

struct option_separator_char : pegtl::one<','> {
    static constexpr std::string_view label = "option separator ','";
};
struct option_separator : pegtl::seq<ws, option_separator_char, ws> {};
// May be empty, so ":{}" parses to an identifier without options.
struct option_list : pegtl::opt<option, pegtl::star<option_separator, option>> {};

struct options_open : pegtl::string<':', '{'> {
    static constexpr std::string_view label = "\":{\"";
};
struct options_close : pegtl::one<'}'> {
    static constexpr std::string_view label = "end of option '}'";
};
struct options : pegtl::seq<options_open, ws, option_list, ws, options_close> {
    static constexpr std::string_view label = "metric options";
};

// This has no action, so the '@' leaves nothing in the result.
struct leading_at : pegtl::opt<pegtl::one<'@'>> {};

// Wrapping the first component gives it its own label, so a missing or malformed first component
// is reported as "composed identifier".
template <class Component>
struct first_component : pegtl::seq<Component> {
    static constexpr std::string_view label = "composed identifier";
};

// Components are joined by '.' with no white space around it. The option block, if present,
// follows the last component directly.
template <class Component>
struct composed : pegtl::seq<leading_at,
                             first_component<Component>,
                             pegtl::star<pegtl::one<'.'>, Component>,
                             pegtl::opt<options>> {
    static constexpr std::string_view label = "composed identifier";
};

struct composed_identifier : composed<component> {};
struct pattern : composed<pattern_component> {};

struct arrow : pegtl::string<'-', '>'> {
    static constexpr std::string_view label = "\"->\"";
};
// Each `pattern` match fires its action, so the left pattern lands in `done[0]` and the right one
// in `done[1]`.
struct mapping : pegtl::seq<pattern, ws, arrow, ws, pattern> {
    static constexpr std::string_view label = "composed identifier mapping";
};

// Labelled so that text left over after a complete match is reported as "EOF" expected.
struct end_of_text : pegtl::eof {
    static constexpr std::string_view label = "EOF";
};

template <class Rule>
struct whole : pegtl::seq<Rule, end_of_text> {};

// ---------------------------------------------------------------------------------------------
// Failure tracking: the labelled rules above report where they fail (support/peg_labels.hpp).

using Tracker = peg::LabelTracker;

// Every rule is routed through `peg::label_control`, which tracks failures of the labelled rules.
template <class Rule>
struct control : peg::label_control<Rule> {};

// ---------------------------------------------------------------------------------------------
// Building the result. Actions run when their rule matches; a list is only extended by a rule
// whose match can no longer be undone by backtracking of its own enclosing alternative.

struct Builder {
    // The identifier being read; it is moved into `done` when its rule completes.
    ComposedIdentifier current;
    std::vector<std::string_view> positional;  // options of the block being read
    std::vector<NamedOption> named;
    std::string_view option_name;  // of the option being read
    std::string_view option_value;
    // Finished results in match order. Only a mapping fills both slots.
    std::array<ComposedIdentifier, 2> done;
    std::size_t done_count = 0;
};

template <class Rule>
struct action : pegtl::nothing<Rule> {};

// A view into the caller's text, not a copy, because the input is built directly over
// `text.data()`.
template <class Input>
std::string_view view_of(const Input& in) {
    return {in.begin(), in.size()};
}

// Fires for both identifiers and addresses. Once `component` matches, no enclosing alternative
// backtracks past it, so the push is never stale.
template <>
struct action<component> {
    template <class Input>
    static void apply(const Input& in, Tracker&, Builder& b) {
        b.current.components.push_back(view_of(in));
    }
};
// Records the literal "*" as a component.
template <>
struct action<star_component> : action<component> {};

template <>
struct action<option_name> {
    template <class Input>
    static void apply(const Input& in, Tracker&, Builder& b) {
        b.option_name = view_of(in);
    }
};
// The view excludes the surrounding quotes.
template <>
struct action<quoted_text> {
    template <class Input>
    static void apply(const Input& in, Tracker&, Builder& b) {
        b.option_value = view_of(in);
    }
};
// Identifier and number values are kept exactly as written, for example "1e3" stays "1e3".
template <>
struct action<identifier_value> : action<quoted_text> {};
template <>
struct action<number> : action<quoted_text> {};

// Runs after the actions of `option_name` and the value, so both scalars already hold this
// option's text.
template <>
struct action<named_option> {
    template <class Input>
    static void apply(const Input&, Tracker&, Builder& b) {
        b.named.push_back({b.option_name, b.option_value});
    }
};
template <>
struct action<positional_option> {
    template <class Input>
    static void apply(const Input&, Tracker&, Builder& b) {
        b.positional.push_back(b.option_value);
    }
};
// Each option block starts from empty lists.
template <>
struct action<options_open> {
    template <class Input>
    static void apply(const Input&, Tracker&, Builder& b) {
        b.positional.clear();
        b.named.clear();
    }
};
template <>
struct action<options> {
    template <class Input>
    static void apply(const Input&, Tracker&, Builder& b) {
        // The moved-from vectors are reassigned below because their state after a move is
        // unspecified.
        b.current.positional_values = std::move(b.positional);
        b.current.named_options = std::move(b.named);
        b.positional = {};
        b.named = {};
    }
};
template <>
struct action<composed_identifier> {
    template <class Input>
    static void apply(const Input&, Tracker&, Builder& b) {
        // The bound keeps the store inside the two slots.
        if (b.done_count < b.done.size()) b.done[b.done_count++] = std::move(b.current);
        // Resets `current` so that the second pattern of a mapping starts empty.
        b.current = {};
    }
};
template <>
struct action<pattern> : action<composed_identifier> {};

// ---------------------------------------------------------------------------------------------

using Input = pegtl::memory_input<pegtl::tracking_mode::lazy, pegtl::eol::lf>;

using peg::line_and_column;

// Option values are texts: a quoted value that is not UTF-8 is refused (the grammar lets any byte
// but '"' stand between the quotes). The index counts bytes from the start of the whole text.
std::optional<ComposedIdentifierError> invalid_utf8(std::string_view text, const Builder& built) {
    auto check = [&](std::string_view value) -> std::optional<ComposedIdentifierError> {
        if (auto bad = record::first_invalid_utf8(value)) {
            // For `a:{"\xff"}` the value starts at byte 4 and the bad byte is at 0, so the index
            // is 4.
            const auto index = static_cast<std::size_t>(value.data() - text.data()) + *bad;
            return ComposedIdentifierError::parse("invalid utf-8 sequence from index " + std::to_string(index));
        }
        return std::nullopt;
    };
    // Only quoted text can hold bytes above 0x7F, but every value is checked.
    for (std::size_t i = 0; i < built.done_count; ++i) {
        for (std::string_view v : built.done[i].positional_values) {
            if (auto e = check(v)) return e;
        }
        for (const NamedOption& o : built.done[i].named_options) {
            if (auto e = check(o.value)) return e;
        }
    }
    return std::nullopt;
}

template <class Rule>
std::expected<Builder, ComposedIdentifierError> run(std::string_view text) {
    Tracker tracker;
    {
        Builder builder;
        Input in(text.data(), text.data() + text.size(), "");
        // `whole<Rule>` makes the match cover the entire text.
        if (pegtl::parse<whole<Rule>, action, control>(in, tracker, builder)) {
            // UTF-8 is checked only after a full syntactic match, so a syntax error takes
            // precedence over a bad value.
            if (auto e = invalid_utf8(text, builder)) return std::unexpected(std::move(*e));
            return builder;
        }
    }
    // The grammar is deterministic: the second run fails at the same place and only collects labels.
    tracker.collecting = true;
    {
        Builder unused;
        Input in(text.data(), text.data() + text.size(), "");
        [[maybe_unused]] const bool ok = pegtl::parse<whole<Rule>, pegtl::nothing, control>(in, tracker, unused);
    }
    // If the tracker recorded no failure, the error is placed at offset 0.
    const std::size_t offset = tracker.failed ? tracker.farthest : 0;
    const auto [line, column] = line_and_column(text, offset);
    return std::unexpected(ComposedIdentifierError::syntax(line, column, offset, std::move(tracker.labels)));
}

using peg::render_expected;

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string ComposedIdentifier::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) out += '.';
        out += components[i];
    }
    if (!has_options()) return out;

    // Sorts pointers so that `named_options` stays unchanged in this const method. A stable sort
    // keeps repeated names in written order.
    std::vector<const NamedOption*> sorted;
    sorted.reserve(named_options.size());
    for (const auto& o : named_options) sorted.push_back(&o);
    std::stable_sort(sorted.begin(), sorted.end(), [](const NamedOption* a, const NamedOption* b) {
        return a->name < b->name;
    });

    out += ":{";
    bool first = true;
    auto separate = [&] {
        if (!first) out += ", ";
        first = false;
    };
    // Positional values come before named ones whatever the written order: `a:{x=1, "p"}` becomes
    // `a:{"p", x="1"}`. Every value is quoted, and it reads back as the same raw text.
    for (const auto& v : positional_values) {
        separate();
        out += '"';
        out += v;
        out += '"';
    }
    for (const NamedOption* o : sorted) {
        separate();
        out += o->name;
        out += "=\"";
        out += o->value;
        out += '"';
    }
    out += '}';
    return out;
}

std::ostream& operator<<(std::ostream& os, const ComposedIdentifier& id) {
    return os << id.to_string();
}

ComposedIdentifierError ComposedIdentifierError::syntax(std::size_t line, std::size_t column, std::size_t offset,
                                                        std::set<std::string> expected) {
    ComposedIdentifierError e;
    e.kind_ = Kind::Syntax;
    e.line_ = line;
    e.column_ = column;
    e.offset_ = offset;
    e.expected_ = std::move(expected);
    // The expected names are rendered by `peg::render_expected`.
    e.message_ = "Syntax Error: error at " + std::to_string(line) + ":" + std::to_string(column) +
                 ": expected " + render_expected(e.expected_);
    return e;
}

ComposedIdentifierError ComposedIdentifierError::parse(std::string_view text) {
    ComposedIdentifierError e;
    e.kind_ = Kind::Parse;
    e.message_ = "Parse Error: " + std::string(text);
    return e;
}

std::ostream& operator<<(std::ostream& os, const ComposedIdentifierError& e) {
    return os << e.message();
}

std::expected<ComposedIdentifier, ComposedIdentifierError> parse_composed_identifier(std::string_view text) {
    // A successful parse fires `action<composed_identifier>` exactly once, so `done[0]` holds the
    // result.
    auto built = run<composed_identifier>(text);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::move(built->done[0]);
}

std::expected<ComposedIdentifier, ComposedIdentifierError> parse_composed_identifier_pattern(std::string_view text) {
    auto built = run<pattern>(text);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::move(built->done[0]);
}

std::expected<ComposedIdentifierMapping, ComposedIdentifierError> parse_composed_identifier_mapping(
    std::string_view text) {
    auto built = run<mapping>(text);
    if (!built) return std::unexpected(std::move(built.error()));
    // Left and right in the order they were matched.
    return ComposedIdentifierMapping{std::move(built->done[0]), std::move(built->done[1])};
}

}  // namespace kelvara::cid
