#include "micro_language/grammar.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

namespace kelvara::micro {

LanguageError LanguageError::syntax(ParseLocation where, std::set<std::string> expected) {
    std::string text;
    if (expected.empty()) {
        text = "<unreported>";
    } else if (expected.size() == 1) {
        text = *expected.begin();
    } else {
        text = "one of ";
        bool first = true;
        for (const auto& label : expected) {
            if (!first) text += ", ";
            first = false;
            text += label;
        }
    }
    LanguageError e("error at " + std::to_string(where.line) + ":" + std::to_string(where.column) + ": expected " + text);
    e.location_ = where;
    e.expected_ = std::move(expected);
    return e;
}

namespace {

ParseLocation locate(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t lf = before.rfind('\n');
    const std::string_view last = lf == std::string_view::npos ? before : before.substr(lf + 1);
    // A UTF-8 character starts at every byte that is not a continuation byte (10xxxxxx).
    const auto chars = static_cast<std::size_t>(
        std::count_if(last.begin(), last.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return {line, chars + 1, offset};
}

// Ends the parse at once: number conversions and the nesting bound.
struct Fatal {
    LanguageError error;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class T>
struct Parsed {
    T value;
    std::size_t height;  // levels of the built tree
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<ConditionTree, LanguageError> root() {
        try {
            ws();
            auto c = condition();
            if (c) {
                ws();
                if (pos_ == s_.size()) return std::move(c->value);
                fail(pos_, "EOF");
            }
        } catch (Fatal& f) {
            return std::unexpected(std::move(f.error));
        }
        return std::unexpected(LanguageError::syntax(locate(s_, failed_ ? farthest_ : 0), std::move(labels_)));
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    // Farthest failure of a token or labelled rule outside quiet rules, and the labels failing there.
    bool failed_ = false;
    std::size_t farthest_ = 0;
    std::set<std::string> labels_;
    int quiet_ = 0;
    std::size_t depth_ = 0;
    struct Memo {
        std::size_t end;
        std::optional<Parsed<Expr>> result;
    };
    std::unordered_map<std::size_t, Memo> expressions_;

    void fail(std::size_t at, std::string_view label) {
        if (quiet_ > 0) return;
        if (!failed_ || at > farthest_) {
            failed_ = true;
            farthest_ = at;
            labels_.clear();
        }
        if (at == farthest_) labels_.emplace(label);
    }

    [[noreturn]] void fatal(std::size_t at, const std::string& what) const {
        const ParseLocation where = locate(s_, at);
        throw Fatal{LanguageError("error at " + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + what)};
    }

    // Counts one level of parser recursion; refuses to go deeper than the bound.
    struct Nest {
        Parser& p;
        explicit Nest(Parser& parser) : p(parser) {
            if (++p.depth_ > kMaxNesting) p.nesting_error();
        }
        ~Nest() { --p.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };
    [[noreturn]] void nesting_error() const {
        fatal(pos_, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    std::size_t checked_height(std::size_t h) const {
        if (h > kMaxNesting) nesting_error();
        return h;
    }

    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
    }

    // A literal token; on failure its quoted text is reported as the label.
    bool lit(std::string_view token) {
        if (s_.substr(pos_, token.size()) == token) {
            pos_ += token.size();
            return true;
        }
        fail(pos_, "\"" + std::string(token) + "\"");
        return false;
    }
    // A keyword: the token not followed by a word character.
    bool kw(std::string_view token) {
        const std::size_t end = pos_ + token.size();
        if (s_.substr(pos_, token.size()) == token && (end >= s_.size() || !is_word(s_[end]))) {
            pos_ = end;
            return true;
        }
        fail(pos_, "\"" + std::string(token) + "\"");
        return false;
    }

    // ---- conditions

    std::optional<Parsed<ConditionTree>> condition() { return logic_level(LogicOp::Or); }

    std::optional<Parsed<ConditionTree>> logic_level(LogicOp op) {
        auto operand = [&] { return op == LogicOp::Or ? logic_level(LogicOp::And) : atom(); };
        auto left = operand();
        if (!left) return std::nullopt;
        const std::string_view upper = op == LogicOp::Or ? "OR" : "AND";
        const std::string_view lower = op == LogicOp::Or ? "or" : "and";
        for (;;) {
            const std::size_t save = pos_;
            ws();
            if (kw(upper) || kw(lower)) {
                ws();
                if (auto right = operand()) {
                    const std::size_t h = checked_height(1 + std::max(left->height, right->height));
                    left = Parsed<ConditionTree>{logic(op, std::move(left->value), std::move(right->value)), h};
                    continue;
                }
            }
            pos_ = save;
            return left;
        }
    }

    std::optional<Parsed<ConditionTree>> atom() {
        const std::size_t start = pos_;
        static constexpr std::pair<std::string_view, CompareOp> comparisons[] = {
            {"=", CompareOp::Eq}, {"<", CompareOp::Lt}, {"<=", CompareOp::Le}, {">", CompareOp::Gt}, {">=", CompareOp::Ge}};
        for (const auto& [token, op] : comparisons) {
            pos_ = start;
            ws();
            auto left = expression();
            if (!left) continue;
            ws();
            if (!lit(token)) continue;
            ws();
            auto right = expression();
            if (!right) continue;
            ws();
            const std::size_t h = checked_height(1 + std::max(left->height, right->height));
            return Parsed<ConditionTree>{compare(op, std::move(left->value), std::move(right->value)), h};
        }
        pos_ = start;
        if (kw("NOT") || kw("not")) {
            Nest nest(*this);
            ws();
            if (auto operand = atom()) {
                return Parsed<ConditionTree>{negate(std::move(operand->value)), checked_height(operand->height + 1)};
            }
        }
        pos_ = start;
        if (lit("(")) {
            Nest nest(*this);
            ws();
            if (auto inner = condition()) {
                ws();
                if (lit(")")) return inner;
            }
        }
        pos_ = start;
        if (kw("true")) return Parsed<ConditionTree>{boolean(true), 1};
        pos_ = start;
        if (kw("false")) return Parsed<ConditionTree>{boolean(false), 1};
        pos_ = start;
        return std::nullopt;
    }

    // ---- expressions

    // Memoised by start offset: the comparison alternatives read the same left operand again.
    std::optional<Parsed<Expr>> expression() {
        const std::size_t start = pos_;
        if (auto it = expressions_.find(start); it != expressions_.end()) {
            pos_ = it->second.end;
            return it->second.result;
        }
        auto result = sum();
        if (!result) {
            fail(start, "expression");
            pos_ = start;
        }
        expressions_.insert_or_assign(start, Memo{pos_, result});
        return result;
    }

    template <class Next>
    std::optional<Parsed<Expr>> left_assoc(Next next, std::pair<std::string_view, BinaryOp> a,
                                           std::pair<std::string_view, BinaryOp> b) {
        auto left = next();
        if (!left) return std::nullopt;
        for (;;) {
            const std::size_t save = pos_;
            bool done = true;
            for (const auto& [token, op] : {a, b}) {
                pos_ = save;
                ws();
                if (!lit(token)) continue;
                ws();
                if (auto right = next()) {
                    const std::size_t h = checked_height(1 + std::max(left->height, right->height));
                    left = Parsed<Expr>{binary(op, std::move(left->value), std::move(right->value)), h};
                    done = false;
                    break;
                }
            }
            if (done) {
                pos_ = save;
                return left;
            }
        }
    }

    std::optional<Parsed<Expr>> sum() {
        return left_assoc([this] { return product(); }, {"+", BinaryOp::Add}, {"-", BinaryOp::Sub});
    }
    std::optional<Parsed<Expr>> product() {
        return left_assoc([this] { return power(); }, {"*", BinaryOp::Mul}, {"/", BinaryOp::Div});
    }

    // Right-associative: the operands are read in a loop and folded from the right.
    std::optional<Parsed<Expr>> power() {
        auto first = primary();
        if (!first) return std::nullopt;
        std::vector<Parsed<Expr>> operands;
        operands.push_back(std::move(*first));
        for (;;) {
            const std::size_t save = pos_;
            ws();
            bool op = lit("**");
            if (!op) {
                pos_ = save;
                ws();
                op = lit("^");
            }
            if (op) {
                ws();
                if (auto next = primary()) {
                    operands.push_back(std::move(*next));
                    continue;
                }
            }
            pos_ = save;
            break;
        }
        Parsed<Expr> acc = std::move(operands.back());
        for (std::size_t i = operands.size() - 1; i-- > 0;) {
            const std::size_t h = checked_height(1 + std::max(acc.height, operands[i].height));
            acc = Parsed<Expr>{binary(BinaryOp::Pow, std::move(operands[i].value), std::move(acc.value)), h};
        }
        return acc;
    }

    std::optional<Parsed<Expr>> primary() {
        const std::size_t start = pos_;
        if (lit("(")) {
            Nest nest(*this);
            ws();
            if (auto inner = expression()) {
                ws();
                if (lit(")")) return inner;
            }
        }
        pos_ = start;
        if (auto name = identifier()) {
            ws();
            if (kw("of")) {
                ws();
                if (auto operand = composed_identifier()) {
                    ws();
                    if (kw("between")) {
                        ws();
                        if (auto begin = time_point()) {
                            ws();
                            if (kw("and")) {
                                ws();
                                if (auto end = time_point()) {
                                    return Parsed<Expr>{aggregation(std::string(*name), std::move(*operand),
                                                                    Window{std::move(*begin), std::move(*end)}),
                                                        1};
                                }
                            }
                        }
                    }
                }
            }
        }
        pos_ = start;
        if (auto name = identifier()) {
            ws();
            if (lit("(")) {
                Nest nest(*this);
                std::vector<Expr> args;
                std::size_t h = 1;
                const std::size_t before_first = pos_;
                ws();
                if (auto first = expression()) {
                    ws();
                    h = std::max(h, first->height + 1);
                    args.push_back(std::move(first->value));
                    for (;;) {
                        const std::size_t save = pos_;
                        if (lit(",")) {
                            ws();
                            if (auto next = expression()) {
                                ws();
                                h = std::max(h, next->height + 1);
                                args.push_back(std::move(next->value));
                                continue;
                            }
                        }
                        pos_ = save;
                        break;
                    }
                } else {
                    pos_ = before_first;
                }
                if (lit(")")) return Parsed<Expr>{call(std::string(*name), std::move(args)), checked_height(h)};
            }
        }
        pos_ = start;
        if (auto id = composed_identifier()) return Parsed<Expr>{Expr{IdentifierExpr{std::move(*id)}}, 1};
        pos_ = start;
        if (auto name = identifier()) return Parsed<Expr>{unchecked(std::string(*name), start), 1};
        pos_ = start;
        if (auto value = float_number()) return Parsed<Expr>{literal(*value), 1};
        pos_ = start;
        return std::nullopt;
    }

    // ---- time points

    std::optional<TimePoint> time_point() {
        const std::size_t start = pos_;
        if (lit("last_update")) return LastUpdate{};
        if (lit("t=t-1/365")) return DelayedCurrentTime{{TimeUnit::Kind::Days, 1}};
        if (lit("t=t-")) {
            ws();
            const std::size_t units = pos_;
            static constexpr std::pair<std::string_view, TimeUnit::Kind> names[] = {{"weeks(", TimeUnit::Kind::Weeks},
                                                                                    {"days(", TimeUnit::Kind::Days},
                                                                                    {"hours(", TimeUnit::Kind::Hours},
                                                                                    {"minutes(", TimeUnit::Kind::Minutes}};
            for (const auto& [token, kind] : names) {
                pos_ = units;
                if (!lit(token)) continue;
                ws();
                auto n = integer();
                if (!n) continue;
                ws();
                if (lit(")")) return DelayedCurrentTime{{kind, *n}};
            }
        }
        pos_ = start;
        if (lit("t=")) {
            ws();
            if (auto value = float_number()) return ExactTime{*value};
        }
        pos_ = start;
        if (lit("t")) return CurrentTime{};
        pos_ = start;
        return std::nullopt;
    }

    // ---- quiet rules: inside them only their own label is reported

    template <class F>
    auto quietly(std::string_view label, F rule) {
        const std::size_t start = pos_;
        ++quiet_;
        auto result = rule();
        --quiet_;
        if (!result) {
            pos_ = start;
            fail(start, label);
        }
        return result;
    }

    std::optional<std::string_view> identifier() {
        return quietly("identifier", [&]() -> std::optional<std::string_view> { return raw_identifier(); });
    }
    std::optional<std::string_view> raw_identifier() {
        const std::size_t start = pos_;
        if (pos_ >= s_.size() || !(is_alpha(s_[pos_]) || s_[pos_] == '_')) return std::nullopt;
        while (pos_ < s_.size() && is_word(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    std::optional<std::int64_t> to_i64(std::string_view text, std::string_view what) {
        std::int64_t v = 0;
        const char* b = text.data();
        const char* e = b + text.size();
        if (!text.empty() && *b == '+') ++b;
        const auto [ptr, ec] = std::from_chars(b, e, v);
        if (ec != std::errc() || ptr != e) {
            throw Fatal{LanguageError("while parsing " + std::string(what) + " number '" + std::string(text) + "'",
                                      ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                           : "invalid digit found in string")};
        }
        return v;
    }

    std::optional<std::int64_t> integer() {
        return quietly("integer", [&]() -> std::optional<std::int64_t> {
            const std::size_t start = pos_;
            if (pos_ < s_.size() && s_[pos_] == '0') {
                ++pos_;
            } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
                while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
            } else {
                return std::nullopt;
            }
            return to_i64(s_.substr(start, pos_ - start), "integer");
        });
    }

    std::optional<std::int64_t> relative_integer() {
        return quietly("relative integer", [&]() -> std::optional<std::int64_t> {
            const std::size_t start = pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!integer()) return std::nullopt;
            return to_i64(s_.substr(start, pos_ - start), "relative integer");
        });
    }

    std::optional<Decimal> float_number() {
        return quietly("float", [&]() -> std::optional<Decimal> {
            const std::size_t start = pos_;
            if (!relative_integer()) return std::nullopt;
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
            }
            if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
                const std::size_t letter = pos_;
                ++pos_;
                if (!relative_integer()) pos_ = letter;
            }
            const std::string_view text = s_.substr(start, pos_ - start);
            auto value = Decimal::from_text(text);
            if (!value) {
                throw Fatal{LanguageError("while parsing float number '" + std::string(text) + "'", value.error().message())};
            }
            return *value;
        });
    }

    // ---- composed identifiers

    std::optional<RawIdentifier> composed_identifier() {
        const std::size_t start = pos_;
        auto name = quietly("composed identifier", [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
            if (pos_ < s_.size() && s_[pos_] == '@') ++pos_;
            const std::size_t name_start = pos_;
            if (!component()) return std::nullopt;
            std::size_t count = 1;
            for (;;) {
                const std::size_t save = pos_;
                if (pos_ < s_.size() && s_[pos_] == '.') {
                    ++pos_;
                    if (component()) {
                        ++count;
                        continue;
                    }
                }
                pos_ = save;
                break;
            }
            if (count < 2) return std::nullopt;
            return std::pair{name_start, pos_};
        });
        if (!name) {
            fail(start, "composed identifier");
            return std::nullopt;
        }
        RawIdentifier id{std::string(s_.substr(name->first, name->second - name->first)), {}, name->first};
        const std::size_t after = pos_;
        if (auto options = metric_options()) {
            id.options = std::move(*options);
        } else {
            pos_ = after;
        }
        return id;
    }

    bool component() {
        if (raw_identifier()) return true;
        if (s_.substr(pos_, 2) != "0x") return false;
        std::size_t i = pos_ + 2;
        while (i < s_.size() && i < pos_ + 42 && is_xdigit(s_[i])) ++i;
        if (i != pos_ + 42) return false;
        pos_ = i;
        return true;
    }

    std::optional<std::vector<MetricOption>> metric_options() {
        const std::size_t start = pos_;
        auto body = [&]() -> std::optional<std::vector<MetricOption>> {
            if (!lit(":{")) return std::nullopt;
            ws();
            std::vector<MetricOption> options;
            if (auto first = metric_option()) {
                options.push_back(std::move(*first));
                for (;;) {
                    const std::size_t save = pos_;
                    ws();
                    if (s_.substr(pos_, 1) == ",") {
                        ++pos_;
                        ws();
                        if (auto next = metric_option()) {
                            options.push_back(std::move(*next));
                            continue;
                        }
                    } else {
                        fail(pos_, "option separator ','");
                    }
                    pos_ = save;
                    break;
                }
            }
            ws();
            if (s_.substr(pos_, 1) != "}") {
                fail(pos_, "end of option '}'");
                return std::nullopt;
            }
            ++pos_;
            return options;
        };
        auto result = body();
        if (!result) {
            pos_ = start;
            fail(start, "metric options");
        }
        return result;
    }

    std::optional<MetricOption> metric_option() {
        return quietly("metric option", [&]() -> std::optional<MetricOption> {
            const std::size_t start = pos_;
            if (auto name = raw_identifier()) {
                ws();
                if (pos_ < s_.size() && s_[pos_] == '=') {
                    ++pos_;
                    ws();
                    if (auto v = value()) return MetricOption{std::string(*name), std::string(*v)};
                }
            }
            pos_ = start;
            if (auto v = value()) return MetricOption{std::nullopt, std::string(*v)};
            return std::nullopt;
        });
    }

    std::optional<std::string_view> value() {
        const std::size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '"') {
            const std::size_t close = s_.find('"', pos_ + 1);
            if (close != std::string_view::npos) {
                pos_ = close + 1;
                return s_.substr(start + 1, close - start - 1);
            }
        }
        pos_ = start;
        return raw_identifier();
    }
};

}  // namespace

std::expected<ConditionTree, LanguageError> parse_condition_text(std::string_view text) { return Parser(text).root(); }

}  // namespace kelvara::micro
