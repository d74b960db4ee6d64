"""What every class of the module shows the interpreter: names and modules, text signatures and docs,
final and subclassable classes, constructors, attributes, use flags, thread binding; big integers
made without the interpreter's evaluator; the generated type stub."""

import ast
import datetime
import gc
import inspect
import json
import os
import pathlib
import subprocess
import sys
import threading
import weakref

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from sim_support import class_signature

WALLET_CLASSES = ["Wallet", "LPTokenUniv3", "StateERC721", "TokenMetadata", "WalletState"]


def lp(token_id="7"):
    return kelvara.LPTokenUniv3(token_id, -10, 10, 5, "p", 0.0, 0.0, 0, 0)


def wallet():
    return kelvara.Wallet({"ETH": 5}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [lp()], "alice")


HoldingsMap = type(wallet().holdings)
HoldingsMapIterator = type(iter(wallet().holdings))


# The module's classes in the order of its __all__ (those not built yet left out).
ALL_CLASSES = ["ActorBuilder", "ActorHandle", "MetricName", "ObservableDescription", "Metrics", "MetricRegistry",
               "ObservableRegistration", "MutSharedState", "RefSharedState", "RevertibleSharedState", "SharedStateBuilder",
               "SimulationClock", "RefSimulationTime", "SimulationTime", "Simulator", "SimulatorBuilder",
               "SimulatorConfig", "SpotOracleBuilder", "TxRequest", *WALLET_CLASSES]


def test_all_lists_the_classes_before_the_functions():
    assert kelvara.__all__[: len(ALL_CLASSES)] == ALL_CLASSES
    assert kelvara.__all__[-3:] == ["version", "full_version", "activate_log"]
    assert "_testing" not in kelvara.__all__


# The docs of ActorBuilder, SimulatorBuilder and UniswapV3NativeFactory are their text signature
# alone, so they show a signature and no doc; TxRequest is final like every class but the four wallet
# classes.
@pytest.mark.parametrize("cls, module, signature, doc, final", [
    (kelvara.Wallet, "kelvara", "(*args, **kwargs)", None, False),
    (kelvara.LPTokenUniv3, "kelvara", "(*args, **kwargs)", None, True),
    (kelvara.StateERC721, "kelvara", "(*args, **kwargs)", None, False),
    (kelvara.TokenMetadata, "kelvara", "(*args, **kwargs)", None, False),
    (kelvara.WalletState, "kelvara", None, None, False),
    (kelvara.MetricName, "kelvara", "(parameters, name)", None, True),
    (kelvara.ObservableDescription, "kelvara", "(protocol_ids, aggregation_targets, aggregation_outputs)", None,
     True),
    (kelvara.Metrics, "kelvara", None, "mirror of [`simulator::ObserverOutputs`]", True),
    (kelvara.MetricRegistry, "kelvara", None, "mirror of [`simulator_fields::MetricRegistry`]", True),
    (kelvara.ObservableRegistration, "kelvara", None,
     "Wraps a [`ObservableRegistration`] that is later assembled into a [`MetricRegistry`].", True),
    (kelvara.MutSharedState, "kelvara", None, None, True),
    (kelvara.RefSharedState, "kelvara", None, None, True),
    (kelvara.RevertibleSharedState, "kelvara", None, None, True),
    (kelvara.SharedStateBuilder, "kelvara", "(spot_oracle_builder)", "mirror of [`simulator::SharedStateBuilder`]",
     True),
    (kelvara.SimulationClock, "kelvara", None, "mirror of [`simulator::SimulationClock`]", True),
    (kelvara.RefSimulationTime, "kelvara", None, "mirror of [`simulator::SimulationTime`]", True),
    (kelvara.SimulationTime, "kelvara", None, None, True),
    (kelvara.SimulatorConfig, "kelvara", None, None, True),
    (kelvara.SpotOracleBuilder, "kelvara", "(numeraire)", "mirror of [`simulator::SpotOracleBuilder`]", True),
    (kelvara.ActorBuilder, "kelvara", "(name)", None, True),
    (kelvara.ActorHandle, "kelvara", None, None, True),
    (kelvara.Simulator, "kelvara", None, None, True),
    (kelvara.SimulatorBuilder, "kelvara", "(simulation_time, builder_shared_state)", None, True),
    (kelvara.TxRequest, "kelvara", "(protocol, source, sender, payload)", "mirror of [`simulator::TxRequest`]", True),
    (kelvara.implementations.UniswapV3NativeFactory, "kelvara", "()", None, True),
    (kelvara.execution_cost.NaiveSlippageEstimator, "kelvara.execution_cost",
     "(volatility, sigma_weight=0.1, volume_impact=None, spread=None, spread_factor=0.5, min_deviation=0.0001, "
     "noise_sigma=0.001)", None, True),
    (kelvara.execution_cost.AlmgrenChrisEstimator, "kelvara.execution_cost",
     "(volatility, eta, adv_usd, spread=None, noise_sigma=0.001)", None, True),
    (kelvara.execution_cost.ConstantDeviationEstimator, "kelvara.execution_cost", "(deviation)", None, True),
    (kelvara.execution_cost.UniswapV3NativeTxTransformer, "kelvara.execution_cost", "(apply_to_unprotected_only=True)",
     None, True),
    (kelvara.calibration.CalibrationParams, "kelvara.calibration", None, "GBM calibration result with 16 fields.", True),
    (HoldingsMap, "builtins", "(wallet)",
     "Readonly struct reprensenting the Hashmap of the holding of the wallet", True),
    (HoldingsMapIterator, "builtins", None, None, True),
])
def test_class_table(cls, module, signature, doc, final):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature
    if signature is None:
        with pytest.raises(TypeError):
            cls()  # no constructor
    else:
        assert class_signature(cls) == signature
    if final:
        # Refused by the interpreter, in its words, naming the class as Python knows it.
        with pytest.raises(TypeError) as info:
            type("Sub", (cls,), {})
        assert str(info.value) == f"type '{qualified(cls)}' is not an acceptable base type"
    else:
        sub = type("Sub", (cls,), {})
        assert issubclass(sub, cls)


@pytest.mark.parametrize("make", [wallet, lp, lambda: kelvara.TokenMetadata("a", "A", 1),
                                  lambda: kelvara.StateERC721("1", "p"), lambda: wallet().get_state(),
                                  lambda: wallet().holdings, lambda: iter(wallet().holdings)])
def test_instances_have_no_dict_and_no_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("method, text, doc", [
    (kelvara.Wallet.transfer_to, "(self, /, token, amount, action_name=None)", None),
    (kelvara.Wallet.get_balance_of, "(self, /, token)", None),
    (kelvara.Wallet.is_empty, "(self, /)",
     "Check if the holdings is empty\nthis method could be counterintuitive we add it for backward compatibility "
     "with python"),
    (kelvara.LPTokenUniv3.__setstate__, "(self, /, state)", None),
    (kelvara.TokenMetadata.__getstate__, "(self, /)", None),
    (HoldingsMap.get, "(self, /, key, default=None)", None),
    (kelvara.ObservableRegistration.add_uniswap_v3_protocol, "(self, /, name, token0, token1)", None),
    (kelvara.ObservableRegistration.add_compound_v2_protocol, "(self, /, tokens)", None),
    (kelvara.ObservableRegistration.add_yaml_protocol, "(self, /, config, name, params)", None),
    (kelvara.ObservableRegistration.add_json_protocol, "(self, /, config, name, params)", None),
    (kelvara.ObservableRegistration.add_common, "(self, /, tokens)", None),
    (kelvara.SimulatorConfig.from_yaml, "(config_str)",
     "Create a new instance of the simulator builder from a yaml config file"),
    (kelvara.SimulatorConfig.from_json, "(config_str)",
     "Create a new instance of the simulator builder from a json config file"),
    (kelvara.SimulatorConfig.add_protocol_factory, "(self, /, factory)", None),
    (kelvara.implementations.UniswapV3NativeFactory.build_from_config, "(self, /, time, shared_state, config)", None),
    (kelvara.implementations.UniswapV3NativeFactory.one_schema, "(self, /)", None),
])
def test_method_signatures_and_docs(method, text, doc):
    assert str(inspect.signature(method)) == text
    assert method.__doc__ == doc
    assert method.__qualname__.split(".")[1] == method.__name__


# Every class's methods (instance methods, then static ones) in the order its namespace lists them.
# The data provider's result classes are in test_tarvix_results.py.
EC = kelvara.execution_cost
METHOD_ORDER = [
    (kelvara.ActorBuilder, ["with_balance", "get_name", "get_wallet", "require_metric", "require_metrics"]),
    (kelvara.ActorHandle, ["get_name", "submit_tx", "submit_txs", "pending_tx_count"]),
    (kelvara.tarvix.BlockNumberOrTimestamp, ["block_number", "timestamp"]),
    (EC.ExecutionCostModel, ["uniswap_naive", "uniswap_almgren_chris", "uniswap_constant"]),
    (kelvara.fee.FeeModel, ["gas", "constant"]),
    (kelvara.fee.GasPriceModel, ["constant", "eip1559"]),
    (HoldingsMap, ["get", "keys", "values", "items"]),
    (kelvara.LPTokenUniv3, ["__setstate__", "__getstate__"]),
    (kelvara.MetricName, ["__reduce__", "deserialize"]),
    (kelvara.MetricRegistry, ["metric_to_str", "str_to_metric", "all_actors"]),
    (kelvara.Metrics, ["get"]),
    (kelvara.MutSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr", "insert_wallet",
                              "ensure_loaded_for_block"]),
    (kelvara.ObservableRegistration, ["add_uniswap_v3_protocol", "add_compound_v2_protocol", "add_yaml_protocol",
                                      "add_json_protocol", "add_common"]),
    (kelvara.RefSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr"]),
    (kelvara.RefSimulationTime, ["start_block", "start_time", "stop_block", "block_at", "block_at_timestamp",
                                 "first_block", "first_time", "time_at", "timestamp_at", "clock_at"]),
    (kelvara.RevertibleSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr",
                                     "insert_wallet"]),
    (kelvara.SimulationClock, ["elapsed_time", "current_block", "previous_observable_block", "current_time",
                               "simulation_time"]),
    (kelvara.SimulationTime, ["start_block", "stop_block", "timestamp_range", "block_range"]),
    (kelvara.Simulator, ["run", "run_with_gil", "get_py_protocol", "__deepcopy__", "collect_observables",
                         "list_protocols", "to_json", "run_to_dict", "from_json"]),
    (kelvara.SimulatorBuilder, ["add_actor", "build", "add_protocol", "add_protocols", "add_tx_generator",
                                "add_tx_generators", "set_observe_all_interval", "set_collect_all_observables",
                                "add_protocol_with_cost_model", "set_execution_cost", "set_fee_model", "with_rng_seed"]),
    (kelvara.SimulatorConfig, ["add_protocol_factory", "build", "from_json", "from_yaml"]),
    (kelvara.SpotOracleBuilder, ["with_config", "add_gbm_process", "add_wgn_process", "add_ou_process",
                                 "add_historical_process", "add_custom_process", "mandatory_tokens"]),
    (EC.SpreadEstimator, ["none", "fixed", "proportional"]),
    (kelvara.tarvix.TarvixDataProvider, [
        "uniswap_v3_pool_liquidity_positions_by_number", "uniswap_v3_pool_liquidity_positions_by_timestamp",
        "uniswap_v3_pool_exchange_rate", "uniswap_v3_token_pair_pools", "uniswap_v3_pool_calls", "blocks_by_number",
        "blocks_by_timestamp", "all_token_info", "get_spot_values", "get_spot_values_at_timestamps",
        "get_timestamps_from_interval", "get_univ3_pool_info", "uniswap_v3_pool_slot0_data", "token_info",
        "uniswap_v3_pool_info"]),
    (kelvara.TokenMetadata, ["__setstate__", "__getstate__"]),
    (kelvara.TxRequest, ["new_with_order", "new_random"]),
    (kelvara.implementations.UniswapV3NativeFactory, ["build", "one_schema", "build_from_config"]),
    (EC.VolatilityEstimator, ["constant"]),
    (EC.VolumeImpactEstimator, ["none", "linear", "square_root", "power_law"]),
    (kelvara.Wallet, ["get_balance_of", "get_balance_of_float", "get_float_representation", "get_list_tokens",
                      "drop_token", "get_state", "restore_from_state", "has_enough_balance", "transfer_from",
                      "transfer_to", "get_erc721_token", "get_erc721_tokens", "get_erc721_tokens_for_pool_name",
                      "mint_erc721", "get_token_id_tick_range", "has_enough_liquidity", "get_next_token_id", "is_empty",
                      "__getstate__", "__setstate__", "get_cerc20_tokens", "get_scaled_tokens", "get_py_metadata",
                      "replace_erc721_token"]),
]


@pytest.mark.parametrize("cls, names", METHOD_ORDER, ids=[cls.__name__ for cls, _ in METHOD_ORDER])
def test_methods_stand_in_their_order(cls, names):
    assert [name for name in vars(cls) if name in names] == names


# Attributes have no doc of their own, but for the three of ObservableDescription.
@pytest.mark.parametrize("cls, names", [
    (kelvara.calibration.CalibrationParams, [
        "drift_annual", "volatility_annual", "drift_per_obs", "volatility_per_obs", "skewness", "kurtosis",
        "hurst_exponent", "jarque_bera", "is_normal", "last_price", "first_price", "num_observations",
        "annualization_factor", "historical_return_pct", "historical_max_dd_pct", "historical_sharpe"]),
    (kelvara.Wallet, ["holdings", "tokens_metadata", "actor_name"]),
    (kelvara.LPTokenUniv3, ["token_id", "tick_lower", "tick_upper", "pool_name", "liquidity",
                            "fee_growth_inside_0_last_x128", "fee_growth_inside_1_last_x128", "tokens_owed_0",
                            "tokens_owed_1"]),
    (kelvara.StateERC721, ["token_id", "pool_name"]),
    (kelvara.TokenMetadata, ["name", "symbol", "decimals"]),
    (kelvara.SingleStepObservables, ["block", "time", "observables"]),
    (kelvara.SpotOracleBuilder, ["numeraire"]),
    (kelvara.TxRequest, ["protocol", "source", "sender", "order", "payload"]),
], ids=lambda v: v.__name__ if isinstance(v, type) else "attributes")
def test_attributes_have_no_doc_of_their_own(cls, names):
    attributes = {name: value for name, value in vars(cls).items() if isinstance(value, property)}
    assert sorted(attributes) == sorted(names)
    assert {name: a.__doc__ for name, a in attributes.items()} == dict.fromkeys(names)
    documented = [vars(kelvara.ObservableDescription)[n].__doc__
                  for n in ("protocol_ids", "aggregation_targets", "aggregation_outputs")]
    assert all(documented)


SENDER = "0x" + "ab" * 20
CONFIG_TEXT = json.dumps({"version": "1.0.0", "simulation_environment": {},
                          "common": {"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"}})
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def metric_name():
    return kelvara._testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), ("WETH", "USDC"), ())


# A static method read through an instance is the function itself, as with Python's own
# staticmethod: the instance is not passed as a first argument.
@pytest.mark.parametrize("make, name, args, result", [
    (lambda: kelvara.SimulationTime.block_range(0, 10, False), "block_range", (0, 5, False), kelvara.SimulationTime),
    (lambda: kelvara.SimulationTime.block_range(0, 10, False), "timestamp_range",
     (START, START + datetime.timedelta(hours=1), False), kelvara.SimulationTime),
    (metric_name, "deserialize", (metric_name().__reduce__()[1][0],), kelvara.MetricName),
    (lambda: kelvara.SimulatorConfig.from_json(CONFIG_TEXT), "from_json", (CONFIG_TEXT,), kelvara.SimulatorConfig),
    (lambda: kelvara.SimulatorConfig.from_json(CONFIG_TEXT), "from_yaml", (CONFIG_TEXT,), kelvara.SimulatorConfig),
    (lambda: kelvara.TxRequest("pool", "me", SENDER, None), "new_with_order", ("pool", "me", SENDER, 2.0, None),
     kelvara.TxRequest),
    (lambda: kelvara.TxRequest("pool", "me", SENDER, None), "new_random", ("pool", "me", None), kelvara.TxRequest),
    (lambda: kelvara.fee.FeeModel.constant(1.0), "constant", (2.0,), kelvara.fee.FeeModel),
    (lambda: kelvara.execution_cost.SpreadEstimator.none(), "fixed", (5.0,), kelvara.execution_cost.SpreadEstimator),
])
def test_static_methods_through_an_instance(make, name, args, result):
    obj = make()
    cls = type(obj)
    assert isinstance(inspect.getattr_static(cls, name), staticmethod)
    assert getattr(obj, name) is getattr(cls, name)
    assert str(inspect.signature(getattr(obj, name))) == str(inspect.signature(getattr(cls, name)))
    assert type(getattr(obj, name)(*args)) is result


def test_simulator_from_json_through_an_instance():
    sim = kelvara.SimulatorConfig.from_json(CONFIG_TEXT).build()
    again = sim.from_json(sim.to_json())
    assert type(again) is kelvara.Simulator
    assert again.to_json() == sim.to_json()


def test_pickled_forms_warn_about_untrusted_sources():
    assert "trusted sources" in kelvara.Wallet.__setstate__.__doc__
    assert kelvara.Wallet.__setstate__.__doc__.startswith("Replace the wallet by the one saved in `state`")


def test_bound_methods():
    w = wallet()
    assert str(inspect.signature(w.transfer_to)) == "(token, amount, action_name=None)"
    assert w.transfer_to.__self__ is w
    w.transfer_to(amount=1, token="ETH")
    assert kelvara.Wallet.get_balance_of(w, "ETH") == 6


def blank(cls):
    """An instance made without its constructor, as unpickling makes one: it holds no record yet."""
    return cls.__new__(cls)


def point():
    return kelvara.tarvix.BlockNumberOrTimestamp.block_number(1)


# A method called unbound gets any object as its receiver: here `__setstate__` of each class with
# receivers of other types and of the other two classes.
PICKLED = {kelvara.LPTokenUniv3: lp, kelvara.TokenMetadata: lambda: kelvara.TokenMetadata("a", "A", 1),
           kelvara.Wallet: wallet}


@pytest.mark.parametrize("cls, receiver", [
    (cls, receiver) for cls in PICKLED
    for receiver in [lambda: "x", lambda: 0, lambda: kelvara.StateERC721("1", "p"),
                     *(make for other, make in PICKLED.items() if other is not cls)]])
def test_setstate_refuses_a_receiver_of_another_class(cls, receiver):
    state = PICKLED[cls]().__getstate__()
    other = receiver()
    before = repr(other)
    with pytest.raises(TypeError, match=f"^'[\\w.]+' object cannot be cast as '{cls.__name__}'$"):
        cls.__setstate__(other, state)
    assert repr(other) == before
    # An instance made without its constructor is the receiver unpickling gives it.
    made = blank(cls)
    cls.__setstate__(made, state)
    assert made.__getstate__() == state


# The other methods that take their receiver (or an argument) by hand: a foreign object, or an
# instance made without its constructor where a made one is needed, is refused with TypeError
# instead of being read as the class's record.
@pytest.mark.parametrize("call, cast_as", [
    (lambda: kelvara.Wallet.__reduce_ex__(kelvara.StateERC721("1", "p"), 2), "Wallet"),
    (lambda: kelvara.TokenMetadata.__reduce_ex__(lp(), 2), "TokenMetadata"),
    (lambda: HoldingsMapIterator.__iter__("x"), "HoldingsMapIterator"),
    (lambda: kelvara.Simulator.__iter__("x"), "Simulator"),
    (lambda: kelvara.ActorBuilder.with_balance("x", "USDC", 1), "ActorBuilder"),
    (lambda: kelvara.ActorBuilder.require_metric(blank(kelvara.ActorBuilder), "m"), "ActorBuilder"),
    (lambda: kelvara.ActorBuilder.require_metrics(0, []), "ActorBuilder"),
    (lambda: kelvara.MetricName.__eq__(0, blank(kelvara.MetricName)), "MetricName"),
    (lambda: kelvara.MetricName.__hash__(blank(kelvara.MetricName)), "MetricName"),
    (lambda: kelvara.tarvix.BlockNumberOrTimestamp.__eq__("x", point()), "BlockNumberOrTimestamp"),
    (lambda: kelvara.tarvix.TarvixDataProvider.token_info(blank(kelvara.tarvix.TarvixDataProvider), "ethereum", "x"),
     "TarvixDataProvider"),
    (lambda: kelvara.fee.FeeModel.__reduce__(kelvara.execution_cost.ConstantDeviationEstimator(0.1)), "FeeModel"),
    (lambda: kelvara.execution_cost.AlmgrenChrisEstimator.__reduce__(
        blank(kelvara.execution_cost.AlmgrenChrisEstimator)), "AlmgrenChrisEstimator"),
    (lambda: kelvara.execution_cost.ExecutionCostModel.uniswap_naive(
        blank(kelvara.execution_cost.NaiveSlippageEstimator), False), "NaiveSlippageEstimator"),
    (lambda: kelvara.SharedStateBuilder(blank(kelvara.SpotOracleBuilder)), "SpotOracleBuilder"),
])
def test_a_receiver_taken_by_hand_is_checked(call, cast_as):
    with pytest.raises(TypeError, match=f"object (made without its constructor )?cannot be (cast as|converted to) "
                                        f"'{cast_as}'$"):
        call()


def test_equality_with_an_unmade_instance_is_not_implemented():
    assert kelvara.LPTokenUniv3.__eq__(lp(), blank(kelvara.LPTokenUniv3)) is NotImplemented
    assert lp() != blank(kelvara.LPTokenUniv3)
    assert kelvara.MetricName.__eq__(blank(kelvara.MetricName), blank(kelvara.MetricName)) is NotImplemented


def test_no_call_of_the_module_crashes_the_interpreter(tmp_path):
    # Every public callable with foreign and blank receivers and hostile arguments, in a process of
    # its own: a crash ends only that process, and its last line names the callable.
    script = pathlib.Path(__file__).with_name("hostile_calls.py")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX")}
    proc = subprocess.run([sys.executable, "-X", "faulthandler", str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and lines[-1:] == ["swept"], (lines[-1:], proc.stderr[-3000:])
    assert len(lines) > 400  # every class and function was reached


def test_attribute_rules():
    token = lp()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del token.liquidity
    with pytest.raises(AttributeError):
        token.token_id = "8"
    with pytest.raises(AttributeError):
        wallet().actor_name = "bob"


def test_use_flags():
    w = wallet()
    seen = []

    class Probe(kelvara.TokenMetadata):
        @property
        def __class__(self):
            # Runs inside get_cerc20_tokens, which holds the wallet shared.
            seen.append(w.get_balance_of("ETH"))
            try:
                w.transfer_to("ETH", 1)
            except RuntimeError as e:
                seen.append(str(e))
            return kelvara.TokenMetadata

    probed = kelvara.Wallet({}, {"X": Probe("x", "X", 1)}, [], "bob")
    w = probed
    assert probed.get_cerc20_tokens() == []
    assert seen == [0, "Already borrowed"]
    w = None  # the probe's class refers to the wallet that holds the probe

    view = wallet().holdings

    class Amount:
        def __str__(self):
            # Runs while the assignment holds the view exclusively.
            try:
                len(view)
            except RuntimeError as e:
                seen.append(str(e))
            return "1"

    with pytest.raises(AttributeError):
        view["ETH"] = Amount()
    assert seen[-1] == "Already mutably borrowed"


def run_in_thread(fn):
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - the internal failure is a BaseException
            # Without its traceback: the frames it holds would make a cycle with `outcome` that the
            # garbage collector could break later on another thread, dropping a thread-bound object there.
            outcome["error"] = e.with_traceback(None)

    # Garbage of earlier tests (a thread-bound view in a cycle) is collected here, on its own
    # thread, not by a collection that the other thread's allocations would start.
    gc.collect()
    gc.disable()
    try:
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    finally:
        gc.enable()
    return outcome


def simulator_builder():
    spot = kelvara.SpotOracleBuilder("USDC")
    return kelvara.SimulatorBuilder(kelvara.SimulationTime.block_range(0, 5, False), kelvara.SharedStateBuilder(spot))


# Every thread-bound class: used from another thread, the call ends as an internal failure with one
# text, naming the class's internal path; the object stays usable on its own thread.
@pytest.mark.parametrize("make, use, path", [
    (lambda: wallet().holdings, len, "kelvara::wallet::holdings_map::HoldingsMap"),
    (lambda: wallet().holdings, lambda view: view.get("ETH"), "kelvara::wallet::holdings_map::HoldingsMap"),
    (simulator_builder, lambda b: b.with_rng_seed(1), "kelvara::simulator_builder::PySimulatorBuilder"),
    (simulator_builder, lambda b: b.set_collect_all_observables(True), "kelvara::simulator_builder::PySimulatorBuilder"),
], ids=["HoldingsMap len", "HoldingsMap get", "SimulatorBuilder with_rng_seed",
        "SimulatorBuilder set_collect_all_observables"])
def test_thread_bound_objects_refuse_other_threads(make, use, path):
    obj = make()
    outcome = run_in_thread(lambda: use(obj))
    error = outcome["error"]
    assert not isinstance(error, Exception)  # an internal failure
    assert f"{path} is unsendable, but sent to another thread" in str(error)
    use(obj)  # still usable on its own thread


def test_holdings_map_iterator_is_not_bound():
    view = wallet().holdings
    it = iter(view)
    assert run_in_thread(lambda: list(it)) == {"value": ["ETH"]}


# Every thread-bound class released on another thread: the RuntimeError goes to the unraisable-error
# hook and the content stays alive (the view's wallet keeps its reference), in a process of its own.
# The module left that content alive on purpose: the interpreter's exit prints nothing of it.
@pytest.mark.parametrize("make, path", [
    ("w.holdings", "kelvara::wallet::holdings_map::HoldingsMap"),
    ("kelvara.SimulatorBuilder(kelvara.SimulationTime.block_range(0, 5, False), "
     "kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder('USDC')))", "kelvara::simulator_builder::PySimulatorBuilder"),
], ids=["HoldingsMap", "SimulatorBuilder"])
def test_thread_bound_objects_dropped_on_another_thread(make, path):
    code = f"""
import sys, threading, kelvara
w = kelvara.Wallet({{"ETH": 5}}, {{"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}}, [], "alice")
holder = [{make}]
before = sys.getrefcount(w)
reports = []
sys.unraisablehook = lambda report: reports.append(report.exc_value)
thread = threading.Thread(target=holder.clear)
thread.start()
thread.join()
print([(type(e).__name__, str(e)) for e in reports])
print(sys.getrefcount(w) == before, flush=True)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"[('RuntimeError', '{path} is unsendable, but is being dropped on another thread')]",
        "True",  # the wallet reference of a view was not released; a builder holds none
    ]
    assert proc.stderr == ""


# How a thread-bound object (made by `make()` on another thread than the main one) outlives the thread
# that made it and is kept to the end of the program: the exit releases it on the main thread and
# leaves its content alive, and prints nothing of it. Each road runs in a process of its own.
OUTLIVING_ROADS = {
    "kept in a list by a thread that has ended": """
kept = []
thread = threading.Thread(target=lambda: kept.append(make()))
thread.start()
thread.join()
""",
    "returned from an executor's task": """
with concurrent.futures.ThreadPoolExecutor(1) as pool:
    kept = pool.submit(make).result()
""",
    "held by an executor's future whose result is never read": """
with concurrent.futures.ThreadPoolExecutor(1) as pool:
    kept = pool.submit(make)
""",
    "in the frames of a kept exception raised on a thread that has ended": """
def fail():
    made = make()
    raise ValueError(made)

with concurrent.futures.ThreadPoolExecutor(1) as pool:
    kept = pool.submit(fail).exception()
assert kept.__traceback__ is not None
""",
    "in a generator suspended on a thread that has ended": """
def hold():
    made = make()
    yield made
    yield made

kept = hold()
thread = threading.Thread(target=lambda: next(kept))
thread.start()
thread.join()
""",
    "in an unreachable reference cycle that only the exit collects": """
gc.disable()

def cycle():
    box = []
    box.append(box)
    box.append(make())

thread = threading.Thread(target=cycle)
thread.start()
thread.join()
""",
    "made by a daemon thread still running at exit": """
made = threading.Event()

def run():
    global kept
    kept = make()
    made.set()
    while True:
        time.sleep(0.01)

threading.Thread(target=run, daemon=True).start()
made.wait()
""",
    "made by the main thread (kept to the end on its own thread)": """
kept = make()
""",
}

THREAD_BOUND_MAKERS = {
    "HoldingsMap": "w.holdings",
    # An actor's queue: a builder holding an object of the module.
    "SimulatorBuilder": "builder_with_actor()",
}


@pytest.mark.parametrize("make", THREAD_BOUND_MAKERS.values(), ids=THREAD_BOUND_MAKERS.keys())
@pytest.mark.parametrize("road", OUTLIVING_ROADS.values(), ids=OUTLIVING_ROADS.keys())
def test_thread_bound_objects_kept_to_the_end_leave_the_exit_silent(road, make):
    code = f"""
import concurrent.futures, gc, threading, time, kelvara
w = kelvara.Wallet({{"ETH": 5}}, {{"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}}, [], "alice")

def builder_with_actor():
    b = kelvara.SimulatorBuilder(kelvara.SimulationTime.block_range(0, 5, False),
                                 kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder("USDC")))
    b.add_actor(kelvara.ActorBuilder("alice"))
    return b

def make():
    return {make}
{road}
print("done")
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")


def test_big_integers_do_not_use_the_main_namespace():
    code = """
import __main__
def int(text):
    raise SystemExit("the user's int was called")
__main__.int = int
import builtins, kelvara
t = kelvara.LPTokenUniv3("1", 0, 0, 2**200 + 1, "p", 0.0, 0.0, 7, 0)
w = kelvara.Wallet({"X": 2**70}, {"X": kelvara.TokenMetadata("x", "X", 0)}, [t], "a")
print(t.liquidity == 2**200 + 1, type(t.liquidity) is builtins.int, w.get_balance_of("X") == 2**70,
      w.holdings.items() == [("X", 2**70)], t.tokens_owed_0)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True True True 7\n"


def stub_path():
    return pathlib.Path(kelvara.__file__).with_name("__init__.pyi")


def test_stub_names_every_public_name():
    assert pathlib.Path(kelvara.__file__).with_name("py.typed").is_file()
    assert stub_path().is_file(), "no type stub beside the package (the build writes it; see bindings/python)"
    tree = ast.parse(stub_path().read_text())
    defined = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            defined[node.target.id] = node
    missing = [name for name in kelvara.__all__ if name not in defined]
    assert missing == []
    for cls_name in kelvara.__all__:
        cls = getattr(kelvara, cls_name)
        if not isinstance(cls, type):
            continue
        members = {n.name for n in defined[cls_name].body if isinstance(n, ast.FunctionDef)}
        public = {name for name, value in vars(cls).items()
                  if not name.startswith("_") and (callable(value) or isinstance(value, property))}
        assert public <= members, cls_name
    # The holdings view and its iterator are no module attributes: declared under private names only.
    assert {"_HoldingsMap", "_HoldingsMapIterator"} <= defined.keys()
    assert not {"HoldingsMap", "HoldingsMapIterator"} & defined.keys()


def test_stub_names_every_name_of_the_submodules():
    tree = ast.parse(stub_path().read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    annotated = {node.target.id: node.annotation for node in tree.body if isinstance(node, ast.AnnAssign)}
    for name in kelvara.__all__:
        module = getattr(kelvara, name)
        if not isinstance(module, type(kelvara)):
            continue
        holder = classes[annotated[name].id]
        declared = [n.name for n in holder.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))]
        assert declared == module.__all__, name
        for node in holder.body:
            if isinstance(node, ast.FunctionDef):
                assert [d.id for d in node.decorator_list] == ["staticmethod"], (name, node.name)
    calibrate = next(n for n in classes["_calibration_module"].body if getattr(n, "name", "") == "calibrate_gbm")
    assert ast.unparse(calibrate.args) == "prices: Sequence[float], observe_interval: int, blocks_per_year: float=..."
    params = next(n for n in classes["_calibration_module"].body if getattr(n, "name", "") == "CalibrationParams")
    assert [n.name for n in params.body if isinstance(n, ast.FunctionDef) and n.decorator_list] == [
        "drift_annual", "volatility_annual", "drift_per_obs", "volatility_per_obs", "skewness", "kurtosis",
        "hurst_exponent", "jarque_bera", "is_normal", "last_price", "first_price", "num_observations",
        "annualization_factor", "historical_return_pct", "historical_max_dd_pct", "historical_sharpe"]


# ---- every class of the module -------------------------------------------------------------------

def module_classes():
    """The 53 classes of the module, also those of no module (found among the interpreter's classes)."""
    found = [c for c in object.__subclasses__() if type(c).__name__.startswith("nb_type")
             and not c.__name__.startswith("_") and not c.__module__.startswith(("kelvara._", "kelvara.kelvara"))]
    return sorted(found, key=lambda c: (c.__module__, c.__name__))


CLASSES = module_classes()


def test_every_class_is_found():
    assert len(CLASSES) == 53
    assert {"HoldingsMapIterator", "ProtocolAdapter", "TxGeneratorAdapter", "TokenInfo", "BlockInfoColumns",
            "FieldDesc", "SingleStepObservables", "BlockNumberOrTimestamp"} <= {c.__name__ for c in CLASSES}


def qualified(cls):
    return cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__name__}"


NO_CONSTRUCTOR = [c for c in CLASSES if c.__text_signature__ is None]


# A class without constructor is refused by the interpreter itself, naming the class as Python knows it.
@pytest.mark.parametrize("cls", NO_CONSTRUCTOR, ids=qualified)
def test_a_class_without_constructor_cannot_be_called(cls):
    for args, kwargs in [((), {}), ((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"cannot create '{qualified(cls)}' instances"


SUBCLASSABLE = {kelvara.Wallet, kelvara.StateERC721, kelvara.TokenMetadata, kelvara.WalletState}

# The classes the module registers beside its catalogue: its private ones and the test hooks'.
PRIVATE = sorted((c for c in object.__subclasses__() if type(c).__name__.startswith("nb_type") and c not in CLASSES),
                 key=lambda c: (c.__module__, c.__name__))


def test_the_private_classes_are_named_as_python_knows_them():
    assert [qualified(c) for c in PRIVATE] == ["kelvara._ActorQueue", "kelvara._testing.EthProvider"]


# Every other class is final: a class derived from it is refused by the interpreter itself, in its
# words and naming the class as Python knows it (also with a second base, and through `type`).
@pytest.mark.parametrize("cls", CLASSES + PRIVATE, ids=qualified)
def test_a_final_class_is_refused_as_base_in_the_interpreter_s_words(cls):
    if cls in SUBCLASSABLE:
        assert issubclass(type("Sub", (cls,), {}), cls)
        return
    for bases in [(cls,), (cls, object)]:
        with pytest.raises(TypeError) as info:
            type("Sub", bases, {})
        assert str(info.value) == f"type '{qualified(cls)}' is not an acceptable base type"


def test_the_classes_without_constructor():
    assert {qualified(c) for c in NO_CONSTRUCTOR} >= {
        "kelvara.ActorHandle", "kelvara.fee.FeeModel", "kelvara.Simulator", "tarvix.BlockNumberOrTimestamp",
        "HoldingsMapIterator", "kelvara.ProtocolAdapter", "kelvara.TxGeneratorAdapter", "kelvara.TokenInfo",
        "kelvara.calibration.CalibrationParams", "kelvara.WalletState"}
    assert len(NO_CONSTRUCTOR) == 53 - 18


def test_the_native_adapters_are_in_no_module_and_stay_alive():
    for module in (kelvara, kelvara.kelvara, kelvara.implementations):
        assert not hasattr(module, "ProtocolAdapter") and not hasattr(module, "TxGeneratorAdapter")
    time = kelvara.SimulationTime.block_range(0, 6, False)
    spot = kelvara.SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, time, "WETH/USDC", 2000.0, 0.0, 0.5)
    pool = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                       "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
    protocol, _ = kelvara.implementations.UniswapV3NativeFactory().build("pool", time,
                                                                          kelvara.SharedStateBuilder(spot), pool)
    assert (type(protocol).__name__, type(protocol).__module__) == ("ProtocolAdapter", "kelvara")
    assert type(protocol) in CLASSES


# Methods stand before attributes in every class's namespace, as the interpreter's type building puts
# its method table before its getters and setters.
@pytest.mark.parametrize("cls", CLASSES, ids=qualified)
def test_methods_stand_before_attributes(cls):
    kinds = ["attribute" if isinstance(v, property) else "method" for n, v in vars(cls).items()
             if isinstance(v, property) or callable(v) or isinstance(v, staticmethod)]
    assert kinds == sorted(kinds, key=lambda k: k == "attribute"), kinds


class Meta:
    """A class of the caller's module."""


def receivers(cls):
    """Objects of other classes to give a method of `cls` as its receiver."""
    other = kelvara.TokenMetadata("a", "A", 1) if cls is not kelvara.TokenMetadata else kelvara.StateERC721("1", "p")
    return [5, Meta(), other]


def instance_entries(cls):
    """The class's methods that take a receiver and its attributes: (name, call with a receiver)."""
    out = []
    for name, value in vars(cls).items():
        if isinstance(value, property):
            out.append((name + ".fget", value.fget))
            out.append((name + ".__get__", value.__get__))
            if value.fset is not None:
                out.append((name + ".__set__", lambda receiver, prop=value: prop.__set__(receiver, 1)))
        elif isinstance(value, staticmethod) or not callable(value) or isinstance(value, type):
            continue
        elif type(value).__name__ in ("method", "checked_function", "nb_method"):
            if (getattr(value, "__text_signature__", None) or "($self").startswith("($self"):
                out.append((name, value))
    return out


RECEIVER_CASES = [(cls, name, call) for cls in CLASSES for name, call in instance_entries(cls)]


# Every method and attribute reached through its class with an object of another class: the
# receiver check's TypeError naming the class it wants, before anything is read or converted.
@pytest.mark.parametrize("cls, name, call", RECEIVER_CASES, ids=[f"{qualified(c)}.{n}" for c, n, _ in RECEIVER_CASES])
def test_a_receiver_of_another_class_is_refused(cls, name, call):
    for receiver in receivers(cls):
        with pytest.raises(TypeError) as info:
            call(receiver)
        assert str(info.value) == f"'{type(receiver).__name__}' object cannot be cast as '{cls.__name__}'"


def test_the_receiver_checks_reach_every_kind_of_entry():
    names = {f"{c.__name__}.{n}" for c, n, _ in RECEIVER_CASES}
    assert {"TokenInfo.to_dict", "UniswapV3PoolInfo.to_dict", "BlockInfoColumns.move_as_dict", "Wallet.get_list_tokens",
            "Wallet.__repr__", "Wallet.holdings.fget", "TxRequest.order.__set__", "LPTokenUniv3.liquidity.__set__",
            "SimulatorBuilder.build", "HoldingsMap.get", "CalibrationParams.drift_annual.__get__",
            "FieldDesc.name.fget", "FeeModel.__reduce__"} <= names


def test_a_write_to_a_read_only_attribute_names_it():
    # Every read-only attribute of every class with a made instance: the interpreter's refusal names
    # the attribute and the class, as for a class written in Python.
    import hostile_calls

    checked = 0
    for obj in hostile_calls.real_instances():
        cls = type(obj)
        for name, attribute in vars(cls).items():
            if not isinstance(attribute, property) or attribute.fset is not None:
                continue
            with pytest.raises(AttributeError) as caught:
                setattr(obj, name, 1)
            assert str(caught.value) == f"property '{name}' of '{cls.__name__}' object has no setter"
            checked += 1
    assert checked, "no read-only attribute was reached"
