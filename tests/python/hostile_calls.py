"""Calls every public callable of the module with hostile receivers and arguments; the process must
end normally (run in a subprocess by test_classes.py: a crash there kills only this process).

Reached: every function of `kelvara`, of its public submodules and of `kelvara.state`; every public
class (and the classes reached only through instances) with its constructor, methods, static methods
and property accessors. Each method is called unbound with foreign receivers (objects of other
types, instances of the module's other classes, instances made without their constructor) and with
real receivers, among them the views and clocks a finished run lent to Python, with zero to three
arguments from a list of hostile values. Any exception is an answer; only the process's end counts.
Each callable's name is printed before it is swept, so a crash names it.
"""

import inspect
import json
import sys
import types
import warnings

import kelvara
import kelvara.state
from kelvara import kelvara as native


class Odd:
    """An object whose every protocol fails or lies."""

    def __index__(self):
        raise RuntimeError("index")

    def __len__(self):
        return -1

    def __iter__(self):
        raise RuntimeError("iter")

    def __str__(self):
        raise RuntimeError("str")

    def __float__(self):
        raise RuntimeError("float")


def modules():
    subs = [getattr(native, name) for name in sorted(dir(native))
            if not name.startswith("_") and isinstance(getattr(native, name), types.ModuleType)]
    return [native, *subs, kelvara.state]


def made_without_constructor(cls):
    try:
        return cls.__new__(cls)
    except Exception:
        return None


kept = {}


class KeepingGenerator:
    name = "keep"

    def id(self):
        return "keep"

    def next(self, clock, state, metrics):
        kept.update(clock=clock, state=state, metrics=metrics, registry=state.get_parameters())
        return [kelvara.TxRequest("keeper", "keep", "0x" + "11" * 20, {"name": "a", "args": {}})], None


class KeepingProtocol:
    name = "keeper"

    def id(self):
        return "keeper"

    def build_tx_payload(self, source, sender, payload):
        return kelvara.TxRequest("keeper", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        kept.update(tx_clock=clock, tx_state=state, tx=tx)


def real_instances():
    """Instances made by their constructors, and the objects a finished run lent to Python."""
    metadata = kelvara.TokenMetadata("a", "A", 1)
    wallet = kelvara.Wallet({"A": 1}, {"A": metadata}, [], "alice")
    time = kelvara.SimulationTime.block_range(0, 3, False)
    spot = kelvara.SpotOracleBuilder("USDC")
    spot.add_gbm_process(3, time, "WETH/USDC", 2000.0, 0.0, 0.5)
    builder = kelvara.SimulatorBuilder(time, kelvara.SharedStateBuilder(spot))
    builder.add_tx_generator(KeepingGenerator())
    builder.add_protocol(KeepingProtocol())
    actor = kelvara.ActorBuilder("alice")
    handle = builder.add_actor(actor)
    builder.set_observe_all_interval(1)
    simulator = builder.build()
    step = next(simulator)
    simulator.run_to_dict()
    fresh_time = kelvara.SimulationTime.block_range(0, 3, False)
    out = [metadata, wallet, wallet.holdings, iter(wallet.holdings), wallet.get_state(),
           kelvara.LPTokenUniv3("1", -1, 1, 0, "p", 0.0, 0.0, 0, 0), kelvara.StateERC721("1", "p"),
           kelvara.TxRequest("p", "s", "0x" + "00" * 20, {}), actor, handle, builder, simulator, step,
           fresh_time, kelvara.SpotOracleBuilder("USDC"), kelvara.fee.FeeModel.constant(1, "USDC"),
           kelvara.fee.GasPriceModel.constant(1.0), kelvara.tarvix.BlockNumberOrTimestamp.block_number(1),
           kelvara.execution_cost.ConstantDeviationEstimator(0.01), *kept.values(), *results()]
    return out


def results():
    """The data provider's result objects (their classes are in no module), made from rows by the
    test hooks."""
    from kelvara import _testing

    address = "0x" + "ab" * 20
    token = {"address": address, "name": "n", "symbol": "S", "decimals": 18, "verified": True}
    pool = {"token0": address, "token1": address, "token0_symbol": "A", "token1_symbol": "B", "token0_decimals": 18,
            "token1_decimals": 6, "created_at_timestamp": "2021-05-04T23:10:00Z", "created_at_block": 1,
            "fee_tier": 3000, "tick_spacing": 60}
    kinds = ["AllTokenColumns", "BlockInfoColumns", "UniswapV3PoolCallsRowDataColumns",
             "UniswapV3TokenPairPoolsRowDataColumns", "UniswapV3PoolExchangeRateRowDataColumns",
             "UniswapV3PoolLiquidityPositionsRowDataColumns"]
    columns = [_testing.tarvix_columns(kind, "[]") for kind in kinds]
    return [_testing.tarvix_token_info(json.dumps(token)), _testing.tarvix_pool_info(json.dumps(pool)),
            _testing.tarvix_slot0("2021-05-04T23:10:00Z", 1, 2, "3"), *columns, columns[0].describe()[0]]


def classes(instances):
    seen = {}
    for module in modules():
        for name in sorted(dir(module)):
            obj = getattr(module, name)
            if isinstance(obj, type) and obj.__module__.startswith(("kelvara", "builtins", "tarvix")):
                seen.setdefault(obj, None)
    for obj in instances:
        seen.setdefault(type(obj), None)
    return [cls for cls in seen if cls.__module__ != "builtins" or cls.__name__.startswith("HoldingsMap")]


def members(cls):
    """(name, callable, takes a receiver) for each callable member of the class's own namespace."""
    for attr in sorted(vars(cls)):
        raw = inspect.getattr_static(cls, attr)
        if isinstance(raw, property):
            for part in ("fget", "fset", "fdel"):
                if getattr(raw, part) is not None:
                    yield f"{attr}.{part}", getattr(raw, part), True
        elif isinstance(raw, (staticmethod, classmethod)):
            yield attr, getattr(cls, attr), False
        elif callable(raw) and attr not in ("__new__", "__init_subclass__", "__subclasshook__"):
            yield attr, raw, True


def attempt(fn, args):
    try:
        fn(*args)
    except Exception:  # every exception is an answer
        pass


def sweep(fn, receivers, values):
    """Calls `fn` with each receiver (none when `receivers` is None) and hostile arguments."""
    for head in [[]] if receivers is None else [[r] for r in receivers]:
        attempt(fn, head)
        for count in (1, 2, 3):
            for value in values:
                attempt(fn, head + [value] * count)
                attempt(fn, head + ["x"] * (count - 1) + [value])


def main():
    warnings.simplefilter("ignore")  # only the process's end counts here
    instances = real_instances()
    all_classes = classes(instances)
    blanks = [b for b in map(made_without_constructor, all_classes) if b is not None]
    values = [None, -1, 2**200, float("nan"), "x", "\udcff", b"\xff", bytearray(b"\x93"), [], {}, (1, 2),
              object(), Odd(), *blanks, *instances]
    foreign = [0, "x", b"", object(), Odd(), *blanks, *instances]
    few = [None, "x", b"\x90", 0]
    for module in modules():
        for name in sorted(dir(module)):
            obj = getattr(module, name)
            if name.startswith("_") or isinstance(obj, (type, types.ModuleType)) or not callable(obj):
                continue
            print(f"{module.__name__}.{name}", flush=True)
            sweep(obj, None, values)
    for cls in all_classes:
        print(cls.__qualname__, flush=True)
        sweep(cls, None, values)
        # Objects of other types and blanks of any class (this one's too), with a few arguments: the
        # receiver is checked first; then the class's own instances with every hostile argument.
        receivers = [r for r in foreign if not isinstance(r, cls) or any(r is b for b in blanks)]
        own = [i for i in instances if isinstance(i, cls)]
        for attr, fn, bound in members(cls):
            print(f"{cls.__qualname__}.{attr}", flush=True)
            if bound:
                sweep(fn, receivers, few)
                sweep(fn, own, values)
            else:
                sweep(fn, None, values)
    print("swept", flush=True)


if __name__ == "__main__":
    sys.exit(main())
