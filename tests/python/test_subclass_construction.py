"""Making objects of the module's classes and of Python classes derived from them: `__new__` makes
the record from the constructor's arguments, for every class with a constructor, so that a derived
class's own `__init__` or `__new__` may take other arguments; `cls.__new__(cls)` alone gives the
object that unpickling fills; the `__init__` after `__new__` keeps the record or, called from a
derived class's `__init__`, makes it again from the values given; any later one is refused; the
calls that fit no form keep their refusals; pickles written before read back."""

import copy
import json
import pathlib
import pickle

import pytest

import kelvara
from kelvara import _testing
from kelvara_errors import PyWalletError

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
UNINIT = "wallet: Uninitialized Wallet constructor without set_state"
ADDR = "0x52908400098527886E0F7030069857D2E4169EE7"


def lp():
    return kelvara.LPTokenUniv3("7", -10, 10, 2**70, "pool", 0.5, 0.0, 3, 4)


def wallet_parts(actor="alice"):
    return ({"ETH": 5}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [lp()], actor)


def made_without_constructor(obj, name):
    return f"'{type(obj).__name__}' object made without its constructor cannot be cast as '{name}'"


# Per class that Python may derive from: its constructor's arguments, another set of them, and what
# an object made from a set reads (its text and, for a wallet, a balance and its position tokens).
def read_metadata(obj):
    return repr(obj), obj.name, obj.symbol, obj.decimals


def read_state(obj):
    return repr(obj), obj.token_id, obj.pool_name


def read_wallet(obj):
    return repr(obj), obj.get_balance_of("ETH"), obj.get_erc721_tokens()


BASES = {
    "TokenMetadata": (kelvara.TokenMetadata, lambda: ("Ether", "ETH", 18), lambda: ("Wrapped", "WETH", 9),
                      read_metadata),
    "StateERC721": (kelvara.StateERC721, lambda: ("7", "pool"), lambda: ("8", "other"), read_state),
    "Wallet": (kelvara.Wallet, wallet_parts, lambda: ({"ETH": 9}, wallet_parts()[1], [], "bob"), read_wallet),
}


# The ways a derived class takes its arguments, each class at the top level (so that its objects
# pickle, where they can).
class MetadataOwnInit(kelvara.TokenMetadata):
    def __init__(self, name, symbol, decimals):  # the base's __init__ not called
        self.extra = 1


class StateOwnInit(kelvara.StateERC721):
    def __init__(self, token_id, pool_name):
        self.extra = 1


class WalletOwnInit(kelvara.Wallet):
    def __init__(self, holdings, tokens_metadata, erc721_tokens, actor_name):
        self.extra = 1


class MetadataOwnNew(kelvara.TokenMetadata):
    def __new__(cls, name, symbol, decimals, extra):  # the arguments passed on, one more kept
        obj = super().__new__(cls, name, symbol, decimals)
        obj.extra = extra
        return obj


class StateOwnNew(kelvara.StateERC721):
    def __new__(cls, token_id, pool_name, extra):
        obj = super().__new__(cls, token_id, pool_name)
        obj.extra = extra
        return obj


class WalletOwnNew(kelvara.Wallet):
    def __new__(cls, holdings, tokens_metadata, erc721_tokens, actor_name, extra):
        obj = super().__new__(cls, holdings, tokens_metadata, erc721_tokens, actor_name)
        obj.extra = extra
        return obj


# The guide's idiom (docs/python-guide.md): a keyword of its own, the rest to the base's __init__.
class MetadataIdiom(kelvara.TokenMetadata):
    def __init__(self, *args, extra):
        super().__init__(*args)
        self.extra = extra


class StateIdiom(kelvara.StateERC721):
    def __init__(self, *args, extra):
        super().__init__(*args)
        self.extra = extra


class WalletIdiom(kelvara.Wallet):
    def __init__(self, *args, extra):
        super().__init__(*args)
        self.extra = extra


class MetadataPlain(kelvara.TokenMetadata):
    pass


class StatePlain(kelvara.StateERC721):
    pass


class WalletPlain(kelvara.Wallet):
    pass


DERIVED = {
    "TokenMetadata": {"own __init__": MetadataOwnInit, "own __new__": MetadataOwnNew, "idiom": MetadataIdiom,
                      "plain": MetadataPlain},
    "StateERC721": {"own __init__": StateOwnInit, "own __new__": StateOwnNew, "idiom": StateIdiom, "plain": StatePlain},
    "Wallet": {"own __init__": WalletOwnInit, "own __new__": WalletOwnNew, "idiom": WalletIdiom, "plain": WalletPlain},
}

# Each way of making an object: how it is made from the derived classes, the class and its
# arguments; the extra attribute it carries (None: none); and what a call of the class's own
# `__init__` with other arguments does after it. An object that `__new__` made takes one such call
# (a call of a class makes it): where the object's class has the class's own `__init__` the call
# keeps the record, its arguments being those of `__new__` ("kept"); where a derived `__init__` did
# not call it, the record is made from its arguments ("remade"); once it was made (or for any other
# object), the call is refused ("refused").
WAYS = {
    "own __init__ without the base call": (lambda d, base, args: d["own __init__"](*args), 1, "remade"),
    "own __new__ passing the arguments on": (lambda d, base, args: d["own __new__"](*args, 2), 2, "refused"),
    "the guide's idiom": (lambda d, base, args: d["idiom"](*args, extra=3), 3, "refused"),
    "__new__ called alone on the class": (lambda d, base, args: base.__new__(base, *args), None, "kept"),
    "__new__ called alone on a derived class": (lambda d, base, args: d["plain"].__new__(d["plain"], *args), None,
                                                "kept"),
    "a derived class without methods": (lambda d, base, args: d["plain"](*args), None, "refused"),
    "the class itself": (lambda d, base, args: base(*args), None, "refused"),
    "the interpreter's call of the class": (lambda d, base, args: type.__call__(base, *args), None, "refused"),
}
REMADE_AGAIN = "object made by its constructor cannot be made again"


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind", BASES)
def test_the_object_holds_the_record_of_the_arguments_it_was_made_from(kind, way):
    base, args, other, read = BASES[kind]
    make, extra, then = WAYS[way]
    obj = make(DERIVED[kind], base, args())
    assert isinstance(obj, base)
    assert read(obj) == read(base(*args()))
    assert getattr(obj, "extra", None) == extra
    # A call of the class's own __init__ after it.
    if then == "refused":
        with pytest.raises(TypeError) as info:
            base.__init__(obj, *other())
        assert str(info.value) == f"'{type(obj).__name__}' {REMADE_AGAIN}"
    else:
        assert base.__init__(obj, *other()) is None
    assert read(obj) == read(base(*(other() if then == "remade" else args())))
    # Then none more.
    with pytest.raises(TypeError) as info:
        base.__init__(obj, *args())
    assert str(info.value) == f"'{type(obj).__name__}' {REMADE_AGAIN}"
    assert getattr(obj, "extra", None) == extra


@pytest.mark.parametrize("kind", BASES)
def test_without_arguments_new_gives_the_object_unpickling_fills(kind):
    base, args, _, read = BASES[kind]
    # Every class but those whose own __new__ asks for arguments.
    for cls in [base, *(d for way, d in DERIVED[kind].items() if way != "own __new__")]:
        blank = cls.__new__(cls)
        assert type(blank) is cls and not hasattr(blank, "extra")
        if base is kelvara.Wallet:
            # A wallet made so reads as the uninitialised wallet.
            assert repr(blank) == "PyWallet(actor_name=)"
            with pytest.raises(PyWalletError) as info:
                blank.get_balance_of("ETH")
            assert str(info.value) == UNINIT
        else:
            with pytest.raises(TypeError) as info:
                repr(blank)
            assert str(info.value) == made_without_constructor(blank, base.__name__)
        # Unread, its constructor makes it, once.
        blank = cls.__new__(cls)
        base.__init__(blank, *args())
        assert read(blank) == read(base(*args()))
        with pytest.raises(TypeError, match=f"{REMADE_AGAIN}$"):
            base.__init__(blank, *args())


# A derived class's __init__ that calls the base one with values of its own: the record holds those,
# whether or not __new__ could make one from the arguments of the call.
class MetadataOtherValues(kelvara.TokenMetadata):
    def __init__(self, name, symbol, decimals):
        super().__init__(name.upper(), symbol, decimals + 1)


class StateOtherValues(kelvara.StateERC721):
    def __init__(self, token_id, pool_name):
        super().__init__(token_id + "0", pool_name)


class WalletOtherValues(kelvara.Wallet):
    def __init__(self, holdings, tokens_metadata, erc721_tokens, actor_name):
        super().__init__({"ETH": holdings["ETH"] * 2}, tokens_metadata, [], actor_name.upper())


class MetadataFewer(kelvara.TokenMetadata):
    def __init__(self, symbol):
        super().__init__(symbol.lower(), symbol, 6)


class StateFewer(kelvara.StateERC721):
    def __init__(self, token_id):
        super().__init__(token_id, "default")


class WalletFewer(kelvara.Wallet):
    def __init__(self, actor_name):
        super().__init__({}, {}, [], actor_name)


@pytest.mark.parametrize("make, text", [
    (lambda: MetadataOtherValues("Ether", "ETH", 18), "TokenMetadata(name=ETHER, symbol=ETH, decimals=19)"),
    (lambda: StateOtherValues("7", "pool"), "StateERC721(token_id=70, pool_name=pool)"),
    (lambda: WalletOtherValues(*wallet_parts()), "PyWallet(actor_name=ALICE)"),
    (lambda: MetadataFewer("USDC"), "TokenMetadata(name=usdc, symbol=USDC, decimals=6)"),
    (lambda: StateFewer("7"), "StateERC721(token_id=7, pool_name=default)"),
    (lambda: WalletFewer("carol"), "PyWallet(actor_name=carol)"),
    # The values converted by the derived class before the base's __init__ takes them.
    (lambda: MetadataOtherValues("Ether", "ETH", True), "TokenMetadata(name=ETHER, symbol=ETH, decimals=2)"),
], ids=["TokenMetadata", "StateERC721", "Wallet", "TokenMetadata fewer", "StateERC721 fewer", "Wallet fewer",
        "converted"])
def test_a_derived_init_calling_the_base_one_with_other_values_gives_those(make, text):
    obj = make()
    assert repr(obj) == text
    if isinstance(obj, kelvara.Wallet) and obj.actor_name == "ALICE":
        assert obj.get_balance_of("ETH") == 10 and obj.get_erc721_tokens() == []
    with pytest.raises(TypeError, match=f"{REMADE_AGAIN}$"):
        module_class(obj).__init__(obj, *BASES[module_class(obj).__name__][2]())
    assert repr(obj) == text


def test_a_failing_remake_leaves_the_record_that_new_made():
    class Failing(kelvara.TokenMetadata):
        def __init__(self, name, symbol, decimals):
            try:
                super().__init__(name, symbol, 256)
            except OverflowError:
                self.refused = True

    obj = Failing("Ether", "ETH", 18)
    assert obj.refused and repr(obj) == "TokenMetadata(name=Ether, symbol=ETH, decimals=18)"
    # It may still take its one __init__ from the derived class.
    kelvara.TokenMetadata.__init__(obj, "Wrapped", "WETH", 9)
    assert repr(obj) == "TokenMetadata(name=Wrapped, symbol=WETH, decimals=9)"


# The calls that fit no form of the constructor keep their refusals, made directly, through __new__
# or through a derived class without methods.
METADATA_FORMS = "TokenMetadata requires either 3 positional arguments (name, symbol, decimals) or keyword arguments"
STATE_FORMS = "StateERC721 requires either 2 positional arguments (token_id, pool_name) or keyword arguments"
WALLET_FORMS = ("Wallet requires either 0 arguments or the following keyword arguments: holdings, tokens_metadata, "
                "erc721_tokens, and actor_name")


@pytest.mark.parametrize("kind, args, kwargs, error, message", [
    ("TokenMetadata", (), {}, TypeError, METADATA_FORMS),
    ("TokenMetadata", ("a", "A"), {}, TypeError, METADATA_FORMS),
    ("TokenMetadata", ("a", "A", 1), {"name": "a"}, TypeError, METADATA_FORMS),
    ("TokenMetadata", (), {"name": "a", "symbol": "A"}, TypeError, "Missing required argument: decimals"),
    ("TokenMetadata", ("a", "A", "1"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ("TokenMetadata", ("a", "A", 256), {}, OverflowError, "out of range integral type conversion attempted"),
    ("TokenMetadata", (1, "A", 1), {}, TypeError, "'int' object cannot be converted to 'str'"),
    ("StateERC721", (), {}, TypeError, STATE_FORMS),
    ("StateERC721", ("1",), {}, TypeError, STATE_FORMS),
    ("StateERC721", (), {"token_id": "1"}, TypeError, "Missing required argument: pool_name"),
    ("StateERC721", ("1", None), {}, TypeError, "'NoneType' object cannot be converted to 'str'"),
    ("Wallet", ({}, {}, []), {}, TypeError, WALLET_FORMS),
    ("Wallet", ({}, {}, [], "a"), {"actor_name": "a"}, TypeError, WALLET_FORMS),
    ("Wallet", (), {"holdings": {}}, TypeError, "Missing required argument: erc721_tokens"),
    ("Wallet", ([], {}, [], "a"), {}, TypeError, "'list' object cannot be converted to 'dict'"),
])
def test_a_call_in_no_form_is_refused_in_every_way(kind, args, kwargs, error, message):
    base = BASES[kind][0]
    plain = DERIVED[kind]["plain"]
    ways = [lambda: base(*args, **kwargs), lambda: plain(*args, **kwargs)]
    if args or kwargs:  # without arguments, __new__ gives the object unpickling fills
        ways += [lambda: base.__new__(base, *args, **kwargs), lambda: plain.__new__(plain, *args, **kwargs)]
    for way in ways:
        with pytest.raises(error) as info:
            way()
        assert str(info.value) == message


def test_a_wallet_without_arguments_is_the_uninitialised_wallet_in_every_way():
    for obj in [kelvara.Wallet(), WalletPlain(), kelvara.Wallet.__new__(kelvara.Wallet)]:
        assert repr(obj) == "PyWallet(actor_name=)"


# Every class with a constructor: __new__ with the constructor's arguments makes the object (reading
# it works), and the interpreter's own call of the class (__new__, then __init__) makes it once: a
# builder given to it is taken once.
def time_and_shared():
    return (kelvara.SimulationTime.block_range(0, 3, False),
            kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder("USDC")))


ec = kelvara.execution_cost
HoldingsMap = type(kelvara.Wallet(*wallet_parts()).holdings)

CONSTRUCTED = {
    "LPTokenUniv3": (kelvara.LPTokenUniv3, lambda: ("7", -10, 10, 2**70, "pool", 0.5, 0.0, 3, 4), repr),
    "TxRequest": (kelvara.TxRequest, lambda: ("p", "s", ADDR, {"a": 1}), lambda t: (t.protocol, t.sender, t.payload)),
    "ActorBuilder": (kelvara.ActorBuilder, lambda: ("alice",), lambda a: a.get_name()),
    "SpotOracleBuilder": (kelvara.SpotOracleBuilder, lambda: ("USDC",), lambda b: b.numeraire),
    "SharedStateBuilder": (kelvara.SharedStateBuilder, lambda: (kelvara.SpotOracleBuilder("USDC"),),
                           lambda b: type(kelvara.SimulatorBuilder(kelvara.SimulationTime.block_range(0, 3, False),
                                                                   b)).__name__),
    "SimulatorBuilder": (kelvara.SimulatorBuilder, time_and_shared, lambda b: b.with_rng_seed(1)),
    "ObservableDescription": (kelvara.ObservableDescription, lambda: (["p"], ["t"], ["o"]),
                              lambda d: (d.protocol_ids, d.aggregation_targets, d.aggregation_outputs)),
    "ConstantDeviationEstimator": (ec.ConstantDeviationEstimator, lambda: (0.1,), pickle.dumps),
    "AlmgrenChrisEstimator": (ec.AlmgrenChrisEstimator, lambda: (ec.VolatilityEstimator.constant(0.1), 0.1, 1e6),
                              pickle.dumps),
    "NaiveSlippageEstimator": (ec.NaiveSlippageEstimator, lambda: (ec.VolatilityEstimator.constant(0.05),),
                               pickle.dumps),
    "UniswapV3NativeTxTransformer": (ec.UniswapV3NativeTxTransformer, lambda: (False,), pickle.dumps),
    "HoldingsMap": (HoldingsMap, lambda: (kelvara.Wallet(*wallet_parts()),), dict),
}


@pytest.mark.parametrize("name", CONSTRUCTED)
def test_every_constructor_makes_the_object_in_new(name):
    cls, args, read = CONSTRUCTED[name]
    expected = read(cls(*args()))
    by_new = cls.__new__(cls, *args())
    assert read(by_new) == expected
    # The interpreter's call: __init__ after __new__ keeps what __new__ made.
    given = args()
    called = type.__call__(cls, *given)
    assert read(called) == expected
    with pytest.raises(TypeError, match="cannot be made again$"):
        called.__init__(*args())
    # Without arguments: made without its constructor.
    blank = cls.__new__(cls)
    with pytest.raises(TypeError) as info:
        read(blank)
    assert str(info.value).endswith(made_without_constructor(blank, cls.__name__))


def test_a_metric_name_is_made_in_new():
    def both(registry):
        made = kelvara.MetricName.__new__(kelvara.MetricName, registry, "current_time")
        return str(made), str(kelvara.MetricName(registry, "current_time"))
    by_new, by_call = _testing.lend_registry(both, ("WETH", "USDC"), ())
    assert by_new == by_call


def test_a_builder_given_to_the_interpreter_s_call_is_taken_once():
    spot = kelvara.SpotOracleBuilder("USDC")
    shared = type.__call__(kelvara.SharedStateBuilder, spot)
    with pytest.raises(ValueError, match="^Uninitialized or already taken SpotOracleBuilder$"):
        spot.numeraire
    time = kelvara.SimulationTime.block_range(0, 3, False)
    builder = type.__call__(kelvara.SimulatorBuilder, time, shared)
    builder.with_rng_seed(1)
    assert type(builder.build()) is kelvara.Simulator


# ---- pickles and the shared state -----------------------------------------------------------------

class Position(kelvara.TokenMetadata):
    def __init__(self, *args, rate):
        super().__init__(*args)
        self.rate = rate


class Account(kelvara.Wallet):
    pass


def earlier_objects():
    """The objects whose pickles tests/data/earlier_pickles.json holds, written before __new__ made
    the record."""
    def parts():
        return ({"ETH": 5, "cUSDC": 7},
                {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18), "cUSDC": Position("cUSDC", "cUSDC", 8, rate=0.02)},
                [lp()], "alice")
    account = Account(*parts())
    account.opened = 1200
    return {"TokenMetadata": kelvara.TokenMetadata("Ether", "ETH", 18),
            "Position": Position("cUSDC", "cUSDC", 8, rate=0.02),
            "LPTokenUniv3": lp(), "Wallet": kelvara.Wallet(*parts()), "Account": account}


def module_class(obj):
    return next(c for c in type(obj).__mro__ if c.__module__ == "kelvara")


def shown(obj, metadata_objects=False):
    """What an object shows of itself: its class, its record and its attributes; with
    `metadata_objects`, a wallet's metadata objects shown so too (a copy of a wallet has none)."""
    if isinstance(obj, kelvara.Wallet):
        record = (repr(obj), obj.get_balance_of("ETH"), obj.get_erc721_tokens(), obj.tokens_metadata.keys())
        if metadata_objects:
            record += tuple(shown(obj.get_py_metadata(s)) for s in obj.tokens_metadata)
    else:
        record = obj.__getstate__()
    return type(obj), record, getattr(obj, "__dict__", None)


EARLIER = json.loads((DATA / "earlier_pickles.json").read_text())


@pytest.mark.parametrize("key", [k for k in EARLIER if k != "about"])
def test_pickles_written_before_read_back(key):
    name = key.split()[0]
    expected = earlier_objects()[name]
    back = pickle.loads(bytes.fromhex(EARLIER[key]))
    assert shown(back) == shown(expected)
    assert repr(back) == repr(expected)
    # Made as unpickling makes it: by its state, not by a constructor that might take one call more.
    with pytest.raises(TypeError, match=f"{REMADE_AGAIN}$"):
        module_class(back).__init__(back)


# Objects of derived classes made in each way travel through pickle, copy and the shared state.
@pytest.mark.parametrize("make", [
    lambda: MetadataOwnInit("Ether", "ETH", 18), lambda: MetadataIdiom("Ether", "ETH", 18, extra=3),
    lambda: MetadataOtherValues("Ether", "ETH", 18), lambda: kelvara.TokenMetadata.__new__(
        kelvara.TokenMetadata, "Ether", "ETH", 18),
    lambda: WalletOwnInit(*wallet_parts()), lambda: WalletIdiom(*wallet_parts(), extra=3),
    lambda: WalletOtherValues(*wallet_parts()), lambda: kelvara.Wallet.__new__(kelvara.Wallet, *wallet_parts()),
], ids=["metadata own __init__", "metadata idiom", "metadata other values", "metadata __new__ alone",
        "wallet own __init__", "wallet idiom", "wallet other values", "wallet __new__ alone"])
def test_objects_made_in_each_way_pickle_copy_and_pass_the_shared_state(make):
    obj = make()
    for copied in [pickle.loads(pickle.dumps(obj)), copy.copy(obj), copy.deepcopy(obj)]:
        assert shown(copied) == shown(obj)
    if isinstance(obj, kelvara.Wallet):
        stored = obj
    else:
        stored = kelvara.Wallet({"ETH": 5}, {"ETH": obj}, [], "alice")

    def round_trip(state, clock):
        state.insert_wallet(ADDR, stored)
        return state.get_wallet(ADDR)
    back, _ = _testing.lend_shared_state("mut", round_trip, actors=["alice"])
    assert shown(back, metadata_objects=True) == shown(stored, metadata_objects=True)


class MetadataNewWithRate(kelvara.TokenMetadata):
    def __new__(cls, name, symbol, decimals, rate):
        obj = super().__new__(cls, name, symbol, decimals)
        obj.rate = rate
        return obj


def test_objects_of_a_class_whose_new_asks_for_arguments_do_not_unpickle():
    obj = MetadataNewWithRate("Ether", "ETH", 18, 0.02)
    missing = ("MetadataNewWithRate.__new__() missing 4 required positional arguments: 'name', 'symbol', "
               "'decimals', and 'rate'")
    with pytest.raises(TypeError) as info:
        pickle.loads(pickle.dumps(obj))
    assert str(info.value) == missing

    # A wallet holding one is refused where it would be stored: nothing stored could not be read back.
    refused = []

    def round_trip(state, clock):
        with pytest.raises(PyWalletError) as info:
            state.insert_wallet(ADDR, kelvara.Wallet({"ETH": 5}, {"ETH": obj}, [], "alice"))
        refused.append(str(info.value))
    _testing.lend_shared_state("mut", round_trip, actors=["alice"])
    assert refused == [f"wallet: Serialization error: metadata object of ETH cannot be unpickled: TypeError: {missing}"]
