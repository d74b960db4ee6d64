"""The shared-state views lent to callbacks (MutSharedState, RefSharedState, RevertibleSharedState),
exercised through the private lender: every method, undo of a failing transaction, and the refusal
of a view kept after its call."""

import pytest

import kelvara
from kelvara import SharedStateBuilder, SimulationTime, SpotOracleBuilder, Wallet, _testing
from kelvara_errors import GuardDroppedError, PyWalletError

ADDR = "0x52908400098527886E0F7030069857D2E4169EE7"  # an EIP-55 checksummed address
ALL_KINDS = ["mut", "ref", "revertible"]
WRITABLE = ["mut", "revertible"]


def lend(kind, fn, **kw):
    return _testing.lend_shared_state(kind, fn, actors=["alice"], **kw)


def wallet(amount=5, actor="carol"):
    return Wallet({"ETH": amount}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [], actor)


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_reading_methods(kind):
    def check(state, clock):
        alice = state.actor_name_to_addr("alice")
        assert alice is not None and alice.startswith("0x") and len(alice) == 42
        assert state.list_wallets() == [alice]
        found = state.get_wallet(alice)
        assert type(found) is Wallet and found.actor_name == "alice"
        assert state.get_wallet(alice[2:]).actor_name == "alice"  # without "0x"
        assert state.get_wallet(alice.lower()).actor_name == "alice"
        assert state.get_wallet(ADDR) is None
        for name in ("bob", "has space", "1abc", ""):
            assert state.actor_name_to_addr(actor_name=name) is None
        for bad in ("0X" + ADDR[2:], ADDR[:-1], ADDR + "0"):
            with pytest.raises(PyWalletError, match="^wallet: EthAddr conversion error: " + bad + "$"):
                state.get_wallet(bad)
        with pytest.raises(TypeError, match="argument 'addr'"):
            state.get_wallet(None)
        # a returned wallet is a copy
        found.transfer_to("ETH", 7)
        assert state.get_wallet(alice).get_balance_of("ETH") == 0
        registry = state.get_parameters()
        assert type(registry) is kelvara.MetricRegistry and registry.all_actors() == ["alice"]
        assert registry.metric_to_str(registry.str_to_metric("current_time")) == "current_time"
        return True

    assert lend(kind, check)[0]


@pytest.mark.parametrize("kind", WRITABLE)
def test_insert_wallet(kind):
    def change(state, clock):
        assert state.insert_wallet(ADDR.lower(), wallet(5)) is None
        previous = state.insert_wallet(addr=ADDR, py_wallet=wallet(9))
        assert previous.get_balance_of("ETH") == 5 and previous.actor_name == "carol"
        assert state.list_wallets().count(ADDR) == 1  # checksummed, once
        with pytest.raises(Exception, match=r"^Parsing error: field `0` parse failed\.$") as e:
            state.insert_wallet("0x12", wallet())
        assert type(e.value).__name__ == "ParseAddrError"
        with pytest.raises(TypeError, match="argument 'py_wallet'"):
            state.insert_wallet(ADDR, "wallet")
        with pytest.raises(PyWalletError):
            state.insert_wallet(ADDR, Wallet())  # an uninitialised wallet stores nothing
        return "done"

    result, wallets = lend(kind, change)
    assert result == "done"
    assert wallets[ADDR].get_balance_of("ETH") == 9


def test_insert_wallet_is_undone_when_the_transaction_fails():
    def fail(state, clock):
        alice = state.actor_name_to_addr("alice")
        state.insert_wallet(ADDR, wallet(5))
        state.insert_wallet(ADDR, wallet(6))
        state.insert_wallet(alice, wallet(7, actor="alice"))
        state.insert_wallet(alice, wallet(8, actor="alice"))
        raise RuntimeError("transaction fails")

    error, wallets = lend("revertible", fail)
    assert isinstance(error, RuntimeError)
    assert list(wallets) != [] and ADDR not in wallets  # the new address is gone again
    (alice,) = wallets
    assert wallets[alice].get_balance_of("ETH") == 0  # the wallet of before the transaction


LOADS = {"fail": False}


class Breakable(kelvara.TokenMetadata):
    """Metadata that pickles, and does not unpickle while LOADS["fail"] is set."""

    def __setstate__(self, state):
        if LOADS["fail"]:
            raise RuntimeError("no longer loads")
        super().__setstate__(state)


class Unpicklable(kelvara.TokenMetadata):
    def __reduce_ex__(self, protocol):
        raise RuntimeError("cannot be pickled")


def refuse_to_load():
    raise RuntimeError("does not load")


class NotLoading(kelvara.TokenMetadata):
    """Metadata that pickles and never unpickles: its __setstate__ raises."""

    def __setstate__(self, state):
        refuse_to_load()


class LoadingAsFailure(kelvara.TokenMetadata):
    """Metadata whose __reduce_ex__ names a call that raises when the pickle is read."""

    def __reduce_ex__(self, protocol):
        return refuse_to_load, ()


class LoadingAsNumber(kelvara.TokenMetadata):
    """Metadata whose pickle reads back as a number."""

    def __reduce_ex__(self, protocol):
        return int, (7,)


class NotLoadingValue:
    """An attribute value that pickles and never unpickles."""

    def __init__(self):
        self.state = "written"  # a state to set again when read

    def __setstate__(self, state):
        refuse_to_load()


class StrictWallet(Wallet):
    """A wallet class that cannot be made without arguments, as unpickling makes an object."""

    def __new__(cls, *args):
        if not args:
            raise TypeError("needs its holdings")
        return super().__new__(cls, *args)


class FrozenWallet(Wallet):
    """A wallet class whose attribute, once given by __init__, is refused when set again."""

    __slots__ = ("limit",)

    def __init__(self, *args, limit=None):
        super().__init__(*args)
        object.__setattr__(self, "limit", limit)

    def __setattr__(self, name, value):
        raise AttributeError(f"{name} is frozen")


class RatedMetadata(kelvara.TokenMetadata):
    def __init__(self, *args, rate=3):
        super().__init__(*args)
        self.rate = rate


class ExtraWallet(Wallet):
    def __init__(self, *args, extra=None):
        super().__init__(*args)
        self.extra = extra


def eth_wallet(amount, metadata=None, cls=Wallet, **kw):
    return cls({"ETH": amount}, {"ETH": metadata or kelvara.TokenMetadata("Ether", "ETH", 18)}, [], "carol", **kw)


def breaking_replaced(state):
    LOADS["fail"] = True
    try:
        state.insert_wallet(ADDR, eth_wallet(2))
    finally:
        LOADS["fail"] = False


# Each: a failing insert_wallet over the stored wallet (1 ETH with Breakable metadata), its error.
FAILING_INSERTS = [
    ("the replaced wallet's metadata no longer unpickles", breaking_replaced, PyWalletError,
     "^wallet: Serialization error: metadata object of ETH cannot be unpickled: RuntimeError: no longer loads$"),
    ("the given wallet's metadata does not pickle",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, Unpicklable("Ether", "ETH", 18))), PyWalletError,
     "^wallet: Serialization error: metadata object of ETH cannot be pickled: RuntimeError: cannot be pickled$"),
    ("the given wallet's own attributes do not pickle",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, cls=ExtraWallet, extra=lambda: 1)), PyWalletError,
     "^wallet: Serialization error: wallet of class test_shared_state_views.ExtraWallet cannot be pickled: "),
    # What would be stored does not read back: refused as what does not pickle is.
    ("the given wallet's metadata does not unpickle",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, NotLoading("Ether", "ETH", 18))), PyWalletError,
     "^wallet: Serialization error: metadata object of ETH cannot be unpickled: RuntimeError: does not load$"),
    ("the given wallet's metadata pickles as a call that fails",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, LoadingAsFailure("Ether", "ETH", 18))), PyWalletError,
     "^wallet: Serialization error: metadata object of ETH cannot be unpickled: RuntimeError: does not load$"),
    ("the given wallet's metadata unpickles as no TokenMetadata",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, LoadingAsNumber("Ether", "ETH", 18))), PyWalletError,
     "^wallet: Serialization error: metadata object of ETH cannot be unpickled: 'int' object is no TokenMetadata$"),
    ("the given wallet's own attributes do not unpickle",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, cls=ExtraWallet, extra=NotLoadingValue())), PyWalletError,
     "^wallet: Serialization error: wallet of class test_shared_state_views.ExtraWallet cannot be unpickled: "
     "RuntimeError: does not load$"),
    ("the given wallet's class cannot be made as unpickling makes it",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, cls=StrictWallet)), PyWalletError,
     "^wallet: Serialization error: wallet of class test_shared_state_views.StrictWallet cannot be unpickled: "
     "TypeError: needs its holdings$"),
    ("the given wallet's class refuses its attributes when they are set again",
     lambda state: state.insert_wallet(ADDR, eth_wallet(2, cls=FrozenWallet, limit=3)), PyWalletError,
     "^wallet: Serialization error: wallet of class test_shared_state_views.FrozenWallet cannot be unpickled: "
     "AttributeError: limit is frozen$"),
    ("an uninitialised wallet", lambda state: state.insert_wallet(ADDR, Wallet()), PyWalletError,
     "^wallet: Uninitialized Wallet constructor without set_state$"),
    ("an address that does not parse", lambda state: state.insert_wallet(ADDR[:-1], eth_wallet(2)), Exception,
     r"^Parsing error: field `0` parse failed\.$"),
    ("no wallet", lambda state: state.insert_wallet(ADDR, None), TypeError, "^argument 'py_wallet': "),
]


@pytest.mark.parametrize("kind", WRITABLE)
@pytest.mark.parametrize("name, insert, error, message", FAILING_INSERTS, ids=[c[0] for c in FAILING_INSERTS])
def test_a_failing_insert_wallet_changes_nothing(kind, name, insert, error, message):
    def change(state, clock):
        state.insert_wallet(ADDR, eth_wallet(1, Breakable("Ether", "ETH", 18)))
        with pytest.raises(error, match=message):
            insert(state)
        kept = state.get_wallet(ADDR)
        assert kept.get_balance_of("ETH") == 1 and type(kept.get_py_metadata("ETH")) is Breakable
        # and the address takes another wallet, giving back the one it kept
        replaced = state.insert_wallet(ADDR, eth_wallet(3))
        assert replaced.get_balance_of("ETH") == 1 and type(replaced.get_py_metadata("ETH")) is Breakable
        return "done"

    result, wallets = lend(kind, change)
    assert result == "done"
    assert wallets[ADDR].get_balance_of("ETH") == 3


@pytest.mark.parametrize("kind", WRITABLE)
def test_subclasses_keep_their_data_through_the_shared_state(kind):
    def trip(state, clock):
        given = eth_wallet(5, RatedMetadata("Ether", "ETH", 18, rate=4), cls=ExtraWallet, extra={"limits": [1, 2]})
        assert state.insert_wallet(ADDR, given) is None
        back = state.get_wallet(ADDR)
        assert type(back) is ExtraWallet and back is not given
        assert back.extra == {"limits": [1, 2]} and back.get_balance_of("ETH") == 5
        meta = back.get_py_metadata("ETH")
        assert type(meta) is RatedMetadata and meta.rate == 4 and meta.symbol == "ETH"
        # the wallet it replaces comes back as it was stored, a plain wallet as a plain one
        previous = state.insert_wallet(ADDR, eth_wallet(9))
        assert type(previous) is ExtraWallet and previous.extra == {"limits": [1, 2]}
        assert type(state.insert_wallet(ADDR, back)) is Wallet
        return True

    result, wallets = lend(kind, trip)
    assert result is True
    assert type(wallets[ADDR]) is ExtraWallet and wallets[ADDR].extra == {"limits": [1, 2]}


def test_ensure_loaded_for_block():
    time = SimulationTime.block_range(1, 20, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(7, time, "ETH/USDC", 2000.0, 0.05, 0.6)
    builder = SharedStateBuilder(spot)

    def advance(state, clock):
        assert state.ensure_loaded_for_block(clock) is None
        assert state.ensure_loaded_for_block(py_clock=clock.simulation_time().clock_at(5)) is None
        with pytest.raises(TypeError, match="argument 'py_clock'"):
            state.ensure_loaded_for_block(clock.current_block())
        return state

    kept, _ = _testing.lend_shared_state("mut", advance, builder=builder, time=time, block=2)
    with pytest.raises(ValueError, match="already taken BuilderSharedState"):
        _testing.lend_shared_state("mut", advance, builder=builder)
    kept_clock = _testing.lend_clock(time, 3, lambda c: c)
    with pytest.raises(GuardDroppedError):
        lend("mut", lambda state, clock: state.ensure_loaded_for_block(kept_clock))


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_views_kept_after_their_call(kind):
    (state, registry, clock), _ = lend(kind, lambda s, c: (s, s.get_parameters(), c))
    calls = [lambda: state.get_wallet(ADDR), state.list_wallets, lambda: state.actor_name_to_addr("alice"),
             lambda: state.actor_name_to_addr("not valid"), registry.all_actors,
             state.get_parameters, clock.current_time]
    if kind != "ref":
        calls.append(lambda: state.insert_wallet(ADDR, wallet()))
    for call in calls:
        with pytest.raises(GuardDroppedError, match="^Guard has been dropped and so the value is no longer available$"):
            call()
    # errors of the steps before the access come first
    with pytest.raises(PyWalletError):
        state.get_wallet("nope")
    assert clock.current_block() == 1


def test_view_classes():
    for cls, methods in [
        (kelvara.MutSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr",
                                  "insert_wallet", "ensure_loaded_for_block"]),
        (kelvara.RefSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr"]),
        (kelvara.RevertibleSharedState, ["get_parameters", "get_wallet", "list_wallets", "actor_name_to_addr",
                                         "insert_wallet"]),
    ]:
        assert [n for n in vars(cls) if not n.startswith("_")] == methods
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()


def test_trace_events_name_the_method_and_its_outcome():
    import os
    import subprocess
    import sys

    code = """
import kelvara
import kelvara._testing
kelvara.activate_log()
t = kelvara.SimulationTime.block_range(3, 10, False)
def call(state, clock):
    clock.current_block()
    clock.simulation_time().time_at(1)
    state.list_wallets()
    try:
        state.get_wallet("nope")
    except Exception:
        pass
kelvara._testing.lend_shared_state("ref", call, time=t, block=7)
try:
    kelvara.SimulationTime.block_range(-1, 3, False)
except OverflowError:
    pass
"""
    env = dict(os.environ, KELVARA_LOG="trace", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    lines = [line.split(" TRACE ", 1)[1] for line in out.splitlines() if " TRACE " in line]
    assert lines == [
        "block_range: kelvara::simulation_time::builder: return=Ok(PySimulationTime { internal: Some(SimulationTime "
        "{ start_block: 3, stop_block: Some(10), block_provider: Simulation(SimulationBlockProvider) }) })",
        "current_block: kelvara::simulation_clock: return=Ok(7)",
        "py_simulation_time: kelvara::simulation_clock: return=Ok(PyRefSimulationTime { inner: OwnedRef })",
        "time_at: kelvara::simulation_time::r#ref: return=Ok(datetime.datetime(2015, 7, 30, 15, 26, 25, "
        "tzinfo=datetime.timezone.utc))",
        "list_wallets: kelvara::shared_state::r#ref: return=Ok([])",
        "get_wallet: kelvara::shared_state::r#ref: return=Err(wallet: EthAddr conversion error: nope)",
    ]  # the argument error of the last call is not logged
