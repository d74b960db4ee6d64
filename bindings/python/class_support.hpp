// What every class of the module shares: use flags, the binding layer's argument errors, value
// conversions between Python objects and engine values, and the text signatures of methods.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/python/utf8_text.hpp"
#include "simulator/wallet/typed_decimal.hpp"
#include "wide_int/big_uint.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// The use flag of an instance: free, shared by readers, or held by one changing call.
struct UseFlag {
    int state = 0;  // > 0: number of shared uses; -1: exclusive
};

class SharedUse {
public:
    explicit SharedUse(UseFlag& flag);
    ~SharedUse() { --flag_.state; }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    UseFlag& flag_;
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(UseFlag& flag);
    ~ExclusiveUse() { flag_.state = 0; }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    UseFlag& flag_;
};

// The check of a thread-bound instance, `path` its internal type path: used from a thread other than
// its `owner`, the call ends as an internal failure "{path} is unsendable, but sent to another
// thread", the same for every such class.
void check_owner_thread(std::thread::id owner, std::string_view path);

// The release of a thread-bound instance: true on its `owner` thread. On another thread the
// RuntimeError "{path} is unsendable, but is being dropped on another thread" goes to the
// unraisable-error hook (not while the interpreter exits, which releases on its own thread what
// other threads made, ended or left behind) and the caller leaves the instance's content alive (only
// its memory is returned): false. Content left alive so is no leak: the binding library's report of
// leaks at exit is off from then on.
bool released_on_owner_thread(std::thread::id owner, std::string_view path);

// Sets a Python exception of `type` with `message` and throws it through nanobind.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws the Python exception currently set.
[[noreturn]] void raise_current();

// The binding layer's TypeError for a value of the wrong type: "'{type}' object cannot be converted
// to '{target}'".
[[noreturn]] void raise_wrong_type(nb::handle value, std::string_view target);
// The TypeError for a value that is no instance of the module's class `class_name`: "'{type}' object
// cannot be cast as '{class_name}'".
[[noreturn]] void raise_wrong_class(nb::handle value, std::string_view class_name);

// Raises the error `e` (of the class `type`, or of a subclass) again as a new error of `type` whose
// message is "argument '{name}': {message}", with `e` as its cause.
[[noreturn]] void raise_argument_error(const char* name, nb::python_error& e, PyObject* type);

// Runs `convert`, the conversion of the argument `name`. A TypeError it raises is raised again as
// TypeError "argument '{name}': {message}" with the first error as its cause; other errors (a
// ValueError, the interpreter's OverflowError for a number out of range) pass unchanged.
template <class F>
auto argument(const char* name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError)) raise_argument_error(name, e, PyExc_TypeError);
        throw;
    }
}

// `argument` for the classes whose argument errors all name the parameter: an OverflowError (a
// number out of its range) is raised again as OverflowError "argument '{name}': {message}" with the
// first error as its cause, as a TypeError is.
template <class F>
auto argument_in_range(const char* name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError)) raise_argument_error(name, e, PyExc_TypeError);
        if (e.matches(PyExc_OverflowError)) raise_argument_error(name, e, PyExc_OverflowError);
        throw;
    }
}

// An instance of the class `cls` made without its constructor (`cls.__new__(cls)`, which holds no
// record yet), met where an instance of the class is taken (an argument, an item or value of one, or
// what a user's callback hands back): given the class's empty record where the class has one (see
// `read_unmade_as_empty`), as a receiver is; otherwise refused with the receiver's TypeError
// "'{type}' object made without its constructor cannot be cast as '{class_name}'" (an empty
// `class_name`: the class's own name).
void ready_unmade(nb::handle value, nb::handle cls, std::string_view class_name);

// The record of `value` when it is an instance of T (a subclass instance is one), null otherwise. An
// instance made without its constructor is readied by `ready_unmade` first (or refused there).
template <class T>
T* record_if(nb::handle value, std::string_view class_name) {
    if (!nb::isinstance<T>(value)) return nullptr;
    if (!nb::inst_ready(value)) ready_unmade(value, nb::type<T>(), class_name);
    return nb::inst_ptr<T>(value);
}

// The record of `value`, an instance of T; the TypeError of raise_wrong_class naming `type_name`
// for an object of another class, that of `ready_unmade` for an instance made without its
// constructor.
template <class T>
T& record_of(nb::handle value, std::string_view type_name) {
    if (T* record = record_if<T>(value, type_name)) return *record;
    raise_wrong_class(value, type_name);
}

// When `object` is an `Adapter` (a class holding a shared engine object `inner` and its use flag)
// that no changing call holds: a copy of its engine object (`inner->clone_box()`), taken under a
// shared use. None otherwise.
template <class Adapter>
auto clone_of_adapter(nb::handle object) -> decltype(std::declval<const Adapter&>().inner->clone_box()) {
    Adapter* adapter = record_if<Adapter>(object, {});
    if (!adapter || adapter->use.state < 0) return nullptr;
    SharedUse use(adapter->use);
    return adapter->inner->clone_box();
}

// ---- `self` taken by hand ------------------------------------------------------------------------

// A method whose `self` is a plain handle (to take an instance made without its constructor, or to
// hand `self` on) checks it itself, as the binding library checks every other `self`, since an
// unbound call (`Class.method(other, ...)`) passes any object: one that is no instance of `cls` (a
// subclass instance is one) raises the receiver's TypeError "'{type}' object cannot be cast as
// '{class}'". With `made` an instance made without its constructor (`cls.__new__(cls)`), which
// holds no record yet, raises TypeError "'{type}' object made without its constructor cannot be cast
// as '{class}'".
void require_self(nb::handle self, nb::handle cls, bool made);

// The record of `self`, an instance of T made by its constructor (TypeError otherwise, as above).
template <class T>
T& self_record(nb::handle self) {
    require_self(self, nb::type<T>(), true);
    return *nb::inst_ptr<T>(self);
}

// ---- conversions -------------------------------------------------------------------------------

std::string to_text(nb::handle value);  // str (or a subclass)
// The same text in place: the str's own UTF-8 form, valid while `value` lives.
std::string_view text_view(nb::handle value);
std::int32_t to_i32(nb::handle value);
std::int64_t to_i64(nb::handle value);
std::uint64_t to_u64(nb::handle value);
bool to_bool(nb::handle value);  // a Python bool only
std::uint8_t to_u8(nb::handle value);
wide_int::BigUint to_biguint(nb::handle value);  // a non-negative integer of any size
wide_int::BigInt to_bigint(nb::handle value);    // an integer of any size and sign
double to_f64(nb::handle value);
// The amount rule: an integer in the signed 64-bit range exactly, anything else through its str()
// read as a plain or scientific decimal number (ValueError with the parser's message otherwise);
// None fails with TypeError "'NoneType' object cannot be converted to 'Decimal'".
decimal::Decimal to_amount(nb::handle value);

// The items of a sequence as a list or tuple (PySequence_Fast's result): a list or tuple itself, any
// other object read by iteration, without trusting its length for the room it takes. A length that
// is not the number of items read raises TypeError naming both; an object that does not iterate
// raises TypeError "expected a sequence".
nb::object sequence_fast(nb::handle value);

// A sequence parameter: a list, a tuple or another sequence, never a str (TypeError "a str is not
// accepted where a sequence is expected") nor a set, dict or other iterable; the items in order.
std::vector<nb::object> to_objects(nb::handle value);
// A sequence of str, read as `to_objects` reads it; the first item that is no str fails.
std::vector<std::string> to_texts(nb::handle value);

nb::object biguint_to_pyint(const wide_int::BigUint& value);
// The same with a sign: digits read by the interpreter's integer parser, never evaluated as code.
nb::object bigint_to_pyint(const wide_int::BigInt& value);
nb::object u128_to_pyint(decimal::U128 value);
nb::object text_to_py(std::string_view text);
// The class decimal.Decimal, imported on first use and kept for the life of the process.
nb::handle decimal_class();
// decimal.Decimal of the value's text (a NaN gives Decimal('NaN')).
nb::object decimal_to_py(const decimal::Decimal& value);

// ---- classes -----------------------------------------------------------------------------------

// A method's road for its commonest call, taken before the bound function's: all arguments by
// position (`self` first for an instance method). It gives the result, or null with no error set
// when it does not take the call (another count or kind of arguments, a failure of any kind): the
// bound function then makes the call as usual and reports every error itself.
using FastCall = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs) noexcept;

// Its fast road, when given, must do what the bound function does for the calls it takes; it takes
// only receivers made by their constructor (checked before the bound function on every other call).
struct MethodText {
    const char* name;
    const char* signature;
    const char* doc = "";
    FastCall fast = nullptr;
};
// Gives the class the module name `module` ("builtins" for none) and replaces each named method of
// its namespace by a method carrying the text signature `signature` (such as "($self, token)") and
// the doc body `doc` (none when empty), so that `inspect.signature` reads them. The methods then
// stand in the class's namespace in the order of `methods`, after everything else the class holds.
// Its attributes keep only docs written for them: the binding library's (the getter's signature)
// goes.
//
// Every function the binding library made that takes a receiver then checks it before it runs: an
// object of another class is refused (see `require_self`), and so is an instance made without its
// constructor (`cls.__new__(cls)`, which holds no record yet), with the TypeError of
// `require_self`, but by `__setstate__`, the comparisons and `__delitem__`, which look at the
// instance themselves.
//
// A class with a constructor (`__init__`) makes its instances in `__new__`, for itself and for
// every Python class derived from it: `cls.__new__(cls, *args, **kwargs)` gives an instance whose
// record the constructor made from those arguments, raising the constructor's errors. Without any
// argument it gives an instance made without its constructor (as unpickling makes one, before
// `__setstate__`), which `__init__` then makes. An instance that `__new__` made takes one call of
// the class's `__init__` after it (a call of the class makes it): where the instance's class has the
// class's own `__init__`, the call keeps the record (its arguments were those of `__new__`); where a
// derived class has an `__init__` of its own, which calls the class's with values of its own, the
// record is made again from those. Every other `__init__` of a made instance is refused with
// TypeError "'{type}' object made by its constructor cannot be made again".
//
// A class is final unless `subclassable`: the interpreter then refuses a class derived from it in
// its own words, naming the class as Python knows it ("type 'kelvara.Simulator' is not an acceptable
// base type").
enum class Subclassing : bool { Final, Allowed };
void finish_class(nb::handle cls, const char* module, const char* class_doc, std::initializer_list<MethodText> methods,
                  Subclassing subclassing = Subclassing::Final);

// Exchanges the records of two instances of one class (`nb::inst_ptr` of each): false, with nothing
// changed, while the first one's use flag is taken.
using SwapRecords = bool (*)(void* first, void* second);
template <class T>
bool swap_records(void* first, void* second) {
    T& a = *static_cast<T*>(first);
    T& b = *static_cast<T*>(second);
    if constexpr (requires { a.use.state; }) {
        if (a.use.state != 0) return false;
    }
    std::swap(a, b);
    return true;
}

// What a class with a constructor that Python may derive from tells of it. `fields`: for a
// constructor taking `*args, **kwargs`, the fields it takes all by position (in this order) or all
// by keyword (further keywords ignored). A derived class with an `__init__` of its own may take
// other arguments: `__new__` makes the record only from arguments in one of those forms, leaving
// any others to that `__init__` (a failing conversion too), which then calls the class's own with
// the values it wants.
struct Subclassable {
    std::span<const char* const> fields;
    SwapRecords swap;
};
template <class T>
Subclassable subclassable(std::span<const char* const> fields = {}) {
    return {fields, &swap_records<T>};
}
// `finish_class` of a class that Python may derive from, with a constructor.
void finish_class(nb::handle cls, const char* module, const char* class_doc, std::initializer_list<MethodText> methods,
                  const Subclassable& subclassing);

// An instance of `cls` made without its constructor reads as the empty record that `make` builds in
// it (`nb::inst_ptr`, then `nb::inst_mark_ready`), made on its first use by a function that needs
// the record; the class's constructor then refuses it as made.
void read_unmade_as_empty(nb::handle cls, void (*make)(nb::handle self));

// Takes the named classes out of `module`, where the binding library put them: classes met only as
// results. They are kept until the interpreter shuts down (instances keep their own type alive
// beyond that).
void keep_out_of_module(nb::handle module, std::initializer_list<const char*> names);

// Makes the read-write property `name` of `cls` refuse deletion with "can't delete attribute".
void refuse_delete(nb::handle cls, const char* name);

// ---- what a Python subclass adds to an instance ------------------------------------------------

// The attributes a Python subclass gave an instance: its `__dict__` and the values of its slots
// (each none when empty). Both none for an instance of the module's own class.
struct InstanceAttributes {
    nb::object dict;
    nb::object slots;
    bool empty() const { return !dict.is_valid() && !slots.is_valid(); }
};
InstanceAttributes instance_attributes(nb::handle self);
// Gives `self` the attributes: the dict's entries into its `__dict__`, the slots by setattr.
void restore_attributes(nb::handle self, const InstanceAttributes& attributes);

// `__reduce_ex__` of the classes that pickle as record bytes and may be subclassed: the class made
// again without its constructor (copyreg.__newobj__), and as state the bytes of `__getstate__`, or
// the tuple (bytes, dict, slots) when the instance carries attributes of a subclass, so that pickle,
// copy and deepcopy keep them (the state is set after the object exists, so an attribute may refer
// to the object itself).
nb::object reduce_keeping_attributes(nb::handle self);
// The state that `__setstate__` receives split into the record's bytes and the attributes; a state
// of any other shape gives the bytes part as the state itself, for the class's own check.
struct KeptState {
    nb::handle bytes;
    InstanceAttributes attributes;
};
KeptState split_kept_state(nb::handle state);

}  // namespace kelvara::py
