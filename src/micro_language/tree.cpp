/*
 * Implements the condition-language trees: builders that wrap each node kind into an Expr or
 * ConditionTree, the stack-driven walks behind Box, and writers that turn trees into condition
 * text or debug text. Box's copy, assignment, destructor and operator== call clone_tree, dismantle
 * and equal_tree. Those walks therefore never copy or destroy a chain node that still has full
 * children, or they would re-enter Box and recurse along the chain. Both text writers share
 * write_tree, which keeps a stack of pieces: link callbacks expand chain nodes into pieces and
 * leaf callbacks format everything else. Calls, aggregations and statements still recurse through
 * their own members.
 */
#include "micro_language/tree.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/read_error.hpp"

namespace kelvara::micro {

// Maps the variant to a flat code where each binary operator has its own slot: the op's enum value
// is added to 2, so Div (3) gives 5. The default branch takes AggregationExpr as 8.
std::uint64_t Expr::declared_index() const {
    switch (node.index()) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2 + static_cast<std::uint64_t>(std::get<BinaryExpr>(node).op);
    case 3: return 7;
    default: return 8;
    }
}

// CompareOp values 0..5 and LogicOp values 6 and 7 already are the codes, so both casts pass
// through unchanged; NotNode gives 8 and the default, BoolLiteral, gives 9.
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
// Operands become Boxes through Box's implicit converting constructor, which moves each subtree
// onto the heap; compare and logic below do the same.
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

// ---- walks along chains

void dismantle(std::unique_ptr<Expr>& root) noexcept {
    // Empties root and frees the tree with an explicit stack. A node that is not binary is reset
    // at once, because its destructor recurses only through calls and aggregations, not along
    // chains.
    if (!root) return;
    if (!std::holds_alternative<BinaryExpr>(root->node)) {
        root.reset();
        return;
    }
    std::vector<std::unique_ptr<Expr>> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
        // Each popped node has its children's owning pointers moved onto the stack before it goes
        // out of scope. When e is destroyed, its Boxes hold null and their destructors do nothing.
        // For a left-deep sum of 100,000 terms the stack never holds more than two entries.
        std::unique_ptr<Expr> e = std::move(stack.back());
        stack.pop_back();
        if (auto* b = std::get_if<BinaryExpr>(&e->node)) {
            // Moving out of owner() leaves the Box null; the checks skip boxes that are already
            // empty, which adopt(nullptr) allows while a tree is being built.
            if (b->left.owner()) stack.push_back(std::move(b->left.owner()));
            if (b->right.owner()) stack.push_back(std::move(b->right.owner()));
        }
    }  // each node goes with its boxes already emptied
}

void dismantle(std::unique_ptr<ConditionTree>& root) noexcept {
    // Compare nodes and literals hold no ConditionTree children, so they are reset at once; the
    // Boxes of their Expr sides take those sides apart.
    if (!root) return;
    if (std::holds_alternative<CompareNode>(root->node) || std::holds_alternative<BoolLiteral>(root->node)) {
        root.reset();
        return;
    }
    std::vector<std::unique_ptr<ConditionTree>> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
        std::unique_ptr<ConditionTree> c = std::move(stack.back());
        stack.pop_back();
        // Logic nodes hand over two children and Not nodes one; compare and literal nodes popped
        // later are simply destroyed.
        if (auto* l = std::get_if<LogicNode>(&c->node)) {
            if (l->left.owner()) stack.push_back(std::move(l->left.owner()));
            if (l->right.owner()) stack.push_back(std::move(l->right.owner()));
        } else if (auto* n = std::get_if<NotNode>(&c->node)) {
            if (n->operand.owner()) stack.push_back(std::move(n->operand.owner()));
        }
    }
}

// Copies top-down: each Job names a source node and the owning slot that receives its copy. A
// binary node is first made with two null Boxes, and jobs are then queued to fill them, so no Box
// copy constructor runs for chain links.
std::unique_ptr<Expr> clone_tree(const Expr& root) {
    struct Job {
        const Expr* from;
        std::unique_ptr<Expr>* to;
    };
    std::unique_ptr<Expr> out;
    std::vector<Job> jobs{{&root, &out}};
    while (!jobs.empty()) {
        const Job job = jobs.back();
        jobs.pop_back();
        if (const auto* b = std::get_if<BinaryExpr>(&job.from->node)) {
            *job.to = std::make_unique<Expr>(Expr{BinaryExpr{b->op, Box<Expr>::adopt(nullptr), Box<Expr>::adopt(nullptr)}});
            auto& copy = std::get<BinaryExpr>((*job.to)->node);
            // The slot pointers point into heap nodes made by make_unique, not into jobs, so they
            // stay valid when the vector grows. Left is pushed last, so it is copied first.
            jobs.push_back({&*b->right, &copy.right.owner()});
            jobs.push_back({&*b->left, &copy.left.owner()});
        } else {
            *job.to = std::make_unique<Expr>(*job.from);
        }
    }
    return out;
}

// Same top-down scheme as the Expr version, with a Not node adding a single job for its operand.
// Compare and literal nodes are copied whole, and their Expr sides go through clone_tree(const
// Expr&) via Box.
std::unique_ptr<ConditionTree> clone_tree(const ConditionTree& root) {
    struct Job {
        const ConditionTree* from;
        std::unique_ptr<ConditionTree>* to;
    };
    std::unique_ptr<ConditionTree> out;
    std::vector<Job> jobs{{&root, &out}};
    while (!jobs.empty()) {
        const Job job = jobs.back();
        jobs.pop_back();
        if (const auto* l = std::get_if<LogicNode>(&job.from->node)) {
            *job.to = std::make_unique<ConditionTree>(
                ConditionTree{LogicNode{l->op, Box<ConditionTree>::adopt(nullptr), Box<ConditionTree>::adopt(nullptr)}});
            auto& copy = std::get<LogicNode>((*job.to)->node);
            jobs.push_back({&*l->right, &copy.right.owner()});
            jobs.push_back({&*l->left, &copy.left.owner()});
        } else if (const auto* n = std::get_if<NotNode>(&job.from->node)) {
            *job.to = std::make_unique<ConditionTree>(ConditionTree{NotNode{Box<ConditionTree>::adopt(nullptr)}});
            jobs.push_back({&*n->operand, &std::get<NotNode>((*job.to)->node).operand.owner()});
        } else {
            *job.to = std::make_unique<ConditionTree>(*job.from);
        }
    }
    return out;
}

// Compares pairwise with an explicit stack and returns false at the first mismatch. Two binary
// nodes match only with equal ops and pairwise equal children. If only one side is binary, the
// trees differ. Otherwise the defaulted variant comparison decides, and it checks the alternative
// index first.
bool equal_tree(const Expr& a, const Expr& b) {
    std::vector<std::pair<const Expr*, const Expr*>> pairs{{&a, &b}};
    while (!pairs.empty()) {
        const auto [x, y] = pairs.back();
        pairs.pop_back();
        const auto* bx = std::get_if<BinaryExpr>(&x->node);
        const auto* by = std::get_if<BinaryExpr>(&y->node);
        if (bx && by) {
            if (bx->op != by->op) return false;
            pairs.emplace_back(&*bx->right, &*by->right);
            pairs.emplace_back(&*bx->left, &*by->left);
        } else if (bx || by || !(x->node == y->node)) {
            return false;
        }
    }
    return true;
}

// Alternative indexes are checked first, which makes std::get on y safe in the branches below.
// And(a, b) against Or(a, b) passes this check with index 1 on both sides and fails on op.
bool equal_tree(const ConditionTree& a, const ConditionTree& b) {
    std::vector<std::pair<const ConditionTree*, const ConditionTree*>> pairs{{&a, &b}};
    while (!pairs.empty()) {
        const auto [x, y] = pairs.back();
        pairs.pop_back();
        if (x->node.index() != y->node.index()) return false;
        if (const auto* lx = std::get_if<LogicNode>(&x->node)) {
            const auto& ly = std::get<LogicNode>(y->node);
            if (lx->op != ly.op) return false;
            pairs.emplace_back(&*lx->right, &*ly.right);
            pairs.emplace_back(&*lx->left, &*ly.left);
        } else if (const auto* nx = std::get_if<NotNode>(&x->node)) {
            pairs.emplace_back(&*nx->operand, &*std::get<NotNode>(y->node).operand);
        } else if (!(x->node == y->node)) {
            return false;
        }
    }
    return true;
}

namespace {

// Joins pieces by appending (g++ 12 reports a false -Wrestrict on literal + string chains).
std::string cat(std::initializer_list<std::string_view> parts) {
    // Summing the part lengths first lets out allocate once.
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
    // The sign is stripped before the digits are counted and put back in front of the result.
    const bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    // Without a point, find returns npos and substr keeps the whole string as the integer part.
    const std::size_t point = digits.find('.');
    const std::string int_part = digits.substr(0, point);
    // An integer part of at most 18 digits always fits 64 bits, since 999,999,999,999,999,999 <
    // 2^63, so the text passes unchanged. "-12345678901234567890.5" has 20 integer digits and
    // becomes "-1.23456789012345678905e19": the fraction digits follow the shifted ones directly.
    if (int_part.size() <= 18) return s;
    const std::string frac = point == std::string::npos ? "" : digits.substr(point + 1);
    return cat({negative ? "-" : "", std::string_view(int_part).substr(0, 1), ".", std::string_view(int_part).substr(1),
                frac, "e", std::to_string(int_part.size() - 1)});
}

std::string identifier_text(const IdentifierKind& id) {
    // A raw identifier is written back with its options in written order. Name cpu with a
    // positional "a" and a named k="b" gives cpu:{"a", k="b"}; with no options only the name is
    // written.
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
    // names is indexed by Kind's values 0..3, so Days with count 3 gives "t=t-days(3)".
    return std::string("t=t-") + names[static_cast<int>(u.kind)] + "(" + std::to_string(u.count) + ")";
}

}  // namespace

// ExactTime prints as "t=" followed by its years written as a literal.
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

namespace {

// Writes a tree into one text without recursion along its chains: a stack of pieces, each a tree
// to write or a fixed text, taken from the end. `Leaf` writes the nodes that are no chain links.
using Piece = std::variant<const Expr*, const ConditionTree*, std::string_view>;

template <class ExprLeaf, class CondLeaf, class ExprLink, class CondLink>
std::string write_tree(Piece root, ExprLeaf expr_leaf, CondLeaf cond_leaf, ExprLink expr_link, CondLink cond_link) {
    // Pops one piece at a time and appends fixed text as is. A tree goes to its link callback,
    // which either pushes replacement pieces and returns true, or returns false so the leaf
    // callback's text is appended.
    std::string out;
    std::vector<Piece> stack{root};
    while (!stack.empty()) {
        const Piece piece = stack.back();
        stack.pop_back();
        // Text pieces are string_views, so they must point to storage that outlives the call, such
        // as the literals and static tables used below.
        if (const auto* text = std::get_if<std::string_view>(&piece)) {
            out.append(*text);
        } else if (const auto* const* e = std::get_if<const Expr*>(&piece)) {
            if (!expr_link(**e, stack)) out.append(expr_leaf(**e));
        } else {
            const ConditionTree* c = std::get<const ConditionTree*>(piece);
            if (!cond_link(*c, stack)) out.append(cond_leaf(*c));
        }
    }
    return out;
}

// Pushes the pieces in reverse, so that they are written in the order given.
void push_reversed(std::vector<Piece>& stack, std::initializer_list<Piece> pieces) {
    // Walking the list backwards leaves its first piece on top: pushing {"(", L, " + ", R, ")"}
    // makes "(" the next piece written.
    for (auto it = pieces.end(); it != pieces.begin();) stack.push_back(*--it);
}

}  // namespace

std::string to_text(const Expr& expr) {
    // Binary nodes are links and every other node is a leaf, each binary op in its own
    // parentheses: Add of 1 and Mul of 2 and 3 gives "(1 + (2 * 3))". An expression holds no
    // conditions, so the condition callbacks return nothing and never expand anything.
    return write_tree(
        &expr,
        [](const Expr& e) {
            return std::visit(
                [](const auto& n) -> std::string {
                    using E = std::decay_t<decltype(n)>;
                    if constexpr (std::is_same_v<E, LiteralExpr>) {
                        return literal_text(n.value);
                    } else if constexpr (std::is_same_v<E, IdentifierExpr>) {
                        return identifier_text(n.id);
                    } else if constexpr (std::is_same_v<E, CallExpr>) {
                        std::string out = n.name + "(";
                        for (std::size_t i = 0; i < n.args.size(); ++i) {
                            if (i) out += ", ";
                            // Arguments are written by a nested to_text, so recursion depth
                            // follows call nesting only.
                            out += to_text(n.args[i]);
                        }
                        return out + ")";
                    } else if constexpr (std::is_same_v<E, AggregationExpr>) {
                        // The id is read from whichever operand alternative is held.
                        const IdentifierKind& id =
                            std::visit([](const auto& o) -> const IdentifierKind& { return o.id; }, n.operand);
                        // A function avg over cpu from three days back to now gives "(avg of cpu
                        // between t=t-days(3) and t)".
                        return cat({"(", n.function, " of ", identifier_text(id), " between ", to_text(n.window.begin),
                                    " and ", to_text(n.window.end), ")"});
                    } else {
                        // Binary nodes are taken by the link callback and never reach this
                        // visitor; the branch only makes it total.
                        return {};
                    }
                },
                e.node);
        },
        [](const ConditionTree&) { return std::string(); },
        [](const Expr& e, std::vector<Piece>& stack) {
            const auto* b = std::get_if<BinaryExpr>(&e.node);
            if (!b) return false;
            // Indexed by BinaryOp's values 0..4.
            static constexpr std::string_view ops[] = {" + ", " - ", " * ", " / ", " ** "};
            push_reversed(stack, {"(", &*b->left, ops[static_cast<int>(b->op)], &*b->right, ")"});
            return true;
        },
        [](const ConditionTree&, std::vector<Piece>&) { return false; });
}

std::string to_text(const ConditionTree& tree) {
    // Expr sides are leaves written by to_text(const Expr&). The only condition that reaches the
    // leaf callback is BoolLiteral, so std::get there cannot fail. And(Lt(a, 1), Not(true)) gives
    // "((a) < (1)) AND (NOT (true))".
    return write_tree(
        &tree, [](const Expr& e) { return to_text(e); },
        [](const ConditionTree& c) { return std::string(std::get<BoolLiteral>(c.node).value ? "true" : "false"); },
        [](const Expr&, std::vector<Piece>&) { return false; },
        [](const ConditionTree& c, std::vector<Piece>& stack) {
            if (const auto* cmp = std::get_if<CompareNode>(&c.node)) {
                // Indexed by CompareOp's values 0..5.
                static constexpr std::string_view ops[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
                push_reversed(stack, {"(", &*cmp->left, ")", ops[static_cast<int>(cmp->op)], "(", &*cmp->right, ")"});
                return true;
            }
            if (const auto* l = std::get_if<LogicNode>(&c.node)) {
                push_reversed(stack, {"(", &*l->left, std::string_view(l->op == LogicOp::And ? ") AND (" : ") OR ("),
                                      &*l->right, ")"});
                return true;
            }
            if (const auto* n = std::get_if<NotNode>(&c.node)) {
                push_reversed(stack, {"NOT (", &*n->operand, ")"});
                return true;
            }
            return false;
        });
}

// ---- debug forms

namespace {

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& one) {
    // Joins the formatted items with ", " inside brackets; an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += one(items[i]);
    }
    return out + "]";
}

std::string debug_option(const MetricOption& o) {
    // A positional option prints as (Positional, v) and a named one as (Named(k), v), with both
    // texts quoted by record::debug_quote.
    return cat({"(", o.name ? cat({"Named(", record::debug_quote(*o.name), ")"}) : std::string("Positional"), ", ",
                record::debug_quote(o.value), ")"});
}

std::string debug_statements(const std::vector<Statement>& statements) {
    return debug_list(statements, [](const Statement& s) { return debug_text(s); });
}

}  // namespace

std::string debug_text(const TimeUnit& unit) {
    static constexpr const char* names[] = {"Weeks", "Days", "Hours", "Minutes"};
    // Indexed by Kind's values, so Days with count 3 gives "Days(3)".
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
        // Unlike to_text, every field of a raw identifier is shown, including its position.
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
    // A Call1 operand shows both its function name and its id.
    return cat({"Call1(", record::debug_quote(c.function), ", ", debug_text(c.id), ")"});
}

std::string debug_text(const Expr& expr) {
    // Same walk as to_text, with tuple-style names in place of infix operators. Add of 1 and 2
    // gives Add(Literal(..), Literal(..)), where Decimal::debug_string writes the literal bodies.
    return write_tree(
        &expr,
        [](const Expr& e) {
            return std::visit(
                [](const auto& n) -> std::string {
                    using E = std::decay_t<decltype(n)>;
                    if constexpr (std::is_same_v<E, LiteralExpr>) {
                        return cat({"Literal(", n.value.debug_string(), ")"});
                    } else if constexpr (std::is_same_v<E, IdentifierExpr>) {
                        return cat({"Identifier(", debug_text(n.id), ")"});
                    } else if constexpr (std::is_same_v<E, CallExpr>) {
                        return cat({"Call(", record::debug_quote(n.name), ", ",
                                    debug_list(n.args, [](const Expr& a) { return debug_text(a); }), ")"});
                    } else if constexpr (std::is_same_v<E, AggregationExpr>) {
                        return cat({"Aggregation(", record::debug_quote(n.function), ", ", debug_text(n.operand), ", ",
                                    debug_text(n.window), ")"});
                    } else {
                        return {};
                    }
                },
                e.node);
        },
        [](const ConditionTree&) { return std::string(); },
        [](const Expr& e, std::vector<Piece>& stack) {
            const auto* b = std::get_if<BinaryExpr>(&e.node);
            if (!b) return false;
            // Indexed by BinaryOp's values 0..4.
            static constexpr std::string_view names[] = {"Add(", "Sub(", "Mul(", "Div(", "Pow("};
            push_reversed(stack, {names[static_cast<int>(b->op)], &*b->left, ", ", &*b->right, ")"});
            return true;
        },
        [](const ConditionTree&, std::vector<Piece>&) { return false; });
}

std::string debug_text(const ConditionTree& tree) {
    // Comparison sides are leaves written by debug_text(const Expr&); only BoolLiteral reaches the
    // condition leaf callback.
    return write_tree(
        &tree, [](const Expr& e) { return debug_text(e); },
        [](const ConditionTree& c) {
            return std::string(std::get<BoolLiteral>(c.node).value ? "Literal(true)" : "Literal(false)");
        },
        [](const Expr&, std::vector<Piece>&) { return false; },
        [](const ConditionTree& c, std::vector<Piece>& stack) {
            if (const auto* cmp = std::get_if<CompareNode>(&c.node)) {
                // Indexed by CompareOp's values 0..5.
                static constexpr std::string_view names[] = {"Eq(", "Ne(", "Lt(", "Le(", "Gt(", "Ge("};
                push_reversed(stack, {names[static_cast<int>(cmp->op)], &*cmp->left, ", ", &*cmp->right, ")"});
                return true;
            }
            if (const auto* l = std::get_if<LogicNode>(&c.node)) {
                push_reversed(stack, {std::string_view(l->op == LogicOp::And ? "And(" : "Or("), &*l->left, ", ",
                                      &*l->right, ")"});
                return true;
            }
            if (const auto* n = std::get_if<NotNode>(&c.node)) {
                push_reversed(stack, {"Not(", &*n->operand, ")"});
                return true;
            }
            return false;
        });
}

std::string debug_text(const Statement& statement) {
    // Statements are not walked with a stack: an IfElse recurses through debug_statements for both
    // branches, so depth follows the nesting of if-else blocks.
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
    // Each argument name is quoted into a list, followed by the statements in their order.
    return cat({"CustomFunction { name: ", record::debug_quote(function.name),
                ", args: ", debug_list(function.args, [](const std::string& a) { return record::debug_quote(a); }),
                ", statements: ", debug_statements(function.statements), " }"});
}

}  // namespace kelvara::micro
