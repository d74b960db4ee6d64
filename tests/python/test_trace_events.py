"""With TRACE on for the whole module, every traced method logs its `return` event with the debug text
of its result and the interpreter goes on: traced_calls.py calls each of them once, in a subprocess.
The engine's calls into Python objects log their inputs too, each as its pretty (multi-line) debug
text, and the whole result: traced_objects.py runs a Python protocol and generator. A Python object
the engine holds shows as Py(0x…), its address: logging runs no Python code, and a payload's text does
not grow with what the object holds."""

import os
from pathlib import Path
import re
import subprocess
import sys

import pytest

HERE = Path(__file__).resolve().parent
PROTOCOL = "kelvara::object_binding::protocol_binding"
GENERATOR = "kelvara::object_binding::tx_generator_binding"

# (method, target) of every `return` event the program's calls log.
TRACED = {
    ("from_yaml", "kelvara::simulator_config"), ("from_json", "kelvara::simulator_config"),
    ("build", "kelvara::simulator_config"),
    ("block_range", "kelvara::simulation_time::builder"), ("timestamp_range", "kelvara::simulation_time::builder"),
    ("start_block", "kelvara::simulation_time::builder"), ("stop_block", "kelvara::simulation_time::builder"),
    ("build", "kelvara::implementations::uniswap_v3_native_factory"),
    ("build_from_config", "kelvara::implementations::uniswap_v3_native_factory"),
    ("new", "kelvara::simulator_builder"), ("add_protocol", "kelvara::simulator_builder"),
    ("add_protocols", "kelvara::simulator_builder"), ("add_tx_generator", "kelvara::simulator_builder"),
    ("add_tx_generators", "kelvara::simulator_builder"), ("set_fee_model", "kelvara::simulator_builder"),
    ("set_execution_cost", "kelvara::simulator_builder"),
    ("add_protocol_with_cost_model", "kelvara::simulator_builder"), ("with_rng_seed", "kelvara::simulator_builder"),
    ("set_observe_all_interval", "kelvara::simulator_builder"),
    ("set_collect_all_observables", "kelvara::simulator_builder"), ("build", "kelvara::simulator_builder"),
    ("id", PROTOCOL), ("id", GENERATOR),
    ("registration", "kelvara::object_binding::protocol_binding"),
    ("describe", "kelvara::object_binding::protocol_binding"),
    ("execute_tx", "kelvara::object_binding::protocol_binding"),
    ("observe", "kelvara::object_binding::protocol_binding"),
    ("next", "kelvara::object_binding::tx_generator_binding"),
    ("try_into", "kelvara::tx_request"), ("try_from", "kelvara::tx_request"),
    ("submit_tx", "kelvara::actor_handle"), ("submit_txs", "kelvara::actor_handle"),
    ("pending_tx_count", "kelvara::actor_handle"),
    ("list_protocols", "kelvara::simulator"), ("get_py_protocol", "kelvara::simulator"),
    ("to_json", "kelvara::simulator"), ("from_json", "kelvara::simulator"), ("run", "kelvara::simulator"),
    ("run_with_gil", "kelvara::simulator"),
    ("elapsed_time", "kelvara::simulation_clock"), ("current_block", "kelvara::simulation_clock"),
    ("previous_observable_block", "kelvara::simulation_clock"), ("current_time", "kelvara::simulation_clock"),
    ("py_simulation_time", "kelvara::simulation_clock"),
    *((name, "kelvara::simulation_time::r#ref") for name in (
        "start_block", "start_time", "stop_block", "first_block", "first_time", "time_at", "block_at",
        "timestamp_at", "block_at_timestamp", "clock_at")),
    *((name, "kelvara::shared_state::" + view) for view in ("r#mut", "revertible")
      for name in ("get_parameters", "list_wallets", "actor_name_to_addr", "get_wallet", "insert_wallet")),
    *((name, "kelvara::shared_state::r#ref") for name in (
        "get_parameters", "list_wallets", "actor_name_to_addr", "get_wallet")),
    ("ensure_loaded_for_block", "kelvara::shared_state::r#mut"),
    ("assert_protocol_native", "kelvara::test_common"),
}


def traced_output(script, **env):
    """What `script` writes to standard output with every TRACE event on (and `env` set)."""
    env = dict(os.environ, KELVARA_LOG="trace", NO_COLOR="1", **env)
    proc = subprocess.run([sys.executable, str(HERE / script)], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_every_traced_method_logs_its_result_under_trace():
    returns = {}  # (method, target) -> the `return` fields, in order
    output = traced_output("traced_calls.py")
    for line in output.splitlines():
        if " TRACE " not in line or "return=" not in line:
            continue
        head, value = line.split(" TRACE ", 1)[1].split("return=", 1)
        *_, method, target = head.rstrip(": ").split(": ")
        returns.setdefault((method, target), []).append(value)
    assert set(returns) == TRACED

    # The simulators' debug texts: the engine's simulator from the builder, the Python record around
    # it from the document and from a snapshot; the snapshot's text quoted as a string.
    def only(method, target):
        [value] = returns[(method, target)]
        return value

    built = only("build", "kelvara::simulator_builder")
    assert built.startswith("Ok(Simulator { observe_all_interval: 1, collect_all_observables: true, time: ")
    for part in ('protocols: {', 'Identifier(Identifier(SharedText("book")))', "Wallet { holdings: {",
                 'actor_name: Identifier(SharedText("alice"))', "current_block: 0, ", "rng: Pcg64 { state: "):
        assert part in built, part
    # The generator's state as every other integer: in decimal.
    assert re.search(r"rng: Pcg64 \{ state: \d+, increment: \d+ \} \}\)$", built), built
    assert only("from_json", "kelvara::simulator").startswith("Ok(PySimulator { inner: Simulator { ")
    assert all(v.startswith("Ok(PySimulator { inner: Simulator { observe_all_interval: 1, ")
               for v in returns[("build", "kelvara::simulator_config")])
    assert only("to_json", "kelvara::simulator").startswith('Ok("{\\"inner\\":{\\"observe_all_interval\\":1,')
    assert only("new", "kelvara::simulator_builder") == "Ok(PySimulatorBuilder { builder: true })"
    assert only("pending_tx_count", "kelvara::actor_handle") == "Ok(2)"
    # A Python object as its address: its repr() is not called.
    assert matches("Ok(Some(Py(0x…)))", only("get_py_protocol", "kelvara::simulator"))
    assert only("assert_protocol_native", "kelvara::test_common") == \
        "Err(AssertionError: Too many elements are matching the query)"

    # Results the module makes Python values of, traced as the values they are made from; the
    # pool's id as the protocol id it is; orders outside 1e-4 <= |x| < 1e16 in exponent form.
    assert only("list_protocols", "kelvara::simulator") == 'Ok(["book", "other", "pool"])'
    for target in ("kelvara::shared_state::r#mut", "kelvara::shared_state::r#ref", "kelvara::shared_state::revertible"):
        assert all(re.fullmatch(r'Ok\(\[("0x[0-9a-fA-F]{40}"(, )?)+\]\)', v) for v in returns[("list_wallets", target)]), target
        assert set(returns[("actor_name_to_addr", target)]) == {'Ok(Some("0x1b1B569BC799682257848A97973a27aB021a4CA1"))'}
    assert 'UniswapV3 { id: Identifier(Identifier(SharedText("pool"))), token: ' in built
    for method, order in (("submit_tx", "1e-7"), ("submit_txs", "2.5e16")):
        assert re.search(rf" TRACE {method}: try_into: kelvara::tx_request: return=Ok\(TxRequest {{ [^\n]*, "
                         rf"sender: EthAddr\(0x[0-9a-f]{{40}}\), order: {order}, ", output), method

    # An optional block in its debug form on every road; the clock's block read inside
    # ensure_loaded_for_block in current_block's own span and event.
    for target in ("kelvara::simulation_time::builder", "kelvara::simulation_time::r#ref"):
        assert all(re.fullmatch(r"Ok\(Some\(\d+\)\)", v) for v in returns[("stop_block", target)]), target
    assert set(returns[("first_block", "kelvara::simulation_time::r#ref")]) == {"Ok(Some(0))"}
    assert re.search(r" TRACE run: next: ensure_loaded_for_block: current_block: kelvara::simulation_clock: "
                     r"return=Ok\(\d+\)\n", output)

    # The document as read: token symbols and amounts in their own debug forms.
    for method in ("from_json", "from_yaml"):
        [document] = returns[(method, "kelvara::simulator_config")]
        for part in ('numeraire: TokenSymbol(SharedText("USDC")), ', 'mandatory_tokens: [TokenSymbol(SharedText("USDC"))], ',
                     'gas_fee_ccy: Some(TokenSymbol(SharedText("USDC"))), gas_fee: AmountConfig(Normal(1.50)) }',
                     'path: [AmountConfig(Normal(2000)), AmountConfig(Normal(2000))]'):
            assert part in document, (part, document)


EVENT_START = re.compile(r"\d{4}-\d\d-\d\dT[\d:.]+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")
EVENT = re.compile(r"(?P<head>.*?): (?P<field>message|return)=(?P<value>.*)", re.S)


def trace_events(output):
    """The TRACE events, in order: (spans, target, field, value), each value whole, its lines joined back."""
    events = []
    for line in output.splitlines():
        if EVENT_START.match(line):
            events.append(line[EVENT_START.match(line).end():] if " TRACE " in line else None)
        elif events and events[-1] is not None:
            events[-1] += "\n" + line
    out = []
    for event in filter(None, events):
        found = EVENT.fullmatch(event)
        *spans, target = found["head"].split(": ")
        out.append((spans, target, found["field"], found["value"]))
    return out


def object_calls(output):
    """The calls into the Python objects, in order: (operation, target, inputs, result), the operation
    being the innermost span around the events."""
    calls, inputs = [], []
    for spans, target, field, value in trace_events(output):
        if target not in (PROTOCOL, GENERATOR):
            continue
        if field == "message":
            inputs.append((spans[-1], value))
            continue
        assert all(span == spans[-1] for span, _ in inputs), (spans, inputs)
        calls.append((spans[-1], target, [value for _, value in inputs], value))
        inputs = []
    assert not inputs
    return calls


def returns_of(output, method, target):
    """The `return` values of `method`'s events under `target`, in order."""
    return [value for spans, t, field, value in trace_events(output) if (spans[-1], t, field) == (method, target, "return")]


def matches(expected, text, whole=True):
    """Whether `text` is `expected` (or holds it, when not `whole`), where each "0x…" in `expected`
    stands for an address in lowercase hexadecimal."""
    pattern = re.escape(expected).replace(re.escape("0x…"), "0x[0-9a-f]+")
    return bool(re.fullmatch(pattern, text) if whole else re.search(pattern, text))


def clock(block):
    return ("SimulationClock {\n    time: SimulationTime {\n        start_block: 0,\n        stop_block: Some(\n"
            "            4,\n        ),\n        block_provider: Simulation(\n            SimulationBlockProvider,\n"
            f"        ),\n    }},\n    current_block: {block},\n}}")


def request():
    return ('TxRequest {\n    protocol: Identifier(\n        Identifier(\n            SharedText(\n                "book",\n'
            '            ),\n        ),\n    ),\n    source: "clerk",\n    sender: EthAddr(\n        0x52908400098527886e0f7030069857d2e4169ee7,\n    ),\n'
            "    order: 0.0,\n    payload: Payload {\n        inner: Py(\n            0x…,\n        ),\n    },\n}")


def step(n):
    return ('Ok(WithNextBlock { now: [TxRequest { protocol: Identifier(Identifier(SharedText("book"))), source: "clerk", '
            "sender: EthAddr(0x52908400098527886e0f7030069857d2e4169ee7), order: 0.0, payload: Payload { inner: Py(0x…) } }], "
            f"next_block: Block({n}) }})")


PAYLOAD = ('GenericPayload {\n    name: Identifier(\n        SharedText(\n            "swap",\n        ),\n    ),\n    args: {\n'
           '        Identifier(\n            SharedText(\n                "amount",\n            ),\n        ): 1,\n'
           '        Identifier(\n            SharedText(\n                "path",\n            ),\n        ): [\n'
           '            1,\n            "x",\n        ],\n    },\n}')
BUILT = ('Ok(TxRequest { protocol: Identifier(Identifier(SharedText("book"))), source: "built", sender: '
         'EthAddr(0x52908400098527886e0f7030069857d2e4169ee7), order: 0.0, payload: GenericPayload { name: '
         'Identifier(SharedText("swap")), args: {Identifier(SharedText("amount")): 1, Identifier(SharedText("path")): '
         '[1,"x"]} } })')
WANTED = ('Ok(WithNextBlock { now: {ActorProtocolField { field: DynField(WalletHoldings { token: WhitelistIndex(0) }), '
          'protocol: Identifier(Identifier(SharedText("all"))), actor: Identifier(SharedText("alice")) }}, '
          'next_block: Never })')


def failure(text, exception, escaped=False):
    """Whether `text` is a Python failure's whole text: the exception, its traceback, its summary again
    and the traceback's last line break (escaped inside a quoted text)."""
    n = "\\n" if escaped else "\n"
    return text.startswith(f"Error binding: {exception}{n}Traceback (most recent call last):{n}") and \
        text.endswith(f"{n}{exception}{n}")


@pytest.fixture(scope="module")
def objects_trace(tmp_path_factory):
    """traced_objects.py's output, with a market-data context (from a data-source file without endpoints)."""
    config = tmp_path_factory.mktemp("objects") / "tarvix.toml"
    config.write_text("")
    return traced_output("traced_objects.py", TARVIX_CONFIG=str(config))


def test_calls_into_python_objects_log_their_inputs_and_whole_results(objects_trace):
    calls = {}  # (operation, target) -> [(inputs, result)]
    for operation, target, inputs, result in object_calls(objects_trace):
        calls.setdefault((operation, target), []).append((inputs, result))
    assert set(calls) == {("id", PROTOCOL), ("execute_tx", PROTOCOL), ("build_tx_payload", PROTOCOL),
                          ("id", GENERATOR), ("initialize", GENERATOR), ("required_observables", GENERATOR),
                          ("next", GENERATOR)}

    # No input is logged for these; the result is the id itself, or the whole result.
    assert {r for i, r in calls[("id", PROTOCOL)] if not i} == {'Identifier(Identifier(SharedText("book")))'}
    assert {r for i, r in calls[("id", GENERATOR)] if not i} == {'Identifier(SharedText("clerk"))'}
    assert calls[("initialize", GENERATOR)] == [([], "Ok(())")]
    assert {r for i, r in calls[("required_observables", GENERATOR)] if not i} == {WANTED}
    (first, second, last) = calls[("next", GENERATOR)]
    assert first[0] == second[0] == [] and matches(step(1), first[1]) and matches(step(2), second[1])
    assert last[0] == [] and last[1].startswith('Err(Generic("') and last[1].endswith('"))')
    assert failure(last[1][len('Err(Generic("'):-len('"))')], "ValueError: no more", escaped=True), last[1]

    # execute_tx: the clock, the transaction's view of the state and the request, each pretty.
    (ok_inputs, ok), (failed_inputs, failed) = calls[("execute_tx", PROTOCOL)]
    for block, inputs in enumerate([ok_inputs, failed_inputs]):
        assert len(inputs) == 3
        assert inputs[0] == clock(block)
        assert inputs[1].startswith("SharedStateCtx {\n    address_book: AddressBook {\n        actor_addrs: {\n")
        # The binding, the market-data context (its line break kept) and the oracle, each pretty.
        assert matches("\n    protocols: {\n        Identifier(\n            Identifier(\n                SharedText(\n"
                       "                    \"book\",\n                ),\n            ),\n        ): ProtocolBinding {\n"
                       "            inner: AnyPyClass {\n                object: Py(\n                    0x…,\n"
                       "                ),\n            },\n            id: Identifier(\n", inputs[1], whole=False), inputs[1]
        assert "\n    tarvix_client: Some(\n        TarvixDataSource\n        ,\n    ),\n    registry: " in inputs[1]
        assert "\n    spot_oracle: SpotOracle {\n        numeraire: TokenSymbol(\n" in inputs[1]
        assert matches(request(), inputs[2]), inputs[2]
    assert ok == "Ok(())"
    assert failed.startswith("Err(") and failed.endswith(")") and failure(failed[4:-1], "ValueError: bad"), failed

    # build_tx_payload: the source, the sender and the payload; the request built, or the failure.
    (ok_inputs, ok), (failed_inputs, failed) = calls[("build_tx_payload", PROTOCOL)]
    assert ok_inputs == failed_inputs == ['""', "EthAddr(\n    0x0000000000000000000000000000000000000000,\n)", PAYLOAD]
    assert ok == BUILT
    assert failed.startswith("Err(") and failure(failed[4:-1], "ValueError: no payload"), failed


PAIR = 'TokenSymbolPair { base: TokenSymbol(SharedText("WETH")), quote: TokenSymbol(SharedText("USDC")) }'
WALLET = ('Wallet { holdings: {TokenSymbol(SharedText("USDC")): 10000000(unscaled)}, tokens_metadata: '
          '{TokenSymbol(SharedText("USDC")): TokenMetadata { name: "USDC coin", symbol: TokenSymbol(SharedText("USDC")), '
          'decimals: 6 }}, erc721_tokens: [], actor_name: Identifier(SharedText("alice")), mapping_token_ids: {}, '
          'user_metadata_store: {} }')
SPOT = ('SpotOracle { numeraire: TokenSymbol(SharedText("USDC")), execution_mode: Simulation, tokens: '
        '[TokenSymbol(SharedText("USDC")), TokenSymbol(SharedText("WETH"))], processes: '
        f'{{{PAIR}: Custom(CustomSpotOracle {{ tokens: {PAIR}, spots_data: [(0, 2000.0), (4000000000, 2000.5)] }})}}, '
        'paths: {} }')


def test_python_objects_and_engine_records_show_their_debug_forms(objects_trace):
    # The simulator that `build` returns: the two bindings, the observable sources of the actors'
    # generator, the wallet, the market-data context and the oracle.
    [built] = returns_of(objects_trace, "build", "kelvara::simulator_builder")
    for part in (
            ', TxGeneratorBinding { inner: AnyPyClass { object: Py(0x…) }, id: Identifier(SharedText("clerk")), '
            'is_observable: false, is_observable_consumer: true }], mem_pool: ',
            'observable_mapping: {Identifier(Identifier(SharedText("all"))): [Generator(GeneratorId(0))], '
            'Identifier(Identifier(SharedText("common"))): [Generator(GeneratorId(0))], '
            'Identifier(Identifier(SharedText("variables"))): [Generator(GeneratorId(0))]}, ',
            f'wallets: {{EthAddr(0x1b1b569bc799682257848a97973a27ab021a4ca1): {WALLET}}} }}, ',
            'protocols: {Identifier(Identifier(SharedText("book"))): ProtocolBinding { inner: AnyPyClass { '
            'object: Py(0x…) }, id: Identifier(Identifier(SharedText("book"))), is_observable: false }}, ',
            ", tarvix_client: Some(TarvixDataSource\n), registry: MetricRegistry(",
            f", spot_oracle: {SPOT} }}, current_block: 0, "):
        assert matches(part, built, whole=False), part

    # The views' results in execute_tx: the registry as the state holds it, wallets in their record form.
    registry = built[built.index(", registry: ") + len(", registry: "):built.index(", spot_oracle: ")]
    target = "kelvara::shared_state::revertible"
    # A view kept from an earlier call: its lending has ended, and it refuses.
    assert returns_of(objects_trace, "get_parameters", target) == [
        f"Ok(PyMetricRegistry {{ inner: Ref({registry}) }})"] * 2 + [
        "Err(Poisonable pointer is poisoned, reference has been accessed after lifetime end)"]
    assert returns_of(objects_trace, "get_wallet", target) == [
        f"Ok(Some(PyWallet {{ internal: Some({WALLET}), py_metadata_objects: {{}} }}))"] * 2
    first, second = returns_of(objects_trace, "insert_wallet", target)
    assert first == "Ok(None)"
    assert re.fullmatch(
        re.escape('Ok(Some(PyWallet { internal: Some(Wallet { holdings: {TokenSymbol(SharedText("ETH")): 1(unscaled)}, '
                  'tokens_metadata: {TokenSymbol(SharedText("ETH")): TokenMetadata { name: "Ether", '
                  'symbol: TokenSymbol(SharedText("ETH")), decimals: 18 }}, erc721_tokens: [], '
                  'actor_name: Identifier(SharedText("carol")), mapping_token_ids: {}, user_metadata_store: {"ETH": [')
        + r"\d+(, \d+)*" + re.escape(']} }), py_metadata_objects: {"ETH": Py(') + "0x[0-9a-f]+" + re.escape(')} }))'),
        second), second

    # The request handed to Python: its payload as the object's address.
    for value in returns_of(objects_trace, "try_from", "kelvara::tx_request"):
        assert matches('Ok(PyTxRequest { protocol: "book", source: "clerk", sender: '
                       '"0x52908400098527886E0F7030069857D2E4169EE7", order: 0.0, payload: Py(0x…) })', value), value


DEEP = """
import kelvara
from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

kelvara.activate_log()
reprs = 0


class Deep:
    \"\"\"A payload holding lists nested 4,000 deep, whose repr() counts its calls.\"\"\"
    def __init__(self):
        self.value = []
        for _ in range(4000):
            self.value = [self.value]

    def __repr__(self):
        global reprs
        reprs += 1
        return "[" * 4000 + "]" * 4000


class Sink:
    def id(self):
        return "sink"

    def build_tx_payload(self, source, sender, payload):
        raise NotImplementedError

    def execute_tx(self, clock, state, tx):
        pass


class Sender:
    def id(self):
        return "sender"

    def next(self, clock, state, metrics):
        addr = "0x52908400098527886E0F7030069857D2E4169EE7"
        return [TxRequest("sink", "sender", addr, Deep()), TxRequest("sink", "sender", addr, Deep())], None


time = SimulationTime.block_range(0, 1, False)
spot = SpotOracleBuilder("USDC")
spot.add_custom_process("WETH/USDC", [0, 4000000000], ["2000", "2000"])
b = SimulatorBuilder(time, SharedStateBuilder(spot))
b.add_protocol(Sink())
b.add_tx_generator(Sender())
b.build().run()
print("repr calls:", reprs)
"""


def test_a_deeply_nested_payload_keeps_its_trace_small_and_runs_no_repr(tmp_path):
    script = tmp_path / "deep.py"
    script.write_text(DEEP)
    output = traced_output(script)
    assert output.splitlines()[-1] == "repr calls: 0"
    assert len(output) < 200_000, len(output)
    assert output.count("payload: Payload {\n        inner: Py(\n            0x") == 2


# The forms of the documents' trace, each built by the type that owns it.
def ident(text):
    return f'Identifier(SharedText("{text}"))'


def protocol(text):
    return f'Address(EthAddress(SharedText("{text}")))' if text.startswith("0x") else f"Identifier({ident(text)})"


def token(text):
    return f'TokenSymbol(SharedText("{text}"))'


def pair(base, quote):
    return f"TokenSymbolPair {{ base: {token(base)}, quote: {token(quote)} }}"


def amount(text):
    return f"AmountConfig(Normal({text}))"


def u64(n):
    return f"UInt64Config(UInt64({n}))"


def stamp(text):
    return f"TimestampConfig({text})"


def instant(text):
    """An event's start: the bare instant, where the common and spot sections wrap theirs."""
    return text


def mean_props(s0, mean, vol):
    return f"SpotMeanProps {{ s0: {amount(s0)}, mean: {amount(mean)}, vol: {amount(vol)} }}"


POOL_A = ('{"initial_state":{"custom_state":{"pools":[{"pool_name":"pool_a","symbol_token0":"WETH","symbol_token1":"USDC",'
          '"fee_tier":0.003,"initial_balance":{"amount":100,"unit":"token0"},"decimals0":18,"decimals1":6}]}}}')
ACTOR_FORM = (
    f"ActorConfig {{ name: {ident('alice')}, wallet: {{{token('WETH')}: WalletBalanceConfig({amount('1.5')}), "
    f"{token('USDC')}: WalletBalanceConfig({amount('20000')})}}, strategy: StrategyConfig {{ timed_events: [Timestamp {{ "
    f"timestamp: {instant('2023-11-14T22:13:20Z')}, event: TimedConfig {{ name: \"once\", actions: [ActionConfig {{ "
    f"action_name: {ident('buy')}, condition: Some(RawConditionConfig(\"pool_a.liquidity > 0\")), "
    f"protocol_id: {protocol('pool_a')}, custom_variables: [CustomVariableConfig {{ name: \"limit\", value: [1,\"x\"] }}], "
    f'call: {{"name": "swap", "args": {{"amount1_in":"10"}}}} }}] }} }}, BlockNumber {{ block_number: {u64(1000)}, '
    f'event: TimedConfig {{ name: "", actions: [] }} }}], continuous_events: [BlockNumber {{ '
    f"block_number: {u64(12)}, event: ContinuousConfig {{ name: \"again\", frequency: {u64(3)}, actions: [ActionConfig {{ "
    f"action_name: {ident('sell')}, condition: None, "
    f"protocol_id: {protocol('0x52908400098527886E0F7030069857D2E4169EE7')}, custom_variables: [], "
    f'call: {{"name": "swap"}} }}] }} }}, Timestamp {{ timestamp: {instant("1969-12-31T00:00:00Z")}, event: '
    f'ContinuousConfig {{ name: "daily", frequency: {u64(0)}, actions: [] }} }}], '
    f'custom_variables: [CustomVariableConfig {{ name: "budget", value: 2.5 }}] }}, '
    f"benchmarks: [BenchmarkConfig {{ strategy_name: Hodl, params: None }}, BenchmarkConfig {{ strategy_name: LongToken, "
    f"params: Some(BenchmarkParamsConfig {{ token: {ident('WETH')} }}) }}] }}")
SPOT_FORM = (
    f"SpotList {{ spot_list: ["
    f"Gbm {{ name: {pair('WETH', 'USDC')}, gbm: SpotMuProps {{ s0: {amount(2000)}, mu: {amount(0.05)}, vol: {amount(0.6)} }} }}, "
    f"Ou {{ name: {pair('WBTC', 'USDC')}, ou: {mean_props(30000, 0.1, 0.4)} }}, "
    f"Wgn {{ name: {pair('DAI', 'USDC')}, wgn: Calibrated {{ calibrate: true }} }}, "
    f"Wgn {{ name: {pair('UNI', 'USDC')}, wgn: Props({mean_props(5, 5, 0.1)}) }}, "
    f"Custom {{ name: {pair('LINK', 'USDC')}, custom: CustomSpotConfig {{ timestamps: [{stamp('1970-01-01T00:00:00Z')}, "
    f"{stamp('1970-01-02T00:00:00Z')}], path: [{amount(14.2)}, {amount(14.5)}] }} }}, "
    f"Historical {{ name: {pair('AAVE', 'USDC')}, historical: Some(HistoricalSpot {{ process_start_timestamp: "
    f"Some({stamp('1970-01-02T00:00:00Z')}) }}) }}, "
    f"Historical {{ name: {pair('COMP', 'USDC')}, historical: Some(HistoricalSpot {{ process_start_timestamp: None }}) }}, "
    f"Historical {{ name: {pair('MKR', 'USDC')}, historical: None }}], "
    f"correlation: Some(CorrelationMatrixConfig([[CorrelationConfig(Normal(1)), CorrelationConfig(Normal(0.3))], "
    f"[CorrelationConfig(Normal(0.3)), CorrelationConfig(Normal(1))]])) }}")
DOCUMENT_FORMS = [
    # The simulation: block-number common section with every parameter, an actor using every field,
    # every kind of spot entry and the correlation matrix.
    "Ok(PySimulatorConfig { config_file: Version100(ConfigVersion { common: BlockNumber { "
    f"block_number_start: {u64(10)}, block_number_end: {u64(20)}, common: CommonConfigParams {{ numeraire: {token('USDC')}, "
    f"block_step_metrics: Some({u64(2)}), collect_all_observables: Some(true), use_arbitrageur: true, "
    f"arbitrage_block_frequency: {u64(5)}, mandatory_tokens: [{token('USDC')}, {token('WETH')}], plot_output: false, "
    f"save_metrics: true, gas_fee_ccy: Some({token('USDC')}), gas_fee: {amount('0.0000001')} }} }}, "
    f"actors: [{ACTOR_FORM}], simulation_or_backtest_environment: Simulation(SimulationEnv {{ seed: 7, "
    f"tokens_info: {{\"WETH\": TokenDetail {{ decimals: {u64(18)} }}}}, "
    f"protocols_to_simulate: {{{ident('uniswap_v3')}: {POOL_A}}} }}), spot: Some({SPOT_FORM}) }}) }})",
    # The backtest: timestamp common section with its defaults, token addresses, no spot section.
    "Ok(PySimulatorConfig { config_file: Version100(ConfigVersion { common: Timestamp { "
    f"timestamp_start: {stamp('2023-11-14T22:13:20Z')}, timestamp_end: {stamp('2023-11-14T23:13:20Z')}, "
    f"common: CommonConfigParams {{ numeraire: {token('USDC')}, block_step_metrics: None, collect_all_observables: None, "
    f"use_arbitrageur: false, arbitrage_block_frequency: {u64(0)}, mandatory_tokens: [], plot_output: false, "
    f"save_metrics: false, gas_fee_ccy: None, gas_fee: {amount(0)} }} }}, actors: [], "
    f"simulation_or_backtest_environment: Backtest(BackTestEnv {{ token_addresses: {{{token('WETH')}: "
    "EthAddrConfig(EthAddr(0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2))}, "
    f"protocols_to_replay: {{{ident('uniswap_v3')}: "
    '{"pools":["0x88e6A0c2dDD26FEEb64F039a2c41296FcB3f5640"]}} }), spot: None }) })',
]


def test_documents_using_every_section_and_field_trace_each_value_in_its_own_form():
    output = traced_output("traced_documents.py")
    for method in ("from_json", "from_yaml"):
        documents = returns_of(output, method, "kelvara::simulator_config")
        assert len(documents) == len(DOCUMENT_FORMS), (method, documents)
        for document, expected in zip(documents, DOCUMENT_FORMS):
            assert document == expected, (method, document)


SAVED_REPLAY = HERE.parent / "fuzz" / "corpus" / "simulator_snapshot" / "historical_replay_nan_rate.json"
READ_SAVED_REPLAY = """
import json, sys
import kelvara
kelvara.activate_log()
saved = kelvara.Simulator.from_json(open(sys.argv[1]).read())
print("saved:", json.loads(saved.to_json())["inner"]["generators"][0]["TarvixHistoricalGenerator"]["cache"]["gen"]
      ["pool_address"])
"""


# A replay generator read back from a saved run (offline: a data source on an unused loopback port,
# its cache read only) traces its loader's pool as the Asset the market-data queries name it by; the
# historical process's fetcher and its pool description keep the EthAddr form, and the saved form
# of the loader's pool is its address alone, as before.
def test_a_read_back_replay_traces_its_pool_as_an_asset(tmp_path):
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "http://127.0.0.1:9"\n')
    (tmp_path / "cache").mkdir()
    script = tmp_path / "replay.py"
    script.write_text(READ_SAVED_REPLAY)
    proc = subprocess.run(
        [sys.executable, str(script), str(SAVED_REPLAY)], capture_output=True, text=True, timeout=300,
        env=dict(os.environ, KELVARA_LOG="trace", NO_COLOR="1", TARVIX_CONFIG=str(config),
                 TARVIX_CACHE_DIR=str(tmp_path / "cache"), TARVIX_CACHE_ACTION="Read"))
    assert proc.returncode == 0, proc.stderr[-3000:]
    [read] = returns_of(proc.stdout, "from_json", "kelvara::simulator")
    loaders = re.findall(r"HistoricalLoader \{ source: TarvixDataSource\s*, name: Identifier\(Identifier\(SharedText\("
                         r"\"univ3\"\)\)\), pool_address: (.*?), factor: ", read)
    assert loaders == ["Asset { address: 0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801 }"], read
    assert re.findall(r"HistoricalFetcher \{ data_source: TarvixDataSource\s*, pool_address: (.*?) \}", read) == \
        ["EthAddr(0x360b9726186c0f62cc719450685ce70280774dc8)"], read
    assert re.findall(r"token_decimals: \[18, 18\], pool_address: (.*?), fee_tier", read) == \
        ["EthAddr(0x360b9726186c0f62cc719450685ce70280774dc8)"], read
    assert proc.stdout.splitlines()[-1] == "saved: 0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801"
