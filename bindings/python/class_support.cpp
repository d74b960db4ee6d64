#include "bindings/python/class_support.hpp"

#include <cstring>
#include <deque>

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include <structmember.h>

#include "bindings/python/error_py.hpp"
#include "bindings/python/first_use.hpp"
#include "bindings/python/gil.hpp"
#include "simulator/wallet/wallet_parts.hpp"

namespace kelvara::py {

SharedUse::SharedUse(UseFlag& flag) : flag_(flag) {
    if (flag_.state < 0) throw std::runtime_error("Already mutably borrowed");
    ++flag_.state;
}

ExclusiveUse::ExclusiveUse(UseFlag& flag) : flag_(flag) {
    if (flag_.state != 0) throw std::runtime_error("Already borrowed");
    flag_.state = -1;
}

void check_owner_thread(std::thread::id owner, std::string_view path) {
    if (owner != std::this_thread::get_id()) {
        throw InternalFailure(fmt::format("{} is unsendable, but sent to another thread", path));
    }
}

bool released_on_owner_thread(std::thread::id owner, std::string_view path) {
    if (owner == std::this_thread::get_id()) return true;
    // The content left alive is no leak: the binding library's report at exit would tell the user of
    // a fault that is none. Turned off here, whenever the release comes: during the run, or at exit
    // (what a thread that has ended made and the program kept to the end, which the interpreter's
    // exit releases on its own thread).
    nb::set_leak_warnings(false);
    // At exit the interpreter releases what other threads made: no one's fault to report.
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) return false;
#else
    if (_Py_IsFinalizing()) return false;
#endif
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    const std::string message = fmt::format("{} is unsendable, but is being dropped on another thread", path);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
    return false;
}

void raise(PyObject* type, const std::string& message) {
    set_error_text(type, user_message(message));
    throw nb::python_error();
}

void raise_current() { throw nb::python_error(); }

void raise_wrong_type(nb::handle value, std::string_view target) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name_text(value), target));
}

void raise_argument_error(const char* name, nb::python_error& e, PyObject* type) {
    nb::object first = nb::borrow(e.value());
    // Formatted by the interpreter: the first error's text may hold characters without a UTF-8 form.
    nb::object text = nb::steal(PyUnicode_FromFormat("argument '%s': %S", name, first.ptr()));
    if (!text.is_valid()) raise_current();
    nb::object error = nb::steal(PyObject_CallOneArg(type, text.ptr()));
    if (!error.is_valid()) raise_current();
    PyException_SetCause(error.ptr(), first.release().ptr());
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

void raise_wrong_class(nb::handle value, std::string_view class_name) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be cast as '{}'", type_name_text(value), class_name));
}

void require_self(nb::handle self, nb::handle cls, bool made) {
    const bool instance = PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
    if (instance && (!made || nb::inst_ready(self))) return;
    raise(PyExc_TypeError, fmt::format("'{}' object{} cannot be cast as '{}'", type_name_text(self),
                                       instance ? " made without its constructor" : "",
                                       message_text(nb::getattr(cls, "__name__"))));
}

std::string to_text(nb::handle value) { return std::string(text_view(value)); }

std::string_view text_view(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, "str");
    return utf8(nb::borrow<nb::str>(value));
}

namespace {

// The integer of `value` through the interpreter's index protocol (TypeError when there is none).
nb::object index_of(nb::handle value) {
    PyObject* index = pycode::index(value.ptr());
    if (!index) raise_current();
    return nb::steal(index);
}

[[noreturn]] void out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

std::string decimal_text(nb::handle integer) {
    return std::string(utf8(nb::str(integer)));
}

}  // namespace

std::int64_t to_i64(nb::handle value) {
    nb::object index = index_of(value);
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) raise_current();
    return v;
}

std::uint64_t to_u64(nb::handle value) {
    nb::object index = index_of(value);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
    return v;
}

bool to_bool(nb::handle value) {
    if (!PyBool_Check(value.ptr())) raise_wrong_type(value, "bool");
    return value.ptr() == Py_True;
}

std::int32_t to_i32(nb::handle value) {
    const long long v = to_i64(value);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) out_of_range();
    return static_cast<std::int32_t>(v);
}

std::uint8_t to_u8(nb::handle value) {
    const long long v = to_i64(value);
    if (v < 0 || v > 255) out_of_range();
    return static_cast<std::uint8_t>(v);
}

wide_int::BigUint to_biguint(nb::handle value) {
    nb::object index = index_of(value);
    const int sign = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
    if (sign < 0) raise_current();
    if (sign) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    return *wide_int::BigUint::from_decimal(decimal_text(index));
}

wide_int::BigInt to_bigint(nb::handle value) {
    nb::object index = index_of(value);
    std::string text = decimal_text(index);
    const bool negative = !text.empty() && text.front() == '-';
    return wide_int::BigInt(negative, *wide_int::BigUint::from_decimal(negative ? text.substr(1) : text));
}

double to_f64(nb::handle value) {
    const double v = pycode::as_double(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return v;
}

decimal::Decimal to_amount(nb::handle value) {
    // None is no amount of any kind: a type error, as for a text or a sequence given None.
    if (value.is_none()) raise_wrong_type(value, "Decimal");
    if (PyIndex_Check(value.ptr())) {
        PyObject* index = pycode::index(value.ptr());
        if (index) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
            Py_DECREF(index);
            if (!overflow && !(v == -1 && PyErr_Occurred())) return decimal::Decimal::from_i64(v);
        }
        PyErr_Clear();
    }
    PyObject* shown = pycode::str(value.ptr());
    if (!shown) raise_current();
    const nb::str text = nb::steal<nb::str>(shown);
    auto amount = sim::amount_from_text(utf8(text));
    if (!amount) raise(PyExc_ValueError, amount.error().message());
    return amount->inner();
}

nb::object sequence_fast(nb::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return nb::borrow(value);
    const Py_ssize_t length = pycode::length(value.ptr());
    if (length < 0) PyErr_Clear();  // no length: the items alone count
    PyObject* iterator = pycode::iter(value.ptr());
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise(PyExc_TypeError, "expected a sequence");
        raise_current();
    }
    nb::object owned_iterator = nb::steal(iterator);
    nb::list items;
    while (PyObject* next = pycode::next(iterator)) {
        nb::object item = nb::steal(next);
        if (PyList_Append(items.ptr(), item.ptr()) != 0) raise_current();
    }
    if (PyErr_Occurred()) raise_current();
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    if (length >= 0 && count != length) {
        raise(PyExc_TypeError,
              fmt::format("the sequence's length ({}) is not the number of its items ({})", length, count));
    }
    return items;
}

std::vector<nb::object> to_objects(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "a str is not accepted where a sequence is expected");
    if (!PySequence_Check(value.ptr())) raise_wrong_type(value, "Sequence");
    nb::object items = sequence_fast(value);
    if (!items.is_valid()) raise_current();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<nb::object> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return out;
}

std::vector<std::string> to_texts(nb::handle value) {
    std::vector<std::string> out;
    for (const nb::object& item : to_objects(value)) out.push_back(to_text(item));
    return out;
}

nb::object biguint_to_pyint(const wide_int::BigUint& value) {
    const std::string digits = value.to_decimal();
    PyObject* out = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!out) raise_current();
    return nb::steal(out);
}

nb::object bigint_to_pyint(const wide_int::BigInt& value) {
    std::string digits = value.magnitude().to_decimal();
    if (value.is_negative()) digits.insert(digits.begin(), '-');
    PyObject* out = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!out) raise_current();
    return nb::steal(out);
}

nb::object u128_to_pyint(decimal::U128 value) { return biguint_to_pyint(wide_int::BigUint::from_u128(value)); }

nb::object text_to_py(std::string_view text) {
    PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!out) raise_current();
    return nb::steal(out);
}

nb::handle decimal_class() {
    static constinit ModuleAttr cls("decimal", "Decimal");
    return cls.get();
}

nb::object decimal_to_py(const decimal::Decimal& value) {
    // The text is ASCII: copied into a new str as it is, without decoding it as UTF-8.
    const decimal::Decimal::Text digits = value.to_text();
    const std::string_view view = digits.view();
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(view.size()), 127);
    if (!str) raise_current();
    const nb::object text = nb::steal(str);
    std::memcpy(PyUnicode_DATA(str), view.data(), view.size());
    PyObject* out = PyObject_CallOneArg(decimal_class().ptr(), text.ptr());
    if (!out) raise_current();
    return nb::steal(out);
}

// ---- what a Python subclass adds to an instance ----------------------------------------------------

InstanceAttributes instance_attributes(nb::handle self) {
    InstanceAttributes out;
    // Only instances of Python subclasses have a __dict__ or slots; the module's classes have neither.
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_dictoffset != 0) {
        PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!dict) raise_current();
        nb::object owned = nb::steal(dict);
        if (PyDict_GET_SIZE(dict) != 0) {
            PyObject* copy = PyDict_Copy(dict);
            if (!copy) raise_current();
            out.dict = nb::steal(copy);
        }
    }
    nb::object slotnames = nb::steal(pycode::module_attr("copyreg", "_slotnames"));
    if (!slotnames.is_valid()) raise_current();
    const nb::handle cls(reinterpret_cast<PyObject*>(type));
    nb::object names = parked_at_exit([&] { return slotnames(cls); });
    nb::dict slots;
    for (nb::handle name : names) {
        PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
            PyErr_Clear();  // an empty slot
            continue;
        }
        slots[name] = nb::steal(value);
    }
    if (slots.size() != 0) out.slots = std::move(slots);
    return out;
}

void restore_attributes(nb::handle self, const InstanceAttributes& attributes) {
    if (attributes.dict.is_valid()) {
        PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!dict) raise_current();
        nb::object owned = nb::steal(dict);
        if (PyDict_Update(dict, attributes.dict.ptr()) != 0) raise_current();
    }
    if (attributes.slots.is_valid()) {
        for (auto [name, value] : nb::borrow<nb::dict>(attributes.slots)) {
            const int set = parked_at_exit([&] { return PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()); });
            if (set != 0) raise_current();
        }
    }
}

nb::object reduce_keeping_attributes(nb::handle self) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    nb::object getstate = self.attr("__getstate__");
    nb::object state = parked_at_exit([&] { return getstate(); });
    InstanceAttributes attributes = instance_attributes(self);
    if (!attributes.empty()) {
        state = nb::make_tuple(state, attributes.dict.is_valid() ? attributes.dict : nb::none(),
                               attributes.slots.is_valid() ? attributes.slots : nb::none());
    }
    nb::object newobj = nb::steal(pycode::module_attr("copyreg", "__newobj__"));
    if (!newobj.is_valid()) raise_current();
    return nb::make_tuple(newobj, nb::make_tuple(cls), state);
}

KeptState split_kept_state(nb::handle state) {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3) return {state, {}};
    KeptState out{PyTuple_GET_ITEM(state.ptr(), 0), {}};
    nb::handle dict = PyTuple_GET_ITEM(state.ptr(), 1);
    nb::handle slots = PyTuple_GET_ITEM(state.ptr(), 2);
    for (nb::handle part : {dict, slots}) {
        if (!part.is_none() && !PyDict_Check(part.ptr())) raise_wrong_type(part, "dict");
    }
    if (!dict.is_none()) out.attributes.dict = nb::borrow(dict);
    if (!slots.is_none()) out.attributes.slots = nb::borrow(slots);
    return out;
}

// ---- methods with text signatures ----------------------------------------------------------------

namespace {

// What a function that takes a receiver asks of it, beside being an instance of its class.
enum class Receiver : std::uint8_t {
    Made,    // an instance made by its constructor
    Unmade,  // a constructor's: taken by `constructor_call`
    Any,     // either: the function looks at the instance itself
};

// A method of a class: calls the nanobind function it wraps, and shows the method's name, text
// signature and doc as the interpreter's own methods do.
struct MethodObject {
    PyObject_HEAD
    PyObject* function;        // the wrapped nanobind function
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* text_signature;  // "($self, token)"
    PyObject* doc;             // None when empty
    PyObject* owner;           // the class; borrowed (the class's dict holds this method)
    vectorcallfunc vectorcall;
    FastCall fast;             // null when the method has no fast road
    bool instance;             // an instance method: its first argument is the receiver
    Receiver receiver;         // what it asks of an instance method's receiver
};

// Runs `f`: true, with its error set, when it raised (a TypeError of `fallback` for an error of
// another kind, which only a failing allocation can give here).
template <class F>
bool refused_by(const char* fallback, F&& f) noexcept {
    try {
        f();
        return false;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, fallback);
    }
    return true;
}

// The receiver check of a method or attribute reached through its class (`Class.method(other)`):
// a first argument that is no instance of `owner` (a subclass instance is one) is refused with the
// TypeError "'{type}' object cannot be cast as '{Class}'", before the call is made. True, with that
// error set, when it refuses. A call without arguments is left to the function, which reports the
// missing receiver itself.
bool receiver_refused(PyObject* owner, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(owner))) return false;
    return refused_by("the receiver is no instance of its class",
                      [&] { raise_wrong_class(args[0], message_text(nb::getattr(owner, "__name__"))); });
}

// The classes whose instances made without their constructor read as an empty record, with the
// function that makes that record in place.
std::vector<std::pair<PyObject*, void (*)(nb::handle)>>& empty_records() {
    static std::vector<std::pair<PyObject*, void (*)(nb::handle)>> records;
    return records;
}

// The second receiver check of a function that needs the record, made after the first
// (`receiver_refused`) and just before the binding library's function runs: an instance made
// without its constructor (`cls.__new__(cls)`) is refused with the TypeError of `require_self`, or
// first given the class's empty record where the class has one. True, with that error set, when it
// refuses. (A constructor's receiver is taken by `constructor_call`.)
bool unmade_receiver_refused(PyObject* owner, Receiver receiver, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || receiver != Receiver::Made) return false;
    if (nb::inst_ready(args[0])) return false;
    for (const auto& [cls, make] : empty_records()) {
        if (cls == owner) return refused_by("the receiver's record could not be made", [&] { make(args[0]); });
    }
    return refused_by("the receiver was made without its constructor", [&] { require_self(args[0], owner, true); });
}

// What a function of the binding library asks of its receiver, by its name: a constructor an
// instance not made yet or made by `__new__` (see `constructor_call`), `__setstate__` either (it makes the record when unpickling left it
// unmade), a comparison or an item deletion either (they read no record of an unmade instance, or
// none at all); every other function an instance made by its constructor.
Receiver receiver_of(std::string_view name) {
    if (name == "__init__") return Receiver::Unmade;
    for (std::string_view any : {"__setstate__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__delitem__"}) {
        if (name == any) return Receiver::Any;
    }
    return Receiver::Made;
}

// ---- the constructor slot ----

// A class with a constructor, whose `__new__` (for it and for every Python class derived from it)
// makes the record from the constructor's arguments.
struct ConstructorSlot {
    PyTypeObject* cls;
    PyObject* init;      // `__init__` as the class's namespace holds it (borrowed: the class keeps it)
    PyObject* function;  // the binding library's constructor, kept for the life of the process
    newfunc allocate;    // the binding library's `__new__`: an instance without its record
    std::span<const char* const> fields;  // see `Subclassable`
    SwapRecords swap;                     // null for a final class
};

// Kept for the life of the process: instances may go after the process's statics.
std::vector<ConstructorSlot>& constructor_slots() {
    static auto* slots = new std::vector<ConstructorSlot>();
    return *slots;
}

// The instances that `__new__` made from arguments and that have not had their first `__init__`.
std::unordered_set<PyObject*>& awaiting_init() {
    static auto* instances = new std::unordered_set<PyObject*>();
    return *instances;
}

// The binding library's deallocation of an instance, the same for all its classes.
destructor g_release = nullptr;
// "__init__", interned.
PyObject* g_init_name = nullptr;

// The deallocation of an instance of a class with a constructor: it no longer awaits its `__init__`.
void constructed_dealloc(PyObject* self) {
    auto& awaiting = awaiting_init();
    if (!awaiting.empty()) awaiting.erase(self);
    g_release(self);
}

// The slot of `type` or of the class of the module it derives from; null for a class without one.
const ConstructorSlot* slot_of(PyTypeObject* type) noexcept {
    const auto& slots = constructor_slots();
    for (PyTypeObject* t = type; t; t = t->tp_base) {
        for (const ConstructorSlot& slot : slots) {
            if (slot.cls == t) return &slot;
        }
    }
    return nullptr;
}

// Whether `type` (the class or one derived from it) has an `__init__` other than the class's own.
bool init_overridden(PyTypeObject* type, const ConstructorSlot& slot) noexcept {
    if (type == slot.cls) return false;
    return _PyType_Lookup(type, g_init_name) != slot.init;
}

// Whether `args` and `kwargs` (a dict or null) take every one of `fields` all by position or all by
// keyword.
bool fields_given(PyObject* args, PyObject* kwargs, std::span<const char* const> fields) noexcept {
    const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    const bool keywords = kwargs && PyDict_GET_SIZE(kwargs) != 0;
    if (positional != 0) return !keywords && positional == fields.size();
    if (!keywords) return false;
    for (const char* name : fields) {
        if (!PyDict_GetItemString(kwargs, name)) return false;
    }
    return true;
}

// The constructor `function` called on `self` with `args` (a tuple) and `kwargs` (a dict or null).
PyObject* call_constructor(PyObject* function, PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    constexpr Py_ssize_t kRoom = 16;
    if (n < kRoom) {
        PyObject* stack[kRoom];
        stack[0] = self;
        for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
        return PyObject_VectorcallDict(function, stack, static_cast<std::size_t>(n + 1), kwargs);
    }
    PyObject* all = PyTuple_New(n + 1);
    if (!all) return nullptr;
    PyTuple_SET_ITEM(all, 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(all, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    PyObject* out = PyObject_Call(function, all, kwargs);
    Py_DECREF(all);
    return out;
}

// `__new__` of a class with a constructor and of the classes derived from it.
PyObject* constructing_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    const ConstructorSlot* slot = slot_of(type);
    if (!slot) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    PyObject* self = slot->allocate(type, nullptr, nullptr);
    if (!self) return nullptr;
    // No argument: an instance made without its constructor, as unpickling makes one.
    if (PyTuple_GET_SIZE(args) == 0 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return self;
    // A derived class's own `__init__` may take other arguments than the constructor: those are its.
    const bool own_init = init_overridden(type, *slot);
    if (own_init && !slot->fields.empty() && !fields_given(args, kwargs, slot->fields)) return self;
    PyObject* made = call_constructor(slot->function, self, args, kwargs);
    if (!made) {
        if (own_init && PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return self;
        }
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(made);
    try {
        awaiting_init().insert(self);
    } catch (...) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// A constructor (`__init__`, the binding library's `function` of the class `owner`) called on
// args[0]: an instance made without its constructor is made; one that `__new__` made and that
// awaits its first `__init__` keeps its record when the class's own `__init__` is the instance's,
// and has it made again from these arguments when a derived class's `__init__` calls this one; any
// other instance is refused as made.
PyObject* constructor_call(PyObject* owner, PyObject* function, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || !nb::inst_ready(args[0])) return PyObject_Vectorcall(function, args, nargsf, kwnames);
    PyObject* self = args[0];
    const ConstructorSlot* slot = slot_of(reinterpret_cast<PyTypeObject*>(owner));
    auto& awaiting = awaiting_init();
    if (slot && awaiting.count(self) != 0) {
        if (!init_overridden(Py_TYPE(self), *slot)) {
            awaiting.erase(self);
            Py_RETURN_NONE;
        }
        if (slot->swap) {
            // Made in an instance of the class itself, then exchanged: a failure leaves the record as
            // it was, and the replaced one goes with that instance.
            PyObject* fresh = slot->allocate(slot->cls, nullptr, nullptr);
            if (!fresh) return nullptr;
            const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
            std::vector<PyObject*> stack;
            try {
                stack.assign(args, args + nargs + keywords);
            } catch (...) {
                Py_DECREF(fresh);
                return PyErr_NoMemory();
            }
            stack[0] = fresh;
            PyObject* made = PyObject_Vectorcall(function, stack.data(), static_cast<std::size_t>(nargs), kwnames);
            if (!made) {
                Py_DECREF(fresh);
                return nullptr;
            }
            Py_DECREF(made);
            if (!slot->swap(nb::inst_ptr<void>(self), nb::inst_ptr<void>(fresh))) {
                Py_DECREF(fresh);
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return nullptr;
            }
            awaiting.erase(self);
            Py_DECREF(fresh);
            Py_RETURN_NONE;
        }
    }
    refused_by("the receiver was made by its constructor", [&] {
        raise(PyExc_TypeError,
              fmt::format("'{}' object made by its constructor cannot be made again", type_name_text(self)));
    });
    return nullptr;
}

// Gives the class `cls`, whose constructor is the binding library's `function` and whose
// namespace holds `init` as `__init__`, its constructor slot.
void install_constructor_slot(nb::handle cls, nb::handle function, nb::handle init, std::span<const char* const> fields,
                              SwapRecords swap) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!g_init_name) {
        g_init_name = PyUnicode_InternFromString("__init__");
        if (!g_init_name) raise_current();
        g_release = type->tp_dealloc;
    }
    if (type->tp_dealloc != g_release) {
        raise(PyExc_RuntimeError, fmt::format("the class {} releases its instances in a way of its own", type->tp_name));
    }
    constructor_slots().push_back({type, init.ptr(), nb::borrow(function).release().ptr(), type->tp_new, fields, swap});
    type->tp_new = constructing_new;
    type->tp_dealloc = constructed_dealloc;
    PyType_Modified(type);
}

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (m->instance && receiver_refused(m->owner, args, nargs)) return nullptr;
    if (m->fast && !kwnames) {
        if (PyObject* out = m->fast(args, nargs)) return out;
    }
    if (m->instance && m->receiver == Receiver::Unmade) {
        return constructor_call(m->owner, m->function, args, nargsf, kwnames);
    }
    // The fast roads take only instances made by their constructor: the second check after them.
    if (m->instance && unmade_receiver_refused(m->owner, m->receiver, args, nargs)) return nullptr;
    return PyObject_Vectorcall(m->function, args, nargsf, kwnames);
}

void method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(m->function);
    Py_XDECREF(m->name);
    Py_XDECREF(m->qualname);
    Py_XDECREF(m->module);
    Py_XDECREF(m->text_signature);
    Py_XDECREF(m->doc);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    const char* n = PyUnicode_AsUTF8(name);
    if (!n) return nullptr;
    const std::string_view key(n);
    if (key == "__name__") return Py_NewRef(m->name);
    if (key == "__qualname__") return Py_NewRef(m->qualname);
    if (key == "__module__") return Py_NewRef(m->module);
    if (key == "__text_signature__") return Py_NewRef(m->text_signature);
    if (key == "__doc__") return Py_NewRef(m->doc);
    if (key == "__nb_function__") return Py_NewRef(m->function);
    if (key == "__objclass__") return Py_NewRef(m->owner);
    return PyObject_GenericGetAttr(self, name);
}

PyObject* method_repr(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    const char* qualname = PyUnicode_AsUTF8(m->qualname);
    if (!qualname) return nullptr;
    const std::string_view q(qualname);
    const std::string owner(q.substr(0, q.rfind('.')));
    return PyUnicode_FromFormat("<method '%U' of '%s' objects>", m->name, owner.c_str());
}

// Pickled by reference, as the interpreter's own methods are: the name under which it is found
// from its module.
PyObject* method_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<MethodObject*>(self)->qualname); }

template <PyObject* MethodObject::*Field>
PyObject* method_field(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<MethodObject*>(self)->*Field);
}

// A callable type whose instances are method descriptors called through vectorcall, made from
// `slots` (static tables) and kept for the life of the process.
PyTypeObject* descriptor_type(const char* name, int size, PyType_Slot* slots) {
    PyType_Spec spec = {name, size, 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) raise_current();
    return reinterpret_cast<PyTypeObject*>(t);
}

PyTypeObject* method_type() {
    static PyTypeObject* type = [] {
        // Also as descriptors, for readers that bypass attribute lookup (pydoc reads __doc__ so).
        static PyGetSetDef getset[] = {
            {"__doc__", method_field<&MethodObject::doc>, nullptr, nullptr, nullptr},
            {"__text_signature__", method_field<&MethodObject::text_signature>, nullptr, nullptr, nullptr},
            {"__name__", method_field<&MethodObject::name>, nullptr, nullptr, nullptr},
            {"__qualname__", method_field<&MethodObject::qualname>, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyMethodDef methods[] = {
            {"__reduce__", method_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_methods, methods},
            {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
            {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
            {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        return descriptor_type("kelvara.method", sizeof(MethodObject), slots);
    }();
    return type;
}

// A function of the binding library that takes the receiver first (a method the class keeps as the
// library made it, an attribute's getter or setter), behind the receiver check. Everything else it
// shows is the wrapped function's.
struct CheckedFunction {
    PyObject_HEAD
    PyObject* function;  // the wrapped function
    PyObject* owner;     // the class; borrowed (the class keeps this function alive)
    vectorcallfunc vectorcall;
    Receiver receiver;
};

PyObject* checked_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<CheckedFunction*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (receiver_refused(f->owner, args, nargs)) return nullptr;
    if (f->receiver == Receiver::Unmade) return constructor_call(f->owner, f->function, args, nargsf, kwnames);
    if (unmade_receiver_refused(f->owner, f->receiver, args, nargs)) return nullptr;
    return PyObject_Vectorcall(f->function, args, nargsf, kwnames);
}

void checked_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<CheckedFunction*>(self)->function);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* checked_getattro(PyObject* self, PyObject* name) {
    auto* f = reinterpret_cast<CheckedFunction*>(self);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__nb_function__") == 0) {
        return Py_NewRef(f->function);
    }
    return PyObject_GetAttr(f->function, name);
}

PyObject* checked_repr(PyObject* self) { return PyObject_Repr(reinterpret_cast<CheckedFunction*>(self)->function); }

PyObject* checked_field(PyObject* self, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<CheckedFunction*>(self)->function, static_cast<const char*>(name));
}

PyTypeObject* checked_type() {
    static PyTypeObject* type = [] {
        static char doc_name[] = "__doc__", signature_name[] = "__text_signature__", name_name[] = "__name__",
                    qualname_name[] = "__qualname__";
        static PyGetSetDef getset[] = {
            {"__doc__", checked_field, nullptr, nullptr, doc_name},
            {"__text_signature__", checked_field, nullptr, nullptr, signature_name},
            {"__name__", checked_field, nullptr, nullptr, name_name},
            {"__qualname__", checked_field, nullptr, nullptr, qualname_name},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(CheckedFunction, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(checked_dealloc)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
            {Py_tp_getattro, reinterpret_cast<void*>(checked_getattro)},
            {Py_tp_repr, reinterpret_cast<void*>(checked_repr)},
            {Py_tp_members, members},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        return descriptor_type("kelvara.checked_function", sizeof(CheckedFunction), slots);
    }();
    return type;
}

// `function` behind the receiver checks of the class `cls`; none stays none. `name` is the method's
// name, empty for an attribute's getter or setter.
nb::object checked(nb::handle cls, nb::handle function, std::string_view name) {
    if (function.is_none() || Py_IS_TYPE(function.ptr(), checked_type())) return nb::borrow(function);
    auto* f = PyObject_New(CheckedFunction, checked_type());
    if (!f) raise_current();
    f->function = Py_NewRef(function.ptr());
    f->owner = cls.ptr();
    f->vectorcall = checked_vectorcall;
    f->receiver = receiver_of(name);
    return nb::steal(reinterpret_cast<PyObject*>(f));
}

bool is_binding_method(PyObject* value) {
    const std::string_view name(Py_TYPE(value)->tp_name);
    return name == "nanobind.nb_method" || name == "nb_method";
}

// The class's own entries that the binding library made and that take a receiver: its methods
// left as the library made them (each put back at its place) and its attributes' getters and
// setters (each attribute made again around them, with its doc). Returns the attributes' names in
// the order of the namespace.
std::vector<std::string> check_receivers(nb::handle cls) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    std::vector<std::pair<nb::object, nb::object>> entries;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) entries.emplace_back(nb::borrow(key), nb::borrow(value));
    std::vector<std::string> attributes;
    nb::object property = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    for (auto& [name, entry] : entries) {
        if (is_binding_method(entry.ptr())) {
            const nb::object checked_method = checked(cls, entry, nb::cast<std::string>(name));
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), checked_method.ptr()) != 0) raise_current();
        } else if (PyObject_TypeCheck(entry.ptr(), &PyProperty_Type)) {
            nb::object doc = nb::getattr(entry, "__doc__");
            nb::object remade = property(checked(cls, nb::getattr(entry, "fget"), ""),
                                         checked(cls, nb::getattr(entry, "fset"), ""), nb::getattr(entry, "fdel"), doc);
            // A property given no doc takes its getter's: an attribute without one keeps none.
            nb::setattr(remade, "__doc__", doc);
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), remade.ptr()) != 0) raise_current();
            attributes.push_back(nb::cast<std::string>(name));
        }
    }
    return attributes;
}

// An attribute (a property) whose doc is its getter's, the binding library's signature text, gets
// none: attributes carry a doc only where one was written for them.
void drop_getter_docs(nb::handle cls) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyObject_TypeCheck(value, &PyProperty_Type)) continue;
        nb::handle prop(value);
        nb::object doc = nb::getattr(prop, "__doc__");
        if (doc.is_none() || !doc.equal(nb::getattr(nb::getattr(prop, "fget"), "__doc__", nb::none()))) continue;
        if (PyObject_SetAttrString(value, "__doc__", Py_None) != 0) raise_current();
    }
}

}  // namespace

void read_unmade_as_empty(nb::handle cls, void (*make)(nb::handle self)) { empty_records().emplace_back(cls.ptr(), make); }

void ready_unmade(nb::handle value, nb::handle cls, std::string_view class_name) {
    for (const auto& [owner, make] : empty_records()) {
        if (owner == cls.ptr()) {
            make(value);
            return;
        }
    }
    const std::string own = class_name.empty() ? message_text(nb::getattr(cls, "__name__")) : std::string(class_name);
    raise(PyExc_TypeError, fmt::format("'{}' object made without its constructor cannot be cast as '{}'",
                                       type_name_text(value), own));
}

namespace {

// A property set on a class after it was made has no name of its own, and the interpreter's refusal
// of a write to a read-only one would not say which ("property of 'TokenInfo' object has no
// setter"): named as a class statement names it ("property 'symbol' of 'TokenInfo' object has no
// setter").
void name_property(nb::handle cls, const char* name, nb::handle attribute) {
    if (!Py_IS_TYPE(attribute.ptr(), &PyProperty_Type)) return;
    nb::object named = nb::steal(PyObject_CallMethod(attribute.ptr(), "__set_name__", "Os", cls.ptr(), name));
    if (!named.is_valid()) raise_current();
}

}  // namespace

namespace {

void finish(nb::handle cls, const char* module, const char* class_doc, std::initializer_list<MethodText> methods,
            Subclassing subclassing, const Subclassable* constructor) {
    nb::setattr(cls, "__module__", nb::str(module));
    std::string_view body(class_doc);
    if (auto sep = body.find("\n--\n\n"); sep != std::string_view::npos) body.remove_prefix(sep + 5);
    if (body.empty()) {
        nb::setattr(cls, "__doc__", nb::none());
    } else {
        nb::setattr(cls, "__doc__", text_to_py(body));
    }
    // A class without constructor: the binding library gives it a `__new__` that makes an empty
    // instance and an `__init__` that refuses every call. Both go; the class then refuses to be
    // called, as the interpreter's own classes without constructor do ("cannot create ...
    // instances"), and shows the `__init__` of `object`.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The binding library's constructor, where the class has one.
    nb::object constructor_function;
    if (PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__"); init && is_binding_method(init)) {
        constructor_function = nb::borrow(init);
    }
    if (constructor_function.is_valid() && subclassing == Subclassing::Allowed && !constructor) {
        raise(PyExc_RuntimeError, fmt::format("the class {} needs what `subclassable` tells of its constructor",
                                              nb::cast<std::string>(nb::getattr(cls, "__name__"))));
    }
    if (PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__"); init && Py_IS_TYPE(init, &PyWrapperDescr_Type)) {
        if (PyObject_DelAttrString(cls.ptr(), "__init__") != 0 || PyObject_DelAttrString(cls.ptr(), "__new__") != 0) {
            raise_current();
        }
        type->tp_new = nullptr;
        // The binding library calls its classes through its own vectorcall, which would answer first
        // ("...: no constructor defined!"): without it the interpreter's call refuses.
        type->tp_vectorcall = nullptr;
        type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        PyType_Modified(type);
    }
    // The name the interpreter's own messages give the class ("cannot create 'kelvara.ActorHandle'
    // instances"): its module and name, as the interpreter names the classes written in C.
    {
        static std::deque<std::string> names;  // as long as the classes: the life of the process
        const std::string name = nb::cast<std::string>(nb::getattr(cls, "__name__"));
        names.push_back(std::string_view(module) == "builtins" ? name : std::string(module) + "." + name);
        type->tp_name = names.back().c_str();
    }
    // The interpreter refuses a class derived from a final class before the binding library would,
    // in its words and with the name above.
    if (subclassing == Subclassing::Final) type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    drop_getter_docs(cls);
    const std::string class_name = nb::cast<std::string>(nb::getattr(cls, "__name__"));
    for (const MethodText& text : methods) {
        nb::object function = nb::getattr(cls, text.name);
        auto* m = PyObject_New(MethodObject, method_type());
        if (!m) raise_current();
        m->function = function.release().ptr();
        m->name = text_to_py(text.name).release().ptr();
        m->qualname = text_to_py(class_name + "." + text.name).release().ptr();
        m->module = text_to_py(module).release().ptr();
        m->text_signature = text_to_py(text.signature).release().ptr();
        m->doc = *text.doc ? text_to_py(text.doc).release().ptr() : Py_NewRef(Py_None);
        m->owner = cls.ptr();
        m->vectorcall = method_vectorcall;
        m->fast = text.fast;
        m->instance = std::string_view(text.signature).starts_with("($self");
        m->receiver = receiver_of(text.name);
        nb::object method = nb::steal(reinterpret_cast<PyObject*>(m));
        // A static method (its text signature has no `$self`) is stored as the interpreter's
        // staticmethod, so that reading it through an instance gives the function itself, unbound.
        if (!std::string_view(text.signature).starts_with("($self")) {
            method = nb::steal(PyStaticMethod_New(method.ptr()));
            if (!method.is_valid()) raise_current();
        }
        // Taken out and put back, so that the class's namespace lists its methods in the order given.
        if (PyObject_DelAttrString(cls.ptr(), text.name) != 0) raise_current();
        nb::setattr(cls, text.name, method);
    }
    const std::vector<std::string> attributes = check_receivers(cls);
    // The attributes after the methods, in their order, as the interpreter's type building puts its
    // getters and setters after its method table.
    for (const std::string& name : attributes) {
        nb::object attribute = nb::getattr(cls, name.c_str());
        if (PyObject_DelAttrString(cls.ptr(), name.c_str()) != 0) raise_current();
        nb::setattr(cls, name.c_str(), attribute);
        name_property(cls, name.c_str(), attribute);
    }
    if (constructor_function.is_valid()) {
        PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
        if (!init) raise_current();
        install_constructor_slot(cls, constructor_function, init, constructor ? constructor->fields : std::span<const char* const>{},
                                 constructor ? constructor->swap : nullptr);
    }
}

}  // namespace

void finish_class(nb::handle cls, const char* module, const char* class_doc, std::initializer_list<MethodText> methods,
                  Subclassing subclassing) {
    finish(cls, module, class_doc, methods, subclassing, nullptr);
}

void finish_class(nb::handle cls, const char* module, const char* class_doc, std::initializer_list<MethodText> methods,
                  const Subclassable& subclassing) {
    finish(cls, module, class_doc, methods, Subclassing::Allowed, &subclassing);
}

void keep_out_of_module(nb::handle module, std::initializer_list<const char*> names) {
    std::vector<PyObject*> types;
    for (const char* name : names) {
        types.push_back(nb::getattr(module, name).release().ptr());
        nb::delattr(module, name);
    }
    nb::object release = nb::cpp_function([types = std::move(types)] {
        for (PyObject* type : types) Py_DECREF(type);
    });
    if (pycode::at_exit(release.ptr()) != 0) raise_current();
}

void refuse_delete(nb::handle cls, const char* name) {
    nb::object prop = nb::getattr(cls, name);
    nb::object deleter = nb::cpp_function([](nb::handle) { raise(PyExc_AttributeError, "can't delete attribute"); });
    nb::object property = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    nb::object doc = nb::getattr(prop, "__doc__");
    nb::object refusing = property(nb::getattr(prop, "fget"), nb::getattr(prop, "fset"), deleter, doc);
    // A property given no doc takes its getter's: an attribute without one keeps none.
    nb::setattr(refusing, "__doc__", doc);
    nb::setattr(cls, name, refusing);
    name_property(cls, name, refusing);
}

}  // namespace kelvara::py
