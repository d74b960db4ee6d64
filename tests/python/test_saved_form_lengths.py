"""Records given as arrays in the saved forms a user hands the module: snapshots read by
`Simulator.from_json`, pickled wallets, position tokens and token metadata, `MetricName.deserialize`
bytes, protocol descriptions, configuration documents and query-cache files. For every record, an
array of each shorter length is refused with "invalid length {n}, expected struct X with {k}
elements", k counting the record's own fields (members added later to a saved form are not counted);
an array of the record's own fields reads, its later members defaulted; an array with one element
more than the reader takes is refused, and never as a short one."""

import copy
import copyreg
import json
import os
import pathlib
import pickle
import re
import struct
import subprocess
import sys
import tempfile

import pytest

import kelvara
from kelvara import MetricName, TxRequest, _testing
from sim_support import Recorder, actor, builder, raises_kelvara

HERE = pathlib.Path(__file__).resolve().parent
HISTORICAL_RUN = HERE.parent / "fuzz" / "corpus" / "simulator_snapshot" / "historical_replay_nan_rate.json"
FIRST = "<first>"  # in a path: the first key of a map, whatever it is


# ---- MessagePack, written as the module writes it (the smallest forms, floats as float 64) ----------

def packb(v):
    if v is None:
        return b"\xc0"
    if isinstance(v, bool):
        return b"\xc3" if v else b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack("b", v)
        if 0 <= v < 2**32:
            return b"\xce" + struct.pack(">I", v)
        if 0 <= v < 2**64:
            return b"\xcf" + struct.pack(">Q", v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, bytes):
        return b"\xc4" + bytes([len(v)]) + v
    if isinstance(v, str):
        raw = v.encode()
        return (bytes([0xA0 | len(raw)]) if len(raw) < 32 else b"\xd9" + bytes([len(raw)])) + raw
    if isinstance(v, (list, tuple)):
        return bytes([0x90 | len(v)]) + b"".join(packb(x) for x in v)
    assert isinstance(v, dict) and len(v) < 16
    return bytes([0x80 | len(v)]) + b"".join(packb(k) + packb(x) for k, x in v.items())


# ---- the saved forms ----------------------------------------------------------------------------

class Quiet:
    def id(self):
        return "quiet"

    def next(self, clock, state, metrics):
        return [], None


ARBITRAGED_POOL = {"address": "0x" + "0" * 39 + "1", "fee_tier": 3000, "token0": "WETH", "token1": "USDC",
                   "decimals0": 18, "decimals1": 6, "block_number": 5,
                   "initial_balance": {"amount": "100", "unit": "token0"}}


def market_snapshot():
    """A native pool holding alice's position, a Python protocol and generator, and an arbitrager
    added to the saved generators."""
    b = builder(12, 1, True)
    handle = b.add_actor(actor("alice", USDC=1000000, WETH=1000))
    b.add_protocol(Recorder("tally"))
    b.add_tx_generator(Quiet())
    sim = b.build()
    handle.submit_tx(TxRequest.new_random("pool", "alice", {"name": "mint", "args": {
        "price_lower": 1000, "price_upper": 4000, "amount0": 200}}))
    next(sim)
    handle.submit_tx(TxRequest.new_random("pool", "alice", {"name": "swap", "args": {"amount0_in": 1}}))
    next(sim)
    tree = json.loads(sim.to_json())
    tree["inner"]["generators"].append({"UniswapV3Arbitrager": {"id": "arb", "pools": [ARBITRAGED_POOL],
                                                                 "interval": 1}})
    return tree


def document():
    """A configuration document: a native pool, a custom price path, and an actor with a benchmark,
    custom variables and a conditioned action."""
    action = {"action_name": "buy", "protocol_id": "pool", "condition": "pool.dex_spot > 0", "name": "swap",
              "args": {"amount1_in": "1"}}
    return {
        "version": "1.0.0",
        "common": {"block_number_start": 1000, "block_number_end": 1010, "numeraire": "USDC", "block_step_metrics": 1},
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000],
                                                                 "path": ["2000", "2000"]}}]},
        "simulation_environment": {
            "seed": 3, "tokens_info": {"WETH": {"decimals": 18}, "USDC": {"decimals": 6}},
            "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {"pools": [
                {"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
                 "initial_balance": {"amount": 1000000, "unit": "token1"}, "decimals0": 18, "decimals1": 6}]}}}}},
        "actors": [{"name": "trader", "wallet": {"WETH": 10, "USDC": 100000},
                    "strategy": {"continuous_events": [{"block_number": 1001, "name": "check", "frequency": 2,
                                                        "actions": [action]}],
                                 "custom_variables": [{"name": "rate", "value": 0.5}]},
                    "benchmarks": [{"strategy_name": "long_token", "params": {"token": "WETH"}}]}],
    }


def document_snapshot():
    sim = kelvara.SimulatorConfig.from_json(json.dumps(document())).build()
    next(sim)
    tree = json.loads(sim.to_json())
    # The pool's net position summed into the trader's holding is counted in the first token instead.
    source = locate(tree, TOTAL_HOLDING_SOURCE)[2]
    assert source == {"NetPosition": {"position": None}}
    source.clear()
    source["TokenAmount"] = {"token": [0, None], "position": None}
    return tree


@pytest.fixture(scope="module")
def snapshots():
    return {"market": market_snapshot(), "document": document_snapshot(),
            "historical": json.loads(HISTORICAL_RUN.read_text())}


def locate(tree, path):
    """(parent, key, node) of the node at `path`; a path of no steps is the whole tree."""
    parent, key, node = None, None, tree
    for step in path:
        parent, key = node, next(iter(node)) if step == FIRST else step
        node = node[key]
    return parent, key, node


def replaced(tree, path, value):
    tree = copy.deepcopy(tree)
    parent, key, _ = locate(tree, path)
    if parent is None:
        return value
    parent[key] = value
    return tree


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class and the text are the outcome
        return f"{type(e).__name__}: {e}"
    return None


def read_snapshots(texts, source):
    """The outcome of `Simulator.from_json` of each text; a saved replay is read in a child whose
    market-data source is an offline one (the source is read once per process)."""
    if source != "historical":
        return [outcome(lambda t=t: kelvara.Simulator.from_json(t)) for t in texts]
    return in_child(READ_SNAPSHOTS, texts)


READ_SNAPSHOTS = """
import json, sys
import kelvara
out = []
for text in json.load(sys.stdin):
    try:
        kelvara.Simulator.from_json(text)
        out.append(None)
    except Exception as e:
        out.append(f"{type(e).__name__}: {e}")
print(json.dumps(out))
"""


def in_child(code, texts, extra_env=None):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "tarvix.toml").write_text('[grpc]\nurl = "http://127.0.0.1:9"\n[eth-rpc]\nurl = "http://127.0.0.1:9"\n')
        (tmp / "cache").mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
        env.update(TARVIX_CONFIG=str(tmp / "tarvix.toml"), TARVIX_CACHE_DIR=str(tmp / "cache"),
                   TARVIX_CACHE_ACTION="Read", PYTHONPATH=os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")]))
        env.update(extra_env or {})
        proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(texts), env=env, capture_output=True,
                              text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


# ---- the records --------------------------------------------------------------------------------

INNER = ["inner"]
SHARED = INNER + ["shared_state"]
WALLET = SHARED + ["address_book", "wallets", FIRST]
REGISTRY = SHARED + ["registry"]
STATE = SHARED + ["protocol_states", "pool", "UniswapV3State"]
COLLECTOR = STATE + ["metrics_collector"]
POSITION = COLLECTOR + ["positions", FIRST, 0, 1]
ARBITRAGER = INNER + ["generators", -1, "UniswapV3Arbitrager"]
EVENTS = INNER + ["generators", 1, "EventBasedTxGenerator"]
ACTION = EVENTS + ["events", 0, "actions", 0]
AGGREGATED = INNER + ["aggregations"]
TOTAL_HOLDING_SOURCE = AGGREGATED + [1, 1, 1, 0, "ActorProtocolField", "field", "FieldActorUniswapV3"]
REPLAY = INNER + ["generators", 0, "TarvixHistoricalGenerator"]

# (record, its fields as its saved form gives them, the saved form and the place of the record in
# it); None for the fields: the members the saved form writes, which must be that many. A count of
# its own after the fields: arrays of at least that many elements read (its later fields defaulted).
SNAPSHOT_RECORDS = [
    ("struct PySimulator", ["inner"], "market", []),
    ("struct Simulator", ["observe_all_interval", "collect_all_observables", "time", "generators", "mem_pool",
                          "observable_mapping", "shared_state", "current_block", "aggregations", "rng"],
     "market", INNER),
    ("struct LegacySimulatorMemPool", ["tx"], "market", INNER + ["mem_pool"]),
    ("struct SharedState", ["address_book", "protocol_states", "protocols", "runtime", "tarvix_client", "registry",
                            "spot_oracle"], "market", SHARED),
    ("struct AddressBook", ["actor_addrs", "wallets"], "market", SHARED + ["address_book"]),
    ("struct Wallet", ["holdings", "tokens_metadata", "erc721_tokens", "actor_name", "mapping_token_ids",
                       "user_metadata_store"], "market", WALLET),
    ("struct TokenMetadata", ["name", "symbol", "decimals"], "market", WALLET + ["tokens_metadata", FIRST]),
    ("struct Actor", ["name", "wallet"], "market", INNER + ["generators", 0, "CoreObservables", "actors", 0]),
    ("struct SimulatorRegistry", ["base_parser", "actors", "parsers"], "market", REGISTRY),
    ("struct ProtocolRegistryEntry", ["actor", "protocol"], "market", REGISTRY + ["parsers", "pool"]),
    ("struct UniswapV3Parser", ["whitelist"], "market", REGISTRY + ["parsers", "pool", "protocol", "UniswapV3Parser"]),
    ("struct ActorUniswapV3Parser", ["whitelist"], "market",
     REGISTRY + ["parsers", "pool", "actor", "ActorUniswapV3Parser"]),
    ("struct SpotOracle", ["numeraire", "execution_mode", "tokens", "processes", "paths"], "market",
     SHARED + ["spot_oracle"]),
    ("struct UniswapV3", ["id", "token", "token_decimals", "fee", "tick_spacing", "max_liquidity_per_tick",
                          "initial_state"], "market", SHARED + ["protocols", "pool", "UniswapV3Native"]),
    ("struct UniswapV3State", ["liquidity", "fee_growth_global_x128", "protocol_fees", "positions", "ticks",
                               "tick_bitmap", "observations", "slot0", "metrics_collector"], "market", STATE),
    ("struct Slot0", ["sqrt_price_x96", "tick", "observation_index", "observation_cardinality",
                      "observation_cardinality_next", "fee_protocol", "unlocked"], "market", STATE + ["slot0"]),
    ("struct Observation", ["block_timestamp", "tick_cumulative", "seconds_per_liquidity_cumulative_x128",
                            "initialized"], "market", STATE + ["observations", "0"]),
    ("struct Tick", ["liquidity_gross", "liquidity_net", "fee_growth_outside_x128", "tick_cumulative_outside",
                     "seconds_per_liquidity_outside_x128", "seconds_outside", "initialized"], "market",
     STATE + ["ticks", FIRST]),
    ("struct Position", ["liquidity", "fee_growth_inside_last_x128", "tokens_owed"], "market",
     STATE + ["positions", FIRST, 0, 1]),
    ("struct TickRange", ["lower", "upper"], "market", STATE + ["positions", FIRST, 0, 0]),
    ("tuple struct Pair", [0, 1], "market", STATE + ["positions", FIRST, 0, 1, "tokens_owed"]),
    ("struct UniswapV3MetricsCollector", None, "market", COLLECTOR),
    ("struct ProtocolLvr", ["last_block", "last_price", "last_price_before", "current_vol_delta", "volatility"],
     "market", COLLECTOR + ["lvr"]),
    ("struct PositionMetrics", None, "market", POSITION),
    ("struct PositionLvr", ["active_liquidity", "last_delta", "lvr"], "market", POSITION + ["lvr"]),
    ("struct ImpermanentLossOpenPosition", ["price", "liquidity"], "market", POSITION + ["il_open_positions", 0]),
    ("struct ProtocolBinding", ["inner", "id", "is_observable"], "market",
     SHARED + ["protocols", "tally", "ProtocolBinding"]),
    ("struct TxGeneratorBinding", ["inner", "id", "is_observable", "is_observable_consumer"], "market",
     INNER + ["generators", 1, "TxGeneratorBinding"]),
    ("struct UniswapV3Arbitrager", ["id", "pools", "interval"], "market", ARBITRAGER),
    ("struct UniswapV3Pool", list(ARBITRAGED_POOL), "market", ARBITRAGER + ["pools", 0]),
    ("struct UniswapV3InitialBalance", ["amount", "unit"], "market", ARBITRAGER + ["pools", 0, "initial_balance"]),
    ("struct variant SimulationField::ActorProtocolField", ["field", "protocol", "actor"], "document",
     AGGREGATED + [0, 0, "ActorProtocolField"]),
    ("struct variant FieldActorUniswapV3::TotalFees", ["position"], "document",
     AGGREGATED + [0, 1, 1, 0, "ActorProtocolField", "field", "FieldActorUniswapV3", "TotalFees"]),
    ("struct variant FieldActorUniswapV3::TokenAmount", ["token", "position"], "document",
     TOTAL_HOLDING_SOURCE + ["TokenAmount"]),
    ("struct EventBasedTxGenerator", ["name", "wallet", "events"], "document", EVENTS),
    ("struct ActorEvent", ["name", "execute_at", "repeat", "actions", "expected_data"], "document",
     EVENTS + ["events", 0]),
    ("struct variant SimulationField::ProtocolField", ["field", "protocol"], "document",
     EVENTS + ["events", 0, "expected_data", 0, "ProtocolField"]),
    ("struct ActorActionHelper", ["name", "has_condition", "request"], "document", ACTION),
    ("struct GenericPayload", ["name", "args"], "document", ACTION + ["request", "payload", "GenericPayload"]),
    ("struct TarvixHistoricalGenerator", ["id", "cache", "values"], "historical", REPLAY),
    ("struct HistoricalLoader", ["source", "name", "pool_address", "factor", "factor0", "factor1"], "historical",
     REPLAY + ["cache", "gen"]),
]


# The members this build's readers take after a record's own fields (members its saved form gained
# later, each written when it has something to say); arrays may hold them after the record's fields.
LATER = {
    "struct Simulator": ["execution_cost_models", "fee_models", "progress"],
    "struct Actor": ["metrics", "pending_txs"],
    "struct EventBasedTxGenerator": ["history", "pending"],
    "struct ActorActionHelper": ["condition"],
}


def values_of(node, fields):
    return [node[f] for f in fields]


def short_text(record, count, n):
    return f"invalid length {n}, expected {record} with {count} element{'' if count == 1 else 's'}"


def check_lengths(record, count, minimum, outcomes, road):
    """outcomes[n]: the outcome of an array of the record's first n fields, n = 0 .. count, and last
    of an array one element longer than the reader takes."""
    *within, longer = outcomes
    assert len(within) == count + 1
    for n, got in enumerate(within):
        if n < minimum:
            assert got is not None, (record, n)
            assert re.fullmatch(f"{road}{re.escape(short_text(record, count, n))}( at line 1 column \\d+)?\\)?",
                                got.split(": ", 1)[1], re.S), (record, n, got)
        else:
            assert got is None, (record, n, got)
    assert longer is not None and f"expected {record} with" not in longer, (record, longer)


@pytest.mark.parametrize("record, fields, source, path", SNAPSHOT_RECORDS, ids=[r[0] for r in SNAPSHOT_RECORDS])
def test_a_snapshot_record_as_a_short_array(snapshots, record, fields, source, path):
    tree = snapshots[source]
    node = locate(tree, path)[2]
    if fields is None:
        fields = list(node)
    written = values_of(node, fields)
    later = LATER.get(record, [])
    if isinstance(node, dict):
        assert set(node) <= set(fields) | set(later)
    # Longer than every member the reader takes (the later ones as written, null where not written).
    longer = written + [node.get(k) for k in later] + [None]
    arrays = [written[:n] for n in range(len(fields) + 1)] + [longer]
    texts = [json.dumps(replaced(tree, path, array)) for array in arrays]
    outcomes = read_snapshots(texts, source)
    check_lengths(record, len(fields), len(fields), outcomes, "Error json: ")


# ---- pickles: a wallet, a position token and token metadata -------------------------------------

def unpickled(cls, state):
    """Unpickles the bytes of a pickle of a `cls` whose saved state is `state`."""
    class Saved:
        def __reduce__(self):
            return copyreg.__newobj__, (cls,), state

    return outcome(lambda: pickle.loads(pickle.dumps(Saved(), protocol=1)))


SAVED_WALLET = {"holdings": {"USDC": {"type": "Unscaled", "value": "1500"}},
                "tokens_metadata": {"USDC": {"name": "USD Coin", "symbol": "USDC", "decimals": 6}},
                "erc721_tokens": [], "actor_name": "alice", "mapping_token_ids": {}, "user_metadata_store": {}}
SAVED_METADATA = {"name": "USD Coin", "symbol": "USDC", "decimals": 6}
# token_id, tick_lower, tick_upper, liquidity (32-bit digits, least significant first), pool_name,
# and the four fee and collection members.
SAVED_TOKEN = ["7", -887220, 887220, [2808348672, 232830643], "pool_a", 0.0, 0.0, [], []]


def in_wallet(place):
    def state(array):
        wallet = copy.deepcopy(SAVED_WALLET)
        if place is None:
            return array
        if place == "tokens_metadata":
            wallet["tokens_metadata"]["USDC"] = array
        else:
            wallet["erc721_tokens"] = [array]
        return wallet
    return state


# (record, its fields' values in order, the class pickled, its state holding the array)
PICKLED_RECORDS = [
    ("struct Wallet", list(SAVED_WALLET.values()), kelvara.Wallet, in_wallet(None), "wallet: Serialization error: "),
    ("struct TokenMetadata", list(SAVED_METADATA.values()), kelvara.Wallet, in_wallet("tokens_metadata"),
     "wallet: Serialization error: "),
    ("struct LPTokenUniv3", SAVED_TOKEN, kelvara.Wallet, in_wallet("erc721_tokens"), "wallet: Serialization error: "),
    ("struct LPTokenUniv3", SAVED_TOKEN, kelvara.LPTokenUniv3, in_wallet(None), ""),
    ("struct PyTokenMetadata", list(SAVED_METADATA.values()), kelvara.TokenMetadata, in_wallet(None), ""),
]


@pytest.mark.parametrize("record, values, cls, state, road", PICKLED_RECORDS,
                         ids=[f"{r[0]} in {r[2].__name__}" for r in PICKLED_RECORDS])
def test_a_pickled_record_as_a_short_array(record, values, cls, state, road):
    arrays = [values[:n] for n in range(len(values) + 1)] + [values + [None]]
    outcomes = [unpickled(cls, packb(state(array))) for array in arrays]
    check_lengths(record, len(values), len(values), outcomes, re.escape(road))
    assert outcomes[-1].endswith(f"array had incorrect length, expected {len(values)}")


# ---- MetricName.deserialize ----------------------------------------------------------------------

CURRENT_TIME = {"GlobalField": "CurrentTime"}
MARKET_SPOT = {"CommonField": {"MarketSpot": [[[0, None], [1, None]]]}}  # the pair of whitelist positions
NET_POSITION = {"ActorAnyProtocolField": "NetPosition"}
METRIC_RECORDS = [
    ("BaseField", [CURRENT_TIME]),           # field
    ("ProtocolField", [MARKET_SPOT, "common"]),  # field, protocol
    ("ActorProtocolField", [NET_POSITION, "all", "alice"]),  # field, protocol, actor
]


@pytest.mark.parametrize("variant, values", METRIC_RECORDS, ids=[v for v, _ in METRIC_RECORDS])
def test_a_metric_name_field_as_a_short_array(variant, values):
    arrays = [values[:n] for n in range(len(values) + 1)] + [values + [None]]
    outcomes = [outcome(lambda a=a: MetricName.deserialize(packb({variant: a}))) for a in arrays]
    check_lengths(f"struct variant SimulationField::{variant}", len(values), len(values), outcomes,
                  re.escape("Error decoding MSGPACK: "))


# ---- protocol descriptions -----------------------------------------------------------------------

PARAMETER = {"name": "token", "type": "Token", "optional_name": True}
FIELD = {"name": "Rate", "doc": "the rate", "symbol": "rate", "parameters": [PARAMETER]}
DESCRIPTION = {"name": "Lender", "singleton": None, "components": [], "protocol_metrics": [FIELD], "actor_metrics": []}


def described(array, place):
    if place == "description":
        doc = array
    elif place == "metric":
        doc = dict(DESCRIPTION, protocol_metrics=[array])
    else:
        doc = dict(DESCRIPTION, protocol_metrics=[dict(FIELD, parameters=[array])])
    got = _testing.registered(lambda r: outcome(lambda: r.add_json_protocol(json.dumps(doc), "lend", [])))
    return got["result"]


# (record, its fields' values, the place of the array, how many of its fields an array needs: the
# later ones have defaults)
DESCRIBED_RECORDS = [
    ("struct ProtocolParserConfigUnchecked", list(DESCRIPTION.values()), "description", 1),
    ("struct ProtocolParserFieldConfig", list(FIELD.values()), "metric", 3),
    ("struct ProtocolParserFieldParameterConfig", list(PARAMETER.values()), "parameter", 2),
]


@pytest.mark.parametrize("record, values, place, minimum", DESCRIBED_RECORDS, ids=[r[0] for r in DESCRIBED_RECORDS])
def test_a_protocol_description_record_as_a_short_array(record, values, place, minimum):
    arrays = [values[:n] for n in range(len(values) + 1)] + [values + [None]]
    outcomes = [described(array, place) for array in arrays]
    check_lengths(record, len(values), minimum, outcomes, re.escape("Error json: "))


# ---- configuration documents ---------------------------------------------------------------------

ACTOR = ["actors", 0]
# (record, its fields, the place of the array, how many of its fields an array needs)
DOCUMENT_RECORDS = [
    ("struct ActorConfig", ["name", "wallet", "strategy", "benchmarks"], ACTOR, 1),
    ("struct BenchmarkConfig", ["strategy_name", "params"], ACTOR + ["benchmarks", 0], 1),
    ("struct BenchmarkParamsConfig", ["token"], ACTOR + ["benchmarks", 0, "params"], 1),
    ("struct CustomVariableConfig", ["name", "value"], ACTOR + ["strategy", "custom_variables", 0], 2),
    ("struct CustomSpotConfig", ["timestamps", "path"], ["spot", "spot_list", 0, "custom"], 2),
    ("struct SpotList", ["spot_list", "correlation"], ["spot"], 1),
    ("struct TokenDetail", ["decimals"], ["simulation_environment", "tokens_info", "WETH"], 1),
]


def built(doc):
    return outcome(lambda: kelvara.SimulatorConfig.from_json(json.dumps(doc)).build())


@pytest.mark.parametrize("record, fields, path, minimum", DOCUMENT_RECORDS, ids=[r[0] for r in DOCUMENT_RECORDS])
def test_a_document_record_as_a_short_array(record, fields, path, minimum):
    doc = document()
    node = locate(doc, path)[2]
    values = [node.get(f) for f in fields]
    arrays = [values[:n] for n in range(len(values) + 1)] + [values + [None]]
    outcomes = [built(replaced(doc, path, array)) for array in arrays]
    # An entry of the spot list is one of several forms: the custom path's text is the reason given.
    road = "Error json: (actor (0|trader): |spot entry WETH/USDC: data did not match any variant of untagged enum Spot " \
           "\\(custom: )?"
    check_lengths(record, len(values), minimum, outcomes, road)


# ---- query-cache files ---------------------------------------------------------------------------

ADDRESS = "0x" + "00" * 19 + "aa"
UNKNOWN_POOL = "0x" + "12" * 20  # in no table of known pools: its answers come from the files alone
POOL_ASSET = f"contract = Asset {{ address: {UNKNOWN_POOL} }}"
SPAN = f"{POOL_ASSET}, begin = BlockNumber(100), end = Some(BlockNumber(101)), limit = None, offset = None"
# (record, a row in its fields' order, the provider's method, the call's function and arguments, whether
# the file holds one optional row or a list)
CACHED_RECORDS = [
    ("struct TokenInfo", {"address": "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2", "name": "Wrapped Ether",
                          "symbol": "WETH", "decimals": 18, "verified": True},
     'p.token_info("Ethereum", "WETH")', "token_info", "blockchain = Ethereum, descriptor = WETH", False),
    ("struct BlockInfo", {"number": 100, "timestamp": "2021-01-01T00:00:00Z"},
     'p.blocks_by_number("Ethereum", 100, 101)', "blocks_by_number", "blockchain = Ethereum, begin = 100, end = Some(101)",
     True),
    ("struct UniswapV3PoolInfo", {"token0": "0x1f9840a85d5af5bf1d1762f925bdaddc4201f984",
                                  "token1": "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2", "token0_symbol": "UNI",
                                  "token1_symbol": "WETH", "token0_decimals": 18, "token1_decimals": 18,
                                  "created_at_timestamp": "2021-05-04T19:52:36Z", "created_at_block": 12369739,
                                  "fee_tier": 3000, "tick_spacing": 60},
     f"p.uniswap_v3_pool_info({UNKNOWN_POOL!r})", "uniswap_v3_pool_info", POOL_ASSET, False),
    ("struct UniswapV3PoolExchangeRateRowData", {"timestamp": "2021-01-01T00:00:00Z", "block_number": 100,
                                                 "exchange_rate": 0.5},
     f"p.uniswap_v3_pool_exchange_rate({UNKNOWN_POOL!r}, B.block_number(100), B.block_number(101))",
     "uniswap_v3_pool_exchange_rate", SPAN, True),
    ("struct UniswapV3PoolCallsRowData", {"timestamp": "2021-01-01T00:00:00Z", "block_number": 100, "trace_index": 7,
                                          "call_name": "mint", "from": ADDRESS,
                                          "data": {"recipient": ADDRESS, "amount": "1000"}},
     f"p.uniswap_v3_pool_calls({UNKNOWN_POOL!r}, B.block_number(100), B.block_number(101))", "uniswap_v3_pool_calls",
     SPAN, True),
    ("struct UniswapV3TokenPairPoolsRowData", {
        "pool_address": UNKNOWN_POOL, "created_at": "2021-05-04T19:52:36Z",
        "token0_address": "0x1f9840a85d5af5bf1d1762f925bdaddc4201f984", "token0_symbol": "UNI", "token0_decimals": 18,
        "token1_address": "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2", "token1_symbol": "WETH", "token1_decimals": 18,
        "fee_tier": 3000, "evaluated_at": "2025-06-01T12:00:00Z", "total_value_locked_usd": 25513437.5,
        "volume_usd": 0.0, "fees_usd": 0.0},
     'p.uniswap_v3_token_pair_pools("UNI", "WETH")', "uniswap_v3_token_pair_pools", "token0 = UNI, token1 = Some(WETH)",
     True),
    ("struct UniswapV3PoolLiquidityPositionsRowData", {"token_id": None, "owner": ADDRESS, "tick_lower": -887272,
                                                       "tick_upper": 887272, "lp_amount": "0x100"},
     f"p.uniswap_v3_pool_liquidity_positions_by_number({UNKNOWN_POOL!r}, 100)",
     "uniswap_v3_pool_liquidity_positions_by_number", f"{POOL_ASSET}, at = 100", True),
]

READ_CACHED = """
import json, os, pathlib, sys
from kelvara import tarvix
B = tarvix.BlockNumberOrTimestamp
cache = pathlib.Path(os.environ["TARVIX_CACHE_DIR"])
p = tarvix.TarvixDataProvider()
out = []
for method, name, data in json.load(sys.stdin):
    for old in cache.iterdir():
        old.unlink()
    (cache / name).write_bytes(bytes.fromhex(data))
    try:
        eval(method)
        out.append(None)
    except Exception as e:
        out.append(f"{type(e).__name__}: {e}")
print(json.dumps(out))
"""


def binary(key, value):
    """A row's value in its MessagePack form: addresses and wide integers as big-endian bytes."""
    if key == "lp_amount":
        return int(value, 16).to_bytes(16, "big")
    if isinstance(value, str) and re.fullmatch("0x[0-9a-f]{40}", value):
        return bytes.fromhex(value[2:])
    return value


def cache_file(function, args, fmt, payload):
    call = f"{function}({args})"
    data = json.dumps(payload).encode() if fmt == "JSON" else packb(payload)
    return f"{call}\ncount=0, size={len(data)}\n__DATA({fmt})__\n".encode() + data


def test_a_cached_row_as_a_short_array():
    cases, expected = [], []
    for record, row, method, function, args, many in CACHED_RECORDS:
        for fmt in ("JSON", "MessagePack"):
            values = [row[k] if fmt == "JSON" else binary(k, row[k]) for k in row]
            arrays = [values[:n] for n in range(len(values) + 1)] + [values + [None]]
            name = _testing.query_cache_file_name(function, args)
            for array in arrays:
                cases.append([method, name, cache_file(function, args, fmt, [array] if many else array).hex()])
            expected.append((record, len(values), fmt, len(arrays)))
    outcomes = in_child(READ_CACHED, cases)
    for record, count, fmt, n in expected:
        got, outcomes = outcomes[:n], outcomes[n:]
        # The provider names the method; the text after it is the file reader's.
        check_lengths(record, count, count, got, "TarvixDataProvider error: Error in [a-z0-9_ ]+: (Generic error: )?")
        too_long = "trailing characters" if fmt == "JSON" else f"array had incorrect length, expected {count}"
        assert too_long in got[-1], (record, fmt, got[-1])


# ---- the data-source configuration file ----------------------------------------------------------

READ_CONFIGURATION = """
import json
from kelvara import tarvix
try:
    tarvix.TarvixDataProvider()
    print(json.dumps(None))
except Exception as e:
    print(json.dumps(f"{type(e).__name__}: {e}"))
"""


def test_an_endpoint_as_a_short_array(tmp_path):
    # url, api-key, enable-compression: the url and the key are needed, the flag has its default.
    values = ['"http://127.0.0.1:9"', '"k"', "true"]
    outcomes = []
    for n in range(len(values) + 1):
        config = tmp_path / f"tarvix-{n}.toml"
        config.write_text(f"grpc = [{', '.join(values[:n])}]\n")
        outcomes.append(in_child(READ_CONFIGURATION, [], extra_env={"TARVIX_CONFIG": str(config)}))
    for n, got in enumerate(outcomes):
        if n < 2:
            assert got is not None and got.endswith(short_text("struct EndpointDescriptor", 3, n)), (n, got)
        else:
            assert got is None, (n, got)


QUEUED_CALL = {"protocol": "univ3", "source": "0x1d42064fc4beb5f8aaf85f4617ae8b3b5b8bd801",
               "sender": "0x5615deb798bb3e4dfa0139dfa1b3d433cc23b72f", "order": 0.0,
               "payload": {"RawUniswapV3Action": {"name": "raw_burn", "args": {
                   "from": "0x5615deb798bb3e4dfa0139dfa1b3d433cc23b72f", "tick_lower": -600, "tick_upper": 600,
                   "amount": "400000000000000000000"}}}}

# Every block number a snapshot holds as a BlockNumber: the saved form, where in it, and whether it is
# optional (null then reads as none).
SAVED_BLOCKS = {
    "pool's variance tracker": ("market", COLLECTOR + ["lvr", "last_block"], False),
    "arbitraged pool": ("market", ARBITRAGER + ["pools", 0, "block_number"], True),
    "queued replay call": ("queued replay", REPLAY + ["values", 0, 0], False),
}


# A saved block number that does not read names its type, as a block number of a cached row does,
# whatever the fault and wherever it stands.
@pytest.mark.parametrize("place", list(SAVED_BLOCKS))
def test_a_saved_block_number_that_does_not_read_names_its_type(snapshots, place):
    faults = {
        -5: "invalid value: integer `-5`",
        -(2**63): "invalid value: integer `-9223372036854775808`",
        2**64: "invalid type: floating point `18446744073709552000.0`",
        5.5: "invalid type: floating point `5.5`",
        "5": 'invalid type: string "5"',
        None: "invalid type: unit value",
    }
    source, path, optional = SAVED_BLOCKS[place]
    readable = [21, None] if optional else [21]
    if optional:
        del faults[None]
    if source == "queued replay":
        tree = replaced(snapshots["historical"], REPLAY + ["values"], [[21, 0, QUEUED_CALL]])
        source = "historical"
    else:
        tree = snapshots[source]
    values = [*readable, *faults]
    got = read_snapshots([json.dumps(replaced(tree, path, value)) for value in values], source)
    assert got[:len(readable)] == [None] * len(readable), got
    for (value, fault), outcome_text in zip(faults.items(), got[len(readable):]):
        assert outcome_text is not None and re.fullmatch(
            re.escape(f"JsonError: Error json: {fault}, expected tuple struct BlockNumber") + r" at line 1 column \d+",
            outcome_text), (value, outcome_text)
