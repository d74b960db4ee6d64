"""Python texts without a UTF-8 form (a lone surrogate, "\\ud800") in every text and amount argument,
in objects whose str() gives one, and in the texts of errors raised by user code. Such a text once
crashed the interpreter; each case runs in a child process so that a crash fails only its case.

A text or amount argument refuses the value with the interpreter's own UnicodeEncodeError; an error
text of user code keeps its exception class and its text (the surrogate itself where Python builds
the message, a backslash escape where the module writes it into its own message)."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(__file__)

PRELUDE = textwrap.dedent("""
    import decimal, sys
    sys.path.insert(0, {here!r})
    import kelvara
    from kelvara import (ActorBuilder, LPTokenUniv3, ObservableDescription, SharedStateBuilder, SimulationTime,
                         SimulatorBuilder, SimulatorConfig, SpotOracleBuilder, TokenMetadata, TxRequest, Wallet)
    from sim_support import POOL_CONFIG, actor, builder

    S = "\\ud800"
    ADDRESS = "0x" + "12" * 20
    TIME = SimulationTime.block_range(0, 5, False)

    class Str:
        def __str__(self):
            return S

    class Dec(decimal.Decimal):
        def __str__(self):
            return S

    class BadFloat:
        def __float__(self):
            raise TypeError("bad " + S)

    class Odd:
        pass
    Odd.__module__ = S

    def shared():
        spot = SpotOracleBuilder("USDC")
        spot.add_gbm_process(3, SimulationTime.block_range(0, 5, False), "WETH/USDC", 2000.0, 0.0, 0.5)
        return SharedStateBuilder(spot)

    def simulator_builder():
        return SimulatorBuilder(SimulationTime.block_range(0, 5, False), shared())

    def wallet():
        return Wallet({{"USDC": 5}}, {{"USDC": TokenMetadata("USD Coin", "USDC", 6)}}, [], "alice")

    def outcome(name, run):
        try:
            run()
        except BaseException as e:
            print(name, "|", type(e).__name__, "|", ascii(str(e)), flush=True)
        else:
            print(name, "| returned", flush=True)
""").format(here=HERE)

# (case, code whose last line is the call) — each call gets "\\ud800" in one text or amount place.
ARGUMENTS = {
    "ActorBuilder name": "ActorBuilder(S)",
    "with_balance token": "ActorBuilder('a').with_balance(S, 1)",
    "with_balance amount": "ActorBuilder('a').with_balance('USDC', S)",
    "with_balance amount whose str() has it": "ActorBuilder('a').with_balance('USDC', Str())",
    "with_balance Decimal subclass": "ActorBuilder('a').with_balance('USDC', Dec(1))",
    "require_metric": "ActorBuilder('a').require_metric(S)",
    "require_metrics": "ActorBuilder('a').require_metrics(['alice.all.net_position', S])",
    "SpotOracleBuilder numeraire": "SpotOracleBuilder(S)",
    "add_gbm_process pair": "SpotOracleBuilder('USDC').add_gbm_process(3, TIME, S, 2000.0, 0.0, 0.5)",
    "add_ou_process pair": "SpotOracleBuilder('USDC').add_ou_process(3, TIME, S, 2000.0, 0.0, 0.5)",
    "add_wgn_process pair": "SpotOracleBuilder('USDC').add_wgn_process(3, TIME, S, 2000.0, 0.0, 0.5)",
    "add_custom_process path": "SpotOracleBuilder('USDC').add_custom_process('DAI/USDC', [0, 1], [S, 1])",
    "add_custom_process path item whose str() has it":
        "SpotOracleBuilder('USDC').add_custom_process('DAI/USDC', [0, 1], [1, Str()])",
    "add_custom_process pair": "SpotOracleBuilder('USDC').add_custom_process(S, [0, 1], [1, 1])",
    "add_historical_process name": "SpotOracleBuilder('USDC').add_historical_process(S, TIME)",
    "with_config pair": "SpotOracleBuilder('USDC').with_config(TIME, {'spot_list': [{'name': S, 'gbm': {'s0': 1}}]})",
    "with_config key": "SpotOracleBuilder('USDC').with_config(TIME, {'spot_list': [{S: 1}]})",
    "with_config Decimal subclass":
        "SpotOracleBuilder('USDC').with_config(TIME, {'spot_list': [{'name': 'A/B', 'gbm': {'s0': Dec(1)}}]})",
    "FeeModel.constant token": "kelvara.fee.FeeModel.constant(1.0, S)",
    "FeeModel.gas token": "kelvara.fee.FeeModel.gas(100, kelvara.fee.GasPriceModel.constant(1.0), 1.0, S)",
    "set_fee_model protocol": "simulator_builder().set_fee_model(S, kelvara.fee.FeeModel.constant(1.0))",
    "set_execution_cost protocol": "simulator_builder().set_execution_cost(S, "
                                   "kelvara.execution_cost.ExecutionCostModel.uniswap_constant("
                                   "kelvara.execution_cost.ConstantDeviationEstimator(0.1), True))",
    "TxRequest protocol": "TxRequest(S, 'a', ADDRESS, None)",
    "TxRequest source": "TxRequest('p', S, ADDRESS, None)",
    "TxRequest sender": "TxRequest('p', 'a', S, None)",
    "TxRequest.new_random source": "TxRequest.new_random('p', S, None)",
    "SimulatorConfig.from_json": "SimulatorConfig.from_json('{\"version\": \"' + S + '\"}')",
    "SimulatorConfig.from_yaml": "SimulatorConfig.from_yaml('version: ' + S)",
    "Simulator.from_json": "kelvara.Simulator.from_json(S)",
    "Wallet holdings key": "Wallet({S: 5}, {}, [], 'alice')",
    "Wallet actor name": "Wallet({'USDC': 5}, {'USDC': TokenMetadata('USD Coin', 'USDC', 6)}, [], S)",
    "TokenMetadata name": "TokenMetadata(S, 'USDC', 6)",
    "LPTokenUniv3 token id": "LPTokenUniv3(S, -10, 10, 10, 'p', 0.0, 0.0, 0, 0)",
    "get_balance_of": "wallet().get_balance_of(S)",
    "transfer_to amount": "wallet().transfer_to('USDC', S)",
    "transfer_to token": "wallet().transfer_to(S, 1)",
    "transfer_from amount whose str() has it": "wallet().transfer_from('USDC', Str())",
    "has_enough_balance identifier": "wallet().has_enough_balance(1, S)",
    "get_float_representation amount": "wallet().get_float_representation(S, 'USDC')",
    "drop_token": "wallet().drop_token(S)",
    "holdings key": "wallet().holdings[S]",
    "holdings get": "wallet().holdings.get(S)",
    "get_erc721_token": "wallet().get_erc721_token(S)",
    "ObservableDescription protocol id": "ObservableDescription([S], [], [])",
    "UniswapV3NativeFactory name": "kelvara.implementations.UniswapV3NativeFactory().build(S, SimulationTime.block_range(0, 5, False), shared(), POOL_CONFIG)",
    "UniswapV3NativeFactory config text":
        "kelvara.implementations.UniswapV3NativeFactory().build('pool', SimulationTime.block_range(0, 5, False), shared(), "
        "{'Custom': dict(POOL_CONFIG['Custom'], symbol_token0=S)})",
    "UniswapV3NativeFactory config Decimal subclass":
        "kelvara.implementations.UniswapV3NativeFactory().build('pool', SimulationTime.block_range(0, 5, False), shared(), "
        "{'Custom': dict(POOL_CONFIG['Custom'], fee_tier=Dec('0.003'))})",
}

# Errors of user code whose text holds a lone surrogate: (case, code, exception class, text).
# Python builds the messages that wrap a user's error (the surrogate stays); a type is named without
# its module (which may be any text), as the interpreter names it.
ERROR_TEXTS = {
    "FeeModel.constant amount": ("kelvara.fee.FeeModel.constant(BadFloat(), 'USDC')", "TypeError",
                                 "argument 'amount': bad \ud800"),
    "add_gbm_process s0": ("SpotOracleBuilder('USDC').add_gbm_process(3, TIME, 'WETH/USDC', BadFloat(), 0.0, 0.5)",
                           "TypeError", "argument 's0': bad \ud800"),
    "TxRequest.new_with_order order of a class in a module with it":
        ("TxRequest.new_with_order('p', 'a', ADDRESS, Odd(), None)", "TypeError",
         "argument 'order': 'Odd' object cannot be converted to 'float'"),
}

# Inside a protocol's callback: the views and the wallet lent to it.
CALLBACK = textwrap.dedent("""
    results = {}

    class Probe:
        name = "py"
        def id(self): return "py"
        def build_tx_payload(self, *a): pass
        def execute_tx(self, clock, state, tx):
            w = state.get_wallet(tx.sender)
            calls = {
                "transfer_to amount": lambda: w.transfer_to("USDC", S),
                "transfer_to token": lambda: w.transfer_to(S, 1),
                "get_balance_of": lambda: w.get_balance_of(S),
                "get_wallet address": lambda: state.get_wallet(S),
                "actor_name_to_addr": lambda: state.actor_name_to_addr(S),
                "str_to_metric": lambda: state.get_parameters().str_to_metric(S),
                "MetricName": lambda: kelvara.MetricName(state.get_parameters(), S),
            }
            for name, call in calls.items():
                try:
                    call()
                    results[name] = "returned"
                except BaseException as e:
                    results[name] = type(e).__name__
            raise ValueError("refused " + S)

    b = builder(blocks=3, interval=1)
    b.add_protocol(Probe())
    h = b.add_actor(actor("alice", USDC=100))
    sim = b.build()
    h.submit_tx(TxRequest.new_random("py", "alice", None))
    next(sim)  # the refused transaction is logged and skipped
    for name in sorted(results):
        print("callback", name, "|", results[name], flush=True)
""")

# A generator whose error text holds a surrogate fails the step with that text, escaped.
GENERATOR = textwrap.dedent("""
    class Fails:
        def id(self): return "gen"
        def next(self, clock, state, metrics):
            raise RuntimeError("broken " + S)

    b = builder(blocks=3, interval=1)
    b.add_tx_generator(Fails())
    outcome("generator error", lambda: next(b.build()))
""")

# A queued payload that cannot be pickled, with a surrogate in its error, fails the snapshot.
PICKLE = textwrap.dedent("""
    class Unpicklable:
        def __reduce__(self):
            raise ValueError("cannot " + S)

    b = builder(blocks=3, interval=1)
    h = b.add_actor(actor("alice", USDC=100))
    sim = b.build()
    h.submit_tx(TxRequest.new_random("py", "alice", Unpicklable()))
    outcome("pickled payload error", lambda: sim.to_json())
""")


def run_child(body):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NO_COLOR": "1"})
    assert proc.returncode == 0, f"the child process ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    lines = {}
    for line in proc.stdout.splitlines():
        name, _, rest = line.partition(" | ")
        lines[name] = rest
    return lines


@pytest.fixture(scope="module")
def argument_outcomes():
    """Every argument case in one child; a case missing from its output (the child died there)
    is run again alone by its test."""
    body = "".join(f"outcome({name!r}, lambda: {code})\n" for name, code in ARGUMENTS.items())
    proc = subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "NO_COLOR": "1"})
    outcomes = {}
    for line in proc.stdout.splitlines():
        name, _, rest = line.partition(" | ")
        outcomes[name] = rest
    return outcomes


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_a_text_argument_without_utf8_form_is_refused(case, argument_outcomes):
    outcome = argument_outcomes.get(case)
    if outcome is None:
        outcome = run_child(f"outcome({case!r}, lambda: {ARGUMENTS[case]})\n")[case]
    kind, _, message = outcome.partition(" | ")
    assert kind == "UnicodeEncodeError", outcome
    assert "surrogates not allowed" in message


@pytest.mark.parametrize("case", list(ERROR_TEXTS))
def test_an_error_text_without_utf8_form_keeps_its_class_and_text(case):
    code, kind, text = ERROR_TEXTS[case]
    outcome = run_child(f"outcome({case!r}, lambda: {code})\n")[case]
    assert outcome == f"{kind} | {ascii(text)}", outcome


def test_texts_inside_a_protocol_callback_and_its_error():
    lines = run_child(CALLBACK)
    calls = {name.removeprefix("callback "): rest for name, rest in lines.items() if name.startswith("callback ")}
    assert calls == {name: "UnicodeEncodeError" for name in (
        "transfer_to amount", "transfer_to token", "get_balance_of", "get_wallet address", "actor_name_to_addr",
        "str_to_metric", "MetricName")}


def test_a_generator_error_and_a_pickling_error_keep_their_texts():
    lines = run_child(GENERATOR + PICKLE)
    # The texts reach the messages escaped, with the rest of the error.
    kind, _, message = lines["generator error"].partition(" | ")
    assert kind == "SimulatorError" and "RuntimeError: broken \\" in message and "ud800" in message, message
    kind, _, message = lines["pickled payload error"].partition(" | ")
    assert "ValueError: cannot \\" in message and "ud800" in message, message
    assert "Failed to initialize" not in message and "str() failed" not in message
