// The classes of kelvara.execution_cost. Each holds one plain engine value; the constructors and
// static methods check argument types only (no number has a range rule) and copy the values of
// the objects given to them. ExecutionCostModel pairs a copied estimator with a new swap
// transformer; SimulatorBuilder copies the pair again for each protocol it is given to.
#include "bindings/python/execution_cost/execution_cost_py.hpp"

#include <nanobind/stl/string.h>

#include "bindings/python/error.hpp"
#include "bindings/python/fee/fee_py.hpp"
#include "bindings/python/fee/model_support.hpp"
#include "bindings/python/gil.hpp"
#include "protocols/uniswap_v3/execution_cost/estimators.hpp"
#include "protocols/uniswap_v3/tx_transformer/tx_transformer.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "simulator/engine/registries.hpp"

namespace kelvara::py {

namespace {

using models::flag;
using models::instance;
using models::number;

// The module name given to finish_model_class for every class registered below.
constexpr const char* kModule = "kelvara.execution_cost";

// The constructors' text signatures (the classes have no doc body).
constexpr const char* kAlmgrenChrisDoc =
    "AlmgrenChrisEstimator(volatility, eta, adv_usd, spread=None, noise_sigma=0.001)\n--\n\n";
// Each text ends in CPython's "\n--\n\n" marker, which separates a text signature from a doc body;
// the body after the marker is empty.
constexpr const char* kConstantDeviationDoc = "ConstantDeviationEstimator(deviation)\n--\n\n";
constexpr const char* kNaiveSlippageDoc =
    "NaiveSlippageEstimator(volatility, sigma_weight=0.1, volume_impact=None, spread=None, spread_factor=0.5, "
    "min_deviation=0.0001, noise_sigma=0.001)\n--\n\n";
constexpr const char* kTxTransformerDoc = "UniswapV3NativeTxTransformer(apply_to_unprotected_only=True)\n--\n\n";

// Each wrapper holds its engine value directly. The classes are registered final, so the
// isinstance dispatch in model_form_json meets only these exact types.
struct PySpreadEstimator {
    univ3::SpreadEstimator inner;
};
struct PyVolatilityEstimator {
    univ3::VolatilityEstimator inner;
};
struct PyVolumeImpactEstimator {
    univ3::VolumeImpactEstimator inner;
};
struct PyNaiveSlippageEstimator {
    univ3::NaiveSlippageEstimator inner;
};
struct PyAlmgrenChrisEstimator {
    univ3::AlmgrenChrisEstimator inner;
};
struct PyConstantDeviationEstimator {
    univ3::ConstantDeviationEstimator inner;
};
struct PyUniswapV3NativeTxTransformer {
    univ3::UniswapV3NativeTxTransformer inner;
};
// The held model owns an estimator and a transformer through pointers; model_form_json and
// model_from_form write and read them as two separate registered forms.
struct PyExecutionCostModel {
    sim::ExecutionCostModel inner;
};

// The spread of the two size-aware estimators: the given one, or 5 bps for None.
univ3::SpreadEstimator spread_or_default(nb::handle spread) {
    if (spread.is_none()) return univ3::SpreadEstimator::default_spread();
    return instance<PySpreadEstimator>("spread", spread, "SpreadEstimator").inner;
}

// None here means VolumeImpactEstimator::none(), while None for spread means the default spread,
// not SpreadEstimator::none(); so spread=None and spread=SpreadEstimator.none() give different
// estimators.
univ3::VolumeImpactEstimator impact_or_none(nb::handle impact) {
    if (impact.is_none()) return univ3::VolumeImpactEstimator::none();
    return instance<PyVolumeImpactEstimator>("volume_impact", impact, "VolumeImpactEstimator").inner;
}

// The flag is converted before anything is built, so a bad apply_to_unprotected_only fails before
// the clone. clone_box gives the model its own copy of the estimator, which keeps the Python
// estimator object independent, and each call makes a fresh transformer.
template <class Estimator>
PyExecutionCostModel model_of(const Estimator& estimator, nb::handle apply_to_unprotected_only) {
    const bool unprotected_only = flag("apply_to_unprotected_only", apply_to_unprotected_only);
    return PyExecutionCostModel{sim::ExecutionCostModel(
        estimator.clone_box(), std::make_unique<univ3::UniswapV3NativeTxTransformer>(unprotected_only))};
}

// Used for types that are read back through a registry: it writes the form that the registry's
// read accepts. The plain estimators and the gas price model use their own to_value and from_value
// instead.
std::string form(const auto& object) {
    return record::to_json_string(sim::write_registered(object));
}

}  // namespace

// The model is returned by value, so the Python ExecutionCostModel keeps its own.
sim::ExecutionCostModel execution_cost_model_from_py(nb::handle model) {
    return record_of<PyExecutionCostModel>(model, "ExecutionCostModel").inner;
}

// The branches are tried in order, and each type is final, so at most one matches. The text is
// what __reduce__ ships and what model_from_form reads back for the same class name.
std::string model_form_json(nb::handle model) {
    // An instance of the module's classes made without its constructor holds no model yet.
    if (nb::type_check(model.type()) && !nb::inst_ready(model)) ready_unmade(model, model.type(), {});
    // PyFeeModel holds its model through a pointer, hence the dereference.
    if (nb::isinstance<PyFeeModel>(model)) return form(*nb::inst_ptr<PyFeeModel>(model)->inner);
    if (nb::isinstance<PyNaiveSlippageEstimator>(model)) return form(nb::inst_ptr<PyNaiveSlippageEstimator>(model)->inner);
    if (nb::isinstance<PyAlmgrenChrisEstimator>(model)) return form(nb::inst_ptr<PyAlmgrenChrisEstimator>(model)->inner);
    if (nb::isinstance<PyConstantDeviationEstimator>(model)) {
        return form(nb::inst_ptr<PyConstantDeviationEstimator>(model)->inner);
    }
    if (nb::isinstance<PyUniswapV3NativeTxTransformer>(model)) {
        return form(nb::inst_ptr<PyUniswapV3NativeTxTransformer>(model)->inner);
    }
    if (nb::isinstance<PyExecutionCostModel>(model)) {
        const sim::ExecutionCostModel& m = nb::inst_ptr<PyExecutionCostModel>(model)->inner;
        // Built by concatenation as {"estimator":E,"transformer":T}, with E and T the registered
        // forms; model_from_form reads back the same two fields for "ExecutionCostModel".
        return R"({"estimator":)" + form(*m.estimator) + R"(,"transformer":)" + form(*m.transformer) + "}";
    }
    // These four are written with their own to_value, matching the from_value readers that
    // model_from_form uses for them.
    if (nb::isinstance<PySpreadEstimator>(model)) {
        return record::to_json_string(nb::inst_ptr<PySpreadEstimator>(model)->inner.to_value());
    }
    if (nb::isinstance<PyVolatilityEstimator>(model)) {
        return record::to_json_string(nb::inst_ptr<PyVolatilityEstimator>(model)->inner.to_value());
    }
    if (nb::isinstance<PyVolumeImpactEstimator>(model)) {
        return record::to_json_string(nb::inst_ptr<PyVolumeImpactEstimator>(model)->inner.to_value());
    }
    if (nb::isinstance<PyGasPriceModel>(model)) {
        return record::to_json_string(nb::inst_ptr<PyGasPriceModel>(model)->inner.to_value());
    }
    // Any other object, a plain Python value or a class from elsewhere, ends in raise_wrong_type,
    // which names the expected kind.
    raise_wrong_type(model, "a fee or execution-cost model");
}

namespace {

template <class T>
nb::object made(T value) {
    // nb::cast of an rvalue moves the value into a new Python object of its registered class.
    return nb::cast(std::move(value));
}

// The concrete object a registry read gives, or a read error naming the expected kind.
template <class Concrete, class Interface>
Concrete concrete(std::unique_ptr<Interface> read, const char* kind) {
    // The registry may read a form of any registered kind, and only the requested concrete type
    // passes. Its value is moved out of the heap object, which `read` frees on return. E.g. an
    // AlmgrenChrisEstimator form read as "NaiveSlippageEstimator" fails with "the written form is
    // not that of a NaiveSlippageEstimator".
    if (auto* object = dynamic_cast<Concrete*>(read.get())) return std::move(*object);
    throw record::ReadError::custom(std::string("the written form is not that of a ") + kind);
}

// The Python estimator `Py` over the estimator of kind `kind` read from its written form.
template <class Py, class Model>
nb::object estimator_from(const record::Value& v, const char* kind) {
    // estimator_registry reads any estimator kind from the form; concrete then narrows it to
    // Model.
    return made(Py{concrete<Model>(sim::estimator_registry().read(v), kind)});
}

// The Python model object of class `class_name` (of kelvara.fee or kelvara.execution_cost) read back
// from its written form (model_form_json).
nb::object model_from_form(std::string_view class_name, std::string_view text) {
    // Bad JSON fails here, before the class name is looked at. So an unknown class name with
    // malformed text reports the JSON error, not the unknown class.
    auto tree = record::parse_json(text);
    if (!tree) throw BindingsError::json(tree.error().message());
    const record::Value& v = *tree;
    // Every ReadError thrown by the registries, the from_value readers and the RecordReader below
    // becomes a Json BindingsError carrying the reader's message.
    try {
        // The fee registry's result is stored as read, with no narrowing, since PyFeeModel holds
        // any fee model kind.
        if (class_name == "FeeModel") return made(PyFeeModel{sim::fee_model_registry().read(v)});
        if (class_name == "GasPriceModel") return made(PyGasPriceModel{sim::GasPriceModel::from_value(v)});
        if (class_name == "NaiveSlippageEstimator") {
            return estimator_from<PyNaiveSlippageEstimator, univ3::NaiveSlippageEstimator>(v, "NaiveSlippageEstimator");
        }
        if (class_name == "AlmgrenChrisEstimator") {
            return estimator_from<PyAlmgrenChrisEstimator, univ3::AlmgrenChrisEstimator>(v, "AlmgrenChrisEstimator");
        }
        if (class_name == "ConstantDeviationEstimator") {
            return estimator_from<PyConstantDeviationEstimator, univ3::ConstantDeviationEstimator>(
                v, "ConstantDeviationEstimator");
        }
        if (class_name == "UniswapV3NativeTxTransformer") {
            return made(PyUniswapV3NativeTxTransformer{concrete<univ3::UniswapV3NativeTxTransformer>(
                sim::tx_transformer_registry().read(v), "UniswapV3NativeTxTransformer")});
        }
        if (class_name == "ExecutionCostModel") {
            std::unique_ptr<sim::DeviationEstimator> estimator;
            std::unique_ptr<sim::TxTransformer> transformer;
            using Presence = record::RecordReader::Presence;
            // Both fields are Required, so read() refuses a form that lacks either. Each is read
            // through its registry, so it may be of any registered estimator or transformer kind.
            record::RecordReader(v, "struct ExecutionCostModel")
                .field("estimator", [&](const record::Value& x) { estimator = sim::estimator_registry().read(x); },
                       Presence::Required)
                .field("transformer",
                       [&](const record::Value& x) { transformer = sim::tx_transformer_registry().read(x); },
                       Presence::Required)
                .read();
            // The model takes ownership of both read pointers.
            return made(PyExecutionCostModel{sim::ExecutionCostModel(std::move(estimator), std::move(transformer))});
        }
        if (class_name == "SpreadEstimator") return made(PySpreadEstimator{univ3::SpreadEstimator::from_value(v)});
        if (class_name == "VolatilityEstimator") {
            return made(PyVolatilityEstimator{univ3::VolatilityEstimator::from_value(v)});
        }
        if (class_name == "VolumeImpactEstimator") {
            return made(PyVolumeImpactEstimator{univ3::VolumeImpactEstimator::from_value(v)});
        }
    } catch (const record::ReadError& e) {
        throw BindingsError::json(e.message());
    }
    // Reached only for a class name that no branch knows, and only after the JSON parsed; e.g.
    // "FeeModels" raises ValueError "no model class FeeModels".
    raise(PyExc_ValueError, "no model class " + std::string(class_name));
}

}  // namespace

// Makes instances picklable: pickle stores the tuple (restore, (class_name, form)) and, on load,
// calls kelvara._models.restore with those two strings.
void add_model_reduce(nb::handle cls, const char* class_name) {
    nb::object reduce = nb::cpp_function(
        [cls, class_name](nb::handle self) {
            // require_self checks the receiver against cls before its form is taken.
            require_self(self, cls, true);
            // Looked up on every call, not at registration. A null result leaves a Python error
            // set, which nb::python_error carries out; nb::steal takes over the returned reference
            // without adding one.
            PyObject* found = pycode::module_attr("kelvara._models", "restore");
            if (!found) throw nb::python_error();
            const nb::object restore = nb::steal(found);
            // class_name is the pointer captured at registration; every caller below passes a
            // string literal, which lives for the whole program.
            return nb::make_tuple(restore, nb::make_tuple(nb::str(class_name), nb::str(model_form_json(self).c_str())));
        },
        nb::is_method(), nb::name("__reduce__"), nb::scope(cls),
        nb::sig("def __reduce__(self) -> tuple[object, tuple[str, str]]"));
    // Set as a class attribute, so it takes the place of the __reduce__ inherited from object.
    nb::setattr(cls, "__reduce__", reduce);
}

void register_model_forms(nb::module_& native) {
    // Paired with model_form_json: given the same class name and text, it builds a new object of
    // that class.
    native.def("_model_from_form", [](const std::string& class_name, const std::string& text) {
        return model_from_form(class_name, text);
    }, nb::arg("class_name"), nb::arg("form"));
}

#ifdef KELVARA_TEST_HOOKS
void register_model_testing(nb::module_& testing) {
    testing.def("model_form", [](nb::handle model) { return model_form_json(model); }, nb::arg("model"));
    // Gives one (token, amount) tuple for a gas or constant fee model and an empty list for any
    // other fee model kind. The gas model's amount comes from a method, the constant model's from
    // a field.
    testing.def("fee_list", [](nb::handle model) {
        const sim::FeeModel& inner = *record_of<PyFeeModel>(model, "FeeModel").inner;
        nb::list out;
        if (const auto* gas = dynamic_cast<const sim::GasFeeModel*>(&inner)) {
            out.append(nb::make_tuple(gas->fee_token.str(), gas->amount()));
        } else if (const auto* constant = dynamic_cast<const sim::ConstantFeeModel*>(&inner)) {
            out.append(nb::make_tuple(constant->fee_token.str(), constant->amount));
        }
        return out;
    }, nb::arg("model"));
}
#endif

void register_execution_cost_module(nb::module_& parent) {
    // Classes with a constructor signature get an __init__; the others are built only through
    // their static methods.
    nb::module_ m = models::add_submodule(parent, "execution_cost");

    // In the order of the module's __all__.
    auto almgren = nb::class_<PyAlmgrenChrisEstimator>(m, "AlmgrenChrisEstimator", kAlmgrenChrisDoc, nb::is_final());
    // Every argument is declared .none(), so None reaches the body: spread treats it as the
    // default spread, and number rules on the others. Arguments convert in Python order, so the
    // first bad one is the one reported.
    almgren.def("__init__", [](PyAlmgrenChrisEstimator* self, nb::handle volatility, nb::handle eta, nb::handle adv_usd,
                               nb::handle spread, nb::handle noise_sigma) {
        const auto vol = instance<PyVolatilityEstimator>("volatility", volatility, "VolatilityEstimator").inner;
        const double eta_value = number("eta", eta);
        const double adv = number("adv_usd", adv_usd);
        const auto spread_value = spread_or_default(spread);
        const double noise = number("noise_sigma", noise_sigma);
        // The engine constructor takes spread first, unlike the Python order. Placement new builds
        // the value in the storage that nanobind gives the instance.
        new (self) PyAlmgrenChrisEstimator{univ3::AlmgrenChrisEstimator(spread_value, vol, eta_value, adv, noise)};
    }, nb::arg("volatility").none(), nb::arg("eta").none(), nb::arg("adv_usd").none(),
       nb::arg("spread").none() = nb::none(), nb::arg("noise_sigma").none() = 0.001,
       nb::sig("def __init__(self, volatility: VolatilityEstimator, eta: float, adv_usd: float, "
               "spread: SpreadEstimator | None = None, noise_sigma: float = 0.001) -> None"));
    // The "$self, /" in a text signature marks self as bound and positional-only in what inspect
    // shows.
    models::finish_model_class(almgren, kModule, kAlmgrenChrisDoc,
                               {{"__init__", "($self, /, volatility, eta, adv_usd, spread=None, noise_sigma=0.001)"}});

    auto constant = nb::class_<PyConstantDeviationEstimator>(m, "ConstantDeviationEstimator", kConstantDeviationDoc,
                                                             nb::is_final());
    constant.def("__init__", [](PyConstantDeviationEstimator* self, nb::handle deviation) {
        new (self) PyConstantDeviationEstimator{univ3::ConstantDeviationEstimator(number("deviation", deviation))};
    }, nb::arg("deviation").none(), nb::sig("def __init__(self, deviation: float) -> None"));
    models::finish_model_class(constant, kModule, kConstantDeviationDoc, {{"__init__", "($self, /, deviation)"}});

    auto model = nb::class_<PyExecutionCostModel>(m, "ExecutionCostModel", nb::is_final());
    // The three factories differ only in the estimator class they accept.
    // apply_to_unprotected_only has no default here, while the transformer's own constructor
    // defaults it to True.
    model.def_static("uniswap_naive", [](nb::handle estimator, nb::handle apply_to_unprotected_only) {
        const auto& e = instance<PyNaiveSlippageEstimator>("estimator", estimator, "NaiveSlippageEstimator").inner;
        return model_of(e, apply_to_unprotected_only);
    }, nb::arg("estimator").none(), nb::arg("apply_to_unprotected_only").none(),
       nb::sig("def uniswap_naive(estimator: NaiveSlippageEstimator, apply_to_unprotected_only: bool) "
               "-> ExecutionCostModel"));
    model.def_static("uniswap_almgren_chris", [](nb::handle estimator, nb::handle apply_to_unprotected_only) {
        const auto& e = instance<PyAlmgrenChrisEstimator>("estimator", estimator, "AlmgrenChrisEstimator").inner;
        return model_of(e, apply_to_unprotected_only);
    }, nb::arg("estimator").none(), nb::arg("apply_to_unprotected_only").none(),
       nb::sig("def uniswap_almgren_chris(estimator: AlmgrenChrisEstimator, apply_to_unprotected_only: bool) "
               "-> ExecutionCostModel"));
    model.def_static("uniswap_constant", [](nb::handle estimator, nb::handle apply_to_unprotected_only) {
        const auto& e =
            instance<PyConstantDeviationEstimator>("estimator", estimator, "ConstantDeviationEstimator").inner;
        return model_of(e, apply_to_unprotected_only);
    }, nb::arg("estimator").none(), nb::arg("apply_to_unprotected_only").none(),
       nb::sig("def uniswap_constant(estimator: ConstantDeviationEstimator, apply_to_unprotected_only: bool) "
               "-> ExecutionCostModel"));
    // An empty doc: the class has no constructor signature, only the three factories.
    models::finish_model_class(model, kModule, "",
                               {{"uniswap_naive", "(estimator, apply_to_unprotected_only)"},
                                {"uniswap_almgren_chris", "(estimator, apply_to_unprotected_only)"},
                                {"uniswap_constant", "(estimator, apply_to_unprotected_only)"}});

    auto naive = nb::class_<PyNaiveSlippageEstimator>(m, "NaiveSlippageEstimator", kNaiveSlippageDoc, nb::is_final());
    naive.def("__init__", [](PyNaiveSlippageEstimator* self, nb::handle volatility, nb::handle sigma_weight,
                             nb::handle volume_impact, nb::handle spread, nb::handle spread_factor,
                             nb::handle min_deviation, nb::handle noise_sigma) {
        const auto vol = instance<PyVolatilityEstimator>("volatility", volatility, "VolatilityEstimator").inner;
        const double weight = number("sigma_weight", sigma_weight);
        const auto impact = impact_or_none(volume_impact);
        const auto spread_value = spread_or_default(spread);
        const double factor = number("spread_factor", spread_factor);
        const double floor = number("min_deviation", min_deviation);
        const double noise = number("noise_sigma", noise_sigma);
        new (self) PyNaiveSlippageEstimator{
            // The engine order is spread, impact, volatility, sigma_weight, spread_factor,
            // min_deviation, noise_sigma, which differs from the Python parameter order.
            univ3::NaiveSlippageEstimator(spread_value, impact, vol, weight, factor, floor, noise)};
    }, nb::arg("volatility").none(), nb::arg("sigma_weight").none() = 0.1, nb::arg("volume_impact").none() = nb::none(),
       nb::arg("spread").none() = nb::none(), nb::arg("spread_factor").none() = 0.5,
       nb::arg("min_deviation").none() = 0.0001, nb::arg("noise_sigma").none() = 0.001,
       nb::sig("def __init__(self, volatility: VolatilityEstimator, sigma_weight: float = 0.1, "
               "volume_impact: VolumeImpactEstimator | None = None, spread: SpreadEstimator | None = None, "
               "spread_factor: float = 0.5, min_deviation: float = 0.0001, noise_sigma: float = 0.001) -> None"));
    models::finish_model_class(naive, kModule, kNaiveSlippageDoc,
                               {{"__init__", "($self, /, volatility, sigma_weight=0.1, volume_impact=None, spread=None, "
                                             "spread_factor=0.5, min_deviation=0.0001, noise_sigma=0.001)"}});

    auto spread = nb::class_<PySpreadEstimator>(m, "SpreadEstimator", nb::is_final());
    // SpreadEstimator.none() is distinct from what spread=None selects in the two estimator
    // constructors.
    spread.def_static("none", [] { return PySpreadEstimator{univ3::SpreadEstimator::none()}; },
                      nb::sig("def none() -> SpreadEstimator"));
    // Both numbers go to SpreadEstimator::fixed as given; bps_per_unit defaults to 10000.0 and has
    // no range check here.
    spread.def_static("fixed", [](nb::handle spread_bps, nb::handle bps_per_unit) {
        const double bps = number("spread_bps", spread_bps);
        const double per_unit = number("bps_per_unit", bps_per_unit);
        return PySpreadEstimator{univ3::SpreadEstimator::fixed(bps, per_unit)};
    }, nb::arg("spread_bps").none(), nb::arg("bps_per_unit").none() = 10000.0,
       nb::sig("def fixed(spread_bps: float, bps_per_unit: float = 10000.0) -> SpreadEstimator"));
    spread.def_static("proportional", [](nb::handle factor) {
        return PySpreadEstimator{univ3::SpreadEstimator::proportional(number("factor", factor))};
    }, nb::arg("factor").none(), nb::sig("def proportional(factor: float) -> SpreadEstimator"));
    models::finish_model_class(spread, kModule, "",
                               {{"none", "()"}, {"fixed", "(spread_bps, bps_per_unit=10000.0)"},
                                {"proportional", "(factor)"}});

    auto transformer = nb::class_<PyUniswapV3NativeTxTransformer>(m, "UniswapV3NativeTxTransformer", kTxTransformerDoc,
                                                                 nb::is_final());
    // The only constructor here whose argument is a bool; flag converts the given value, and the
    // default is True.
    transformer.def("__init__", [](PyUniswapV3NativeTxTransformer* self, nb::handle apply_to_unprotected_only) {
        new (self) PyUniswapV3NativeTxTransformer{
            univ3::UniswapV3NativeTxTransformer(flag("apply_to_unprotected_only", apply_to_unprotected_only))};
    }, nb::arg("apply_to_unprotected_only").none() = true,
       nb::sig("def __init__(self, apply_to_unprotected_only: bool = True) -> None"));
    models::finish_model_class(transformer, kModule, kTxTransformerDoc,
                               {{"__init__", "($self, /, apply_to_unprotected_only=True)"}});

    auto volatility = nb::class_<PyVolatilityEstimator>(m, "VolatilityEstimator", nb::is_final());
    // Only a constant volatility can be built from Python.
    volatility.def_static("constant", [](nb::handle sigma) {
        return PyVolatilityEstimator{univ3::VolatilityEstimator::constant(number("sigma", sigma))};
    }, nb::arg("sigma").none(), nb::sig("def constant(sigma: float) -> VolatilityEstimator"));
    models::finish_model_class(volatility, kModule, "", {{"constant", "(sigma)"}});

    auto impact = nb::class_<PyVolumeImpactEstimator>(m, "VolumeImpactEstimator", nb::is_final());
    impact.def_static("none", [] { return PyVolumeImpactEstimator{univ3::VolumeImpactEstimator::none()}; },
                      nb::sig("def none() -> VolumeImpactEstimator"));
    // lambda_ keeps its trailing underscore because lambda is a Python keyword.
    impact.def_static("linear", [](nb::handle lambda_, nb::handle adv_usd) {
        const double l = number("lambda_", lambda_);
        const double adv = number("adv_usd", adv_usd);
        return PyVolumeImpactEstimator{univ3::VolumeImpactEstimator::linear(l, adv)};
    }, nb::arg("lambda_").none(), nb::arg("adv_usd").none(),
       nb::sig("def linear(lambda_: float, adv_usd: float) -> VolumeImpactEstimator"));
    impact.def_static("square_root", [](nb::handle eta, nb::handle adv_usd) {
        const double e = number("eta", eta);
        const double adv = number("adv_usd", adv_usd);
        return PyVolumeImpactEstimator{univ3::VolumeImpactEstimator::square_root(e, adv)};
    }, nb::arg("eta").none(), nb::arg("adv_usd").none(),
       nb::sig("def square_root(eta: float, adv_usd: float) -> VolumeImpactEstimator"));
    impact.def_static("power_law", [](nb::handle c, nb::handle alpha, nb::handle adv_usd) {
        const double cv = number("c", c);
        const double a = number("alpha", alpha);
        const double adv = number("adv_usd", adv_usd);
        return PyVolumeImpactEstimator{univ3::VolumeImpactEstimator::power_law(cv, a, adv)};
    }, nb::arg("c").none(), nb::arg("alpha").none(), nb::arg("adv_usd").none(),
       nb::sig("def power_law(c: float, alpha: float, adv_usd: float) -> VolumeImpactEstimator"));
    models::finish_model_class(impact, kModule, "",
                               {{"none", "()"}, {"linear", "(lambda_, adv_usd)"}, {"square_root", "(eta, adv_usd)"},
                                {"power_law", "(c, alpha, adv_usd)"}});

    // Each name must be the class's Python name: __reduce__ writes it into the pickle beside the
    // form, and model_from_form dispatches on these exact strings, e.g. "SpreadEstimator" leads to
    // SpreadEstimator::from_value.
    for (const auto& [name, cls] : std::initializer_list<std::pair<const char*, nb::handle>>{
             {"AlmgrenChrisEstimator", almgren},
             {"ConstantDeviationEstimator", constant},
             {"ExecutionCostModel", model},
             {"NaiveSlippageEstimator", naive},
             {"SpreadEstimator", spread},
             {"UniswapV3NativeTxTransformer", transformer},
             {"VolatilityEstimator", volatility},
             {"VolumeImpactEstimator", impact}}) {
        add_model_reduce(cls, name);
    }
    for (const auto& [name, cls] : std::initializer_list<std::pair<const char*, nb::handle>>{
             {"AlmgrenChrisEstimator", almgren},
             {"ConstantDeviationEstimator", constant},
             {"ExecutionCostModel", model},
             {"NaiveSlippageEstimator", naive},
             {"SpreadEstimator", spread},
             {"UniswapV3NativeTxTransformer", transformer},
             {"VolatilityEstimator", volatility},
             {"VolumeImpactEstimator", impact}}) {
        // Added to __all__ in the same alphabetical order, after every class has its __reduce__.
        models::add_to_all(m, name, cls);
    }
}

}  // namespace kelvara::py
