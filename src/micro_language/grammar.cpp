/*
 * Parses condition text into a ConditionTree with a PEG grammar on PEGTL, and builds the syntax
 * error value. The first run applies actions that push partial results onto the Builder's stacks.
 * The control template takes those pushes back when a rule fails, bounds nesting and remembers
 * expressions by where they start. A failed number conversion, or nesting past the bound, throws
 * Fatal and ends the parse at once. On an ordinary failure the text is parsed again without
 * actions, to collect the labels that failed at the farthest offset.
 */
#include "micro_language/grammar.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <tao/pegtl.hpp>

#include "support/invariant.hpp"
#include "support/peg_labels.hpp"

namespace kelvara::micro {

// The location and the unrendered label set are kept beside the rendered message, so callers can
// read them without parsing the text.
LanguageError LanguageError::syntax(ParseLocation where, std::set<std::string> expected) {
    LanguageError e("error at " + std::to_string(where.line) + ":" + std::to_string(where.column) + ": expected " +
                    peg::render_expected(expected));
    e.location_ = where;
    e.expected_ = std::move(expected);
    return e;
}

namespace {

namespace pegtl = tao::pegtl;
using peg::keyword;
using peg::token;

// ---------------------------------------------------------------------------------------------
// Grammar. Alternatives are tried in the order written; a failing alternative consumes nothing and
// repetitions never give back what they matched. Literal tokens report themselves in double quotes
// when they fail; rules with a `label` report it; `quiet` rules report only their own label. Rules
// marked `nests` count one level of nesting while they run (see kMaxNesting).

struct ws : pegtl::star<pegtl::one<' ', '\t', '\n'>> {};

// A letter or underscore, then letters, digits or underscores: 'x1_' matches, '1x' does not.
struct word
    : pegtl::seq<pegtl::ranges<'a', 'z', 'A', 'Z', '_'>, pegtl::star<pegtl::ranges<'a', 'z', 'A', 'Z', '0', '9', '_'>>> {
};

// Marks a rule for the nesting count: control::run raises the builder's depth while the rule runs
// and ends the parse with a Fatal once the depth passes kMaxNesting.
template <class Rule>
struct nested : Rule {
    static constexpr bool nests = true;
};

// ---- numbers

struct integer : pegtl::sor<pegtl::one<'0'>, pegtl::seq<pegtl::range<'1', '9'>, pegtl::star<pegtl::digit>>> {
    // No leading zeros: on '007' this rule matches only the first '0' and leaves '07' for what
    // follows.
    static constexpr std::string_view label = "integer";
    static constexpr bool quiet = true;
};
// A sign is part of number text only where an operand starts: '-3 > 0' reads a literal -3, while
// in '1 -3' the sum rule has already taken '-' as subtraction.
struct relative_integer : pegtl::seq<pegtl::opt<pegtl::one<'+', '-'>>, integer> {
    static constexpr std::string_view label = "relative integer";
    static constexpr bool quiet = true;
};
// The fraction may be empty, so '1.' is a float; the exponent takes a sign, as in '2.5e-3'.
struct float_number : pegtl::seq<relative_integer,
                                 pegtl::opt<pegtl::one<'.'>, pegtl::star<pegtl::digit>>,
                                 pegtl::opt<pegtl::one<'e', 'E'>, relative_integer>> {
    static constexpr std::string_view label = "float";
    static constexpr bool quiet = true;
};

struct identifier : word {
    static constexpr std::string_view label = "identifier";
    static constexpr bool quiet = true;
};

// ---- composed identifiers (the condition language's own form)

struct address : pegtl::seq<pegtl::string<'0', 'x'>, pegtl::rep<40, pegtl::xdigit>> {};
// word is tried first and cannot start with a digit, so an address component ('0x' and forty hex
// digits) falls through to the second alternative.
struct component : pegtl::sor<word, address> {};
// At least two components, so a composed name always holds a dot; a single word is left to the
// identifier rules.
struct dotted_name : pegtl::seq<component, pegtl::plus<pegtl::one<'.'>, component>> {};
struct composed_name : pegtl::seq<pegtl::opt<pegtl::one<'@'>>, dotted_name> {
    static constexpr std::string_view label = "composed identifier";
    static constexpr bool quiet = true;
};

// Any run of characters other than a double quote, with no escapes; the action receives the text
// between the quotes, so an empty pair gives an empty value.
struct quoted_text : pegtl::star<pegtl::not_one<'"'>> {};
struct word_value : word {};
struct value : pegtl::sor<pegtl::seq<pegtl::one<'"'>, quoted_text, pegtl::one<'"'>>, word_value> {
    static constexpr std::string_view label = "value";
    static constexpr bool quiet = true;
};
struct option_name : word {};
// On 'a = b', option_name and then word_value fill the builder's slots before this rule's action
// reads them; a bare 'b' first matches option_name here, fails at the missing '=', and then
// matches as positional.
struct named_option : pegtl::seq<option_name, ws, pegtl::one<'='>, ws, value> {};
struct positional_option : value {};
struct metric_option : pegtl::sor<named_option, positional_option> {
    static constexpr std::string_view label = "metric option";
    static constexpr bool quiet = true;
};
struct option_separator_char : pegtl::one<','> {
    static constexpr std::string_view label = "option separator ','";
};
struct option_separator : pegtl::seq<ws, option_separator_char, ws> {};
struct options_open : token<':', '{'> {};
struct options_close : pegtl::one<'}'> {
    static constexpr std::string_view label = "end of option '}'";
};
// The option list may be empty, as in 'x.y:{}', and options are separated by commas with optional
// whitespace around them.
struct metric_options : pegtl::seq<options_open,
                                   ws,
                                   pegtl::opt<metric_option, pegtl::star<option_separator, metric_option>>,
                                   ws,
                                   options_close> {
    static constexpr std::string_view label = "metric options";
};
struct composed_identifier : pegtl::seq<composed_name, pegtl::opt<metric_options>> {
    static constexpr std::string_view label = "composed identifier";
};

// ---- time points

struct tp_last_update : token<'l', 'a', 's', 't', '_', 'u', 'p', 'd', 'a', 't', 'e'> {};
struct tp_one_day : token<'t', '=', 't', '-', '1', '/', '3', '6', '5'> {};
struct tp_weeks : token<'w', 'e', 'e', 'k', 's', '('> {};
struct tp_days : token<'d', 'a', 'y', 's', '('> {};
struct tp_hours : token<'h', 'o', 'u', 'r', 's', '('> {};
struct tp_minutes : token<'m', 'i', 'n', 'u', 't', 'e', 's', '('> {};
// The count is an unsigned integer, so 'days( 3 )' matches while 'days(-3)' and 'days(1.5)' do
// not.
template <class Unit>
struct tp_unit : pegtl::seq<Unit, ws, integer, ws, token<')'>> {};
struct tp_delayed : pegtl::seq<token<'t', '=', 't', '-'>,
                               ws,
                               pegtl::sor<tp_unit<tp_weeks>, tp_unit<tp_days>, tp_unit<tp_hours>, tp_unit<tp_minutes>>> {};
struct tp_exact : pegtl::seq<token<'t', '='>, ws, float_number> {};
struct tp_current : token<'t'> {};
// tp_current has to come last: tried earlier, its lone 't' would match the start of 't=...' and
// the sor would stop there, leaving '=...' unread.
struct time_point : pegtl::sor<tp_last_update, tp_one_day, tp_delayed, tp_exact, tp_current> {};

// ---- expressions

struct expression;

struct paren_expression : pegtl::seq<token<'('>, nested<pegtl::seq<ws, expression, ws, token<')'>>>> {};
// Reads '<name> of <composed identifier> between <point> and <point>', as in 'f of a.b between
// t=t-days(7) and t'; this 'and' belongs to the aggregation, not to a conjunction.
struct aggregation : pegtl::seq<identifier,
                                ws,
                                keyword<'o', 'f'>,
                                ws,
                                composed_identifier,
                                ws,
                                keyword<'b', 'e', 't', 'w', 'e', 'e', 'n'>,
                                ws,
                                time_point,
                                ws,
                                keyword<'a', 'n', 'd'>,
                                ws,
                                time_point> {};
// A rule of its own so that its action can mark where the arguments begin on the expression stack.
struct call_open : token<'('> {};
// There may be no arguments, as in 'f()'; whitespace is allowed around each argument.
struct call_arguments : pegtl::opt<ws, expression, ws, pegtl::star<token<','>, ws, expression, ws>> {};
struct call : pegtl::seq<identifier, ws, call_open, nested<pegtl::seq<call_arguments, token<')'>>>> {};
struct identifier_expression : pegtl::seq<composed_identifier> {};
struct word_expression : pegtl::seq<identifier> {};
struct literal_expression : pegtl::seq<float_number> {};
// Order matters: aggregation and call begin with the word that word_expression would take, and a
// composed name begins with a word, so the longer forms are tried first.
struct primary
    : pegtl::sor<paren_expression, aggregation, call, identifier_expression, word_expression, literal_expression> {};

// Matches without consuming anything; its action records the expression stack size before the
// first operand, and a failed power's rollback removes that mark again.
struct power_start : pegtl::success {};
// '**' and '^' are the same operator; '**' is tried here before product looks for a single '*', so
// 'a ** b' is a power and 'a * b' falls through to product.
struct power_tail : pegtl::seq<ws, pegtl::sor<token<'*', '*'>, token<'^'>>, ws, primary> {};
struct power : pegtl::seq<power_start, primary, pegtl::star<power_tail>> {};

// K selects the operator for this tail's action. Each tail folds into the entry below as soon as
// it is read, so chains group to the left: '8 - 2 - 1' gives (8 - 2) - 1.
template <class Op, class Operand, BinaryOp K>
struct binary_tail : pegtl::seq<ws, Op, ws, Operand> {};
struct product : pegtl::seq<power,
                            pegtl::star<pegtl::sor<binary_tail<token<'*'>, power, BinaryOp::Mul>,
                                                   binary_tail<token<'/'>, power, BinaryOp::Div>>>> {};
// Sums over products over powers give the usual precedence: '1 + 2 * 3 ^ 2' reads as 1 + (2 * (3 ^
// 2)).
struct sum : pegtl::seq<product,
                        pegtl::star<pegtl::sor<binary_tail<token<'+'>, product, BinaryOp::Add>,
                                               binary_tail<token<'-'>, product, BinaryOp::Sub>>>> {};
struct expression : sum {
    static constexpr std::string_view label = "expression";
};

// ---- conditions

struct condition;
struct atom;

template <class Op, CompareOp K>
struct comparison : pegtl::seq<ws, expression, ws, Op, ws, expression, ws> {};
// NOT applies to a single atom, so 'NOT a = b AND c = d' negates only a = b; the keyword is
// accepted in all upper or all lower case.
struct negation : pegtl::seq<pegtl::sor<keyword<'N', 'O', 'T'>, keyword<'n', 'o', 't'>>, nested<pegtl::seq<ws, atom>>> {};
struct paren_condition : pegtl::seq<token<'('>, nested<pegtl::seq<ws, condition, ws, token<')'>>>> {};
struct true_literal : keyword<'t', 'r', 'u', 'e'> {};
struct false_literal : keyword<'f', 'a', 'l', 's', 'e'> {};
// '<' is tried before '<=': on 'a <= b' it matches '<', fails to read an expression at '= b' and
// is taken back, and '<=' then runs with the remembered left side. Comparisons come before
// paren_condition, so '(a) > b' is a comparison and '(a > b)' falls to paren_condition. Only
// lowercase true and false are accepted.
struct atom : pegtl::sor<comparison<token<'='>, CompareOp::Eq>,
                         comparison<token<'<'>, CompareOp::Lt>,
                         comparison<token<'<', '='>, CompareOp::Le>,
                         comparison<token<'>'>, CompareOp::Gt>,
                         comparison<token<'>', '='>, CompareOp::Ge>,
                         negation,
                         paren_condition,
                         true_literal,
                         false_literal> {};

template <class Upper, class Lower, class Operand, LogicOp K>
struct logic_tail : pegtl::seq<ws, pegtl::sor<Upper, Lower>, ws, Operand> {};
// AND binds tighter than OR: 'a = 1 OR b = 2 AND c = 3' reads as a = 1 OR (b = 2 AND c = 3).
struct conjunction
    : pegtl::seq<atom, pegtl::star<logic_tail<keyword<'A', 'N', 'D'>, keyword<'a', 'n', 'd'>, atom, LogicOp::And>>> {};
struct condition
    : pegtl::seq<conjunction, pegtl::star<logic_tail<keyword<'O', 'R'>, keyword<'o', 'r'>, conjunction, LogicOp::Or>>> {};

struct end_of_text : pegtl::eof {
    static constexpr std::string_view label = "EOF";
};
// Leading and trailing whitespace is allowed; text left over that no rule takes fails end_of_text,
// whose label is 'EOF'.
struct root : pegtl::seq<ws, condition, ws, end_of_text> {};

// ---------------------------------------------------------------------------------------------
// Building the tree. Actions push what their rule built onto the builder's stacks; a rule that
// fails takes back everything pushed while it ran, so an alternative that fails late leaves nothing
// behind. Only real nesting is bounded (parentheses, NOT, calls: the `nests` rules, kMaxNesting
// levels); chains of operators at one level (a AND b AND …, 1 + 2 + …) are not, and every walk of
// the tree follows them with a stack of its own.

// Ends the parse at once: number conversions and the nesting bound.
struct Fatal {
    LanguageError error;
};

template <class T>
struct Built {
    T value;
};

struct Builder {
    // The whole input, from which input positions are turned into offsets and line and column
    // pairs.
    std::string_view text;
    std::size_t depth = 0;

    std::vector<Built<ConditionTree>> conditions;
    std::vector<Built<Expr>> expressions;
    std::vector<std::pair<std::string_view, std::size_t>> names;  // identifier text and offset
    std::vector<RawIdentifier> identifiers;
    std::vector<MetricOption> options;
    std::vector<TimePoint> points;
    std::vector<std::int64_t> integers;
    std::vector<Decimal> decimals;
    std::vector<std::size_t> marks;  // where the arguments of a call, the operands of a power or the options begin
    // Single slots rather than stacks: each option writes them just before its action reads them,
    // so they are outside Mark and need no rollback.
    std::string_view option_name;
    std::string_view option_value;

    struct Remembered {
        bool matched = false;
        std::size_t end = 0;
        std::optional<Built<Expr>> built;  // when actions run
    };
    std::unordered_map<std::size_t, Remembered> remembered;  // expressions by start and nesting depth

    struct Mark {
        std::size_t conditions, expressions, names, identifiers, options, points, integers, decimals, marks;
    };
    Mark mark() const {
        return {conditions.size(), expressions.size(), names.size(), identifiers.size(), options.size(), points.size(),
                integers.size(), decimals.size(), marks.size()};
    }
    void rollback(const Mark& m) {
        truncate(conditions, m.conditions);
        truncate(expressions, m.expressions);
        truncate(names, m.names);
        truncate(identifiers, m.identifiers);
        truncate(options, m.options);
        truncate(points, m.points);
        truncate(integers, m.integers);
        truncate(decimals, m.decimals);
        truncate(marks, m.marks);
    }
    template <class T>
    static void truncate(std::vector<T>& v, std::size_t n) {
        if (v.size() > n) v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    }

    // Throws instead of returning, so an error raised inside any action ends the parse at once;
    // parse_condition_text catches it.
    [[noreturn]] void fatal(std::size_t at, const std::string& what) const {
        const auto [line, column] = peg::line_and_column(text, at);
        throw Fatal{LanguageError("error at " + std::to_string(line) + ":" + std::to_string(column) + ": " + what)};
    }
    [[noreturn]] void nesting_error(std::size_t at) const {
        fatal(at, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }

    // Callers pop only values pushed by sub-rules of the rule whose action is running, and those
    // have matched by then.
    template <class T>
    static T pop(std::vector<T>& v) {
        T out = std::move(v.back());
        v.pop_back();
        return out;
    }
};

template <class Rule>
concept NestingRule = requires { Rule::nests; };

// Every rule: the nesting count of `nests` rules, and taking back what a failing rule pushed.
// Expressions are remembered by where they start (and at which nesting depth): the comparison
// alternatives, and a parenthesised condition after them, read the same operand again. A repeated
// read gives what the first one gave, so remembering changes no result, labels included.
template <class Rule>
struct control : peg::label_control<Rule> {
    template <pegtl::apply_mode A,
              pegtl::rewind_mode M,
              template <class...> class Action,
              template <class...> class Control,
              class ParseInput>
    static bool match(ParseInput& in, peg::LabelTracker& tracker, Builder& b) {
        if constexpr (std::is_same_v<Rule, expression>) {
            const std::size_t start = in.byte();
            // Packs the start offset and the depth into one key. The depth never exceeds
            // kMaxNesting while an expression runs, so distinct pairs get distinct keys. A result
            // from one depth is never reused at another, where the nesting bound could apply
            // differently.
            const std::size_t key = start * (kMaxNesting + 2) + b.depth;
            if (const auto it = b.remembered.find(key); it != b.remembered.end()) {
                // A remembered failure fails again at the same start and reports the expression
                // label there.
                if (!it->second.matched) {
                    tracker.fail(start, Rule::label);
                    return false;
                }
                // In action mode the copy kept from the first read is pushed, and the input skips
                // exactly what that read consumed.
                if constexpr (A == pegtl::apply_mode::action) b.expressions.push_back(*it->second.built);
                in.bump(it->second.end - start);
                return true;
            }
            const bool ok = run<A, M, Action, Control>(in, tracker, b);
            Builder::Remembered r{ok, in.byte(), {}};
            if (ok && A == pegtl::apply_mode::action) r.built = b.expressions.back();
            b.remembered.emplace(key, std::move(r));
            return ok;
        } else {
            return run<A, M, Action, Control>(in, tracker, b);
        }
    }

    template <pegtl::apply_mode A,
              pegtl::rewind_mode M,
              template <class...> class Action,
              template <class...> class Control,
              class ParseInput>
    static bool run(ParseInput& in, peg::LabelTracker& tracker, Builder& b) {
        // The bound is checked as the level opens: with the depth already at kMaxNesting, one more
        // nested rule throws.
        if constexpr (NestingRule<Rule>) {
            if (++b.depth > kMaxNesting) b.nesting_error(in.byte());
        }
        const Builder::Mark m = b.mark();
        const bool ok = peg::label_control<Rule>::template match<A, M, Action, Control>(in, tracker, b);
        if (!ok) b.rollback(m);
        if constexpr (NestingRule<Rule>) --b.depth;
        return ok;
    }
};

template <class Input>
std::string_view text_of(const Input& in) {
    return {in.begin(), in.size()};
}
template <class Input>
std::size_t start_of(const Input& in, const Builder& b) {
    return static_cast<std::size_t>(in.begin() - b.text.data());
}
template <class Input>
std::size_t end_of(const Input& in, const Builder& b) {
    return static_cast<std::size_t>(in.end() - b.text.data());
}

std::int64_t to_i64(std::string_view text, std::string_view what) {
    std::int64_t v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars rejects a leading '+', so it is skipped; a '-' is left for from_chars to
    // read.
    if (!text.empty() && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // Out-of-range text, such as '9223372036854775808' (one past the int64 maximum), gives the
    // 'too large' cause; any other failure, or text left unread, gives the 'invalid digit' cause.
    if (ec != std::errc() || ptr != last) {
        throw Fatal{LanguageError("while parsing " + std::string(what) + " number '" + std::string(text) + "'",
                                  ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                       : "invalid digit found in string")};
    }
    return v;
}

template <class Rule>
struct action : pegtl::nothing<Rule> {};

template <>
struct action<integer> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        // Each push is popped by the enclosing rule: relative_integer inside number text, or
        // tp_unit's action for a time-unit count.
        b.integers.push_back(to_i64(text_of(in), "integer"));
    }
};
template <>
struct action<relative_integer> {
    // Only the range check is wanted here: the signed text is converted to report overflow, while
    // float_number takes its value from the whole text, so this integer part's pushed value is
    // removed.
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        (void)to_i64(text_of(in), "relative integer");
        b.integers.pop_back();  // its integer part's value
    }
};
template <>
struct action<float_number> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        const std::string_view text = text_of(in);
        auto value = Decimal::from_text(text);
        if (!value) throw Fatal{LanguageError("while parsing float number '" + std::string(text) + "'", value.error().message())};
        b.decimals.push_back(*value);
    }
};
template <>
struct action<identifier> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        // Pushed on every match, including names used later by aggregation and call; each of those
        // actions pops its own, and a failed enclosing rule's rollback removes the rest.
        b.names.emplace_back(text_of(in), start_of(in, b));
    }
};

template <>
struct action<dotted_name> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        // The options start empty; the metric_options action fills this entry as the most recent
        // identifier.
        b.identifiers.push_back(RawIdentifier{std::string(text_of(in)), {}, start_of(in, b)});
    }
};
template <>
struct action<option_name> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        b.option_name = text_of(in);
    }
};
template <>
struct action<quoted_text> {
    template <class Input>
    static void apply(const Input& in, peg::LabelTracker&, Builder& b) {
        b.option_value = text_of(in);
    }
};
// A bare word value fills the same slot as quoted text, so both value forms reach the option
// actions in the same way.
template <>
struct action<word_value> : action<quoted_text> {};
template <>
struct action<named_option> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.options.push_back(MetricOption{std::string(b.option_name), std::string(b.option_value)});
    }
};
template <>
struct action<positional_option> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.options.push_back(MetricOption{std::nullopt, std::string(b.option_value)});
    }
};
template <>
struct action<options_open> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.marks.push_back(b.options.size());
    }
};
template <>
struct action<metric_options> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Moves the options read since ':{' into the identifier that dotted_name pushed just
        // before, then drops them from the stack: 'a.b:{x, k="v"}' gives a positional x and a
        // named k.
        const std::size_t first = Builder::pop(b.marks);
        auto& target = b.identifiers.back().options;
        target.assign(std::make_move_iterator(b.options.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(b.options.end()));
        Builder::truncate(b.options, first);
    }
};

template <>
struct action<tp_last_update> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.points.emplace_back(LastUpdate{});
    }
};
template <>
struct action<tp_one_day> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.points.emplace_back(DelayedCurrentTime{{TimeUnit::Kind::Days, 1}});
    }
};
template <class Unit>
struct unit_action {
    // Chosen at compile time from the unit token; minutes is the remaining case.
    static constexpr TimeUnit::Kind kind = std::is_same_v<Unit, tp_weeks>  ? TimeUnit::Kind::Weeks
                                           : std::is_same_v<Unit, tp_days> ? TimeUnit::Kind::Days
                                           : std::is_same_v<Unit, tp_hours> ? TimeUnit::Kind::Hours
                                                                             : TimeUnit::Kind::Minutes;
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Pops the count pushed by the integer inside tp_unit.
        b.points.emplace_back(DelayedCurrentTime{{kind, Builder::pop(b.integers)}});
    }
};
template <class Unit>
struct action<tp_unit<Unit>> : unit_action<Unit> {};
template <>
struct action<tp_exact> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.points.emplace_back(ExactTime{Builder::pop(b.decimals)});
    }
};
template <>
struct action<tp_current> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.points.emplace_back(CurrentTime{});
    }
};

template <>
struct action<aggregation> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Popped in reverse of the order matched: the end point, the begin point, the composed
        // operand, then the aggregation's name.
        TimePoint end = Builder::pop(b.points);
        TimePoint begin = Builder::pop(b.points);
        RawIdentifier operand = Builder::pop(b.identifiers);
        const auto name = Builder::pop(b.names);
        b.expressions.push_back(
            {micro::aggregation(std::string(name.first), std::move(operand), Window{std::move(begin), std::move(end)})});
    }
};
template <>
struct action<call_open> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Marks the expression stack before the arguments, so a call nested inside the arguments
        // keeps its own range.
        b.marks.push_back(b.expressions.size());
    }
};
template <>
struct action<call> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Arguments are taken in source order, from the mark up to the top: for 'f(1, g(2))' the
        // stack holds 1 and the already-built g(2) above f's mark.
        const std::size_t first = Builder::pop(b.marks);
        std::vector<Expr> args;
        args.reserve(b.expressions.size() - first);
        for (std::size_t i = first; i < b.expressions.size(); ++i) args.push_back(std::move(b.expressions[i].value));
        Builder::truncate(b.expressions, first);
        const auto name = Builder::pop(b.names);
        b.expressions.push_back({micro::call(std::string(name.first), std::move(args))});
    }
};
template <>
struct action<identifier_expression> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.expressions.push_back({Expr{IdentifierExpr{Builder::pop(b.identifiers)}}});
    }
};
template <>
struct action<word_expression> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        const auto name = Builder::pop(b.names);
        b.expressions.push_back({unchecked(std::string(name.first), name.second)});
    }
};
template <>
struct action<literal_expression> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.expressions.push_back({literal(Builder::pop(b.decimals))});
    }
};

template <>
struct action<power_start> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.marks.push_back(b.expressions.size());
    }
};
// Right-associative: the operands are folded from the right once all are read.
template <>
struct action<power> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // For 'a ^ b ^ c' the stack above the mark holds a, b and c; c and b fold to b ^ c, then a
        // to a ^ (b ^ c); a single operand stays as it is.
        const std::size_t first = Builder::pop(b.marks);
        while (b.expressions.size() > first + 1) {
            Built<Expr> right = Builder::pop(b.expressions);
            Built<Expr>& left = b.expressions.back();
            left = {binary(BinaryOp::Pow, std::move(left.value), std::move(right.value))};
        }
    }
};
template <class Op, class Operand, BinaryOp K>
struct action<binary_tail<Op, Operand, K>> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        Built<Expr> right = Builder::pop(b.expressions);
        Built<Expr>& left = b.expressions.back();
        left = {binary(K, std::move(left.value), std::move(right.value))};
    }
};

template <class Op, CompareOp K>
struct action<comparison<Op, K>> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        Built<Expr> right = Builder::pop(b.expressions);
        Built<Expr> left = Builder::pop(b.expressions);
        b.conditions.push_back({compare(K, std::move(left.value), std::move(right.value))});
    }
};
template <>
struct action<negation> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Replaces the atom's result on top of the stack with its negation; no new entry is
        // pushed.
        Built<ConditionTree>& operand = b.conditions.back();
        operand = {negate(std::move(operand.value))};
    }
};
template <>
struct action<true_literal> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.conditions.push_back({boolean(true)});
    }
};
template <>
struct action<false_literal> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        b.conditions.push_back({boolean(false)});
    }
};
template <class Upper, class Lower, class Operand, LogicOp K>
struct action<logic_tail<Upper, Lower, Operand, K>> {
    template <class Input>
    static void apply(const Input&, peg::LabelTracker&, Builder& b) {
        // Each tail folds into the entry below as soon as it is read, so 'p AND q AND r' gives (p
        // AND q) AND r.
        Built<ConditionTree> right = Builder::pop(b.conditions);
        Built<ConditionTree>& left = b.conditions.back();
        left = {logic(K, std::move(left.value), std::move(right.value))};
    }
};

using Input = pegtl::memory_input<pegtl::tracking_mode::lazy, pegtl::eol::lf>;

}  // namespace

std::expected<ConditionTree, LanguageError> parse_condition_text(std::string_view text) {
    peg::LabelTracker tracker;
    try {
        Builder builder;
        builder.text = text;
        Input in(text.data(), text.data() + text.size(), "");
        // On success the whole condition is the single entry left on the condition stack.
        if (pegtl::parse<root, action, control>(in, tracker, builder)) return std::move(builder.conditions.back().value);
    } catch (Fatal& f) {
        return std::unexpected(std::move(f.error));
    }
    // Second run, without actions: collects the labels that fail at the farthest offset.
    tracker.collecting = true;
    {
        // A fresh builder, so nothing remembered by the first run is replayed and each expression
        // is read again for its labels.
        Builder unused;
        unused.text = text;
        Input in(text.data(), text.data() + text.size(), "");
        if (pegtl::parse<root, pegtl::nothing, control, pegtl::apply_mode::nothing>(in, tracker, unused)) {
            invariant_failure("Parser is nondeterministic: succeeded when reparsing for error position");
        }
    }
    // With no failure recorded, the error points at offset 0.
    const std::size_t offset = tracker.failed ? tracker.farthest : 0;
    const auto [line, column] = peg::line_and_column(text, offset);
    return std::unexpected(LanguageError::syntax(ParseLocation{line, column, offset}, std::move(tracker.labels)));
}

}  // namespace kelvara::micro
