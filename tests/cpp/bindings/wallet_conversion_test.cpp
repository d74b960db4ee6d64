// Python wallets to engine wallets and back, in an embedded interpreter: the Python metadata objects
// travel as pickle bytes in the engine wallet's user_metadata_store.
#include <gtest/gtest.h>

#include <Python.h>

#include "bindings/python/wallet/wallet_py.hpp"

namespace {

using namespace kelvara;
using py::PyWallet;
namespace nb = nanobind;

// An empty nanobind module: importing it sets up nanobind inside the embedded interpreter.
NB_MODULE(wallet_conversion_test, m) { (void)m; }

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("wallet_conversion_test", PyInit_wallet_conversion_test);
        Py_InitializeEx(0);
        PyObject* module = PyImport_ImportModule("wallet_conversion_test");
        ASSERT_NE(module, nullptr);
        Py_DECREF(module);
        // The conversions pickle through the package's kelvara._pickling.dumps_object, which is
        // pickle.dumps for every object these tests give it.
        ASSERT_EQ(PyRun_SimpleString("import pickle, sys, types\n"
                                     "package = types.ModuleType('kelvara')\n"
                                     "package.__path__ = []\n"
                                     "pickling = types.ModuleType('kelvara._pickling')\n"
                                     "pickling.dumps_object = pickle.dumps\n"
                                     "sys.modules.update({'kelvara': package, 'kelvara._pickling': pickling})\n"),
                  0);
    }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

nb::object eval(const char* expression) {
    nb::object main = nb::borrow(PyImport_AddModule("__main__"));
    PyObject* globals = PyModule_GetDict(main.ptr());
    PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

PyWallet alice_with(std::vector<std::pair<std::string, nb::object>> objects) {
    PyWallet w;
    w.internal.emplace(types::Identifier::known("alice"));
    w.internal->holdings.insert_or_assign(types::TokenSymbol::known("ETH"), sim::UnscaledAmount::from_u64(5));
    w.internal->user_metadata_store.insert_or_assign(SharedText("stale"), revertible::RevertibleVec<std::uint8_t>{1, 2, 3});
    w.py_metadata_objects = std::move(objects);
    return w;
}

std::string what_raises(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const py::BindingsError& e) {
        EXPECT_EQ(e.kind(), py::BindingsErrorKind::Wallet);
        return e.what();
    }
    return "no error";
}

TEST(WalletConversion, MetadataObjectsTravelAsPickles) {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        nb::object value = eval("{'rate': 1.5, 'name': 'cUSDC', 'tags': (1, 2)}");
        PyWallet w = alice_with({{"cUSDC", value}, {"aDAI", eval("[1, 2, 3]")}});
        // What would not read back as a TokenMetadata is never stored: the conversion refuses the
        // first such object, in the wallet's order, and the Python wallet is not changed.
        EXPECT_EQ(what_raises([&] { (void)w.into_engine_wallet(); }),
                  "wallet: Serialization error: metadata object of cUSDC cannot be unpickled: 'dict' object is no "
                  "TokenMetadata");
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(w.internal->user_metadata_store.size(), 1u);

        // An engine wallet holding such pickles (written by hand here) is refused as it is read back,
        // the first in the store's order; each pickle itself reads back as a new object equal to it.
        sim::Wallet engine = *w.internal;
        engine.user_metadata_store.clear();
        nb::object pickle = nb::steal(PyImport_ImportModule("pickle"));
        for (const auto& [symbol, original] : w.py_metadata_objects) {
            nb::bytes bytes = nb::cast<nb::bytes>(pickle.attr("dumps")(original));
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.c_str());
            engine.user_metadata_store.insert_or_assign(SharedText(symbol),
                                                        revertible::RevertibleVec<std::uint8_t>(data, data + bytes.size()));
            nb::object object = pickle.attr("loads")(bytes);
            EXPECT_TRUE(object.equal(original)) << symbol;
            EXPECT_FALSE(object.is(original)) << symbol;  // new objects
        }
        EXPECT_EQ(what_raises([&] { (void)PyWallet::from_engine_wallet(engine); }),
                  "wallet: Serialization error: metadata object of aDAI cannot be unpickled: 'list' object is no "
                  "TokenMetadata");
        EXPECT_FALSE(PyErr_Occurred());
    }
    PyGILState_Release(gil);
}

TEST(WalletConversion, FailuresRaisePyWalletError) {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        EXPECT_EQ(what_raises([] { (void)PyWallet{}.into_engine_wallet(); }),
                  "wallet: Uninitialized Wallet constructor without set_state");
        PyWallet unpicklable = alice_with({{"X", eval("lambda: 1")}});
        const std::string text = what_raises([&] { (void)unpicklable.into_engine_wallet(); });
        EXPECT_TRUE(text.starts_with("wallet: Serialization error: metadata object of X cannot be pickled: "))
            << text;
        EXPECT_FALSE(PyErr_Occurred());

        sim::Wallet engine(types::Identifier::known("bob"));
        engine.user_metadata_store.insert_or_assign(SharedText("Y"), revertible::RevertibleVec<std::uint8_t>{0x80, 0x04, 0x42});
        const std::string unpickle = what_raises([&] { (void)PyWallet::from_engine_wallet(engine); });
        EXPECT_TRUE(unpickle.starts_with("wallet: Serialization error: metadata object of Y cannot be unpickled: "))
            << unpickle;
        EXPECT_FALSE(PyErr_Occurred());
    }
    PyGILState_Release(gil);
}

}  // namespace
