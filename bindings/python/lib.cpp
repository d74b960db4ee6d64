// The extension module `kelvara`: module assembly, the module functions and the logging switch.
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bindings/python/class_support.hpp"
#include "bindings/python/config/simulator_config_py.hpp"
#include "bindings/python/error.hpp"
#include "bindings/python/error_py.hpp"
#include "bindings/python/execution_cost/execution_cost_py.hpp"
#include "bindings/python/fee/fee_py.hpp"
#include "bindings/python/gil.hpp"
#include "bindings/python/persistence/object_forms.hpp"
#include "bindings/python/persistence/pickle_form.hpp"
#include "bindings/python/runtime.hpp"
#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "protocols/uniswap_v3/generators/arbitrager.hpp"
#include "history/univ3_replay/pool_data.hpp"
#include "history/spot/historical_spot.hpp"
#include "protocols/uniswap_v3/pool/pool.hpp"
#include "simulator/build_info/build_info.hpp"
#include "simulator/engine/registries.hpp"
#include "simulator/simulation/builder.hpp"
#include "simulator_config/event_tx_generator/event_tx_generator.hpp"
#include "bindings/python/metrics/metrics_py.hpp"
#include "bindings/python/observable/observable_py.hpp"
#include "owned_refs/owned_ref.hpp"
#include "bindings/python/shared_state/views_py.hpp"
#include "simulator_fields/register.hpp"
#include "bindings/python/simulator/implementations_py.hpp"
#include "bindings/python/simulator/py_protocol.hpp"
#include "bindings/python/simulator/simulator_py.hpp"
#include "bindings/python/simulator/tx_request_py.hpp"
#include "bindings/python/spot/builders_py.hpp"
#include "bindings/python/statistics/statistics_py.hpp"
#include "bindings/python/tarvix/tarvix_py.hpp"
#ifdef KELVARA_TEST_HOOKS
#include "bindings/python/testing/data_source.hpp"
#include "bindings/python/testing/eth_provider.hpp"
#include "bindings/python/testing/lender.hpp"
#include "bindings/python/testing/market_queries.hpp"
#include "bindings/python/testing/market_rows.hpp"
#include "bindings/python/testing/market_service.hpp"
#include "bindings/python/testing/query_cache.hpp"
#include "bindings/python/testing/tarvix_data.hpp"
#include "bindings/python/testing/tarvix_io_calls.hpp"
#endif
#include "bindings/python/time/time_py.hpp"
#include "support/invariant.hpp"
#include "support/log.hpp"
#include "record/utf8.hpp"
#include "history/sources/engine_context.hpp"
#include "history/sources/market_data_sources.hpp"
#include "bindings/python/wallet/wallet_py.hpp"

namespace nb = nanobind;

namespace kelvara::py {

namespace {

constexpr std::string_view kTarget = "kelvara::kelvara";

void raise_bindings_error(const BindingsError& e) { set_python_error(e); }

PyObject* fn_version(PyObject*, PyObject*) { return PyUnicode_FromString(KELVARA_VERSION); }

PyObject* fn_full_version(PyObject*, PyObject*) {
    std::string text = sim::build_info_text();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* fn_activate_log(PyObject*, PyObject*) {
    try {
        const char* spec = std::getenv("KELVARA_LOG");
        log::Filter filter = log::Filter::parse(spec ? spec : "");
        if (filter.empty()) filter = log::Filter::errors_only();
        // Colour stays on unless NO_COLOR holds a non-empty text: a value that is not valid UTF-8
        // counts as none, as an unset or empty one does.
        const char* no_color = std::getenv("NO_COLOR");
        bool color = !(no_color && *no_color && record::is_utf8(no_color));
        auto level = log::activate(std::move(filter), color);
        if (!level) {
            raise_bindings_error(BindingsError::set_global_default(level.error()));
            return nullptr;
        }
        log::info(kTarget, "Log enabled with level: {}", log::level_name(*level));
        Py_RETURN_NONE;
    } catch (const InternalFailure& f) {
        set_python_error(f);
        return nullptr;
    }
}

// Builtin functions carry their text signature before "\n--\n\n", as CPython expects.
PyMethodDef g_functions[] = {
    {"version", fn_version, METH_NOARGS, "version()\n--\n\nReturn the version of the library"},
    {"full_version", fn_full_version, METH_NOARGS,
     "full_version()\n--\n\nFull version and build info\n\nReturn all build details about the library."},
    {"activate_log", fn_activate_log, METH_NOARGS, "activate_log()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Appends `name` to the module's __all__ (creating it), then sets the attribute.
void add_to_module(nb::module_& m, const char* name, nb::handle value) {
    nb::object all = nb::getattr(m, "__all__", nb::none());
    if (all.is_none()) {
        all = nb::list();
        nb::setattr(m, "__all__", all);
    }
    if (!nb::isinstance<nb::list>(all)) throw nb::type_error("__all__ must be a list");
    nb::borrow<nb::list>(all).append(name);
    nb::setattr(m, name, value);
}

}  // namespace

void init_module(nb::module_& m) {
    m.doc() = "This module is the python Binding API.\nIt's expose every public item available for python.";

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        // The interpreter's exit ending a thread inside Python code that the binding library called
        // (none of the module's guards around it) unwinds to here as no C++ exception (`p` is empty):
        // the thread is parked, as a guard parks it, instead of translating the unwinding.
        if (!p) {
            try {
                throw;
            } catch (abi::__forced_unwind&) {
                park_thread();
            }
        }
        try {
            std::rethrow_exception(p);
        } catch (const BindingsError& e) {
            set_python_error(e);
        } catch (const InternalFailure& f) {
            set_python_error(f);
        } catch (const owned_refs::LendingEnded&) {
            // A view kept past the call that lent it: the user's mistake, not a broken invariant.
            set_python_error(BindingsError::guard_dropped());
        } catch (const InvariantViolation& v) {
            set_python_error(InternalFailure(v.what()));
        }
    });

    // Waits on the runtime let other Python threads run.
    install_gil_releasing_wait_hook();

    // At exit the binding library reports the instances still alive as leaked. A thread still
    // running Python code then (a daemon thread) keeps its frames, and the instances they refer to,
    // to the end: they are no leak, so the report is left out when such a thread is alive. (What the
    // module leaves alive on purpose turns the report off itself: released_on_owner_thread.)
    nb::object leaks_shown = nb::cpp_function([] {
        nb::object current_frames = nb::steal(pycode::module_attr("sys", "_current_frames"));
        if (!current_frames.is_valid()) raise_current();
        nb::object frames = nb::steal(pycode::call(current_frames.ptr()));
        if (!frames.is_valid()) raise_current();
        nb::object self = nb::int_(PyThread_get_thread_ident());
        for (nb::handle thread : frames) {
            if (!thread.equal(self)) return nb::set_leak_warnings(false);
        }
    });
    if (pycode::at_exit(leaks_shown.ptr()) != 0) raise_current();

    // Named implementations enter their registries before any simulation exists.
    sim::register_engine_components();
    fields::register_field_components();
    sim::register_simulator_components();
    univ3::register_univ3_pool();
    univ3::register_univ3_generators();
    history::univ3_replay::register_historical_pools();
    history::spot::register_historical_spot();
    univ3::register_execution_cost_estimators();
    univ3::register_univ3_tx_transformer();
    register_python_object_forms();
    config::register_event_tx_generator();
    history::sources::register_data_context();
    history::sources::register_market_data_sources();

    // The classes. nanobind makes each one an attribute of the module as it registers it; adding it
    // again below puts it in __all__, whose order is that of this list (a new class goes at its place).
    register_metrics(m);
    register_observable_description(m);
    register_shared_state_views(m);
    register_simulation_time(m);
    register_builders(m);
    register_simulator_config(m);
    register_wallet(m);
    register_protocol_state(m);
    register_holdings_map(m);
    register_actors(m);
    register_adapters(m);
    register_simulator(m);
    register_simulator_builder(m);
    register_tx_request(m);
    for (const char* name : {"ActorBuilder", "ActorHandle", "MetricName", "ObservableDescription", "Metrics", "MetricRegistry", "ObservableRegistration", "MutSharedState",
                             "RefSharedState", "RevertibleSharedState", "SharedStateBuilder", "SimulationClock", "RefSimulationTime", "SimulationTime",
                             "Simulator", "SimulatorBuilder", "SimulatorConfig", "SpotOracleBuilder", "TxRequest", "Wallet", "LPTokenUniv3", "StateERC721", "TokenMetadata",
                             "WalletState"}) {
        add_to_module(m, name, nb::getattr(m, name));
    }

    // The submodules: attributes of the module only (short names, not in the table of imported modules).
    {
        nb::module_ implementations = nb::steal<nb::module_>(PyModule_New("implementations"));
        if (!implementations.is_valid()) throw nb::python_error();
        nb::setattr(implementations, "__doc__", nb::str(""));
        register_implementations(implementations);
        add_to_module(implementations, "UniswapV3NativeFactory", nb::getattr(implementations, "UniswapV3NativeFactory"));
        add_to_module(m, "implementations", implementations);
    }
    register_fee_module(m);
    register_execution_cost_module(m);
    register_tarvix_result_classes(m);  // results only: in no module's __all__
    register_tarvix_module(m);
    register_statistics_modules(m);  // calibration, mc_stats, risk_metrics
    {
        nb::module_ test_common = nb::steal<nb::module_>(PyModule_New("test_common"));
        if (!test_common.is_valid()) throw nb::python_error();
        nb::setattr(test_common, "__doc__", nb::str(""));
        register_test_common(test_common);
        add_to_module(test_common, "assert_protocol_native", nb::getattr(test_common, "assert_protocol_native"));
        add_to_module(m, "test_common", test_common);
    }

    // The functions belong to the package `kelvara`, whatever the native module's import name
    // inside it is.
    const nb::str package("kelvara");
    for (PyMethodDef* def = g_functions; def->ml_name; ++def) {
        nb::object fn = nb::steal(PyCFunction_NewEx(def, nullptr, package.ptr()));
        if (!fn.is_valid()) throw nb::python_error();
        add_to_module(m, def->ml_name, fn);
    }

#ifdef KELVARA_TEST_HOOKS
    // The test hooks (a build with KELVARA_BUILD_TESTS): a module of their own, kept on the native
    // module under a private name; the extension module kelvara._testing (testing_module.cpp)
    // takes them from there. `import kelvara` never imports it, and the package a user installs
    // holds neither.
    {
        nb::module_ testing = nb::steal<nb::module_>(PyModule_New("kelvara._testing"));
        if (!testing.is_valid()) throw nb::python_error();
        nb::setattr(testing, "__doc__", nb::str("Lends engine values to Python functions (tests only)."));
        register_testing(testing);
        register_config_testing(testing);
        register_model_testing(testing);
        register_pickle_testing(testing);
        register_protocol_testing(testing);
        register_market_rows_testing(testing);
        register_tarvix_io_calls_testing(testing);
        register_eth_provider_testing(testing);
        register_query_cache_testing(testing);
        register_data_source_testing(testing);
        register_market_service_testing(testing);
        register_market_queries_testing(testing);
        register_tarvix_data_testing(testing);
        nb::setattr(m, "_test_hooks", testing);
    }
#endif
    register_model_forms(m);

    log::trace(kTarget, "Init kelvara module");
}

}  // namespace kelvara::py

// The module serves one interpreter: the first that imports it. Its types, the engine's registries
// and the logger are process-wide and bound to that interpreter's objects, so an import from any
// other interpreter of the process (a sub-interpreter, or the main one when a sub-interpreter
// imported first) is refused with ImportError before anything is created there. The macro's entry point is renamed (its pasted name is rescanned) so
// that the exported PyInit_kelvara can check first.
#define PyInit_kelvara kelvara_init_in_first_interpreter
NB_MODULE(kelvara, m) { kelvara::py::init_module(m); }
#undef PyInit_kelvara

namespace {

// The id of the interpreter that first imported the module; -1 before the first import.
std::atomic<std::int64_t> g_first_interpreter{-1};

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit_kelvara(void) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t first = -1;
    if (!g_first_interpreter.compare_exchange_strong(first, id) && first != id) {
        // From the main interpreter the refusal is not about sub-interpreters as such: a
        // sub-interpreter took the module first, and the process keeps it there for good.
        PyErr_SetString(PyExc_ImportError,
                        PyInterpreterState_Get() == PyInterpreterState_Main()
                            ? "module kelvara was first imported in a sub-interpreter; this process can no longer "
                              "import it in the main interpreter"
                            : "module kelvara does not support loading in subinterpreters");
        return nullptr;
    }
    return kelvara_init_in_first_interpreter();
}
