#include "micro_language/tree.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "record/read_error.hpp"

namespace kelvara::micro {

std::uint64_t Expr::declared_index() const {
    switch (node.index()) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2 + static_cast<std::uint64_t>(std::get<BinaryExpr>(node).op);
    case 3: return 7;
    default: return 8;
    }
}

std::uint64_t ConditionTree::declared_index() const {
    switch (node.index()) {
    case 0: return static_cast<std::uint64_t>(std::get<CompareNode>(node).op);
    case 1: return static_cast<std::uint64_t>(std::get<LogicNode>(node).op);
    case 2: return 8;
    default: return 9;
    }
}

Expr literal(Decimal value) { return Expr{LiteralExpr{value}}; }
Expr unchecked(std::string name, std::uint64_t position, std::vector<MetricOption> options) {
    return Expr{IdentifierExpr{RawIdentifier{std::move(name), std::move(options), position}}};
}
Expr binary(BinaryOp op, Expr left, Expr right) { return Expr{BinaryExpr{op, std::move(left), std::move(right)}}; }
Expr call(std::string name, std::vector<Expr> args) { return Expr{CallExpr{std::move(name), std::move(args)}}; }
Expr aggregation(std::string function, IdentifierKind operand, Window window) {
    return Expr{AggregationExpr{std::move(function), OperandIdentifier{std::move(operand)}, std::move(window)}};
}
ConditionTree compare(CompareOp op, Expr left, Expr right) {
    return ConditionTree{CompareNode{op, std::move(left), std::move(right)}};
}
ConditionTree logic(LogicOp op, ConditionTree left, ConditionTree right) {
    return ConditionTree{LogicNode{op, std::move(left), std::move(right)}};
}
ConditionTree negate(ConditionTree operand) { return ConditionTree{NotNode{std::move(operand)}}; }
ConditionTree boolean(bool value) { return ConditionTree{BoolLiteral{value}}; }

namespace {

// Joins pieces by appending (g++ 12 reports a false -Wrestrict on literal + string chains).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view part : parts) n += part.size();
    std::string out;
    out.reserve(n);
    for (std::string_view part : parts) out.append(part);
    return out;
}

// A decimal as a float literal of the grammar, whose integer part must fit 64 bits: long integer
// parts are written with one digit before the point and an exponent.
std::string literal_text(const Decimal& d) {
    std::string s = d.to_string();
    const bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    const std::size_t point = digits.find('.');
    const std::string int_part = digits.substr(0, point);
    if (int_part.size() <= 18) return s;
    const std::string frac = point == std::string::npos ? "" : digits.substr(point + 1);
    return cat({negative ? "-" : "", std::string_view(int_part).substr(0, 1), ".", std::string_view(int_part).substr(1),
                frac, "e", std::to_string(int_part.size() - 1)});
}

std::string identifier_text(const IdentifierKind& id) {
    if (const auto* raw = std::get_if<RawIdentifier>(&id)) {
        std::string out = raw->name;
        if (!raw->options.empty()) {
            out += ":{";
            for (std::size_t i = 0; i < raw->options.size(); ++i) {
                if (i) out += ", ";
                if (raw->options[i].name) out += *raw->options[i].name + "=";
                out += "\"" + raw->options[i].value + "\"";
            }
            out += "}";
        }
        return out;
    }
    if (const auto* field = std::get_if<SimulationField>(&id)) return field->debug();
    return std::get<LocalName>(id).name;
}

std::string unit_text(const TimeUnit& u) {
    static constexpr const char* names[] = {"weeks", "days", "hours", "minutes"};
    return std::string("t=t-") + names[static_cast<int>(u.kind)] + "(" + std::to_string(u.count) + ")";
}

}  // namespace

std::string to_text(const TimePoint& point) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LastUpdate>) return "last_update";
            else if constexpr (std::is_same_v<P, CurrentTime>) return "t";
            else if constexpr (std::is_same_v<P, DelayedCurrentTime>) return unit_text(p.delay);
            else return cat({"t=", literal_text(p.years)});
        },
        point);
}

std::string to_text(const Expr& expr) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, LiteralExpr>) {
                return literal_text(e.value);
            } else if constexpr (std::is_same_v<E, IdentifierExpr>) {
                return identifier_text(e.id);
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                static constexpr const char* ops[] = {" + ", " - ", " * ", " / ", " ** "};
                return cat({"(", to_text(*e.left), ops[static_cast<int>(e.op)], to_text(*e.right), ")"});
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                std::string out = e.name + "(";
                for (std::size_t i = 0; i < e.args.size(); ++i) {
                    if (i) out += ", ";
                    out += to_text(e.args[i]);
                }
                return out + ")";
            } else {
                const IdentifierKind& id = std::visit([](const auto& o) -> const IdentifierKind& { return o.id; }, e.operand);
                return cat({"(", e.function, " of ", identifier_text(id), " between ", to_text(e.window.begin), " and ",
                            to_text(e.window.end), ")"});
            }
        },
        expr.node);
}

std::string to_text(const ConditionTree& tree) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, CompareNode>) {
                static constexpr const char* ops[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
                return cat({"(", to_text(*c.left), ")", ops[static_cast<int>(c.op)], "(", to_text(*c.right), ")"});
            } else if constexpr (std::is_same_v<C, LogicNode>) {
                return cat({"(", to_text(*c.left), c.op == LogicOp::And ? ") AND (" : ") OR (", to_text(*c.right), ")"});
            } else if constexpr (std::is_same_v<C, NotNode>) {
                return cat({"NOT (", to_text(*c.operand), ")"});
            } else {
                return c.value ? "true" : "false";
            }
        },
        tree.node);
}

// ---- debug forms

namespace {

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += one(items[i]);
    }
    return out + "]";
}

std::string debug_option(const MetricOption& o) {
    return cat({"(", o.name ? cat({"Named(", record::debug_quote(*o.name), ")"}) : std::string("Positional"), ", ",
                record::debug_quote(o.value), ")"});
}

std::string debug_statements(const std::vector<Statement>& statements) {
    return debug_list(statements, [](const Statement& s) { return debug_text(s); });
}

}  // namespace

std::string debug_text(const TimeUnit& unit) {
    static constexpr const char* names[] = {"Weeks", "Days", "Hours", "Minutes"};
    return cat({names[static_cast<int>(unit.kind)], "(", std::to_string(unit.count), ")"});
}

std::string debug_text(const TimePoint& point) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LastUpdate>) return "LastUpdate";
            else if constexpr (std::is_same_v<P, CurrentTime>) return "CurrentTime";
            else if constexpr (std::is_same_v<P, DelayedCurrentTime>) return cat({"DelayedCurrentTime(", debug_text(p.delay), ")"});
            else return cat({"ExactTime(", p.years.debug_string(), ")"});
        },
        point);
}

std::string debug_text(const Window& window) {
    return cat({"Window { begin: ", debug_text(window.begin), ", end: ", debug_text(window.end), " }"});
}

std::string debug_text(const IdentifierKind& id) {
    if (const auto* raw = std::get_if<RawIdentifier>(&id)) {
        return cat({"Unchecked(RawIdentifier { name: ", record::debug_quote(raw->name),
                    ", options: ", debug_list(raw->options, debug_option), ", position: ", std::to_string(raw->position),
                    " })"});
    }
    if (const auto* field = std::get_if<SimulationField>(&id)) return cat({"Field(", field->debug(), ")"});
    return cat({"Local(", record::debug_quote(std::get<LocalName>(id).name), ")"});
}

std::string debug_text(const AggregationOperand& operand) {
    if (const auto* plain = std::get_if<OperandIdentifier>(&operand)) return cat({"Identifier(", debug_text(plain->id), ")"});
    const auto& c = std::get<OperandCall1>(operand);
    return cat({"Call1(", record::debug_quote(c.function), ", ", debug_text(c.id), ")"});
}

std::string debug_text(const Expr& expr) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, LiteralExpr>) {
                return cat({"Literal(", e.value.debug_string(), ")"});
            } else if constexpr (std::is_same_v<E, IdentifierExpr>) {
                return cat({"Identifier(", debug_text(e.id), ")"});
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                static constexpr const char* names[] = {"Add", "Sub", "Mul", "Div", "Pow"};
                return cat({names[static_cast<int>(e.op)], "(", debug_text(*e.left), ", ", debug_text(*e.right), ")"});
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                return cat({"Call(", record::debug_quote(e.name), ", ",
                            debug_list(e.args, [](const Expr& a) { return debug_text(a); }), ")"});
            } else {
                return cat({"Aggregation(", record::debug_quote(e.function), ", ", debug_text(e.operand), ", ",
                            debug_text(e.window), ")"});
            }
        },
        expr.node);
}

std::string debug_text(const ConditionTree& tree) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, CompareNode>) {
                static constexpr const char* names[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
                return cat({names[static_cast<int>(c.op)], "(", debug_text(*c.left), ", ", debug_text(*c.right), ")"});
            } else if constexpr (std::is_same_v<C, LogicNode>) {
                return cat({c.op == LogicOp::And ? "And(" : "Or(", debug_text(*c.left), ", ", debug_text(*c.right), ")"});
            } else if constexpr (std::is_same_v<C, NotNode>) {
                return cat({"Not(", debug_text(*c.operand), ")"});
            } else {
                return c.value ? "Literal(true)" : "Literal(false)";
            }
        },
        tree.node);
}

std::string debug_text(const Statement& statement) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, AssignStatement>) {
                return cat({"Assign(", record::debug_quote(s.name), ", ", debug_text(*s.value), ")"});
            } else if constexpr (std::is_same_v<S, IfElseStatement>) {
                return cat({"IfElse(", debug_text(*s.condition), ", ", debug_statements(s.then_branch), ", ",
                            debug_statements(s.else_branch), ")"});
            } else {
                return cat({"Return(", debug_text(*s.value), ")"});
            }
        },
        statement.node);
}

std::string debug_text(const CustomFunction& function) {
    return cat({"CustomFunction { name: ", record::debug_quote(function.name),
                ", args: ", debug_list(function.args, [](const std::string& a) { return record::debug_quote(a); }),
                ", statements: ", debug_statements(function.statements), " }"});
}

}  // namespace kelvara::micro
