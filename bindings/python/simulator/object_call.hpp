// How the engine calls into a bound Python object: interned method names, the attribute checks
// made at binding time, the lent views of one call, the conversion of a Python failure and the
// TRACE events of a call.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python/error.hpp"
#include "owned_refs/owned_ref.hpp"
#include "simulator/engine/interfaces.hpp"
#include "support/log.hpp"
#include "support/pretty_debug.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// One interned Python string per method name the engine calls, made on first use and kept.
enum class Method { Observe, Describe, Register, Id, Next, Consume, Initialize, ExecuteTx, BuildTxPayload };
PyObject* method_name(Method m);

inline constexpr std::initializer_list<const char*> kProtocolRequired = {"build_tx_payload", "execute_tx", "id"};
inline constexpr std::initializer_list<const char*> kObservableMethods = {"register", "describe", "observe"};
inline constexpr std::initializer_list<const char*> kGeneratorRequired = {"next", "id"};
inline constexpr std::initializer_list<const char*> kConsumerMethods = {"initialize", "consume"};

// object.<m>(*args): the new reference, or null with the Python error set. At most three arguments.
PyObject* call_method(nb::handle object, Method m, std::initializer_list<PyObject*> args);

// Each name in order must be a callable attribute: a failed lookup is Binding, a value that is not
// callable AttrNotCallable. Clears the Python error indicator.
std::optional<BindingsError> check_callable_attrs(nb::handle object, std::initializer_list<const char*> names);

// The text of the object's `id()` result, read once at binding time (StackBinding when `id`
// raises, Binding when its str() fails).
std::string call_id(nb::handle object);

// The Python exception set in the interpreter, taken out (normalised, with its traceback).
nb::object take_exception();
// The exception set in the interpreter as StackBinding with its formatted traceback.
BindingsError take_stack_error();
// The exception set in the interpreter as Binding ("QualName: text").
BindingsError take_binding_error();
// A Python error caught as nb::python_error (restored and taken) as StackBinding.
BindingsError stack_error(nb::python_error& e);
// The message of a Python error caught as nb::python_error, as Binding.
BindingsError binding_error(nb::python_error& e);

// The TRACE span of one engine call into a bound object, named after the operation, and its events:
// one per input, whose `message` is the input's pretty (multi-line) debug text, and the `return`
// event with the debug text of the call's whole result. A text is made only when the target's
// TRACE events are on: with them off, a call costs the level checks alone.
class CallTrace {
public:
    // `target`: the binding's log target, a text that lives for the whole process.
    CallTrace(std::string_view target, std::string_view operation)
        : span_(log::Level::Trace, target, operation), target_(target), on_(log::enabled(log::Level::Trace, target)) {}
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    bool on() const noexcept { return on_; }
    // `debug()` gives the input's one-line debug text.
    template <class Debug>
    void input(Debug&& debug) const {
        if (on_) log::trace(target_, "message={}", pretty_debug(debug()));
    }
    // `text()` gives the result's debug text ("Ok(…)", "Err(…)").
    template <class Text>
    void returns(Text&& text) const {
        if (on_) log::trace(target_, "return={}", text());
    }

private:
    log::Span span_;
    std::string_view target_;
    bool on_;
};

// "WithNextBlock { now: {now}, next_block: Block(7) }": a generator's step or a consumer's wish.
inline std::string with_next_block_debug(std::string_view now, const sim::NextBlock& next_block) {
    std::string out = "WithNextBlock { now: ";
    out += now;
    out += ", next_block: ";
    out += next_block.debug();
    out += " }";
    return out;
}

// The Python objects that engine protocols and generators bound here hold, for the cyclic garbage
// collector: `visit` is called with each (native protocols and generators hold none).
int visit_bound_objects(const sim::Protocol& protocol, visitproc visit, void* arg);
int visit_bound_objects(const sim::TxGenerator& generator, visitproc visit, void* arg);

// A new Python object of the bound class T holding `value`. The class's type object is looked up
// once, not at every call (the engine makes several such objects per block or transaction).
template <class T>
nb::object make_instance(T value) {
    static const nb::handle type = nb::type<T>();  // kept alive by its module attribute
    nb::object out = nb::inst_alloc(type);
    new (nb::inst_ptr<T>(out)) T(std::move(value));
    nb::inst_mark_ready(out);
    return out;
}

namespace detail {
// Set when the spare call objects are released at exit; none is kept afterwards.
inline bool spares_released = false;
// Whether spare call objects may be kept: true until they are released at exit.
inline bool spares_kept() noexcept { return !spares_released; }
// Enters a class's spare slot in the list of those released at exit (once per class).
void track_spare(PyObject** slot);
}  // namespace detail

// An object of the bound class T handed to Python for one call, reused across calls: once the call
// is over, an object that nothing but this holder refers to (the called code kept no reference) is
// kept as the class's spare and refilled for the next call, instead of being freed and made again.
// The called code cannot tell: it never sees an object that anything else holds. One spare per
// class; a call made while the spare is out (a call inside a call) makes an object of its own.
// The spares are released at exit (release_spare_call_objects). Used with the GIL held.
template <class T>
class CallObject {
public:
    // `refill(T&)` prepares the spare for this call; `make()` gives the value of a new object
    // when there is no spare; `forget(T&)`, when given, drops what a kept spare must not hold on
    // to (the Python objects of the call).
    template <class Refill, class Make>
    CallObject(Refill&& refill, Make&& make, void (*forget)(T&) = nullptr) : forget_(forget) {
        PyObject*& spare = slot();
        if (spare) {
            object_ = std::exchange(spare, nullptr);
            try {
                refill(*nb::inst_ptr<T>(object_));
            } catch (...) {
                Py_DECREF(object_);
                throw;
            }
        } else {
            object_ = make_instance(make()).release().ptr();
        }
    }
    CallObject(const CallObject&) = delete;
    CallObject& operator=(const CallObject&) = delete;
    ~CallObject() {
        if (Py_REFCNT(object_) == 1 && detail::spares_kept()) {
            // `forget` may run Python code (a finaliser), which may use the slot meanwhile.
            if (forget_) forget_(*nb::inst_ptr<T>(object_));
            PyObject*& spare = slot();
            if (!spare && Py_REFCNT(object_) == 1) {
                spare = object_;
                return;
            }
        }
        Py_DECREF(object_);
    }

    PyObject* ptr() const noexcept { return object_; }

private:
    static PyObject*& slot() {
        static PyObject* spare = nullptr;
        static const bool tracked = (detail::track_spare(&spare), true);
        (void)tracked;
        return spare;
    }

    PyObject* object_ = nullptr;
    void (*forget_)(T&) = nullptr;
};

// Releases every class's spare call object; none is kept afterwards. Called at exit, while the
// interpreter still runs.
void release_spare_call_objects();

// A validation text without its closing line feeds.
inline std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The lendings of one call: all end when the call ends, whatever the outcome.
class CallLendings {
public:
    CallLendings() = default;
    CallLendings(const CallLendings&) = delete;
    CallLendings& operator=(const CallLendings&) = delete;
    ~CallLendings();

    // At most kMax lendings per call (the engine lends three at most).
    template <class T>
    owned_refs::OwnedRef lend(const T& value) {
        auto lent = owned_refs::owned_ref_lend(value);
        keep(std::move(lent.guard));
        return std::move(lent.handle);
    }
    template <class T>
    owned_refs::OwnedRefMut lend_mut(T& value) {
        auto lent = owned_refs::owned_ref_lend_mut(value);
        keep(std::move(lent.guard));
        return std::move(lent.handle);
    }
    // Lends `value` through `handle`, a handle of an earlier call's lending kept in a spare call
    // object (owned_ref_relend: its cell is reused when nothing else holds it).
    template <class T>
    void relend(owned_refs::OwnedRef& handle, const T& value) {
        keep(owned_refs::owned_ref_relend(handle, value));
    }
    template <class T>
    void relend_mut(owned_refs::OwnedRefMut& handle, T& value) {
        keep(owned_refs::owned_ref_relend_mut(handle, value));
    }

private:
    static constexpr std::size_t kMax = 4;
    void keep(owned_refs::OwnedRefGuard guard) {
        if (count_ == kMax) [[unlikely]] too_many();
        std::construct_at(&slots_[count_].guard, std::move(guard));
        ++count_;
    }
    [[noreturn]] static void too_many();

    // In place, so that a call allocates no list of its lendings; only the first count_ slots hold
    // a guard (the others are left uninitialised: nothing to clear at every call).
    union Slot {
        Slot() noexcept {}
        ~Slot() {}
        owned_refs::OwnedRefGuard guard;
    };
    std::array<Slot, kMax> slots_;
    std::size_t count_ = 0;
};

// The call object of a lent view (a bound class holding the lending `inner` and its `use` flags):
// a spare is lent `value` again and its flags are cleared.
template <class View, class T>
CallObject<View> lent_view(CallLendings& lendings, const T& value) {
    return CallObject<View>(
        [&](View& spare) {
            lendings.relend(spare.inner, value);
            spare.use = {};
        },
        [&] { return View{lendings.lend(value), {}}; });
}
template <class View, class T>
CallObject<View> lent_view_mut(CallLendings& lendings, T& value) {
    return CallObject<View>(
        [&](View& spare) {
            lendings.relend_mut(spare.inner, value);
            spare.use = {};
        },
        [&] { return View{lendings.lend_mut(value), {}}; });
}

// The call object of the clock of a call: its block and its lent time.
template <class ClockView, class Clock>
CallObject<ClockView> lent_clock(CallLendings& lendings, const Clock& clock) {
    return CallObject<ClockView>(
        [&](ClockView& spare) {
            spare.current_block = clock.current_block();
            lendings.relend(spare.time, clock.time());
        },
        [&] { return ClockView{clock.current_block(), lendings.lend(clock.time())}; });
}

}  // namespace kelvara::py
