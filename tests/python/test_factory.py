"""kelvara.implementations.UniswapV3NativeFactory.build and kelvara.test_common.assert_protocol_native:
the pool built from a custom state (checked against the exact-integer pool math of tests/data), the
configuration's decimals, the refusals, and the assertion's reports."""

import decimal
import importlib.util
import inspect
import math
import os
import subprocess
import sys
import textwrap

import pytest

import kelvara
from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest
from sim_support import MappingNoDict as Config
from sim_support import POOL_CONFIG, actor, environment, raises_kelvara

HERE = os.path.dirname(__file__)
_spec = importlib.util.spec_from_file_location("univ3_model", os.path.join(HERE, "..", "data", "gen_univ3_cases.py"))
univ3_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(univ3_model)

factory = kelvara.implementations.UniswapV3NativeFactory()
assert_native = kelvara.test_common.assert_protocol_native


def built(config=POOL_CONFIG, blocks=5):
    time, shared = environment(blocks)
    pool, generators = factory.build("pool", time, shared, config)
    b = SimulatorBuilder(time, shared)
    b.add_protocol(pool)
    return b, generators


def expected_start(price=2000.0, amount=100, decimals0=18, decimals1=6):
    """A custom pool holds its whole balance as full-range liquidity at the oracle's price, on the lower
    edge of the tick holding that price."""
    raw = price / 10 ** (decimals0 - decimals1)
    tick = math.floor(math.log(raw) / math.log(1.0001))
    liquidity = round(10.0 ** ((decimals0 + decimals1) / 2) * (math.sqrt(price) * amount))
    return {"sqrt_price_x96": str(univ3_model.sqrt_at_tick(tick)), "tick": str(tick), "liquidity": str(liquidity)}


def test_submodules_are_attributes_only():
    assert (kelvara.implementations.__name__, kelvara.test_common.__name__) == ("implementations", "test_common")
    assert kelvara.implementations.__all__ == ["UniswapV3NativeFactory"]
    assert kelvara.test_common.__all__ == ["assert_protocol_native"]
    assert not {"implementations", "test_common", "kelvara.implementations"} & set(sys.modules)
    assert kelvara.__all__.index("implementations") < kelvara.__all__.index("test_common") < kelvara.__all__.index("version")


def test_assertion_shows_its_text_signature_alone():
    fn = kelvara.test_common.assert_protocol_native
    assert fn.__text_signature__ == "(simulator, value)" and str(inspect.signature(fn)) == "(simulator, value)"
    assert (fn.__name__, fn.__doc__) == ("assert_protocol_native", None)
    assert list(inspect.signature(fn).parameters.values())[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_custom_pool_starts_as_the_exact_model_says():
    b, generators = built()
    assert generators == []
    sim = b.build()
    expected = expected_start()
    assert assert_native(sim, {**expected, "other": "ignored"}) is None
    assert assert_native(simulator=sim, value=expected) is None


def test_decimals_in_the_configuration_are_read_as_their_text():
    d = decimal.Decimal
    config = {"Custom": {"symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": d("0.003"),
                         "initial_balance": {"amount": d("100"), "unit": "token0"}, "decimals0": 18, "decimals1": 6}}
    b, _ = built(config)
    assert_native(b.build(), expected_start())
    # inside tuples and lists too (the unit's one-key mapping takes any value)
    tupled = {"Custom": {**config["Custom"], "initial_balance": {"amount": d("100"), "unit": {"token0": (d("1"), [d("2")])}}}}
    b2, _ = built(tupled)
    assert_native(b2.build(), expected_start())


def test_configuration_goes_to_the_debug_log_only():
    code = textwrap.dedent(f"""
        import decimal, sys
        sys.path.insert(0, {HERE!r})
        import kelvara
        from sim_support import POOL_CONFIG, environment
        if sys.argv[1] == "log":
            kelvara.activate_log()
        time, shared = environment()
        config = {{"Custom": {{**POOL_CONFIG["Custom"], "fee_tier": decimal.Decimal("0.003")}}}}
        kelvara.implementations.UniswapV3NativeFactory().build("pool", time, shared, config)
    """)
    env = {**os.environ, "KELVARA_LOG": "kelvara=debug", "NO_COLOR": "1"}
    quiet = subprocess.run([sys.executable, "-c", code, "quiet"], capture_output=True, text=True, timeout=60, env=env)
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout == ""
    logged = subprocess.run([sys.executable, "-c", code, "log"], capture_output=True, text=True, timeout=60, env=env)
    assert logged.returncode == 0, logged.stderr
    assert "Decimal('0.003')" in logged.stdout
    assert "SANITIZED CONFIG:\n" in logged.stdout and "'fee_tier': '0.003'" in logged.stdout


def with_unit(unit):
    return {"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": 100, "unit": unit}}}


# The state is read as the Python readers read a choice: a one-key mapping naming the case, the
# same for the unit, whose one-key mapping may hold any value.
@pytest.mark.parametrize("config", [
    Config({"Custom": POOL_CONFIG["Custom"]}), with_unit({"token0": None}), with_unit({"token0": 123}),
    with_unit({"token0": [1, {"a": 2}]}),
], ids=["abc_mapping", "unit_null", "unit_123", "unit_list"])
def test_states_the_python_readers_take(config):
    b, _ = built(config)
    assert_native(b.build(), expected_start())


@pytest.mark.parametrize("config, error, message", [
    # the state's own choice, and the unit's
    ("Custom", "PyConvertError", r"^Error PyConvert: invalid type: unit variant, expected newtype variant$"),
    ("custom", "PyConvertError", r"^Error PyConvert: unknown variant `custom`, expected `Custom` or `Historical`$"),
    ({"custom": POOL_CONFIG["Custom"]}, "PyConvertError",
     r"^Error PyConvert: unknown variant `custom`, expected `Custom` or `Historical`$"),
    ({"Custom": POOL_CONFIG["Custom"], "Historical": {"address": "0x" + "1" * 40}}, "PyConvertError",
     r"^Error PyConvert: expected tagged enum dict to have exactly 1 key$"),
    ({}, "PyConvertError", r"^Error PyConvert: expected tagged enum dict to have exactly 1 key$"),
    ({5: POOL_CONFIG["Custom"]}, "PyConvertError", r"^Error PyConvert: dict keys must have type str$"),
    (5, "PyConvertError", r"^Error PyConvert: expected either a str or dict for enum$"),
    ([POOL_CONFIG], "PyConvertError", r"^Error PyConvert: expected either a str or dict for enum$"),
    ({"Custom": None}, "PyConvertError", r"^Error PyConvert: 'NoneType' object cannot be converted to 'Mapping'$"),
    ({"Historical": ["0x" + "1" * 40]}, "PyConvertError",
     r"^Error PyConvert: 'list' object cannot be converted to 'Mapping'$"),
    ({"Custom": {**POOL_CONFIG["Custom"], 7: 1}}, "PyConvertError", r"^Error PyConvert: dict keys must have type str$"),
    (with_unit({"token0": None, "token1": None}), "PyConvertError",
     r"^Error PyConvert: expected tagged enum dict to have exactly 1 key$"),
    (with_unit(5), "PyConvertError", r"^Error PyConvert: expected either a str or dict for enum$"),
    (with_unit({5: None}), "PyConvertError", r"^Error PyConvert: dict keys must have type str$"),
    (with_unit("Token0"), "PyConvertError",
     r"^Error PyConvert: unknown variant `Token0`, expected `token0` or `token1`$"),
    (with_unit({"Token0": 1}), "PyConvertError",
     r"^Error PyConvert: unknown variant `Token0`, expected `token0` or `token1`$"),
    ({"Custom": {k: v for k, v in POOL_CONFIG["Custom"].items() if k != "fee_tier"}}, "PyConvertError",
     r"^Error PyConvert: missing field `fee_tier`$"),
    ({"Custom": {**POOL_CONFIG["Custom"], "decimals0": 256}}, "PyConvertError",
     r"^Error PyConvert: invalid value: integer `256`, expected u8$"),
    ({"Custom": {**POOL_CONFIG["Custom"], "fee_tier": 1.5}}, "FactoryError", r"^Error factory: "),
    # a fee tier no number is refused naming the pool: a NaN, float or Decimal, and an infinite float,
    # which reads as the decimal NaN
    *[({"Custom": {**POOL_CONFIG["Custom"], "fee_tier": fee}}, "FactoryError",
       r"^Error factory: Pool pool has the fee tier NaN, which is not a fraction from 0 to below 1$")
      for fee in (float("nan"), decimal.Decimal("NaN"), float("inf"), float("-inf"))],
    # the balance is a mapping, as the state is
    *[({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": balance}}, "PyConvertError",
       rf"^Error PyConvert: '{name}' object cannot be converted to 'Mapping'$")
      for balance, name in [([100, "token0"], "list"), ((100, "token0"), "tuple"), (None, "NoneType"), (5, "int")]],
    # a key before the balance is read first
    ({"Custom": {**POOL_CONFIG["Custom"], "symbol_token0": "WE/TH", "initial_balance": [100, "token0"]}},
     "PyConvertError", r"^Error PyConvert: \[0\]: does not match pattern"),
    ({"Historical": {"address": "0x" + "1" * 40}}, "FactoryError", r"^Error factory: "),
    ({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": -5, "unit": "token0"}}}, "FactoryError",
     r"^Error factory: Pool pool has the initial amount -5, which is negative$"),
    # an amount beyond the decimal, underscores before its signs
    ({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": "_-1e40", "unit": "token0"}}},
     "PyConvertError", r"^Error PyConvert: amount: _-1e40 is too small: the smallest amount is "
     r"-79228162514264337593543950335$"),
    ({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": "1e_+40", "unit": "token0"}}},
     "PyConvertError", r"^Error PyConvert: amount: 1e_\+40 is too large: the largest amount is "
     r"79228162514264337593543950335$"),
    ({"Custom": {**POOL_CONFIG["Custom"], "symbol_token1": "WETH"}}, "FactoryError",
     r"^Error factory: Pool pool has the same token WETH on both sides: a pool trades two different tokens$"),
    # a start price outside the ticks: the tick math's "T" beside the pool and its price
    ({"Custom": {**POOL_CONFIG["Custom"], "decimals0": 0, "decimals1": 39}}, "FactoryError",
     r"^Error factory: Pool pool cannot start at the spot price 2000 of WETH in USDC: its tick 974065 lies outside the "
     r"ticks a pool can start at \(-887272 to 887271\): T$"),
    ({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": 0, "unit": "token0"}, "decimals0": 255,
                 "decimals1": 0}}, "FactoryError",
     r"^Error factory: Pool pool cannot start at the spot price 2000 of WETH in USDC: its tick -5795873 lies outside "
     r"the ticks a pool can start at \(-887272 to 887271\): T$"),
    # 10^12 × √2000 × 10^19 ≈ 4.5 × 10^32 raw units, above (2^128 − 1) / 1,774,545 at tick spacing 1.
    ({"Custom": {**POOL_CONFIG["Custom"], "initial_balance": {"amount": 10**19, "unit": "token0"}}}, "FactoryError",
     r"^Error factory: Pool pool cannot hold the liquidity \d{33}: it is above 191757530477355301479181766273477, "
     r"the most one tick may hold at tick spacing 1$"),
])
def test_build_refusals(config, error, message):
    time, shared = environment()
    with raises_kelvara(error, message):
        factory.build("pool", time, shared, config)


@pytest.mark.parametrize("decimals1, message", [
    # a raw price beyond the largest float: the tick saturates at 2^31 - 1, beyond 24 bits, and the
    # integer conversion fails before the tick math is asked
    (100, r"its tick 2147483647 does not fit a 24-bit tick: out of range integral type conversion attempted$"),
    (0, r"its tick 6908100 lies outside the ticks a pool can start at \(-887272 to 887271\): T$"),
])
def test_a_start_tick_beyond_24_bits_fails_its_integer_conversion_first(decimals1, message):
    time = SimulationTime.block_range(0, 5, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, time, "WETH/USDC", 1e300, 0.0, 0.0)
    config = {"Custom": {**POOL_CONFIG["Custom"], "decimals0": 0, "decimals1": decimals1,
                         "initial_balance": {"amount": 0, "unit": "token0"}}}
    with raises_kelvara("FactoryError", r"^Error factory: Pool pool cannot start at the spot price 1e\+300 of WETH in "
                        r"USDC: " + message):
        factory.build("pool", time, SharedStateBuilder(spot), config)


def test_build_argument_refusals():
    time, shared = environment()
    with raises_kelvara("ParseError"):
        factory.build("1pool", time, shared, POOL_CONFIG)
    with pytest.raises(TypeError, match="argument 'name'"):
        factory.build(1, time, shared, POOL_CONFIG)
    with pytest.raises(TypeError, match="argument 'shared_state'"):
        factory.build("pool", time, time, POOL_CONFIG)
    SimulatorBuilder(time, shared)
    with raises_kelvara("SimulatorBuilderError", r"^Error when creating builder: Uninitialized SimulationTime$"):
        factory.build("pool", time, environment()[1], POOL_CONFIG)
    with raises_kelvara("SimulatorBuilderError", r"Uninitialized or already taken BuilderSharedState$"):
        factory.build("pool", environment()[0], shared, POOL_CONFIG)


# ---- the assertion ----------------------------------------------------------------------------------------------

def test_assertion_reports_the_first_difference():
    sim = built()[0].build()
    good = expected_start()
    cases = [
        ({**good, "tick": "-0"} if good["tick"] == "0" else {**good, "tick": "+" + good["tick"].lstrip("-")},
         AssertionError, r"^bad tick: expected "),
        ({**good, "sqrt_price_x96": "1", "tick": "5"}, AssertionError,
         rf"^bad sqrt_price_x96: expected 1, got {good['sqrt_price_x96']}$"),
        ({**good, "liquidity": "0" + good["liquidity"]}, AssertionError, r"^bad liquidity: "),
        ({"sqrt_price_x96": good["sqrt_price_x96"], "tick": "1"}, KeyError, "liquidity"),
        ({**good, "tick": int(good["tick"])}, TypeError, "argument 'value'"),
        ([good], TypeError, "argument 'value'"),
    ]
    for value, error, match in cases:
        with pytest.raises(error, match=match):
            assert_native(sim, value)
    with pytest.raises(TypeError, match="argument 'simulator'"):
        assert_native(None, good)


def test_assertion_needs_exactly_one_native_pool():
    time, shared = environment()
    b = SimulatorBuilder(time, shared)
    with pytest.raises(AssertionError, match="no native Uniswap V3 pool"):
        assert_native(b.build(), expected_start())
    time, shared = environment()
    first, _ = factory.build("first", time, shared, POOL_CONFIG)
    second, _ = factory.build("second", time, shared, POOL_CONFIG)
    b = SimulatorBuilder(time, shared)
    b.add_protocols([first, second])
    with pytest.raises(AssertionError, match="Too many elements are matching the query"):
        assert_native(b.build(), expected_start())


def test_assertion_follows_the_pool_through_a_swap():
    b, _ = built(blocks=3)
    handle = b.add_actor(actor("alice", USDC=10_000, WETH=10))
    sim = b.build()
    handle.submit_tx(TxRequest.new_random("pool", "alice", {"name": "swap", "args": {"amount1_in": 5000}}))
    before = expected_start()
    next(sim)
    with pytest.raises(AssertionError, match="bad sqrt_price_x96"):
        assert_native(sim, before)


def test_a_swap_writes_both_tokens_back_to_the_wallet():
    # Paying USDC only and receiving WETH only, the swap credits both tokens and sets both balances:
    # the side that does not move is written with its balance as it was.
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import kelvara
        from kelvara import TxRequest
        from sim_support import actor, builder
        kelvara.activate_log()
        b = builder(blocks=5, pool=True)
        alice = b.add_actor(actor("alice", USDC=10_000, WETH=10))
        sim = b.build()
        next(sim)
        alice.submit_tx(TxRequest.new_random("pool", "alice", {{"name": "swap", "args": {{"amount1_in": 5000}}}}))
        print("SWAP", flush=True)
        next(sim)
    """)
    env = {**os.environ, "KELVARA_LOG": "simulator::wallet=debug", "NO_COLOR": "1"}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("SWAP\n", 1)[1].splitlines()
    moves = [line.split(" DEBUG simulator::wallet: ", 1)[1] for line in lines]
    assert len(moves) == 4, moves
    assert moves[0].startswith("Transfer ") and " of WETH to wallet " in moves[0]
    assert moves[1] == "Transfer 0(unscaled) of USDC to wallet if the token exist for UniswapV3 collect wallet"
    assert moves[2].startswith("Value set to ") and moves[2].endswith(" for WETH to the wallet")
    assert moves[3] == "Value set to 5000000000(unscaled) for USDC to the wallet"
