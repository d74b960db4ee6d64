"""UniswapV3NativeFactory.build_from_config and one_schema, and the factory as SimulatorConfig takes it."""

import decimal
import json
import pathlib

import pytest

import kelvara
from kelvara import SimulatorBuilder
from sim_support import MappingNoDict as Config
from sim_support import environment, raises_kelvara

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "data" / "schema" / "initial_state.json"
factory = kelvara.implementations.UniswapV3NativeFactory()


def custom_pool(name, **extra):
    pool = {"pool_name": name, "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": decimal.Decimal("0.003"),
            "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}
    pool.update(extra)
    return pool


def test_one_schema_is_the_initial_state_document():
    text = factory.one_schema()
    assert text == GOLDEN.read_text()
    assert factory.one_schema() == text
    assert json.loads(text)["title"] == "InitialState"


def test_the_shared_text_definition_says_what_the_text_is():
    # Immutable, cheap to clone, cheap to compare when two values share the same storage: one sentence.
    definitions = json.loads(factory.one_schema())["definitions"]
    assert definitions["SharedText"] == {
        "description": "A reference-counted text that is immutable, cheap to clone (a clone shares the storage) and "
                       "cheap to compare when two values share the same storage.",
        "type": "string"}
    assert definitions["TokenSymbol"] == {"$ref": "#/definitions/SharedText"}


def test_build_from_config_builds_every_custom_pool_in_order():
    time, shared = environment()
    config = {"initial_state": {"custom_state": {"pools": [custom_pool("a"), custom_pool("b")]}},
              "random_generation_params": {"pools": [{"pool_name": "a",
                                                      "swaps": {"frequency": {"poisson": {"nb_of_users_to_simulate": 3}}}}]}}
    pools, generators = factory.build_from_config(time, shared, config)
    assert len(pools) == 2 and generators == []
    b = SimulatorBuilder(time, shared)
    b.add_protocols(pools)
    assert sorted(b.build().list_protocols()) == ["a", "b"]


def simulation(*pools, **others):
    return {"initial_state": {"custom_state": {"pools": list(pools)}}, **others}


KEY_NOT_STR = "^Error PyConvert: dict keys must have type str$"


@pytest.mark.parametrize("config, error, message", [
    # A mapping key that is no str, at any depth and in either form, is refused as the Python
    # readers refuse one, before either form is tried.
    ({1: 2}, "PyConvertError", KEY_NOT_STR),
    (Config({"initial_state": {}, 5: None}), "PyConvertError", KEY_NOT_STR),
    ({"initial_state": {("custom_state",): {}}}, "PyConvertError", KEY_NOT_STR),
    (simulation({**custom_pool("a"), 7: 1}), "PyConvertError", KEY_NOT_STR),
    (simulation(custom_pool("a", initial_balance={"amount": 100, "unit": "token0", None: 1})), "PyConvertError",
     KEY_NOT_STR),
    (simulation(custom_pool("a", initial_balance={"amount": 100, "unit": {b"token0": None}})), "PyConvertError",
     KEY_NOT_STR),
    (simulation(custom_pool("a"), random_generation_params={"pools": [{"pool_name": "a", 1.5: {}}]}),
     "PyConvertError", KEY_NOT_STR),
    ({"pools": [{"pool_name": "p", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640", 0: "x"}]},
     "PyConvertError", KEY_NOT_STR),
    # No schema and no typed rules on this road: a reading failure hides the readers' messages.
    ({"initial_state": {}, "extra": 1}, "PyConvertError",
     "^Error PyConvert: data did not match any variant of untagged enum SimulationOrBacktest$"),
    ({"initial_state": {"custom_state": {"pools": [custom_pool("a", decimals0=256)]}}}, "PyConvertError",
     "^Error PyConvert: data did not match any variant of untagged enum SimulationOrBacktest$"),
    ({"initial_state": {"custom_state": {"pools": [custom_pool("a", fee_tier=-0.0005)]}}}, "FactoryError",
     "^Error factory: Pool a has the fee tier -0.0005, which is not a fraction from 0 to below 1$"),
    # a float NaN or infinity is the decimal NaN, refused naming the pool
    *[({"initial_state": {"custom_state": {"pools": [custom_pool("a", fee_tier=fee)]}}}, "FactoryError",
       "^Error factory: Pool a has the fee tier NaN, which is not a fraction from 0 to below 1$")
      for fee in (float("nan"), float("inf"), float("-inf"))],
    # the tick math's "T" beside the pool and its price
    ({"initial_state": {"custom_state": {"pools": [custom_pool("a", decimals0=0, decimals1=39)]}}}, "FactoryError",
     r"^Error factory: Pool a cannot start at the spot price 2000 of WETH in USDC: its tick 974065 lies outside the "
     r"ticks a pool can start at \(-887272 to 887271\): T$"),
    ({"pools": [{"pool_name": "p", "address": "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"}]}, "FactoryError",
     "^Error factory: Tarvix client is unavailable$"),  # no data-source configuration, no client
])
def test_build_from_config_refusals(config, error, message):
    time, shared = environment()
    with raises_kelvara(error, message):
        factory.build_from_config(time, shared, config)


def test_simulator_config_takes_native_factories_only():
    doc = {"version": "1.0.0", "common": {"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"},
           "simulation_environment": {}}
    config = kelvara.SimulatorConfig.from_json(json.dumps(doc))
    assert config.add_protocol_factory(factory) is None
    assert config.add_protocol_factory(factory=kelvara.implementations.UniswapV3NativeFactory()) is None
    with raises_kelvara("FactoryError", "^Error factory: Unknown protocol factory type. Expected "
                                        "UniswapV3NativeFactory or UniswapV3EvmFactory$"):
        config.add_protocol_factory(kelvara.implementations.UniswapV3NativeFactory)
