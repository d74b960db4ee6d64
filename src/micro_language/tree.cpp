#include "micro_language/tree.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace kelvara::micro
