// The binding errors' messages, and their raising as Python exceptions in an embedded interpreter.
#include <gtest/gtest.h>

#include <Python.h>

#include <set>
#include <string>
#include <vector>

#include "bindings/python/error.hpp"
#include "bindings/python/error_py.hpp"

using namespace kelvara::py;

// Each factory gives a kind, the Python class name of that kind and its message; `g` is a cause of
// head "a" and chain "b", "c", which most kinds render as "a: b: c" while FactoryError shows only
// the head "a".
TEST(BindingsErrors, MessagesAndClasses) {
    GeneralError g{"a", {"b", "c"}};
    struct Case {
        BindingsError error;
        std::string cls;
        std::string message;
    };
    // The order of these cases matters: the case at position i must be the kind whose enum value
    // is i.
    std::vector<Case> cases{
        {BindingsError::set_global_default("a global default trace dispatcher has already been set"),
         "SetGlobalDefaultError",
         "Error setting global default subscriber: a global default trace dispatcher has already been set"},
        {BindingsError::simulator_builder(g), "SimulatorBuilderError", "Error when creating builder: a: b: c"},
        {BindingsError::simulator_build(g), "SimulatorBuildError", "Error when building simulator: a: b: c"},
        {BindingsError::simulator_run(g), "SimulatorRunError", "Error when running simulator: a: b: c"},
        {BindingsError::py_convert("x"), "PyConvertError", "Error PyConvert: x"},
        {BindingsError::protocol_factory(g), "FactoryError", "Error factory: a"},
        {BindingsError::factory_attr_not_callable("f"), "FactoryAttrNotCallableError",
         "Error creating factory impl: f attr is not callable"},
        {BindingsError::binding("ValueError: bad"), "BindingError", "Error binding: ValueError: bad"},
        {BindingsError::stack_binding("ValueError: bad", "tb"), "StackBindingError", "Error binding: ValueError: bad\ntb"},
        {BindingsError::attr_not_callable("next"), "AttrNotCallableError", "Error binding impl: next attr is not callable"},
        {BindingsError::guard_dropped(), "GuardDroppedError", "Guard has been dropped and so the value is no longer available"},
        {BindingsError::simulator("Block not found: 5"), "SimulatorError", "Error running simulator: Block not found: 5"},
        {BindingsError::parameters(g), "ParametersError", "Error using parameter: a: b: c"},
        {BindingsError::json("x"), "JsonError", "Error json: x"},
        {BindingsError::yaml("x"), "YamlError", "Error yaml: x"},
        {BindingsError::msgpack_ser("x"), "MsgPackSerError", "Error encoding MSGPACK: x"},
        {BindingsError::msgpack_de("x"), "MsgPackDeError", "Error decoding MSGPACK: x"},
        {BindingsError::downcast_payload(), "DownCastPayloadError",
         "Can't downcast payload: tx_request.payload come from another protocol ?"},
        {BindingsError::downcast_protocol(), "DownCastProtocolError",
         "Can't downcast protocol: protocol is not a python protocol ?"},
        {BindingsError::mutex_lock_failed(), "MutexLockFailedError", "Mutex lock failed"},
        {BindingsError::micro_language(g), "MicroLanguageError", "Error MicroLanguage: a: b: c"},
        {BindingsError::parse("p"), "ParseError", "Parsing error: p"},
        {BindingsError::parse_addr("p"), "ParseAddrError", "Parsing error: p"},
        {BindingsError::constraint("r\n"), "ConstraintError", "Validation error: r\n"},
        {BindingsError::validation("r\n"), "ValidationError", "Validation error: r\n"},
        {BindingsError::invalid_timestamp(-5), "InvalidTimeStampError", "Invalid timestamp: -5"},
        {BindingsError::wallet("w"), "PyWalletError", "wallet: w"},
        {BindingsError::conversion_u128(u128_conversion_message(U128ConversionError::NaN)), "DecimalConversionError",
         "conversion error: Cannot convert NaN value to u128"},
        {BindingsError::tarvix_data_provider(g), "TarvixDataProviderError", "TarvixDataProvider error: a: b: c"},
    };
    // A kind added without a case here, or a case left over after a kind is removed, stops the
    // test at this check.
    ASSERT_EQ(cases.size(), kBindingsErrorKinds);
    std::set<std::string> classes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Compares the enum value with the case's position, so reordering the enum or this list is
        // caught, with the expected class name printed on failure.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.cls;  // declaration order
        EXPECT_EQ(exception_class_name(c.error.kind()), c.cls);
        EXPECT_EQ(c.error.message(), c.message);
        classes.insert(c.cls);
    }
    // Equal sizes mean no two kinds share a Python class name, since the set drops duplicates.
    EXPECT_EQ(classes.size(), kBindingsErrorKinds);
}

// The third field of a WalletBindingError is used only by DecimalConversion, where it becomes the
// "due to" cause; the other kinds print their second field after a fixed prefix, or nothing for
// UninitializedWallet.
TEST(BindingsErrors, WalletBindingAndConversionTexts) {
    using K = WalletBindingError::Kind;
    struct Case {
        WalletBindingError e;
        std::string message;
    };
    std::vector<Case> cases{
        {{K::Wallet, "Insufficient balance", ""}, "Wallet error: Insufficient balance"},
        {{K::TokenSymbolConversion, "a/b", ""}, "TokenSymbol conversion error: a/b"},
        {{K::IdentifierConversion, "1a", ""}, "Identifier conversion error: 1a"},
        {{K::EthAddrConversion, "0x1", ""}, "EthAddr conversion error: 0x1"},
        {{K::Serialization, "bad", ""}, "Serialization error: bad"},
        {{K::UninitializedWallet, "", ""}, "Uninitialized Wallet constructor without set_state"},
        {{K::KeyNotFound, "ETH", ""}, "Key not found map: `ETH`"},
        {{K::DecimalConversion, "1e99", "overflow"}, "failed to convert decimal value: `1e99 to decimal` due to `overflow`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.message);
    // The wallet kind wraps a WalletBindingError's whole message behind "wallet: ", e.g. the
    // DecimalConversion text above.
    EXPECT_EQ(BindingsError::wallet(cases.back().e.message()).message(),
              "wallet: failed to convert decimal value: `1e99 to decimal` due to `overflow`");
    EXPECT_EQ(u128_conversion_message(U128ConversionError::TooLarge), "Value too large for u128");
    EXPECT_EQ(u128_conversion_message(U128ConversionError::Negative), "Cannot convert negative value to u128");
    EXPECT_EQ(u128_conversion_message(U128ConversionError::NonInteger), "Cannot convert non-integer value to u128");
}

namespace {

// A global test environment, so one interpreter is started before the first test of this binary
// and finalised after the last; Py_InitializeEx(0) installs no Python signal handlers.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};
// gtest takes ownership of the environment; registering it during static initialisation puts it in
// place before any test runs.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Runs `code`, which must raise; returns the normalised exception instance (new reference).
PyObject* raised_by(const char* code) {
    // A fresh globals dict per call keeps the snippets apart; `__builtins__` must be set for names
    // such as ValueError and `def` to work.
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // PyRun_String returns null when the code raises; if it does not raise, the result is dropped
    // and the null fetched below is returned, which callers reject with ASSERT_NE.
    PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
    Py_XDECREF(r);
    Py_DECREF(globals);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching takes the three references and clears the error indicator, so no error stays
    // pending for later calls.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaching the traceback to the instance lets format_py_traceback later find the frames, such
    // as "in f"; the setter does not take the reference, so `tb` is still released below.
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// PyObject_Str gives a new reference and PyUnicode_AsUTF8 a buffer owned by it, so the text is
// copied before the DECREF; neither call is checked for failure.
std::string str_of(PyObject* o) {
    PyObject* s = PyObject_Str(o);
    std::string out = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    return out;
}

}  // namespace

// set_python_error leaves the exception in the error indicator; it is fetched and normalised here
// to inspect the class and the instance it built.
TEST(BindingsErrors, RaisedClassesAreCachedExceptionSubclasses) {
    set_python_error(BindingsError::simulator("x"));
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(type, exception_class(BindingsErrorKind::Simulator));
    EXPECT_TRUE(PyObject_IsSubclass(type, PyExc_Exception));
    PyObject* module = PyObject_GetAttrString(type, "__module__");
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    EXPECT_EQ(str_of(module), "kelvara");
    EXPECT_EQ(str_of(name), "SimulatorError");
    PyObject* args = PyObject_GetAttrString(value, "args");
    ASSERT_EQ(PyTuple_Size(args), 1);
    EXPECT_EQ(str_of(PyTuple_GetItem(args, 0)), "Error running simulator: x");
    // A second lookup giving the same object shows the class is made once per kind and kept, not
    // rebuilt per raise.
    EXPECT_EQ(exception_class(BindingsErrorKind::Simulator), type);  // one class per variant, kept
    // The internal-failure class derives from BaseException but not from Exception, so a Python
    // `except Exception` does not catch it.
    PyObject* internal = internal_failure_class();
    EXPECT_TRUE(PyObject_IsSubclass(internal, PyExc_BaseException));
    EXPECT_FALSE(PyObject_IsSubclass(internal, PyExc_Exception));
    // XDECREF because `tb` is null for an error set from C with no Python frame.
    for (PyObject* o : {type, value, tb, module, name, args}) Py_XDECREF(o);
}

// A raised Python error with a traceback becomes StackBinding: "Error binding: <type>: <message>"
// on the first line, then the full formatted traceback, which ends with the exception line again.
TEST(BindingsErrors, TracebackOfAFailingCall) {
    PyObject* exc = raised_by("def f():\n    raise ValueError('bad')\nf()\n");
    ASSERT_NE(exc, nullptr);
    BindingsError e = format_py_traceback(exc);
    EXPECT_EQ(e.kind(), BindingsErrorKind::StackBinding);
    const std::string& m = e.message();
    EXPECT_TRUE(m.starts_with("Error binding: ValueError: bad\nTraceback (most recent call last):\n")) << m;
    EXPECT_TRUE(m.ends_with("ValueError: bad\n")) << m;
    EXPECT_NE(m.find("in f"), std::string::npos) << m;
    Py_DECREF(exc);
}

// The message a raised error carries: without the line breaks at its end, but for a message that
// ends with a Python traceback, whose last line break is the traceback's own.
TEST(BindingsErrors, ATracebackIsRaisedWhole) {
    PyObject* exc = raised_by("def f():\n    raise ValueError('bad')\nf()\n");
    ASSERT_NE(exc, nullptr);
    const BindingsError stack = format_py_traceback(exc);
    // Raises `e` through set_python_error and returns str() of the resulting instance, clearing
    // the error indicator again.
    const auto raised_text = [](const BindingsError& e) {
        set_python_error(e);
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        std::string out = str_of(value);
        for (PyObject* o : {type, value, tb}) Py_XDECREF(o);
        return out;
    };
    // The StackBinding text is raised unchanged, its final line break kept.
    EXPECT_EQ(raised_text(stack), stack.message());
    const std::string step = "Generic error: " + stack.message();
    // A message that merely ends with a traceback, here inside a Simulator error, also keeps that
    // final line break.
    EXPECT_EQ(raised_text(BindingsError::simulator(step)), "Error running simulator: " + step);
    // An ordinary message loses its trailing line break when raised, though message() still holds
    // it.
    EXPECT_EQ(raised_text(BindingsError::json("a report line\n")), "Error json: a report line");
    Py_DECREF(exc);
}

// Replaces traceback.format_exception with a function that raises; format_py_traceback then gives
// a Binding error carrying the formatter's own RuntimeError, not the KeyError it was rendering.
TEST(BindingsErrors, FailingTracebackRenderingGivesBinding) {
    PyObject* exc = raised_by("raise KeyError('lost')\n");
    ASSERT_NE(exc, nullptr);
    PyObject* tb_module = PyImport_ImportModule("traceback");
    PyObject* original = PyObject_GetAttrString(tb_module, "format_exception");
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // A lambda cannot hold a raise statement; throw() on an empty generator raises the exception
    // in the lambda's caller.
    PyObject* replacement = PyRun_String("lambda e: (_ for _ in ()).throw(RuntimeError('no traceback'))",
                                         Py_eval_input, globals, globals);
    ASSERT_NE(replacement, nullptr);
    PyObject_SetAttrString(tb_module, "format_exception", replacement);
    BindingsError e = format_py_traceback(exc);
    // The original formatter is restored straight after the call, before any check, so later tests
    // see the real traceback module.
    PyObject_SetAttrString(tb_module, "format_exception", original);
    EXPECT_EQ(e.kind(), BindingsErrorKind::Binding);
    EXPECT_EQ(e.message(), "Error binding: RuntimeError: no traceback");
    for (PyObject* o : {exc, tb_module, original, globals, replacement}) Py_XDECREF(o);
}

// A formatter returning what is no list of texts: Python's own error of turning it into a list and
// joining it is passed on as Binding; other iterables of texts render.
TEST(BindingsErrors, TracebackFormatterOfAnotherShape) {
    PyObject* exc = raised_by("raise KeyError('lost')\n");
    ASSERT_NE(exc, nullptr);
    PyObject* tb_module = PyImport_ImportModule("traceback");
    PyObject* original = PyObject_GetAttrString(tb_module, "format_exception");
    struct Case {
        const char* replacement;
        BindingsErrorKind kind;
        std::string message;
    };
    // The formatter's result is turned into a list and joined: a non-iterable, a non-str item or a
    // generator that fails while consumed gives Python's own TypeError or ZeroDivisionError as
    // Binding, a bare str is refused rather than joined, and a tuple or generator of texts renders
    // after the header line.
    const Case cases[] = {
        {"lambda e: 5", BindingsErrorKind::Binding, "Error binding: TypeError: 'int' object is not iterable"},
        {"lambda e: None", BindingsErrorKind::Binding, "Error binding: TypeError: 'NoneType' object is not iterable"},
        {"lambda e: ['a\\n', 7]", BindingsErrorKind::Binding,
         "Error binding: TypeError: sequence item 1: expected str instance, int found"},
        {"lambda e: [b'a']", BindingsErrorKind::Binding,
         "Error binding: TypeError: sequence item 0: expected str instance, bytes found"},
        {"lambda e: 'a\\n'", BindingsErrorKind::Binding, "Error binding: TypeError: expected a sequence of str, got 'str'"},
        {"lambda e: (1 // x for x in [0])", BindingsErrorKind::Binding, "Error binding: ZeroDivisionError: integer division or modulo by zero"},
        {"lambda e: ('a\\n', 'b\\n')", BindingsErrorKind::StackBinding, "Error binding: KeyError: 'lost'\na\nb\n"},
        {"lambda e: (x for x in ['c\\n'])", BindingsErrorKind::StackBinding, "Error binding: KeyError: 'lost'\nc\n"},
    };
    for (const Case& c : cases) {
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        // Eval mode, since each replacement is a single expression evaluating to the lambda.
        PyObject* replacement = PyRun_String(c.replacement, Py_eval_input, globals, globals);
        ASSERT_NE(replacement, nullptr) << c.replacement;
        PyObject_SetAttrString(tb_module, "format_exception", replacement);
        BindingsError e = format_py_traceback(exc);
        PyObject_SetAttrString(tb_module, "format_exception", original);
        // Even on the failing paths, format_py_traceback must leave no Python error pending.
        EXPECT_FALSE(PyErr_Occurred()) << c.replacement;
        EXPECT_EQ(e.kind(), c.kind) << c.replacement;
        EXPECT_EQ(e.message(), c.message) << c.replacement;
        Py_DECREF(replacement);
        Py_DECREF(globals);
    }
    // XDECREF covers `original` and `tb_module` should either lookup have failed.
    for (PyObject* o : {exc, tb_module, original}) Py_XDECREF(o);
}
