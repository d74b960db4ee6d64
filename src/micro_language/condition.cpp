/*
 * Parses, checks, inspects and evaluates the micro-language's conditions: comparisons of
 * arithmetic expressions over simulation fields, local names, scalar and custom function calls,
 * and windowed aggregations, joined by AND, OR and NOT. Condition::parse builds the tree and runs
 * CheckAndPromote, which rewrites each raw identifier into a local name or a resolved field and
 * checks every call and aggregation. Condition::initialize uses CollectSimulatorFields to walk the
 * promoted tree and the bodies of the custom functions it calls, listing the non-global fields
 * read and their windows; InitializedCondition::make turns that list into value shapes.
 * InitializedCondition::eval checks the parameter signature again and runs an Evaluator over the
 * context. Chains of binary operators and of AND, OR and NOT are walked with explicit stacks
 * rather than recursion.
 */
#include "micro_language/condition.hpp"

#include <algorithm>
#include <cmath>

#include "micro_language/grammar.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "statistics/metric_function.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"

namespace kelvara::micro {
namespace {

// The text given to invariant_failure wherever a tree shape is met that checking should already
// have ruled out.
constexpr std::string_view kUnreachable = "internal error: entered unreachable code";
// Log target for the message into_vec writes when a field has more than one window.
constexpr std::string_view kCollectTarget = "simulator::visitor::collect_simulator_fields";

// A field counts as global when it casts to GlobalField; collection never requests such fields.
bool is_global(const SimulationField& field) { return field.field().as<fields::GlobalField>() != nullptr; }

LanguageError undefined_function(const std::string& name, std::size_t n) {
    // For example, name "foo" with 2 arguments gives "Undefined function foo (with 2 arguments)".
    return LanguageError("Undefined function " + name + " (with " + std::to_string(n) + " arguments)");
}

// The window function of the name. `ewma` is listed by the statistics library but cannot compute
// anything yet, so conditions are refused the name instead of failing at every evaluation.
std::expected<statistics::MetricFunction, LanguageError> window_function(const std::string& name) {
    if (name == "ewma") return std::unexpected(LanguageError("Undefined metric function 'ewma'"));
    auto f = statistics::metric_function(name);
    // Any other unknown name fails with the statistics library's own message.
    if (!f) return std::unexpected(LanguageError(f.error().message()));
    return *f;
}

// ---- check and promote

std::string metric_text(const RawIdentifier& raw) {
    // Rebuilds the identifier's source-like text for field resolution. For name vol with options
    // p="1" and an unnamed "x", the result is vol:{p="1", "x"}; with no options it is the bare
    // name.
    if (raw.options.empty()) return raw.name;
    std::string out = raw.name + ":{";
    for (std::size_t i = 0; i < raw.options.size(); ++i) {
        if (i) out += ", ";
        if (raw.options[i].name) out += *raw.options[i].name + "=";
        out += "\"" + raw.options[i].value + "\"";
    }
    return out + "}";
}

// Checks a parsed tree against the sealed parameters and rewrites identifiers in place. Once it
// succeeds, no RawIdentifier is left in the condition tree, and the later passes treat meeting one
// as unreachable.
struct CheckAndPromote {
    const SealedParameters& sealed;
    // A name is read as a local only when it carries no options, so name:{...} always goes to
    // field resolution even when the name is listed here.
    std::vector<std::string> locals;  // empty at the top level of a condition

    std::expected<void, LanguageError> promote(IdentifierKind& id) const {
        auto* raw = std::get_if<RawIdentifier>(&id);
        if (!raw) return {};
        // Locals are looked up before fields, so a local hides a field of the same plain name.
        if (raw->options.empty() && std::find(locals.begin(), locals.end(), raw->name) != locals.end()) {
            id = LocalName{raw->name};
            return {};
        }
        const std::string text = metric_text(*raw);
        auto field = sealed.internal.resolve_field(text);
        // The error names the rebuilt text and the identifier's position, and carries the
        // resolver's full error as its detail.
        if (!field) {
            return std::unexpected(LanguageError("'" + text + "' starting at position " + std::to_string(raw->position),
                                                 field.error().full()));
        }
        id = std::move(*field);
        return {};
    }

    // Left to right, along chains with a stack of its own; calls and aggregations in place.
    std::expected<void, LanguageError> visit(Expr& root) const {
        // Pushing right before left means left is popped first, so identifiers are promoted and
        // errors are reported in left-to-right order: in a - b * c, a is checked before b and b
        // before c.
        std::vector<Expr*> stack{&root};
        while (!stack.empty()) {
            Expr& e = *stack.back();
            stack.pop_back();
            if (auto* b = std::get_if<BinaryExpr>(&e.node)) {
                stack.push_back(&*b->right);
                stack.push_back(&*b->left);
            } else if (auto r = visit_leaf(e); !r) {
                return r;
            }
        }
        return {};
    }

    std::expected<void, LanguageError> visit_leaf(Expr& e) const {
        // Arguments are checked before the name, so an unknown field inside an argument is
        // reported ahead of an undefined function. A call passes when a scalar function or a
        // custom function has that name and argument count.
        if (auto* c = std::get_if<CallExpr>(&e.node)) {
            for (auto& a : c->args) {
                if (auto r = visit(a); !r) return r;
            }
            if (scalar_function(c->name, c->args.size())) return {};
            if (sealed.internal.find_custom_function(c->name, c->args.size())) return {};
            return std::unexpected(undefined_function(c->name, c->args.size()));
        }
        if (auto* i = std::get_if<IdentifierExpr>(&e.node)) return promote(i->id);
        if (auto* a = std::get_if<AggregationExpr>(&e.node)) {
            // Every operand kind holds an id, reached through std::visit; it is promoted first so
            // that a local can be told apart from a field.
            IdentifierKind& id = std::visit([](auto& o) -> IdentifierKind& { return o.id; }, a->operand);
            if (auto r = promote(id); !r) return r;
            // Aggregation needs a series of values, so an operand that resolved to a local name is
            // refused.
            if (std::holds_alternative<LocalName>(id)) {
                return std::unexpected(LanguageError("Local identifier not supported; Vec is required for aggregation"));
            }
            // The window function is looked up only so that an unknown or refused name fails at
            // parse time; the function itself is dropped.
            if (auto f = window_function(a->function); !f) return std::unexpected(std::move(f.error()));
        }
        return {};
    }

    std::expected<void, LanguageError> visit(ConditionTree& root) const {
        std::vector<ConditionTree*> stack{&root};
        while (!stack.empty()) {
            ConditionTree& c = *stack.back();
            stack.pop_back();
            // Both sides of a comparison are checked at once; logic nodes push right before left
            // so that order stays left to right; literals need nothing.
            if (auto* cmp = std::get_if<CompareNode>(&c.node)) {
                if (auto r = visit(*cmp->left); !r) return r;
                if (auto r = visit(*cmp->right); !r) return r;
            } else if (auto* l = std::get_if<LogicNode>(&c.node)) {
                stack.push_back(&*l->right);
                stack.push_back(&*l->left);
            } else if (auto* n = std::get_if<NotNode>(&c.node)) {
                stack.push_back(&*n->operand);
            }
        }
        return {};
    }
};

// ---- collection

struct CollectSimulatorFields {
    const SealedParameters& sealed;
    // One entry per distinct field in first-seen order, each with its distinct windows; an entry
    // with no windows is a plain read.
    std::vector<std::pair<SimulationField, std::vector<Window>>> entries;
    // Depth of custom function bodies currently being followed; it stops the walk at 64 nested
    // bodies.
    std::size_t call_depth = 0;

    // Finds the field by equality or appends it. Plain reads also call this, so every read field
    // gets an entry even with no window.
    std::vector<Window>& entry(const SimulationField& field) {
        for (auto& e : entries) {
            if (e.first == field) return e.second;
        }
        entries.emplace_back(field, std::vector<Window>{});
        return entries.back().second;
    }

    void identifier(const IdentifierKind& id, const Window* window) {
        // Checking has already promoted every identifier; a local name must not carry a window,
        // and it never adds an entry.
        if (std::holds_alternative<RawIdentifier>(id)) invariant_failure(std::string(kUnreachable));
        const auto* field = std::get_if<SimulationField>(&id);
        if (!field) {
            if (window) invariant_failure(std::string(kUnreachable));
            return;
        }
        if (is_global(*field)) return;
        auto& windows = entry(*field);
        // A repeated window is stored once; a second, different window makes into_vec log an
        // error.
        if (window && std::find(windows.begin(), windows.end(), *window) == windows.end()) windows.push_back(*window);
    }

    void visit(const Expr& root) {
        std::vector<const Expr*> stack{&root};
        while (!stack.empty()) {
            const Expr& e = *stack.back();
            stack.pop_back();
            if (const auto* b = std::get_if<BinaryExpr>(&e.node)) {
                stack.push_back(&*b->right);
                stack.push_back(&*b->left);
            } else {
                visit_leaf(e);
            }
        }
    }
    void visit_leaf(const Expr& e) {
        if (const auto* c = std::get_if<CallExpr>(&e.node)) {
            // Arguments are visited whatever the callee turns out to be, so fields read inside the
            // arguments of scalar calls are collected as well.
            for (const auto& a : c->args) visit(a);
            if (scalar_function(c->name, c->args.size())) return;
            // Bodies are followed into; a function calling itself ends the walk at a bounded depth.
            if (const auto* f = sealed.internal.find_custom_function(c->name, c->args.size()); f && call_depth < 64) {
                ++call_depth;
                visit(f->statements);
                --call_depth;
            }
        } else if (const auto* i = std::get_if<IdentifierExpr>(&e.node)) {
            identifier(i->id, nullptr);
        } else if (const auto* a = std::get_if<AggregationExpr>(&e.node)) {
            const auto* operand = std::get_if<OperandIdentifier>(&a->operand);
            // Checking guarantees that an aggregation's operand is an identifier holding a field;
            // anything else is treated as unreachable.
            if (!operand || !std::holds_alternative<SimulationField>(operand->id)) invariant_failure(std::string(kUnreachable));
            identifier(operand->id, &a->window);
        }
    }
    // Assigned and returned values, if conditions and both branches are all visited, whichever
    // path evaluation would take, so every field that any path can read is requested.
    void visit(const std::vector<Statement>& statements) {
        for (const auto& s : statements) {
            if (const auto* a = std::get_if<AssignStatement>(&s.node)) {
                visit(*a->value);
            } else if (const auto* r = std::get_if<ReturnStatement>(&s.node)) {
                visit(*r->value);
            } else {
                const auto& ie = std::get<IfElseStatement>(s.node);
                visit(*ie.condition);
                visit(ie.then_branch);
                visit(ie.else_branch);
            }
        }
    }
    // Same left-to-right stack walk as checking; comparisons walk both of their expressions.
    void visit(const ConditionTree& root) {
        std::vector<const ConditionTree*> stack{&root};
        while (!stack.empty()) {
            const ConditionTree& c = *stack.back();
            stack.pop_back();
            if (const auto* cmp = std::get_if<CompareNode>(&c.node)) {
                visit(*cmp->left);
                visit(*cmp->right);
            } else if (const auto* l = std::get_if<LogicNode>(&c.node)) {
                stack.push_back(&*l->right);
                stack.push_back(&*l->left);
            } else if (const auto* n = std::get_if<NotNode>(&c.node)) {
                stack.push_back(&*n->operand);
            }
        }
    }

    // A field with no window becomes a request without one. When a field has windows, only the
    // first is kept: a field aggregated over two different windows is requested with the first,
    // and an error is logged.
    std::vector<FieldRequest> into_vec() && {
        std::vector<FieldRequest> out;
        for (auto& [field, windows] : entries) {
            if (windows.empty()) {
                out.push_back({std::move(field), std::nullopt});
                continue;
            }
            if (windows.size() > 1) {
                log::error(kCollectTarget, "Naive implementation of CollectSimulatorFields::into_vec may need update");
            }
            out.push_back({std::move(field), std::move(windows.front())});
        }
        return out;
    }
};

// ---- evaluation

constexpr std::size_t kMaxCallDepth = 64;

// Evaluates a promoted tree against one context. One instance is made per
// InitializedCondition::eval, so its depth and stacks start empty each time.
struct Evaluator {
    const SealedParameters& sealed;
    const EvaluationContext& context;
    // Nesting of custom function calls now running; call_custom refuses a call once it reaches
    // kMaxCallDepth.
    std::size_t call_depth = 0;

    struct Task {
        const Expr* expr;         // an expression to evaluate, or
        const BinaryExpr* apply;  // an operation to apply to the two values on top
    };
    // Kept across the calls of one evaluation; a nested call (a function's argument) works above
    // the entries of the call that made it.
    std::vector<Task> tasks_{};
    // Operand values awaiting their operation; each apply task pops the right value and overwrites
    // the left one with the result.
    std::vector<Decimal> values_{};

    // Operands left to right along chains, with stacks of its own: the first error returns at once.
    std::expected<Decimal, LanguageError> eval(const Expr& root, const LocalVariables& locals) {
        // A root that is not a binary expression skips the task stacks entirely.
        if (!std::holds_alternative<BinaryExpr>(root.node)) return eval_leaf(root, locals);
        // The bases mark where this evaluation's entries start. A nested eval from a call argument
        // works above them and leaves both stacks as it found them.
        const std::size_t task_base = tasks_.size();
        const std::size_t value_base = values_.size();
        auto& tasks = tasks_;
        auto& values = values_;
        // Trace for (a - b) * c: the root pushes apply *, c and (a - b); (a - b) pushes apply -, b
        // and a; a and b become values; apply - leaves a - b; c is pushed; apply * leaves the
        // product.
        tasks.push_back({&root, nullptr});
        while (tasks.size() > task_base) {
            const Task task = tasks.back();
            tasks.pop_back();
            if (task.apply) {
                const Decimal right = values.back();
                values.pop_back();
                // left is a reference to the top value, so each operation shrinks the value stack
                // by exactly one.
                Decimal& left = values.back();
                switch (task.apply->op) {
                case BinaryOp::Add: left = left + right; break;
                case BinaryOp::Sub: left = left - right; break;
                case BinaryOp::Mul: left = left * right; break;
                case BinaryOp::Div: left = left / right; break;
                case BinaryOp::Pow: left = decimal::pow(left, right); break;
                }
            } else if (const auto* b = std::get_if<BinaryExpr>(&task.expr->node)) {
                tasks.push_back({nullptr, b});
                tasks.push_back({&*b->right, nullptr});
                tasks.push_back({&*b->left, nullptr});
            } else {
                auto value = eval_leaf(*task.expr, locals);
                if (!value) {
                    // On an error both stacks are cut back to their bases, so the shared stacks
                    // hold only the entries of enclosing evaluations again.
                    tasks.resize(task_base);
                    values.resize(value_base);
                    return value;
                }
                values.push_back(*value);
            }
        }
        // Exactly one value remains above value_base here; it is read and then removed.
        const Decimal result = values.back();
        values.resize(value_base);
        return result;
    }

    std::expected<Decimal, LanguageError> eval_leaf(const Expr& e, const LocalVariables& locals) {
        if (const auto* l = std::get_if<LiteralExpr>(&e.node)) return l->value;
        if (const auto* i = std::get_if<IdentifierExpr>(&e.node)) {
            // Field values come from the context at each evaluation; nothing is cached between
            // evaluations.
            if (const auto* field = std::get_if<SimulationField>(&i->id)) return context.field_value(*field);
            if (const auto* local = std::get_if<LocalName>(&i->id)) {
                // A local is found only in the locals passed down, which inside a function body
                // are that call's own parameters and assignments.
                if (auto v = locals.get(local->name)) return *v;
                return std::unexpected(LanguageError("Undefined local variable '" + local->name));
            }
            invariant_failure(std::string(kUnreachable));
        }
        if (const auto* c = std::get_if<CallExpr>(&e.node)) {
            // Arguments are evaluated left to right into a vector of their own, re-entering eval
            // on the shared stacks; the first failing argument ends the call.
            std::vector<Decimal> values;
            values.reserve(c->args.size());
            for (const auto& a : c->args) {
                auto v = eval(a, locals);
                if (!v) return v;
                values.push_back(*v);
            }
            // Scalar functions are tried before custom functions, so a custom function with a
            // scalar function's name and arity is never called.
            if (auto f = scalar_function(c->name, values.size())) return apply_scalar(*f, values);
            if (const auto* f = sealed.internal.find_custom_function(c->name, values.size())) return call_custom(*f, values);
            return std::unexpected(undefined_function(c->name, values.size()));
        }
        // Any other node is taken to be an aggregation; std::get throws if it is not one.
        return aggregate(std::get<AggregationExpr>(e.node));
    }

    std::expected<Decimal, LanguageError> aggregate(const AggregationExpr& a) {
        // The window function is resolved again at every evaluation, so the ewma refusal applies
        // here too.
        auto function = window_function(a.function);
        if (!function) return std::unexpected(std::move(function.error()));
        const auto* operand = std::get_if<OperandIdentifier>(&a.operand);
        const auto* field = operand ? std::get_if<SimulationField>(&operand->id) : nullptr;
        if (!field) invariant_failure(std::string(kUnreachable));
        // The same order of checks with and without a kept series: the history (and its series
        // checks), the resampling step and span, then the two time points.
        auto points = context.field_points(*field);
        if (!points) return std::unexpected(std::move(points.error()));
        const instant::TimeDelta day = instant::TimeDelta::from_seconds(86'400);
        if (function->needs_daily_sampling) {
            // The daily resampling check runs before the window's time points are resolved, so a
            // series that cannot be resampled fails ahead of any bad time point.
            if (auto ok = statistics::timeseries::check_resample(points->timestamps, day); !ok) {
                return std::unexpected(LanguageError(ok.error().message()));
            }
        }
        auto begin = context.time_point(a.window.begin);
        if (!begin) return std::unexpected(std::move(begin.error()));
        auto end = context.time_point(a.window.end);
        if (!end) return std::unexpected(std::move(end.error()));
        std::expected<statistics::SingleTimeseries, LanguageError> slice = statistics::SingleTimeseries{};
        if (function->needs_daily_sampling) {
            // Only the days of the window are resampled.
            auto daily = statistics::timeseries::resample_window(points->timestamps, points->values, day, *begin, *end);
            if (!daily) return std::unexpected(LanguageError(daily.error().message()));
            slice = std::move(*daily);
        } else {
            // The points are in increasing time order within the dates (the context's promise): the
            // window is found by bisection and reduced where it lies.
            const auto& ts = points->timestamps;
            std::size_t from = 0, to = 0;
            // An inverted window (end before begin) leaves from and to both 0, so the slice is
            // empty.
            if (!(*end < *begin)) {
                // lower_bound on begin and upper_bound on end make the window inclusive at both
                // ends: times 1, 2, 3, 4 with window [2, 3] give from 1 and to 3, which are the
                // points at 2 and 3.
                from = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), *begin) - ts.begin());
                to = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), *end) - ts.begin());
            }
            // Functions that reduce plain values get a subspan of the values directly, with no
            // series built.
            if (function->over_values) {
                auto result = function->over_values(points->values.subspan(from, to - from));
                if (!result) return std::unexpected(LanguageError(result.error().message()));
                // The double result becomes a Decimal, or NaN where from_f64_or_nan cannot
                // represent it.
                return Decimal::from_f64_or_nan(*result);
            }
            // Otherwise the window's timestamps and values are copied into a fresh series, which
            // the function's implementation then reads.
            auto built = statistics::SingleTimeseries::with_capacity(std::nullopt, to - from);
            if (!built) return std::unexpected(LanguageError(built.error().message()));
            for (std::size_t i = from; i < to; ++i) built->push(ts[i], points->values[i]);
            slice = std::move(*built);
        }
        if (!slice) return std::unexpected(std::move(slice.error()));
        auto result = function->implementation(*slice);
        if (!result) return std::unexpected(LanguageError(result.error().message()));
        return Decimal::from_f64_or_nan(*result);
    }

    // Executes statements; a value when a Return ran.
    std::expected<std::optional<Decimal>, LanguageError> run(const std::vector<Statement>& statements,
                                                             LocalVariables& locals) {
        // Assignments write into the same locals that later statements read. A Return ends the
        // whole run, even from inside an if branch.
        for (const auto& s : statements) {
            if (const auto* a = std::get_if<AssignStatement>(&s.node)) {
                auto v = eval(*a->value, locals);
                if (!v) return std::unexpected(std::move(v.error()));
                locals.set(a->name, *v);
            } else if (const auto* r = std::get_if<ReturnStatement>(&s.node)) {
                auto v = eval(*r->value, locals);
                if (!v) return std::unexpected(std::move(v.error()));
                return std::optional<Decimal>(*v);
            } else {
                const auto& ie = std::get<IfElseStatement>(s.node);
                auto holds = eval(*ie.condition, locals);
                if (!holds) return std::unexpected(std::move(holds.error()));
                // The if condition is a condition tree evaluated to a bool. A branch that returns
                // passes its value up; a branch that falls through lets the next statement run.
                auto done = run(*holds ? ie.then_branch : ie.else_branch, locals);
                if (!done || *done) return done;
            }
        }
        // Falling off the end gives an empty optional; call_custom turns that into the "No return
        // on path" error.
        return std::optional<Decimal>{};
    }

    std::expected<Decimal, LanguageError> call_custom(const CustomFunction& f, const std::vector<Decimal>& values) {
        if (values.size() != f.args.size()) {
            return std::unexpected(LanguageError("Invalid number of parameter for `" + f.name + "`; found " +
                                                 std::to_string(values.size()) + ", expected " +
                                                 std::to_string(f.args.size())));
        }
        // The refusal counts nested calls: a function calling itself succeeds through 64 nested
        // calls, and the 65th sees call_depth 64 and fails with an error instead of overflowing
        // the stack.
        if (call_depth >= kMaxCallDepth) {
            return std::unexpected(LanguageError("Custom function calls nested deeper than " + std::to_string(kMaxCallDepth)));
        }
        // Each argument binds to the parameter at the same position in fresh locals, so a body
        // never sees its caller's locals.
        LocalVariables locals;
        for (std::size_t i = 0; i < values.size(); ++i) locals.set(f.args[i], values[i]);
        ++call_depth;
        auto result = run(f.statements, locals);
        --call_depth;
        if (!result) return std::unexpected(std::move(result.error()));
        if (!*result) return std::unexpected(LanguageError("No return on path"));
        return **result;
    }

    // Left to right with a stack of its own; AND and OR do not evaluate their right operand when
    // the left one decides.
    std::expected<bool, LanguageError> eval(const ConditionTree& root, const LocalVariables& locals) {
        // A lone comparison is answered directly, without building the task stack.
        if (const auto* cmp = std::get_if<CompareNode>(&root.node)) return compare_node(*cmp, locals);
        struct CondTask {
            enum class Kind : std::uint8_t { Eval, Logic, Not } kind;
            const ConditionTree* tree;
        };
        // Eval tasks compute a subtree into value; Logic and Not tasks sit below their left
        // operand or operand, so they run once that operand's value is ready.
        std::vector<CondTask> tasks{{CondTask::Kind::Eval, &root}};
        bool value = false;
        while (!tasks.empty()) {
            const CondTask task = tasks.back();
            tasks.pop_back();
            if (task.kind == CondTask::Kind::Not) {
                value = !value;
                continue;
            }
            if (task.kind == CondTask::Kind::Logic) {
                // `value` is the left operand's.
                const auto& l = std::get<LogicNode>(task.tree->node);
                // After the left operand, AND evaluates the right only when the left is true, and
                // OR only when the left is false; otherwise value already holds the answer. For
                // example, false AND x returns false without evaluating x.
                if (l.op == LogicOp::And ? value : !value) tasks.push_back({CondTask::Kind::Eval, &*l.right});
                continue;
            }
            const ConditionTree& c = *task.tree;
            if (const auto* cmp = std::get_if<CompareNode>(&c.node)) {
                auto holds = compare_node(*cmp, locals);
                if (!holds) return holds;
                value = *holds;
            } else if (const auto* l = std::get_if<LogicNode>(&c.node)) {
                tasks.push_back({CondTask::Kind::Logic, &c});
                tasks.push_back({CondTask::Kind::Eval, &*l->left});
            } else if (const auto* n = std::get_if<NotNode>(&c.node)) {
                // The Not task is pushed beneath its operand, so it flips the operand's value once
                // that value is known.
                tasks.push_back({CondTask::Kind::Not, nullptr});
                tasks.push_back({CondTask::Kind::Eval, &*n->operand});
            } else {
                // The only remaining node kind is a boolean literal; std::get throws otherwise.
                value = std::get<BoolLiteral>(c.node).value;
            }
        }
        return value;
    }

    std::expected<bool, LanguageError> compare_node(const CompareNode& cmp, const LocalVariables& locals) {
        auto left = eval(*cmp.left, locals);
        if (!left) return std::unexpected(std::move(left.error()));
        auto right = eval(*cmp.right, locals);
        if (!right) return std::unexpected(std::move(right.error()));
        // Because the result is unordered when either side is NaN, every comparison is false with
        // a NaN except Ne, which is true.
        const auto order = *left <=> *right;  // unordered when either is NaN
        switch (cmp.op) {
        case CompareOp::Eq: return order == 0;
        case CompareOp::Ne: return !(order == 0);
        case CompareOp::Lt: return order < 0;
        case CompareOp::Le: return order <= 0;
        case CompareOp::Gt: return order > 0;
        case CompareOp::Ge: return order >= 0;
        }
        // Reached only for an operator outside the six cases above.
        return false;
    }
};

}  // namespace

std::optional<ScalarFunction> scalar_function(std::string_view name, std::size_t arity) {
    // The name and the argument count must both match: log takes two arguments (value, base),
    // while a one-argument log is not found.
    static constexpr std::tuple<std::string_view, std::size_t, ScalarFunction> table[] = {
        {"ln", 1, ScalarFunction::Ln},       {"min", 2, ScalarFunction::Min},    {"max", 2, ScalarFunction::Max},
        {"abs", 1, ScalarFunction::Abs},     {"exp", 1, ScalarFunction::Exp},    {"pow", 2, ScalarFunction::Pow},
        {"log", 2, ScalarFunction::Log},     {"erf", 1, ScalarFunction::Erf},    {"sqrt", 1, ScalarFunction::Sqrt},
        {"log10", 1, ScalarFunction::Log10}, {"normal_cdf", 1, ScalarFunction::NormalCdf},
        {"@uniswap_v3_tick_to_spot", 1, ScalarFunction::UniswapV3TickToSpot}};
    for (const auto& [n, a, f] : table) {
        if (n == name && a == arity) return f;
    }
    return std::nullopt;
}

Decimal apply_scalar(ScalarFunction f, const std::vector<Decimal>& args) {
    // Any NaN argument makes the result NaN before the function is applied.
    for (const auto& a : args) {
        if (a.is_nan()) return Decimal::nan();
    }
    switch (f) {
    case ScalarFunction::Ln: return decimal::ln(args[0]);
    case ScalarFunction::Min: return decimal::min(args[0], args[1]);
    case ScalarFunction::Max: return decimal::max(args[0], args[1]);
    case ScalarFunction::Abs: return args[0].abs();
    case ScalarFunction::Exp: return decimal::exp(args[0]);
    case ScalarFunction::Pow: return decimal::pow(args[0], args[1]);
    // log(x, b) is ln x divided by ln b; for example log(8, 2) gives 3, up to rounding.
    case ScalarFunction::Log: return decimal::ln(args[0]) / decimal::ln(args[1]);
    case ScalarFunction::Erf: return decimal::erf(args[0]);
    case ScalarFunction::Sqrt: return decimal::sqrt(args[0]);
    case ScalarFunction::Log10: return decimal::log10(args[0]);
    case ScalarFunction::NormalCdf: return decimal::normal_cdf(args[0]);
    // The spot price of a tick is 1.0001 raised to the tick: tick 0 gives 1, and tick 1 gives
    // 1.0001.
    case ScalarFunction::UniswapV3TickToSpot: return decimal::pow(Decimal::from_f64_or_nan(1.0001), args[0]);
    }
    return Decimal::nan();
}

std::expected<Condition, LanguageError> Condition::parse(std::string_view text, const SealedParameters& sealed) {
    auto tree = parse_condition_text(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // The check pass starts with no locals, so every top-level identifier must resolve as a field.
    const CheckAndPromote pass{sealed, {}};
    if (auto r = pass.visit(*tree); !r) return std::unexpected(std::move(r.error()));
    return Condition{std::move(*tree), sealed.signature};
}

std::expected<std::vector<FieldRequest>, LanguageError> Condition::initialize(const SealedParameters& sealed) const {
    // The sealed parameters must match the signature recorded at parse time before any fields are
    // collected.
    if (auto ok = check_signature(sealed, parameter_signature); !ok) return std::unexpected(std::move(ok.error()));
    CollectSimulatorFields collect{sealed, {}};
    collect.visit(tree);
    return std::move(collect).into_vec();
}

std::expected<InitializedCondition, LanguageError> InitializedCondition::make(Condition condition,
                                                                              const SealedParameters& sealed) {
    auto requests = condition.initialize(sealed);
    if (!requests) return std::unexpected(std::move(requests.error()));
    std::vector<ValueShape> shapes;
    for (auto& r : *requests) {
        // A field requested with a window is read as a time series; every other field is read as a
        // single value.
        shapes.push_back({r.window ? ValueShape::Kind::Timeseries : ValueShape::Kind::Instant, std::move(r.field)});
    }
    return InitializedCondition{std::move(condition), sealed, std::move(shapes)};
}

std::expected<bool, LanguageError> InitializedCondition::eval(const EvaluationContext& context) const {
    // The signature is checked again against the context's sealed parameters, which the Evaluator
    // then uses for custom function lookups instead of those stored at make.
    if (auto ok = check_signature(context.sealed, condition.parameter_signature); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    Evaluator evaluator{context.sealed, context};
    return evaluator.eval(condition.tree, LocalVariables{});
}

std::string debug_text(const Condition& condition) {
    // Debug text of the tree and the signature, in a struct-like layout.
    return "Condition { tree: " + debug_text(condition.tree) +
           ", parameter_signature: " + signature_text(condition.parameter_signature) + " }";
}

std::string debug_text(const ValueShape& shape) {
    // For example, a field read without a window is shown as Instant(...) with the field's own
    // debug text inside.
    return (shape.kind == ValueShape::Kind::Instant ? "Instant(" : "Timeseries(") + shape.field.debug() + ")";
}

std::string debug_text(const InitializedCondition& condition) {
    std::string fields;
    // Shapes are joined with ", " in the order collection produced them.
    for (const auto& shape : condition.fields) {
        if (!fields.empty()) fields += ", ";
        fields += debug_text(shape);
    }
    return "InitializedCondition { condition: " + debug_text(condition.condition) + ", sealed: " +
           debug_text(condition.sealed) + ", fields: [" + fields + "] }";
}

}  // namespace kelvara::micro
