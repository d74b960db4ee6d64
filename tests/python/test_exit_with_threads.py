"""A program that ends while daemon threads are inside calls of the module that let the GIL go
(a market-data call waiting without it, Python code that a run, an iteration or a snapshot calls,
an argument's conversion through its own Python code, a first import) ends with its own exit
status: the interpreter's exit ends such a thread where it asks for the GIL back, and the module
parks it there instead of letting it unwind through its frames (which aborted the process:
"terminate called without an active exception", "Fatal Python error: PyGILState_Release", a
segmentation fault). The loops over whole calls run in twenty fresh processes, five at a time: where
the threads stand when the program ends varies from one to the next. The roads through Python code
that a call runs are reached for sure: that code tells the main thread it is there."""

import concurrent.futures
import subprocess
import sys
import textwrap

import pytest

# Two daemon threads loop over one call of the road named on the command line; the main thread
# lets them run for a while and ends the program with status 3.
CHILD = textwrap.dedent("""
    import sys, threading, time
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    road = sys.argv[1]

    class Counting:
        def id(self):
            return "counting"

        def next(self, clock, state, metrics):
            total = 0
            for i in range(500):
                total += i
            return [], clock.current_block() + 1

    def simulator(blocks):
        b = SimulatorBuilder(SimulationTime.block_range(0, blocks, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
        b.add_tx_generator(Counting())
        b.set_observe_all_interval(1)
        return b.build()

    def loop():
        if road == "token_info":
            provider = kelvara.tarvix.TarvixDataProvider()
            while True:
                provider.token_info("Ethereum", "WETH")
        elif road == "snapshot":
            sim = simulator(10)
            while True:
                kelvara.Simulator.from_json(sim.to_json())
        else:
            while True:
                sim = simulator(100_000)
                if road == "run":
                    sim.run()
                elif road == "run_to_dict":
                    sim.run_to_dict()
                else:
                    for observation in sim:
                        pass

    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    sys.exit(3)
""")


@pytest.mark.parametrize("road", ["token_info", "run", "iterate", "run_to_dict", "snapshot"])
def test_daemon_threads_inside_calls_leave_the_programs_exit_status_alone(road, tmp_path):
    # token_info is answered from the embedded tables: the service named is never asked.
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')
    env = {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache"), "PATH": "/usr/bin:/bin"}

    def run(_):
        proc = subprocess.run([sys.executable, "-c", CHILD, road], env=env, capture_output=True, text=True, timeout=120)
        return proc.returncode, proc.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        outcomes = list(pool.map(run, range(20)))
    assert outcomes == [(3, "")] * 20


# ---- a daemon thread inside Python code that a call of the module runs --------------------------

# The daemon thread makes the call given on the command line, in which the module runs Python code
# (a conversion protocol, a callback, an import) that signals and then stays until the program ends:
# sleeping (ended as it takes the GIL back) or spinning (ended as it waits for the GIL). The main
# thread ends the program with status 3 once the thread is there.
INSIDE = textwrap.dedent("""
    import builtins, copyreg, os, pickle, sys, threading, time, types
    import kelvara
    from kelvara import (ActorBuilder, ObservableDescription, SharedStateBuilder, SimulationTime, SimulatorBuilder,
                         SpotOracleBuilder, TokenMetadata, TxRequest, Wallet)

    entered = threading.Event()
    SPIN = sys.argv[2] == "spin"

    def stall(*_):
        entered.set()
        while True:
            if not SPIN:
                time.sleep(0.001)

    class Slow:
        # A number, a text and a sequence whose every conversion runs Python code.
        __float__ = __index__ = __str__ = __iter__ = __getitem__ = stall

        def __len__(self):
            return 1

    class SlowDict(dict):
        items = keys = values = __iter__ = __getitem__ = get = stall

    class SlowText:
        __str__ = stall

    MAIN = threading.get_ident()

    def stall_import(module):
        # Every import of the module, made already or not, runs Python code that stalls (in the
        # daemon thread: the main thread's imports go on).
        real = builtins.__import__

        def importing(name, *args, **kwargs):
            if name == module and threading.get_ident() != MAIN:
                stall()
            return real(name, *args, **kwargs)

        builtins.__import__ = importing

    def stalling(target, name):
        # Stands for `target` (a module, a class, an object): looking `name` up runs Python code
        # that stalls.
        class StandIn(types.ModuleType):
            def __getattribute__(self, attr):
                if attr == name and threading.get_ident() != MAIN:
                    stall()
                return getattr(target, attr)

        return StandIn("stand_in")

    def stall_module_attribute(module, name):
        sys.modules[module] = stalling(sys.modules[module], name)

    class Raising:
        def id(self):
            return "raising"

        def next(self, clock, state, metrics):
            raise ValueError("no")

    class StallImport:
        # Holds the first import of the named modules.
        def __init__(self, *names):
            self.names = names

        def find_spec(self, name, path=None, target=None):
            if name in self.names:
                stall()

    def slow_decimal():
        import decimal

        class SlowDecimal(decimal.Decimal):
            __str__ = stall

        return SlowDecimal("1")

    class Request:
        # A request that is no TxRequest: each attribute is read through Python code.
        protocol = source = sender = payload = order = property(stall)

    class Generator:
        def __init__(self, ident="gen"):
            self.ident = ident

        def id(self):
            return self.ident

        def next(self, clock, state, metrics):
            return [], clock.current_block() + 1

    class Observed:
        # An observable protocol whose observation is a Decimal subclass.
        def id(self):
            return "pyamm"

        def build_tx_payload(self, *args):
            pass

        def execute_tx(self, *args):
            pass

        def register(self, registration):
            registration.add_uniswap_v3_protocol("pyamm", "WETH", "USDC")

        def describe(self, registry):
            self.metric = registry.str_to_metric("pyamm.liquidity")
            return ObservableDescription(["pyamm"], [], [])

        def observe(self, requested, clock, state):
            return {self.metric: slow_decimal()}

    class Paying:
        # A protocol whose transaction takes an amount of the sender's wallet given by __index__.
        def id(self):
            return "pay"

        def build_tx_payload(self, source, sender, payload):
            return TxRequest("pay", source, sender, payload)

        def execute_tx(self, clock, state, tx):
            state.get_wallet(tx.sender).transfer_from("USDC", slow, "pay")

    class Asking:
        def id(self):
            return "asking"

        def next(self, clock, state, metrics):
            return [TxRequest.new_random("pay", "alice", None)], clock.current_block() + 1

    slow = Slow()

    def time_range(blocks=10):
        return SimulationTime.block_range(0, blocks, False)

    def spot():
        s = SpotOracleBuilder("USDC")
        s.add_gbm_process(3, time_range(), "WETH/USDC", 2000.0, 0.0, 0.5)
        return s

    def builder(blocks=10):
        b = SimulatorBuilder(time_range(blocks), SharedStateBuilder(spot()))
        b.set_observe_all_interval(1)
        return b

    def volatility():
        return kelvara.execution_cost.VolatilityEstimator.constant(0.1)

    def metadata():
        return {"ETH": TokenMetadata("Ether", "ETH", 18)}

    def wallet():
        return Wallet({"ETH": 5}, metadata(), [], "alice")

    def handle():
        return builder().add_actor(ActorBuilder("alice").with_balance("USDC", 1000))

    def run(*parts):
        b = builder()
        b.add_actor(ActorBuilder("alice").with_balance("USDC", 1000))
        for part in parts:
            (b.add_tx_generator if hasattr(part, "next") else b.add_protocol)(part)
        b.build().run()

    def road():
        exec(sys.argv[1], globals())

    threading.Thread(target=road, daemon=True).start()
    if not entered.wait(30):
        print("the call never reached the Python code", flush=True)
        sys.exit(4)
    sys.exit(3)
""")

# Parameters of the statistics functions that take a sequence of numbers; every other one takes a number.
SEQUENCES = {"normal", "antithetic", "values", "target", "control", "sorted", "returns", "benchmark", "prices", "a", "b"}


def statistics_roads():
    """Each function of the statistics submodules called with its required arguments: over numbers
    with a Python __float__ (or __index__), and over a Python sequence where it takes sequences."""
    import inspect

    import kelvara

    roads = {}
    for module in (kelvara.mc_stats, kelvara.risk_metrics, kelvara.calibration):
        for name in module.__all__:
            function = getattr(module, name)
            if isinstance(function, type):
                continue
            params = [p.name for p in inspect.signature(function).parameters.values() if p.default is p.empty]
            call = f"kelvara.{module.__name__}.{name}"
            numbers = ", ".join("[slow]" if p in SEQUENCES else "slow" for p in params)
            roads[f"{name}-numbers"] = f"{call}({numbers})"
            if params[0] in SEQUENCES:
                roads[f"{name}-sequence"] = f"{call}({', '.join(['slow'] * len(params))})"
    return roads


ROADS = {
    **statistics_roads(),
    # spot builder
    "gbm_seed": 'spot().add_gbm_process(slow, time_range(), "WETH/USDC", 2000.0, 0.0, 0.5)',
    "gbm_s0": 'spot().add_gbm_process(1, time_range(), "WETH/USDC", slow, 0.0, 0.5)',
    "ou_seed": 'spot().add_ou_process(slow, time_range(), "WETH/USDC", 2000.0, 0.0, 0.5)',
    "wgn_vol": 'spot().add_wgn_process(1, time_range(), "WETH/USDC", 2000.0, 0.0, slow)',
    "custom_timestamps": 'spot().add_custom_process("WETH/USDC", slow, [1.0])',
    "custom_path": 'spot().add_custom_process("WETH/USDC", [1], slow)',
    "with_config": 'spot().with_config(time_range(), SlowDict(spot_list=[]))',
    # simulator builder
    "observe_interval": "builder().set_observe_all_interval(slow)",
    "rng_seed": "builder().with_rng_seed(slow)",
    "tx_generator_id": "builder().add_tx_generator(Generator(SlowText()))",
    "factory_build": 'kelvara.implementations.UniswapV3NativeFactory().build("p", time_range(), '
                     'SharedStateBuilder(spot()), {"Custom": SlowDict(fee_tier=slow_decimal())})',
    # fee and execution-cost models
    "fee_constant": "kelvara.fee.FeeModel.constant(slow)",
    "fee_gas": "kelvara.fee.FeeModel.gas(slow, 1, 1)",
    "gas_price_constant": "kelvara.fee.GasPriceModel.constant(slow)",
    "gas_price_eip1559": "kelvara.fee.GasPriceModel.eip1559(slow, 1)",
    "almgren_chris": "kelvara.execution_cost.AlmgrenChrisEstimator(volatility(), slow, 1)",
    "constant_deviation": "kelvara.execution_cost.ConstantDeviationEstimator(slow)",
    "naive_slippage": "kelvara.execution_cost.NaiveSlippageEstimator(volatility(), slow)",
    "spread_fixed": "kelvara.execution_cost.SpreadEstimator.fixed(slow)",
    "spread_proportional": "kelvara.execution_cost.SpreadEstimator.proportional(slow)",
    "volatility_constant": "kelvara.execution_cost.VolatilityEstimator.constant(slow)",
    "volume_linear": "kelvara.execution_cost.VolumeImpactEstimator.linear(slow, 1)",
    "volume_power_law": "kelvara.execution_cost.VolumeImpactEstimator.power_law(slow, 1, 1)",
    "volume_square_root": "kelvara.execution_cost.VolumeImpactEstimator.square_root(slow, 1)",
    # position tokens, metadata, wallets
    "lp_token_tick": 'kelvara.LPTokenUniv3("1", slow, 10, 5, "p", 0.0, 0.0, 0, 0)',
    "lp_token_liquidity": 'kelvara.LPTokenUniv3("1", -10, 10, slow, "p", 0.0, 0.0, 0, 0)',
    "token_metadata": 'TokenMetadata("Ether", "ETH", slow)',
    "wallet_index": 'Wallet({"ETH": slow}, metadata(), [], "alice")',
    "wallet_decimal": 'Wallet({"ETH": slow_decimal()}, metadata(), [], "alice")',
    "wallet_text": 'Wallet({"ETH": SlowText()}, metadata(), [], "alice")',
    "wallet_holdings_dict": 'Wallet(SlowDict(ETH=slow), metadata(), [], "alice")',
    "wallet_erc721": 'Wallet({"ETH": 5}, metadata(), slow, "alice")',
    "transfer_to": 'wallet().transfer_to("ETH", slow)',
    "transfer_from": 'wallet().transfer_from("ETH", slow)',
    "enough_balance": 'wallet().has_enough_balance(slow, "ETH")',
    "actor_balance": 'ActorBuilder("alice").with_balance("ETH", slow_decimal())',
    "observable_description": "ObservableDescription(slow, [], [])",
    # actors
    "submit_tx": "handle().submit_tx(Request())",
    "submit_txs": "handle().submit_txs([Request()])",
    # inside a running simulation
    "observe": "run(Observed())",
    "execute_tx": "run(Paying(), Asking())",
    # first uses of modules
    "first_decimal": 'sys.meta_path.insert(0, StallImport("decimal")); ActorBuilder("a").with_balance("ETH", 1).get_wallet()',
    "first_datetime": 'sys.meta_path.insert(0, StallImport("datetime")); next(iter(builder().build())).time',
    "first_to_json": 'sys.meta_path.insert(0, StallImport("dill")); run_sim = builder(); '
                     'run_sim.add_tx_generator(Generator()); run_sim.build().to_json()',
    "first_pickling": 'sys.meta_path.insert(0, StallImport("kelvara._pickling")); run_sim = builder(); '
                      'run_sim.add_tx_generator(Generator()); run_sim.build().to_json()',
    "first_from_json": 'sys.meta_path.insert(0, StallImport("dill")); kelvara.Simulator.from_json(open(os.environ["SNAPSHOT"]).read())',
    # every import, and every lookup in a module, that the module makes (here when the module is
    # imported already), each on the call that makes it
    "wallet_pickle_import": 'w = wallet(); stall_import("copyreg"); pickle.dumps(w)',
    "wallet_pickle_slotnames": 'w = wallet(); stall_module_attribute("copyreg", "_slotnames"); pickle.dumps(w)',
    "wallet_pickle_newobj": 'w = wallet(); stall_module_attribute("copyreg", "__newobj__"); pickle.dumps(w)',
    "metadata_pickle": 't = TokenMetadata("Ether", "ETH", 18); stall_import("copyreg"); pickle.dumps(t)',
    "metric_pickle_import": 'import kelvara._testing; m = kelvara._testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), '
                            '("WETH", "USDC"), ()); stall_import("kelvara"); pickle.dumps(m)',
    "metric_pickle_class": 'import kelvara._testing; m = kelvara._testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), '
                           '("WETH", "USDC"), ()); stall_module_attribute("kelvara", "MetricName"); pickle.dumps(m)',
    "to_json_pickling": 'import kelvara._pickling; run_sim = builder(); run_sim.add_tx_generator(Generator()); run_sim = run_sim.build(); '
                        'stall_module_attribute("kelvara._pickling", "dumps_snapshot"); run_sim.to_json()',
    "from_json_pickling": 'import kelvara._pickling; text = open(os.environ["SNAPSHOT"]).read(); '
                          'stall_module_attribute("kelvara._pickling", "loads_snapshot"); kelvara.Simulator.from_json(text)',
    "factory_log_import": 'os.environ["KELVARA_LOG"] = "kelvara::implementations::uniswap_v3_native_factory=debug"; '
                          'kelvara.activate_log(); stall_import("pprint"); '
                          'kelvara.implementations.UniswapV3NativeFactory().build("p", time_range(), '
                          'SharedStateBuilder(spot()), {"Custom": {}})',
    "traceback_lookup": 'import traceback; stall_module_attribute("traceback", "format_exception"); run(Raising())',
    "main_thread_ident": 'main = threading.main_thread(); threading.main_thread = lambda: stalling(main, "ident"); '
                         'run(Generator())',
    "clock_utc": 'import datetime; datetime.timezone = stalling(datetime.timezone, "utc"); next(iter(builder().build())).time',
    "timestamp_utc": 'import datetime; t = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc); '
                     'datetime.timezone = stalling(datetime.timezone, "utc"); '
                     'kelvara.tarvix.BlockNumberOrTimestamp.timestamp(t)',
}


@pytest.fixture(scope="module")
def snapshot_file(tmp_path_factory):
    """A snapshot holding a Python generator, made in a process of its own (which imports dill)."""
    program = textwrap.dedent("""
        import sys
        from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

        class Generator:
            def id(self):
                return "gen"

            def next(self, clock, state, metrics):
                return [], clock.current_block() + 1

        b = SimulatorBuilder(SimulationTime.block_range(0, 10, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
        b.add_tx_generator(Generator())
        sys.stdout.write(b.build().to_json())
    """)
    path = tmp_path_factory.mktemp("snapshot") / "snapshot.json"
    path.write_text(subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True).stdout)
    return path


@pytest.mark.parametrize("road", ROADS)
def test_a_daemon_thread_inside_python_code_of_a_call_leaves_the_programs_exit_status_alone(road, snapshot_file):
    env = {"PATH": "/usr/bin:/bin", "SNAPSHOT": str(snapshot_file)}
    outcomes = []
    for stall in ("sleep", "spin") * 2:
        proc = subprocess.run([sys.executable, "-c", INSIDE, ROADS[road], stall], env=env, capture_output=True,
                              text=True, timeout=120)
        outcomes.append((stall, proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:]))
    assert outcomes == [("sleep", 3, "", ""), ("spin", 3, "", "")] * 2


def test_every_import_of_the_module_goes_through_the_guarded_calls():
    # An import runs Python code (an import hook, a replaced __import__, a module's first run), so a
    # thread ended inside it must be parked: the module's sources import through pycode::import and
    # pycode::module_attr alone. The test hooks' own module links none of the module's code.
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python"
    direct = re.compile(r"\bimport_\s*\(|\bPyImport_Import\w*\s*\(")
    exempt = {"gil.hpp", "testing/testing_module.cpp"}
    sources = [p for p in sorted(root.rglob("*")) if p.suffix in (".cpp", ".hpp")]
    assert sources
    found = [f"{p.relative_to(root)}:{n}: {line.strip()}" for p in sources if str(p.relative_to(root)) not in exempt
             for n, line in enumerate(p.read_text().splitlines(), 1) if direct.search(line)]
    assert found == []
