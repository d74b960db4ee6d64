"""The road of a simulation built from Python: fees charged in whole raw units, snapshots of objects
defined in a script's __main__ resumed by another script (Wallet and TokenMetadata subclasses
included), a protocol's own tokens, bit-exact resume with fee and execution-cost models, reference
cycles through queued payloads and through wallets collected, no leak report for a daemon thread at
exit, tracebacks printed as lines, the model classes pickled and copied, the messages of refused
starting balances, and arguments that only look right."""

import copy
import decimal
import gc
import json
import math
import os
import pickle
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from kelvara import ActorBuilder, TxRequest
from kelvara_errors import PyWalletError
from needs import optional_module
from sim_support import POOL_CONFIG, Recorder, actor, builder, environment

HERE = os.path.dirname(os.path.abspath(__file__))
fee, ec = kelvara.fee, kelvara.execution_cost
np = optional_module("the rows with numpy's values", "numpy")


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


# The guide's pattern: a protocol whose wallets are of a Wallet subclass carrying TokenMetadata
# subclass objects, all three classes defined in the script's __main__.
ACCOUNTS = """
import json
import sys

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

RAW = 10**6  # raw units of one USDC


class Position(kelvara.TokenMetadata):
    def __init__(self, *args, rate):
        super().__init__(*args)
        self.rate = rate


class Account(kelvara.Wallet):
    pass


class Bank:
    # Makes the sender's wallet an Account on its first deposit, then moves USDC into cUSDC.
    def __init__(self):
        self.interest, self.opened = 0.0, []

    def id(self):
        return "bank"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("bank", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        wallet = state.get_wallet(tx.sender)
        if not isinstance(wallet, Account):
            metadata = {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6),
                        "cUSDC": Position("cUSDC", "cUSDC", 6, rate=0.02)}
            wallet = Account({"USDC": wallet.get_balance_of("USDC"), "cUSDC": 0}, metadata, [], "alice")
            wallet.opened = clock.current_block()
        wallet.transfer_from("USDC", tx.payload, "deposit")
        wallet.transfer_to("cUSDC", tx.payload, "deposit")
        self.interest += tx.payload * wallet.get_py_metadata("cUSDC").rate
        self.opened.append(wallet.opened)
        state.insert_wallet(tx.sender, wallet)


class Depositor:
    def id(self):
        return "depositor"

    def next(self, clock, state, metrics):
        return [TxRequest.new_random("bank", "alice", clock.current_block() * RAW)], clock.current_block() + 1


time = SimulationTime.block_range(0, 30, False)
spot = SpotOracleBuilder("USDC")
spot.add_gbm_process(1, time, "WETH/USDC", 2000.0, 0.0, 0.5)
b = SimulatorBuilder(time, SharedStateBuilder(spot))
b.add_actor(ActorBuilder("alice").with_balance("USDC", 1_000))
b.add_protocol(Bank())
b.add_tx_generator(Depositor())
b.set_observe_all_interval(1)
sim = b.build()
mode, path = sys.argv[1], sys.argv[2]
if mode == "save":
    for _ in range(int(sys.argv[3])):
        next(sim)
    with open(path, "w") as f:
        f.write(sim.to_json())
else:
    if mode == "resume":  # this script reading its own snapshot
        with open(path) as f:
            sim = kelvara.Simulator.from_json(f.read())
    series = {k: [str(v) for v in s["values"]] for k, s in sim.run_to_dict().items()}
    bank = sim.get_py_protocol("bank")
    print(json.dumps({"interest": bank.interest, "opened": bank.opened, "series": series}))
"""

RESUMING_ACCOUNTS = """
import json
import sys

import kelvara

with open(sys.argv[1]) as f:
    sim = kelvara.Simulator.from_json(f.read())
series = {k: [str(v) for v in s["values"]] for k, s in sim.run_to_dict().items()}
bank = sim.get_py_protocol("bank")
print(json.dumps({"interest": bank.interest, "opened": bank.opened, "series": series}))
"""


def test_the_guides_account_and_position_protocol_resumes_in_another_process(tmp_path):
    saving, resuming = tmp_path / "accounts.py", tmp_path / "resuming.py"
    saving.write_text(ACCOUNTS)
    resuming.write_text(RESUMING_ACCOUNTS)
    snapshot = tmp_path / "sim.json"
    whole = json.loads(run_script(saving, "whole", snapshot).stdout)
    # The account is opened once, at the first deposit, and read back as an Account at every later one.
    assert whole["opened"] == [0] * 31 and whole["interest"] == sum(range(31)) * 10**6 * 0.02
    run_script(saving, "save", snapshot, 12)
    # Read by another script, which defines none of the classes, and by the saving script itself.
    for resumed in (json.loads(run_script(resuming, snapshot).stdout),
                    json.loads(run_script(saving, "resume", snapshot).stdout)):
        assert resumed["opened"] == whole["opened"] and resumed["interest"] == whole["interest"]
        assert {k: v[-len(resumed["series"][k]):] for k, v in whole["series"].items()} == resumed["series"]
        assert len(resumed["series"]["alice.all.total_holding"]) == 31 - 12


# A resuming script whose __main__ defines its own class of a stored class's name: the namesake is
# never taken for the stored class (the wallets, the protocol and its code keep the stored classes).
NAMESAKES = {
    "a Wallet subclass of another definition": "class Account(kelvara.Wallet):\n    def extra(self):\n"
                                               "        return 1\n",
    "a class that is no Wallet": "class Account:\n    pass\n",
    "the protocol's class with other code": "class Bank:\n    def execute_tx(self, clock, state, tx):\n"
                                            "        raise RuntimeError('not the stored protocol')\n",
}


@pytest.mark.parametrize("namesake", NAMESAKES.values(), ids=NAMESAKES.keys())
def test_a_namesake_in_the_resuming_script_is_not_swapped_for_the_stored_class(namesake, tmp_path):
    saving, resuming = tmp_path / "accounts.py", tmp_path / "resuming.py"
    saving.write_text(ACCOUNTS)
    resuming.write_text("import kelvara\n\n" + namesake + RESUMING_ACCOUNTS)
    snapshot = tmp_path / "sim.json"
    whole = json.loads(run_script(saving, "whole", snapshot).stdout)
    run_script(saving, "save", snapshot, 12)
    resumed = json.loads(run_script(resuming, snapshot).stdout)
    assert resumed["opened"] == whole["opened"] and resumed["interest"] == whole["interest"]
    assert {k: v[-len(resumed["series"][k]):] for k, v in whole["series"].items()} == resumed["series"]


def test_one_stored_class_carried_by_several_pickles_reads_back_as_one_class(tmp_path):
    # A protocol and a generator naming the same class of __main__ each carry it in their pickle.
    (tmp_path / "w.py").write_text(textwrap.dedent("""
        import sys, kelvara, kelvara._pickling as p
        class Account(kelvara.Wallet):
            pass
        class Opener:
            def make(self):
                return Account({}, {}, [], "a")
        class Checker:
            def check(self, wallet):
                return isinstance(wallet, Account)
        sys.stdout.write(" ".join(p.dumps_snapshot(o).hex() for o in (Opener(), Checker())))
        """))
    (tmp_path / "r.py").write_text(textwrap.dedent("""
        import sys, kelvara._pickling as p
        opener, checker = (p.loads_snapshot(bytes.fromhex(h)) for h in sys.argv[1:])
        print(checker.check(opener.make()))
        """))
    written = run_script(tmp_path / "w.py").stdout.split()
    assert run_script(tmp_path / "r.py", *written).stdout.strip() == "True"


# Reads a snapshot again and again, as a long-lived process resuming many saved runs does: how many
# classes of each name of __main__ are alive, after a first few reads and after many more, and how
# many memory blocks the interpreter allocated in between.
REREADING = """
import collections, gc, json, sys
import kelvara

with open(sys.argv[1]) as f:
    text = f.read()


def read(times):
    for _ in range(times):
        kelvara.Simulator.from_json(text)
    gc.collect()
    return collections.Counter(o.__qualname__ for o in gc.get_objects()
                               if isinstance(o, type) and o.__module__ == "__main__")


first = read(10)
blocks = sys.getallocatedblocks()
later = read(int(sys.argv[2]))
print(json.dumps({"first": first, "later": later, "growth": sys.getallocatedblocks() - blocks}))
"""


def test_reading_a_snapshot_again_and_again_keeps_one_class_per_stored_class(tmp_path):
    saving, rereading = tmp_path / "accounts.py", tmp_path / "rereading.py"
    saving.write_text(ACCOUNTS)
    rereading.write_text(REREADING)
    snapshot = tmp_path / "sim.json"
    run_script(saving, "save", snapshot, 12)
    out = json.loads(run_script(rereading, snapshot, 5000).stdout)
    assert out["first"] == {"Account": 1, "Bank": 1, "Depositor": 1, "Position": 1}
    assert out["later"] == out["first"]
    # About a thousand blocks of caches warming up; a class kept at each read would be hundreds of
    # thousands.
    assert out["growth"] < 20_000, out["growth"]


# A saving script whose protocol, generator or pending payload is of a class of its module task_b,
# which the tests' own process cannot import.
TASK_B = """
from kelvara import TxRequest


class Task:
    def id(self):
        return "task"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("task", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        pass


class Steps:
    def id(self):
        return "steps"

    def next(self, clock, state, metrics):
        return [], clock.current_block() + 1


class Order:
    pass
"""

SAVING_TASK_B = """
import sys
import task_b
from kelvara import TxRequest
from sim_support import Recorder, actor, builder

which, path = sys.argv[1], sys.argv[2]
b = builder(5, 1)
alice = b.add_actor(actor("alice", USDC=10))
b.add_protocol(task_b.Task() if which == "protocol" else Recorder("task"))
if which == "generator":
    b.add_tx_generator(task_b.Steps())
sim = b.build()
if which == "payload":
    alice.submit_tx(TxRequest.new_random("task", "alice", task_b.Order()))
with open(path, "w") as f:
    f.write(sim.to_json())
"""

CLASSES_RULE = ("the classes of saved Python objects must be defined in the saving script or in a module the reading "
                "process can import")


def protocol_as_array(tree, id_text="task"):
    binding = tree["inner"]["shared_state"]["protocols"]["task"]
    form = binding["ProtocolBinding"]
    binding["ProtocolBinding"] = [form["inner"], id_text, form["is_observable"]]


@pytest.mark.parametrize("which, change, stored", [
    ("protocol", None, "protocol `task`"),
    ("protocol", protocol_as_array, "protocol `task`"),
    ("protocol", lambda tree: protocol_as_array(tree, "9 task"), "a stored protocol"),
    ("generator", None, "generator `steps`"),
    ("payload", None, "the payload of a pending request"),
])
def test_a_stored_class_of_a_module_the_reader_cannot_import_names_the_object_and_the_module(which, change, stored,
                                                                                             tmp_path):
    saving = tmp_path / "saving"
    saving.mkdir()
    (saving / "task_b.py").write_text(TASK_B)
    (saving / "save.py").write_text(SAVING_TASK_B)
    snapshot = tmp_path / "sim.json"
    run_script(saving / "save.py", which, snapshot)
    tree = json.loads(snapshot.read_text())
    if change is not None:
        change(tree)
    # Read here, where task_b cannot be imported.
    with pytest.raises(Exception) as raised:
        kelvara.Simulator.from_json(json.dumps(tree))
    assert type(raised.value).__name__ == "JsonError"
    lines = str(raised.value).splitlines()
    assert lines[0] == (f"Error json: {stored} needs the module `task_b` ({CLASSES_RULE}): "
                        "Error binding: ModuleNotFoundError: No module named 'task_b'")
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-2] == "ModuleNotFoundError: No module named 'task_b'"


# Where the stored class did not travel with the snapshot, a wallet's class is looked up in the
# reader's __main__ and taken only when its definition is the stored one.
WRITE_ACCOUNT = """
import sys, kelvara, kelvara._pickling
class Account(kelvara.Wallet):
    def rate(self):
        return 2
wallet = Account({"USDC": 5}, {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, [], "alice")
sys.stdout.write(kelvara._pickling.dumps_object(type(wallet)).hex())
"""


@pytest.mark.parametrize("reader, outcome", [
    ("class Account(kelvara.Wallet):\n    def rate(self):\n        return 2\n", "Account True"),
    ("class Account(kelvara.Wallet):\n    def rate(self):\n        return 3\n",
     "TypeError: the class Account of __main__ is not the class Account the object was stored with"),
    ("", "AttributeError: Can't get attribute 'Account'"),
])
def test_a_stored_class_is_read_back_only_with_its_own_definition(reader, outcome, tmp_path):
    (tmp_path / "w.py").write_text(WRITE_ACCOUNT)
    data = run_script(tmp_path / "w.py").stdout
    (tmp_path / "r.py").write_text("import pickle, sys, kelvara\n" + reader + textwrap.dedent("""
        try:
            cls = pickle.loads(bytes.fromhex(sys.argv[1]))
            print(cls.__name__, cls is sys.modules["__main__"].Account)
        except Exception as e:
            print(f"{type(e).__name__}: {e}")
        """))
    assert run_script(tmp_path / "r.py", data).stdout.startswith(outcome)


# A script's protocol inserting a wallet whose class, or whose metadata object's class, is defined
# inside a function: the insert is refused and stores nothing, and the address stays usable.
LOCAL_CLASSES = """
import sys
import kelvara
from sim_support import actor, builder

ADDR = "0x" + "22" * 20
seen = []


def local_classes():
    class Account(kelvara.Wallet):
        pass

    class Position(kelvara.TokenMetadata):
        pass

    return Account, Position


Account, Position = local_classes()
WALLETS = {"wallet": lambda: Account({"USDC": 1}, {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, [], "a"),
           "metadata": lambda: kelvara.Wallet({"USDC": 1}, {"USDC": Position("u", "USDC", 6)}, [], "a")}


class Bank:
    def id(self):
        return "bank"

    def build_tx_payload(self, source, sender, payload):
        return kelvara.TxRequest("bank", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        try:
            state.insert_wallet(ADDR, WALLETS[sys.argv[1]]())
            seen.append("stored")
        except Exception as e:
            seen.append(f"{type(e).__name__}: {e}")
        seen.append(repr(state.get_wallet(ADDR)))
        state.insert_wallet(ADDR, kelvara.Wallet({"USDC": 2}, {"USDC": kelvara.TokenMetadata("u", "USDC", 6)}, [], "b"))
        seen.append(state.get_wallet(ADDR).get_balance_of("USDC"))


class Once:
    def __init__(self):
        self.sent = False

    def id(self):
        return "once"

    def next(self, clock, state, metrics):
        sent, self.sent = self.sent, True
        return [] if sent else [kelvara.TxRequest.new_random("bank", "alice", {"name": "open", "args": {}})], None


b = builder(1, 1)
b.add_actor(actor("alice", USDC=1))
b.add_protocol(Bank())
b.add_tx_generator(Once())
b.build().run()
print(repr(seen))
"""


@pytest.mark.parametrize("kind, local", [("wallet", "local_classes.<locals>.Account"),
                                         ("metadata", "local_classes.<locals>.Position")])
def test_a_wallet_with_a_class_defined_in_a_function_is_refused_and_stores_nothing(kind, local, tmp_path):
    script = tmp_path / "local_classes.py"
    script.write_text(LOCAL_CLASSES)
    refused, before, after = eval(run_script(script, kind).stdout)  # noqa: S307 - the list of our own script
    assert refused.startswith("PyWalletError: wallet: Serialization error: ")
    assert refused.endswith(f"cannot be pickled: AttributeError: Can't pickle local object "
                            f"'{local}'")
    assert (before, after) == ("None", 2)


# A protocol's own tokens, as the guide shows them: a wallet at an address no actor has.
VAULT = "0x" + "00" * 19 + "01"


class Vault:
    def id(self):
        return "vault"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("vault", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        vault = state.get_wallet(VAULT) or kelvara.Wallet({"USDC": 0}, {"USDC": kelvara.TokenMetadata(
            "USD Coin", "USDC", 6)}, [], "vault")
        user = state.get_wallet(tx.sender)
        vault.transfer_to("USDC", tx.payload, "deposit")  # credited first: a short user undoes it
        state.insert_wallet(VAULT, vault)
        user.transfer_from("USDC", tx.payload, "deposit")
        state.insert_wallet(tx.sender, user)


class Depositing:
    def id(self):
        return "depositing"

    def next(self, clock, state, metrics):
        # 40 USDC a block from a wallet of 100: the third deposit is refused.
        return [TxRequest.new_random("vault", "alice", 40 * 10**6)], clock.current_block() + 1


def test_a_protocol_keeps_its_own_tokens_in_a_wallet_of_its_own():
    b = builder(4, 4)
    b.add_actor(actor("alice", USDC=100))
    b.add_protocol(Vault())
    b.add_tx_generator(Depositing())
    sim = b.build()
    results = sim.run_to_dict()
    assert results['alice.all.wallet_holdings:{token="USDC"}']["values"][-1] == 20.0
    wallets = json.loads(sim.to_json())["inner"]["shared_state"]["address_book"]["wallets"]
    vault = next(w for address, w in wallets.items() if address.lower() == VAULT)
    assert float(vault["holdings"]["USDC"]["value"]) == 80 * 10**6  # two deposits; the third undone
    assert not any(metric.startswith("vault.") for metric in results)  # no actor: no per-actor metrics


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


CYCLES = """
import gc
import weakref

import kelvara

class Position(kelvara.TokenMetadata):
    pass

class Account(kelvara.Wallet):
    pass

def cycle(cls):
    # wallet -> its metadata object -> the wallet (and, for a subclass, -> its holdings view -> it)
    position = Position("Position", "pUSDC", 6)
    wallet = cls({"pUSDC": 1}, {"pUSDC": position}, [], "alice")
    position.wallet = wallet
    if cls is Account:
        wallet.view = wallet.holdings
    return weakref.ref(position)

gc.collect()
refs = [cycle(Wallet) for _ in range(500)] + [cycle(Account) for _ in range(500)]
gc.collect()
print(sum(ref() is not None for ref in refs))
""".replace("cycle(Wallet)", "cycle(kelvara.Wallet)")


def test_wallet_and_metadata_cycles_are_collected_without_a_leak_report(tmp_path):
    script = tmp_path / "wallet_cycles.py"
    script.write_text(CYCLES)
    proc = run_script(script)
    assert proc.stdout.strip() == "0"
    assert "leak" not in proc.stderr, proc.stderr


DAEMON = """
import ctypes
import sys
import threading
import time

import kelvara

def usdc():
    return kelvara.Wallet({}, {}, [], "alice")

def hold():
    wallet = usdc()
    started.set()
    time.sleep(600)

started = threading.Event()
if sys.argv[1] == "daemon":
    threading.Thread(target=hold, daemon=True).start()
    started.wait()
else:  # a wallet that nothing will ever release
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(usdc()))
print("done")
"""


def test_a_daemon_thread_alive_at_exit_is_no_leak_but_a_true_leak_is_reported(tmp_path):
    script = tmp_path / "daemon.py"
    script.write_text(DAEMON)
    assert "leak" not in run_script(script, "daemon").stderr
    assert "nanobind: leaked 1 instances!" in run_script(script, "leak").stderr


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


# ---- arguments that only look right ---------------------------------------------------------------

class Lying:
    """A sequence whose length is not the number of its items."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


def wrong_arguments():
    returns, builder = kelvara.risk_metrics.returns, ActorBuilder("alice")
    huge = "the sequence's length (4611686018427387904) is not the number of its items"
    return [
        (lambda: returns(Lying([1.0, 2.0, 3.0], 2**62)), TypeError, f"argument 'prices': {huge} (3)"),
        (lambda: returns(Lying([1.0, 2.0, 3.0], 2)), TypeError,
         "argument 'prices': the sequence's length (2) is not the number of its items (3)"),
        (lambda: kelvara.ObservableDescription(Lying(["pool"], 2**62), [], []), TypeError,
         f"argument 'protocol_ids': {huge} (1)"),
        (lambda: kelvara.Wallet({}, {}, Lying([], 2**62), "alice"), TypeError, f"{huge} (0)"),
        (lambda: returns([1.0, 2j]), TypeError, "argument 'prices': must be real number, not complex"),
        (lambda: builder.with_balance("a\x00b", 1), PyWalletError, "wallet: TokenSymbol conversion error: a\x00b"),
        (lambda: kelvara.Wallet({"a\x00b": 1}, {}, [], "alice"), PyWalletError, "wallet: TokenSymbol conversion error: a\x00b"),
        (lambda: kelvara.SpotOracleBuilder("US\x00DC"), ValueError, 'invalid numeraire "US\x00DC": [0]: a NUL character at index 2'),
        (lambda: kelvara.fee.FeeModel.constant(0.1, "US\x00DC"), ValueError, "[0]: a NUL character at index 2"),
        (lambda: kelvara.fee.FeeModel.gas(1, kelvara.fee.GasPriceModel.constant(1), 1.0, "\x00"), ValueError,
         "[0]: a NUL character at index 0"),
        (lambda: kelvara.risk_metrics.volatility(Lying([1.0, 2.0, 3.0], 2**63)), OverflowError,
         "cannot fit 'int' into an index-sized integer"),
        (lambda: kelvara.risk_metrics.volatility(Lying([1.0, 2.0, 3.0], -1)), ValueError, "__len__() should return >= 0"),
        (lambda: builder.with_balance("USDC", True), TypeError,
         "argument 'amount': 'bool' object cannot be converted to 'Decimal'"),
        # Last: without numpy the test is skipped at the first of these, the rows above checked.
        (lambda: returns(np.array([1 + 2j, 2, 3j])), TypeError,
         "argument 'prices': must be real numbers, not an array of complex numbers"),
        (lambda: returns(np.array([1, 2], dtype=np.complex64)), TypeError,
         "argument 'prices': must be real numbers, not an array of complex numbers"),
        (lambda: returns([1.0, np.complex64(2)]), TypeError, "argument 'prices': must be real number, not numpy.complex64"),
    ]


def test_arguments_that_only_look_right_get_the_argument_error_of_their_road():
    for call, error, text in wrong_arguments():
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text


# ---- a text refused by its type's pattern is shown ------------------------------------------------

REFUSALS = re.compile(r"does not match pattern /\^[^ ]*\$/( \(found \"([^\"]*)\"\))?")


class IdProtocol(Recorder):
    """A protocol whose id() returns `name`, observable with the given registration and description."""

    def __init__(self, name="pp", register=None, ids=()):
        super().__init__(name)
        self.registering, self.ids = register, list(ids)

    def register(self, registration):
        if self.registering:
            self.registering(registration)

    def describe(self, registry):
        return kelvara.ObservableDescription(self.ids, [], [])

    def observe(self, wanted, clock, state):
        return {}


class Sending:
    """A generator whose next() returns one request for `protocol` with `payload`, and whose id() is `name`."""

    def __init__(self, name="sending", protocol="tally", payload=1):
        self.name, self.protocol, self.payload = name, protocol, payload

    def id(self):
        return self.name

    def next(self, clock, state, metrics):
        return [TxRequest.new_random(self.protocol, "alice", self.payload)], None


def running(protocol=None, generator=None):
    """Builds and steps a simulation holding `protocol` and `generator` (the refusal is raised)."""
    b = builder(2, 1)
    b.add_actor(actor("alice", USDC=10))
    b.add_protocol(Recorder("tally"))
    if protocol is not None:
        b.add_protocol(protocol)
    if generator is not None:
        b.add_tx_generator(generator)
    next(b.build())


def submitted(protocol="tally", payload=1):
    b = builder(2, 1)
    handle = b.add_actor(actor("alice", USDC=10))
    b.build()
    handle.submit_tx(TxRequest(protocol, "s", "0x" + "00" * 20, payload))


def requiring(metric):
    b = builder(2, 1)
    b.add_actor(ActorBuilder("alice").require_metric(metric))
    b.build()


def saved_tally():
    b = builder(2, 1)
    b.add_protocol(Recorder("tally"))
    return b.build().to_json()


def in_registry(call):
    return kelvara._testing.lend_registry(call, ["WETH", "USDC"], ["alice"])


def spot(call):
    time = kelvara.SimulationTime.block_range(0, 5, False)
    return call(kelvara.SpotOracleBuilder("USDC"), time)


def pattern_refusals():
    """(place, refused text, the call refused) for every place a Python value, given as an argument
    or returned by a callback, is read as an identifier, a protocol id, a token symbol or a pair."""
    fee_model = kelvara.fee.FeeModel.constant(1.0)
    cost = kelvara.execution_cost.ExecutionCostModel.uniswap_constant(
        kelvara.execution_cost.ConstantDeviationEstimator(0.01), True)
    metric = 'alice.all.wallet_holdings:{token="A/B"}'
    description = json.dumps({"name": "lend", "protocol_metrics": [{"symbol": "1a"}]})
    return [
        # arguments
        ("set_fee_model", "9x", lambda: builder().set_fee_model("9x", fee_model)),
        ("set_execution_cost", "a-b", lambda: builder().set_execution_cost("a-b", cost)),
        ("FeeModel.constant", "A/B", lambda: kelvara.fee.FeeModel.constant(1.0, "A/B")),
        ("FeeModel.gas", "", lambda: kelvara.fee.FeeModel.gas(1, kelvara.fee.GasPriceModel.constant(1), 1.0, "")),
        ("SpotOracleBuilder", "A/B", lambda: kelvara.SpotOracleBuilder("A/B")),
        ("add_gbm_process", "WETH/", lambda: spot(lambda s, t: s.add_gbm_process(3, t, "WETH/", 2000.0, 0.0, 0.5))),
        ("add_wgn_process", "/USDC", lambda: spot(lambda s, t: s.add_wgn_process(3, t, "/USDC", 2000.0, 0.0, 0.5))),
        ("add_ou_process", "A/B/C", lambda: spot(lambda s, t: s.add_ou_process(3, t, "A/B/C", 2000.0, 0.0, 0.5))),
        ("add_custom_process", "W/", lambda: spot(lambda s, t: s.add_custom_process("W/", [0, 1], [1.0, 2.0]))),
        ("add_historical_process", "/", lambda: spot(lambda s, t: s.add_historical_process("/", t))),
        ("with_config", "W//U", lambda: spot(lambda s, t: s.with_config(t, {"spot_list": [
            {"name": "W//U", "gbm": {"seed": 1, "initial_price": 1.0, "drift": 0.0, "volatility": 0.1}}]}))),
        ("get_py_protocol", "9x", lambda: builder().build().get_py_protocol("9x")),
        ("UniswapV3NativeFactory.build", "9pool", lambda: kelvara.implementations.UniswapV3NativeFactory().build(
            "9pool", *environment(5), POOL_CONFIG)),
        ("submit_tx protocol", "9x", lambda: submitted("9x")),
        ("submit_tx payload name", "9-x", lambda: submitted(payload={"name": "9-x", "args": {}})),
        ("submit_tx payload argument", "a-b", lambda: submitted(payload={"name": "swap", "args": {"a-b": 1}})),
        ("MetricName", "A/B", lambda: in_registry(lambda r: kelvara.MetricName(r, metric))),
        ("str_to_metric", "A/B", lambda: in_registry(lambda r: r.str_to_metric(metric))),
        ("require_metric", "A/B", lambda: requiring(metric)),
        ("Simulator.from_json", "9tally", lambda: kelvara.Simulator.from_json(
            saved_tally().replace('"id":"tally"', '"id":"9tally"'))),
        # callback returns and what a callback hands over
        ("a protocol's id()", "9lives", lambda: running(protocol=IdProtocol("9lives"))),
        ("a generator's id()", "9x", lambda: running(generator=Sending(name="9x"))),
        ("a request's protocol from next()", "9x", lambda: running(generator=Sending(protocol="9x"))),
        ("an empty protocol from next()", "", lambda: running(generator=Sending(protocol=""))),
        ("a payload name from next()", "9-x", lambda: running(generator=Sending(payload={"name": "9-x", "args": {}}))),
        ("a payload argument from next()", "a-b",
         lambda: running(generator=Sending(payload={"name": "swap", "args": {"a-b": 1}}))),
        ("a request from build_tx_payload()", "9x", lambda: kelvara._testing.protocol_build_tx_payload(
            type("Builds", (Recorder,), {"build_tx_payload": lambda s, *a: TxRequest("9x", "s", "0x" + "00" * 20, 1)})(),
            '{"name": "swap", "args": {}}')),
        ("describe()'s protocol_ids", "9pool", lambda: running(protocol=IdProtocol(ids=["9pool"]))),
        ("register(): add_uniswap_v3_protocol name", "9pool",
         lambda: running(protocol=IdProtocol(register=lambda r: r.add_uniswap_v3_protocol("9pool", "WETH", "USDC")))),
        ("register(): add_uniswap_v3_protocol token", "WETH/X",
         lambda: running(protocol=IdProtocol(register=lambda r: r.add_uniswap_v3_protocol("p", "WETH/X", "USDC")))),
        ("register(): add_compound_v2_protocol", "c/ETH",
         lambda: running(protocol=IdProtocol(register=lambda r: r.add_compound_v2_protocol(["c/ETH"])))),
        ("register(): add_common", "A/B", lambda: running(protocol=IdProtocol(register=lambda r: r.add_common(["A/B"])))),
        ("register(): add_json_protocol", "1a",
         lambda: running(protocol=IdProtocol(register=lambda r: r.add_json_protocol(description, "lend", [])))),
    ]


# Places whose message names the refused text before the rule's message: it is named there once.
NAMED_BEFORE = {"set_fee_model": "Invalid protocol id '{}': ", "set_execution_cost": "Invalid protocol id '{}': ",
                "SpotOracleBuilder": 'invalid numeraire "{}": '}


def test_every_pattern_refusal_of_a_python_value_shows_the_refused_text():
    # As the document road shows it: the rule's message, then (found "…"); or, where the message's
    # context names the text already, that context alone.
    places = pattern_refusals()
    for place, refused, call in places:
        with pytest.raises(Exception) as raised:
            call()
        message = str(raised.value)
        found = REFUSALS.findall(message)
        if place in NAMED_BEFORE:
            assert NAMED_BEFORE[place].format(refused) in message, (place, message)
            assert found and all(shown == "" for shown, _ in found), (place, message)
            assert message.count(refused) == 1, (place, message)
            continue
        assert found and all(shown == f' (found "{refused}")' for shown, _ in found), (place, message)


# ---- a wallet's metadata object read back -------------------------------------------------------

class PickledAs(kelvara.TokenMetadata):
    """Token metadata whose pickle gives back `self.gives` (a key of GIVES_BACK)."""

    def __reduce_ex__(self, protocol):
        return GIVES_BACK[self.gives]


GIVES_BACK = {"None": (copy.copy, (None,)), "7": (int, (7,)), "object()": (object, ())}
KEPT_AT = "0x" + "22" * 20


class Keeping(Recorder):
    """Stores a wallet holding `metadata` at an address (`refused`: the insert's error) and reads it
    back (`read`)."""

    def __init__(self, metadata):
        super().__init__("keeping")
        self.metadata, self.refused, self.read = metadata, None, None

    def execute_tx(self, clock, state, tx):
        try:
            state.insert_wallet(KEPT_AT, kelvara.Wallet({"ETH": 1}, {"ETH": self.metadata}, [], "keeper"))
        except Exception as e:  # noqa: BLE001 - the refusal is what is checked
            self.refused = e
        self.read = state.get_wallet(KEPT_AT)


@pytest.mark.parametrize("gives, type_name", [("None", "NoneType"), ("7", "int"), ("object()", "object")])
def test_a_metadata_object_read_back_as_no_token_metadata_is_refused_naming_the_token(gives, type_name):
    # Checked as the wallet's constructor checks it: a TokenMetadata, or no wallet; the insert reads it
    # back before it stores the wallet, and stores nothing.
    metadata = PickledAs("Ether", "ETH", 18)
    metadata.gives = gives
    keeping = Keeping(metadata)
    b = builder(1, 1)
    handle = b.add_actor(actor("alice", USDC=1))
    b.add_protocol(keeping)
    sim = b.build()
    handle.submit_tx(TxRequest.new_random("keeping", "alice", 1))
    list(sim)
    assert isinstance(keeping.refused, PyWalletError), keeping.refused
    assert str(keeping.refused) == ("wallet: Serialization error: metadata object of ETH cannot be unpickled: "
                                    f"'{type_name}' object is no TokenMetadata")
    assert keeping.read is None
