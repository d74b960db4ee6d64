// The trees of the condition language: the boolean tree of a condition, arithmetic expressions,
// identifiers in their three states, aggregations over a time window and the statements of custom
// functions. Every node owns its children; copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decimal/decimal.hpp"
#include "simulator_fields/simulation_field.hpp"

namespace kelvara::micro {

using decimal::Decimal;
using fields::SimulationField;

// An owned child with value semantics: copying copies the held tree.
struct Expr;
struct ConditionTree;

// Trees may be deep along their chains (a 100,000-term sum is a left-deep tree of that height):
// destroying, copying and comparing them walk the chains with a stack of their own, never by
// recursion.
void dismantle(std::unique_ptr<Expr>& root) noexcept;
void dismantle(std::unique_ptr<ConditionTree>& root) noexcept;
std::unique_ptr<Expr> clone_tree(const Expr& root);
std::unique_ptr<ConditionTree> clone_tree(const ConditionTree& root);
bool equal_tree(const Expr& a, const Expr& b);
bool equal_tree(const ConditionTree& a, const ConditionTree& b);

template <class T>
class Box {
public:
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
    Box(const Box& o) : p_(clone_tree(*o.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) {
            auto copy = clone_tree(*o.p_);
            if (p_) dismantle(p_);
            p_ = std::move(copy);
        }
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        if (this != &o) {
            if (p_) dismantle(p_);
            p_ = std::move(o.p_);
        }
        return *this;
    }
    ~Box() {
        if (p_) dismantle(p_);
    }
    // A box holding `p` (null only while a tree is being built or taken apart).
    static Box adopt(std::unique_ptr<T> p) noexcept { return Box(std::move(p), 0); }

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    // The owning pointer, for the tree's own walks.
    std::unique_ptr<T>& owner() noexcept { return p_; }
    friend bool operator==(const Box& a, const Box& b) { return equal_tree(*a.p_, *b.p_); }

private:
    Box(std::unique_ptr<T> p, int) noexcept : p_(std::move(p)) {}
    std::unique_ptr<T> p_;
};

struct MetricOption {
    std::optional<std::string> name;
    std::string value;
    friend bool operator==(const MetricOption&, const MetricOption&) = default;
};

// An identifier as written: the dotted name (without a leading "@"), its options in written order and
// the byte offset of the name's first character in the condition text.
struct RawIdentifier {
    std::string name;
    std::vector<MetricOption> options;
    std::uint64_t position = 0;
    friend bool operator==(const RawIdentifier&, const RawIdentifier&) = default;
};

struct LocalName {
    std::string name;
    friend bool operator==(const LocalName&, const LocalName&) = default;
};

// Unchecked (as parsed), Field (resolved through the registry) or Local (a custom function's variable).
using IdentifierKind = std::variant<RawIdentifier, SimulationField, LocalName>;

struct TimeUnit {
    enum class Kind : std::uint8_t { Weeks = 0, Days = 1, Hours = 2, Minutes = 3 };
    Kind kind = Kind::Days;
    std::int64_t count = 0;
    friend bool operator==(const TimeUnit&, const TimeUnit&) = default;
};

struct LastUpdate {
    friend bool operator==(const LastUpdate&, const LastUpdate&) = default;
};
struct CurrentTime {
    friend bool operator==(const CurrentTime&, const CurrentTime&) = default;
};
struct DelayedCurrentTime {
    TimeUnit delay;
    friend bool operator==(const DelayedCurrentTime&, const DelayedCurrentTime&) = default;
};
struct ExactTime {
    Decimal years;
    friend bool operator==(const ExactTime&, const ExactTime&) = default;
};
using TimePoint = std::variant<LastUpdate, CurrentTime, DelayedCurrentTime, ExactTime>;

struct Window {
    TimePoint begin;
    TimePoint end;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Expr;

// What an aggregation reads: the metric itself, or (built by nothing) a function name with the metric.
struct OperandIdentifier {
    IdentifierKind id;
    friend bool operator==(const OperandIdentifier&, const OperandIdentifier&) = default;
};
struct OperandCall1 {
    std::string function;
    IdentifierKind id;
    friend bool operator==(const OperandCall1&, const OperandCall1&) = default;
};
using AggregationOperand = std::variant<OperandIdentifier, OperandCall1>;

struct LiteralExpr {
    Decimal value;
    friend bool operator==(const LiteralExpr&, const LiteralExpr&) = default;
};
struct IdentifierExpr {
    IdentifierKind id;
    friend bool operator==(const IdentifierExpr&, const IdentifierExpr&) = default;
};
enum class BinaryOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Pow = 4 };
struct BinaryExpr {
    BinaryOp op;
    Box<Expr> left;
    Box<Expr> right;
    friend bool operator==(const BinaryExpr&, const BinaryExpr&) = default;
};
struct CallExpr {
    std::string name;
    std::vector<Expr> args;
    friend bool operator==(const CallExpr&, const CallExpr&) = default;
};
struct AggregationExpr {
    std::string function;
    AggregationOperand operand;
    Window window;
    friend bool operator==(const AggregationExpr&, const AggregationExpr&) = default;
};

struct Expr {
    std::variant<LiteralExpr, IdentifierExpr, BinaryExpr, CallExpr, AggregationExpr> node;
    // The variant index in declared order: Literal 0, Identifier 1, Add..Pow 2..6, Call 7, Aggregation 8.
    std::uint64_t declared_index() const;
    friend bool operator==(const Expr&, const Expr&) = default;
};

enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };
struct CompareNode {
    CompareOp op;
    Box<Expr> left;
    Box<Expr> right;
    friend bool operator==(const CompareNode&, const CompareNode&) = default;
};
enum class LogicOp : std::uint8_t { And = 6, Or = 7 };
struct LogicNode {
    LogicOp op;
    Box<ConditionTree> left;
    Box<ConditionTree> right;
    friend bool operator==(const LogicNode&, const LogicNode&) = default;
};
struct NotNode {
    Box<ConditionTree> operand;
    friend bool operator==(const NotNode&, const NotNode&) = default;
};
struct BoolLiteral {
    bool value = false;
    friend bool operator==(const BoolLiteral&, const BoolLiteral&) = default;
};

struct ConditionTree {
    std::variant<CompareNode, LogicNode, NotNode, BoolLiteral> node;
    // The variant index in declared order: Eq, Ne, Lt, Le, Gt, Ge 0..5, And 6, Or 7, Not 8, Literal 9.
    std::uint64_t declared_index() const;
    friend bool operator==(const ConditionTree&, const ConditionTree&) = default;
};

struct Statement;
struct AssignStatement {
    std::string name;
    Box<Expr> value;
    friend bool operator==(const AssignStatement&, const AssignStatement&) = default;
};
struct IfElseStatement {
    Box<ConditionTree> condition;
    std::vector<Statement> then_branch;
    std::vector<Statement> else_branch;
    friend bool operator==(const IfElseStatement&, const IfElseStatement&) = default;
};
struct ReturnStatement {
    Box<Expr> value;
    friend bool operator==(const ReturnStatement&, const ReturnStatement&) = default;
};
struct Statement {
    std::variant<AssignStatement, IfElseStatement, ReturnStatement> node;
    friend bool operator==(const Statement&, const Statement&) = default;
};

struct CustomFunction {
    std::string name;
    std::vector<std::string> args;
    std::vector<Statement> statements;
    friend bool operator==(const CustomFunction&, const CustomFunction&) = default;
};

// Builders.
Expr literal(Decimal value);
Expr unchecked(std::string name, std::uint64_t position, std::vector<MetricOption> options = {});
Expr binary(BinaryOp op, Expr left, Expr right);
Expr call(std::string name, std::vector<Expr> args);
Expr aggregation(std::string function, IdentifierKind operand, Window window);
ConditionTree compare(CompareOp op, Expr left, Expr right);
ConditionTree logic(LogicOp op, ConditionTree left, ConditionTree right);
ConditionTree negate(ConditionTree operand);
ConditionTree boolean(bool value);

// Condition text that parses back to an equal tree (positions aside): every sub-expression and every
// sub-condition is written in parentheses. Fields print by their debug form (they do not parse back).
std::string to_text(const ConditionTree& tree);
std::string to_text(const Expr& expr);
std::string to_text(const TimePoint& point);

// Debug forms: the type or variant name with its values in declared order, in tuple notation for
// variants ("Eq(Literal(Normal(1)), ...)") and record notation for records ("Window { begin: ..,
// end: .. }"); texts in double quotes, decimals as "NaN" or "Normal(..)", fields by their own.
std::string debug_text(const ConditionTree& tree);
std::string debug_text(const Expr& expr);
std::string debug_text(const IdentifierKind& id);
std::string debug_text(const AggregationOperand& operand);
std::string debug_text(const Window& window);
std::string debug_text(const TimePoint& point);
std::string debug_text(const TimeUnit& unit);
std::string debug_text(const Statement& statement);
std::string debug_text(const CustomFunction& function);

}  // namespace kelvara::micro
