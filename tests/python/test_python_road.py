"""The road of a simulation built from Python: fees charged in whole raw units, snapshots of objects
defined in a script's __main__ resumed by another script, bit-exact resume with fee and
execution-cost models, reference cycles through queued payloads collected, tracebacks printed as
lines, the model classes pickled and copied, and the messages of refused starting balances."""

import copy
import decimal
import gc
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from kelvara import ActorBuilder, TxRequest
from sim_support import actor, builder

HERE = os.path.dirname(os.path.abspath(__file__))
fee, ec = kelvara.fee, kelvara.execution_cost


def run_script(path, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, str(path), *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc


# ---- fees ----------------------------------------------------------------------------------------

class BalanceReader:
    """A Python protocol that reads its sender's balance (as an int of raw units) at every request."""

    def __init__(self):
        self.balances = []

    def id(self):
        return "reader"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("reader", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        wallet = state.get_wallet(tx.sender)
        self.balances.append((wallet.get_balance_of("USDC"), wallet.get_balance_of("WETH")))


class EveryBlock:
    def id(self):
        return "every_block"

    def next(self, clock, state, metrics):
        return [TxRequest.new_random("reader", "alice", None)], clock.current_block() + 1


def gas_fee(gas_units, base, tip, eth_usd, token):
    """The gas fee in token units, computed as the model does (Python floats), for the reference."""
    eth = ((base + tip) * float(gas_units)) * 1e-9
    return eth if token in ("ETH", "WETH") else eth * eth_usd


@pytest.mark.parametrize("model, token, decimals, amount", [
    (fee.FeeModel.gas(150000, fee.GasPriceModel.eip1559(13.7, 1.3), 1834.25), "USDC", 6,
     gas_fee(150000, 13.7, 1.3, 1834.25, "USDC")),
    (fee.FeeModel.constant(0.1234567), "USDC", 6, 0.1234567),
    (fee.FeeModel.constant(1.5), "USDC", 6, 1.5),
    (fee.FeeModel.constant(1e-9), "USDC", 6, 1e-9),
    (fee.FeeModel.gas(21000, fee.GasPriceModel.constant(13.37), 2000.0, "WETH"), "WETH", 18,
     gas_fee(21000, 13.37, 0.0, 2000.0, "WETH")),
], ids=["gas-usdc", "constant-fraction", "constant-whole", "constant-tiny", "gas-weth"])
def test_a_fee_is_charged_in_whole_raw_units_rounded_up(model, token, decimals, amount):
    b = builder(5, 1)
    b.add_actor(ActorBuilder("alice").with_balance("USDC", 1_000_000).with_balance("WETH", 10))
    reader = BalanceReader()
    b.add_protocol(reader)
    b.add_tx_generator(EveryBlock())
    b.set_fee_model("reader", model)
    sim = b.build()
    sim.run()
    # The charge: the fee's decimal digits times 10^decimals, rounded up (Python's decimal as reference).
    charge = math.ceil(decimal.Decimal(repr(amount)) * 10**decimals)
    assert charge >= amount * 10**decimals
    start = {"USDC": 1_000_000 * 10**6, "WETH": 10 * 10**18}
    column = 0 if token == "USDC" else 1
    seen = [balances[column] for balances in reader.balances]
    # Every block's request ran (none skipped by a balance that could not be read), each after the
    # fees of the ones before.
    assert seen == [start[token] - i * charge for i in range(6)]
    wallet = json.loads(sim.to_json())["inner"]["shared_state"]["address_book"]
    held = wallet["wallets"][wallet["actor_addrs"]["alice"]]["holdings"][token]["value"]
    assert decimal.Decimal(held) == start[token] - 6 * charge


def test_set_fee_model_states_the_rounding_rule():
    doc = kelvara.SimulatorBuilder.set_fee_model.__doc__
    assert "whole raw units" in doc and "rounded up" in doc and "never pays less" in doc


# ---- snapshots of objects defined in a script's __main__ ----------------------------------------

SAVING = '''
import sys
import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

STEP = 3           # module globals the protocol and the generator refer to
PROTOCOL = "counter"

class Counter:
    def __init__(self):
        self.count = 0
    def id(self):
        return PROTOCOL
    def build_tx_payload(self, source, sender, payload):
        return TxRequest(PROTOCOL, source, sender, payload)
    def execute_tx(self, clock, state, tx):
        self.count += tx.payload

def clicks(block):
    return [TxRequest.new_random(PROTOCOL, "alice", STEP)]

class Clicker:
    def id(self):
        return "clicker"
    def next(self, clock, state, metrics):
        return clicks(clock.current_block()), clock.current_block() + 1

time = SimulationTime.block_range(0, 40, False)
spot = SpotOracleBuilder("USDC")
spot.add_gbm_process(1, time, "WETH/USDC", 2000.0, 0.0, 0.5)
b = SimulatorBuilder(time, SharedStateBuilder(spot))
b.add_actor(ActorBuilder("alice").with_balance("USDC", 10))
b.add_protocol(Counter())
b.add_tx_generator(Clicker())
b.set_observe_all_interval(1)
sim = b.build()
mode, path = sys.argv[1], sys.argv[2]
if mode == "save":
    for _ in range(int(sys.argv[3])):
        next(sim)
    with open(path, "w") as f:
        f.write(sim.to_json())
else:
    sim.run()
    print(sim.get_py_protocol(PROTOCOL).count)
'''

RESUMING = '''
import sys
import kelvara

with open(sys.argv[1]) as f:
    sim = kelvara.Simulator.from_json(f.read())
sim.run()
print(sim.get_py_protocol("counter").count)
'''


def test_objects_defined_in_main_resume_in_a_process_running_another_script(tmp_path):
    saving, resuming = tmp_path / "saving.py", tmp_path / "resuming.py"
    saving.write_text(SAVING)
    resuming.write_text(RESUMING)
    snapshot = tmp_path / "sim.json"
    whole = int(run_script(saving, "whole", snapshot).stdout)
    assert whole == 3 * 41
    run_script(saving, "save", snapshot, 17)
    # The resuming script defines none of the names the pickled functions refer to.
    assert int(run_script(resuming, snapshot).stdout) == whole


# ---- bit-exact resume with fee and execution-cost models ----------------------------------------

@pytest.mark.parametrize("cut", [1, 150, 333])
def test_a_run_with_models_resumes_bit_for_bit_in_a_fresh_process(cut, tmp_path):
    script = os.path.join(HERE, "resume_market.py")
    snapshot = tmp_path / "sim.json"
    uninterrupted = json.loads(run_script(script, "save", cut, snapshot).stdout)
    resumed = json.loads(run_script(script, "resume", cut, snapshot).stdout)
    assert sorted(resumed) == sorted(uninterrupted)
    assert "lp.eth_usdc.static_ptf_value" in resumed
    differing = [metric for metric in uninterrupted if resumed[metric] != uninterrupted[metric]]
    assert differing == []
    assert len(resumed["lp.eth_usdc.static_ptf_value"][0]) == 400 + 1 - cut


# ---- reference cycles through Python payloads ---------------------------------------------------

class Payload:
    pass


def queued_through_a_handle():
    """simulator -> actor queue -> payload -> simulator, and handle -> queue -> payload -> handle."""
    b = builder(5, 1)
    handle = b.add_actor(actor("alice", USDC=100))
    sim = b.build()
    payload = Payload()
    handle.submit_tx(TxRequest.new_random("nowhere", "alice", payload))
    payload.simulator, payload.handle = sim, handle
    return payload


def queued_in_the_builder():
    """builder -> actor queue -> payload -> builder."""
    b = builder(5, 1)
    handle = b.add_actor(actor("alice", USDC=100))
    payload = Payload()
    handle.submit_tx(TxRequest.new_random("nowhere", "alice", payload))
    payload.builder = b
    return payload


def in_a_request():
    """request -> payload -> request."""
    payload = Payload()
    payload.request = TxRequest("nowhere", "alice", "0x" + "00" * 20, payload)
    return payload


def in_a_copied_simulator():
    """Both a simulator and its deep copy hold the queue; the payload refers to both."""
    b = builder(5, 1)
    handle = b.add_actor(actor("alice", USDC=100))
    sim = b.build()
    payload = Payload()
    handle.submit_tx(TxRequest.new_random("nowhere", "alice", payload))
    payload.simulators = [sim, copy.deepcopy(sim)]
    return payload


@pytest.mark.parametrize("make", [queued_through_a_handle, queued_in_the_builder, in_a_request, in_a_copied_simulator])
def test_cycles_through_a_queued_payload_are_collected(make):
    gc.collect()
    gone = weakref.ref(make())
    gc.collect()
    assert gone() is None


def test_a_payload_still_queued_for_a_live_simulator_is_kept():
    b = builder(5, 1)
    handle = b.add_actor(actor("alice", USDC=100))
    sim = b.build()
    payload = Payload()
    payload.handle = handle
    payload.note = "kept"
    handle.submit_tx(TxRequest.new_random("nowhere", "alice", payload))
    kept = weakref.ref(payload)
    del payload, handle
    gc.collect()
    assert kept() is not None and kept().note == "kept"
    assert kept().handle.pending_tx_count() == 1
    del sim


def test_no_leak_is_reported_at_exit(tmp_path):
    script = tmp_path / "cycles.py"
    script.write_text(textwrap.dedent('''
        import test_python_road as road
        keep = [road.queued_through_a_handle(), road.queued_in_the_builder(), road.in_a_request(),
                road.in_a_copied_simulator()]
        print("done")
    '''))
    proc = run_script(script)
    assert proc.stdout.strip() == "done"
    assert "leak" not in proc.stderr, proc.stderr


# ---- a failing generator's traceback ------------------------------------------------------------

class Failing:
    def id(self):
        return "failing"

    def next(self, clock, state, metrics):
        raise ValueError("boom")


def test_a_failing_generators_traceback_is_printed_as_lines():
    b = builder(3, 1)
    b.add_tx_generator(Failing())
    sim = b.build()
    with pytest.raises(Exception) as info:
        sim.run()
    text = str(info.value)
    assert "Generic error: Error binding: ValueError: boom\n" in text
    lines = text.splitlines()
    assert "Traceback (most recent call last):" in lines
    assert 'raise ValueError("boom")' in [line.strip() for line in lines]
    assert "\\n" not in text


# ---- the type of a step ---------------------------------------------------------------------------

def test_single_step_observables_is_a_module_attribute():
    sim = builder(3, 1).build()
    assert type(next(sim)) is kelvara.SingleStepObservables
    assert "SingleStepObservables" not in kelvara.__all__


# ---- refused starting balances -------------------------------------------------------------------

@pytest.mark.parametrize("amount, shown, what", [
    (float("nan"), "nan", "not a number"),
    (decimal.Decimal("NaN"), "NaN", "not a number"),
    ("nan", "nan", "not a number"),
    (float("inf"), "inf", "not a finite number"),
    (float("-inf"), "-inf", "not a finite number"),
])
def test_a_starting_balance_that_is_no_number_is_named(amount, shown, what):
    with pytest.raises(ValueError) as info:
        ActorBuilder("alice").with_balance("USDC", amount)
    assert str(info.value) == f"the initial balance of USDC must be a number of at least 0, got {shown}: {what}"


# ---- the model classes pickle and copy ------------------------------------------------------------

MODELS = [
    fee.FeeModel.gas(150000, fee.GasPriceModel.eip1559(13.7, 1.3), 1834.25),
    fee.FeeModel.constant(float("nan"), "ETH"),
    fee.GasPriceModel.constant(3.5),
    fee.GasPriceModel.eip1559(30, 2),
    ec.SpreadEstimator.none(),
    ec.SpreadEstimator.proportional(0.3),
    ec.VolatilityEstimator.constant(0.6),
    ec.VolumeImpactEstimator.square_root(0.1, 1e6),
    ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.6), volume_impact=ec.VolumeImpactEstimator.linear(1, 2),
                              noise_sigma=0.002),
    ec.AlmgrenChrisEstimator(ec.VolatilityEstimator.constant(0.1), 1.5, float("inf")),
    ec.ConstantDeviationEstimator(-0.01),
    ec.UniswapV3NativeTxTransformer(False),
    ec.ExecutionCostModel.uniswap_naive(ec.NaiveSlippageEstimator(ec.VolatilityEstimator.constant(0.2)), True),
    ec.ExecutionCostModel.uniswap_constant(ec.ConstantDeviationEstimator(0.01), False),
]


@pytest.mark.parametrize("model", MODELS, ids=[type(m).__name__ for m in MODELS])
@pytest.mark.parametrize("how", [lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_model_objects_pickle_and_copy_with_their_settings(model, how):
    twin = how(model)
    assert type(twin) is type(model) and twin is not model
    assert kelvara._testing.model_form(twin) == kelvara._testing.model_form(model)


class FeeHolder:
    """A Python protocol holding model objects, saved in a snapshot."""

    def __init__(self):
        self.models = [fee.FeeModel.constant(0.5), ec.ExecutionCostModel.uniswap_constant(
            ec.ConstantDeviationEstimator(0.02), True)]

    def id(self):
        return "holder"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("holder", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        pass


def test_a_protocol_holding_models_is_saved_and_read_back():
    b = builder(3, 1)
    b.add_protocol(FeeHolder())
    sim = b.build()
    read = kelvara.Simulator.from_json(sim.to_json())
    models = read.get_py_protocol("holder").models
    assert [kelvara._testing.model_form(m) for m in models] == \
        [kelvara._testing.model_form(m) for m in sim.get_py_protocol("holder").models]
