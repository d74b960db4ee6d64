"""Wallet through the public API: construction forms, amounts, transfers and their errors, position
tokens, metadata objects, pickling and snapshots."""

import copy
import decimal
import pathlib
import pickle

import pytest

import kelvara
import kelvara.state
from kelvara_errors import DecimalConversionError, PyWalletError
from needs import optional_module

msgpack = optional_module("the saved-form checks", "msgpack")

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
UNINIT = "wallet: Uninitialized Wallet constructor without set_state"
SHAPE = ("Wallet requires either 0 arguments or the following keyword arguments: holdings, tokens_metadata, "
         "erc721_tokens, and actor_name")


def eth():
    return kelvara.TokenMetadata("Ether", "ETH", 18)


def lp(token_id="7", pool="p", liquidity=10, lower=-10, upper=10):
    return kelvara.LPTokenUniv3(token_id, lower, upper, liquidity, pool, 0.0, 0.0, 0, 0)


def wallet(holdings=None, metadata=None, tokens=(), actor="alice"):
    return kelvara.Wallet(holdings if holdings is not None else {"ETH": 5},
                          metadata if metadata is not None else {"ETH": eth()}, list(tokens), actor)


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# ---- construction ------------------------------------------------------------------------------

def test_construction_forms():
    meta = eth()
    positional = kelvara.Wallet({"ETH": 5}, {"ETH": meta}, [lp()], "alice")
    keyword = kelvara.Wallet(holdings={"ETH": 5}, tokens_metadata={"ETH": meta}, erc721_tokens=(lp(),),
                             actor_name="alice", ignored=1)
    for w in (positional, keyword):
        assert w.get_balance_of("ETH") == 5
        assert w.get_balance_of_float("ETH") == 5e-18
        assert w.get_float_representation(5, "ETH") == 5.0
        assert w.get_float_representation(5, "BTC") == 0.0
        assert w.actor_name == "alice"
        assert str(w) == repr(w) == "PyWallet(actor_name=alice)"
        assert w.get_erc721_tokens() == [lp()]
    # The metadata object given is kept; tokens_metadata makes new objects on every read.
    assert positional.get_py_metadata("ETH") is meta
    assert positional.get_py_metadata("BTC") is None
    first, second = positional.tokens_metadata["ETH"], positional.tokens_metadata["ETH"]
    assert first is not second and first is not meta
    assert (first.name, first.symbol, first.decimals) == ("Ether", "ETH", 18)


# A holding needs its token's metadata, as in the engine's wallets: one without is refused naming
# the token, whatever the other holdings are.
@pytest.mark.parametrize("holdings, metadata", [
    ({"ETH": 5}, {}),
    ({"ETH": 0}, {}),
    ({"USDC": 1, "ETH": 5}, {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}),
])
def test_a_holding_without_metadata_is_refused(holdings, metadata):
    raises(PyWalletError, "wallet: Wallet error: Missing token metadata for ETH in the initial holdings of actor alice",
           kelvara.Wallet, holdings, metadata, [], "alice")
    raises(PyWalletError, "wallet: Wallet error: Missing token metadata for ETH in the initial holdings of actor alice",
           kelvara.Wallet, holdings=holdings, tokens_metadata=metadata, erc721_tokens=[], actor_name="alice")


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3), {}, SHAPE),
    ((1, 2, 3, 4, 5), {}, SHAPE),
    (({}, {}, [], "a"), {"actor_name": "a"}, SHAPE),
    ((), {"tokens_metadata": {}}, "Missing required argument: holdings"),
    ((), {"holdings": {}}, "Missing required argument: erc721_tokens"),
    ((), {"holdings": {}, "erc721_tokens": []}, "Missing required argument: tokens_metadata"),
    ((), {"holdings": {}, "erc721_tokens": [], "tokens_metadata": {}}, "Missing required argument: actor_name"),
])
def test_construction_shape_errors(args, kwargs, message):
    raises(TypeError, message, kelvara.Wallet, *args, **kwargs)


@pytest.mark.parametrize("args", [
    ([], {}, [], "a"),                       # holdings not a dict
    ({1: 5}, {}, [], "a"),                   # key not a str
    ({}, {"ETH": "Ether"}, [], "a"),         # metadata not TokenMetadata
    ({}, {}, "abc", "a"),                    # a str is no sequence of tokens
    ({}, {}, [1], "a"),                      # element not LPTokenUniv3
    ({}, {}, [], 5),                         # actor name not a str
])
def test_construction_type_errors(args):
    with pytest.raises(TypeError):
        kelvara.Wallet(*args)


def test_construction_value_errors():
    raises(PyWalletError, "wallet: Identifier conversion error: 1alice", wallet, actor="1alice")
    raises(PyWalletError, "wallet: TokenSymbol conversion error: ETH/USDC", wallet,
           holdings={"ETH/USDC": 1})
    raises(PyWalletError, "wallet: TokenSymbol conversion error: A/B", wallet,
           metadata={"ETH": kelvara.TokenMetadata("x", "A/B", 1)})
    with pytest.raises(ValueError):
        wallet(holdings={"ETH": "abc"})
    raises(PyWalletError, "wallet: Wallet error: Invalid amount: -1(unscaled) ETH for actor alice: "
           "negative amounts are refused", wallet, holdings={"ETH": -1})


# What a wallet made by Wallet() answers before restore_from_state fills it: every other use raises.
UNINIT_ANSWERS = {
    "repr": lambda w: repr(w) == "PyWallet(actor_name=)",
    "==": lambda w: w == w,
    "hash": lambda w: isinstance(hash(w), int),
    "drop_token": lambda w: w.drop_token("ETH") is None,
    "mint_erc721": lambda w: w.mint_erc721(lp()) is None,
    "get_py_metadata": lambda w: w.get_py_metadata("ETH") is None,
    "get_scaled_tokens": lambda w: w.get_scaled_tokens() == [],
    "get_cerc20_tokens": lambda w: w.get_cerc20_tokens() == [],
    "restore_from_state": lambda w: w.restore_from_state(wallet().get_state()) is None,
}
UNINIT_FAILS = {
    "actor_name": lambda w: w.actor_name,
    "holdings": lambda w: len(w.holdings),
    "tokens_metadata": lambda w: w.tokens_metadata,
    "get_balance_of": lambda w: w.get_balance_of("ETH"),
    "get_balance_of_float": lambda w: w.get_balance_of_float("ETH"),
    "get_float_representation": lambda w: w.get_float_representation(1, "ETH"),
    "get_list_tokens": lambda w: w.get_list_tokens(),
    "is_empty": lambda w: w.is_empty(),
    "transfer_to": lambda w: w.transfer_to("ETH", 1),
    "transfer_from": lambda w: w.transfer_from("ETH", 1),
    "has_enough_balance": lambda w: w.has_enough_balance(1, "ETH"),
    "get_erc721_token": lambda w: w.get_erc721_token("7"),
    "get_erc721_tokens": lambda w: w.get_erc721_tokens(),
    "get_erc721_tokens_for_pool_name": lambda w: w.get_erc721_tokens_for_pool_name("p"),
    "get_token_id_tick_range": lambda w: w.get_token_id_tick_range("7"),
    "get_next_token_id": lambda w: w.get_next_token_id("7", "p"),
    "has_enough_liquidity": lambda w: w.has_enough_liquidity(lp(), 1),
    "replace_erc721_token": lambda w: w.replace_erc721_token(lp()),
    "get_state": lambda w: w.get_state(),
    "__getstate__": lambda w: w.__getstate__(),
    "pickle": pickle.dumps,
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def test_uninitialised_wallet():
    # Every public member is in one of the two tables.
    public = {n for n in dir(kelvara.Wallet) if not n.startswith("_")}
    assert public <= set(UNINIT_ANSWERS) | set(UNINIT_FAILS), public - set(UNINIT_ANSWERS) - set(UNINIT_FAILS)
    for name, call in UNINIT_ANSWERS.items():
        assert call(kelvara.Wallet()), name
    for name, call in UNINIT_FAILS.items():
        raises(PyWalletError, UNINIT, call, kelvara.Wallet())
    # Arguments are converted before the wallet is looked at.
    w = kelvara.Wallet()
    raises(PyWalletError, "wallet: TokenSymbol conversion error: A/B", w.get_balance_of, "A/B")
    # restore_from_state leaves it as it was; unpickling's __setstate__ makes it a whole wallet.
    w.restore_from_state(wallet().get_state())
    raises(PyWalletError, UNINIT, lambda: w.actor_name)
    w.__setstate__(wallet().__getstate__())
    assert w.actor_name == "alice" and w.__getstate__() == wallet().__getstate__()
    # The guide names what answers.
    guide = " ".join((pathlib.Path(__file__).resolve().parents[2] / "docs" / "python-guide.md").read_text().split())
    for name in UNINIT_ANSWERS:
        if name.isidentifier():
            assert f"`{name}`" in guide, name


# ---- amounts and transfers ----------------------------------------------------------------------

@pytest.mark.parametrize("amount, after", [
    (1, "6"),
    (True, "6"),
    (2**63 - 1, str(5 + 2**63 - 1)),
    (2**70, str(5 + 2**70)),                  # beyond 64 bits: through its text
    ("1.5", "6.5"),
    (0.1, "5.1"),                             # a float enters with the digits of its str
    (decimal.Decimal("0.25"), "5.25"),
    ("1e-07", "5.0000001"),
    ("2.5E3", "2505.0"),
])
def test_amount_rule(amount, after):
    w = wallet()
    w.transfer_to("ETH", amount)
    state = msgpack.unpackb(w.__getstate__(), raw=False)
    assert decimal.Decimal(state["holdings"]["ETH"]["value"]) == decimal.Decimal(after)


@pytest.mark.parametrize("amount", ["abc", "nan", float("nan"), float("inf"), "1.2.3", "", 2**100])
def test_amount_rule_refuses(amount):
    w = wallet()
    with pytest.raises(ValueError):
        w.transfer_to("ETH", amount)
    assert w.get_balance_of("ETH") == 5


def test_transfer_errors_leave_the_wallet_unchanged():
    w = wallet(holdings={"ETH": 5, "USDC": 3_000_000},
               metadata={"ETH": eth(), "USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)})
    prefix = "wallet: Wallet error: "
    cases = [
        (w.transfer_from, ("USDC", 5_000_000, "swap"),
         "Insufficient balance: 5 USDC required, 3 available for actor alice action swap"),
        (w.transfer_from, ("DAI", 1), "Insufficient balance: 0 DAI required, 0 available for actor alice"),
        (w.transfer_to, ("ETH", -1), "Invalid amount: -1(unscaled) ETH for actor alice: negative "
                                     "amounts are refused"),
        (w.transfer_from, ("ETH", "-0.5"), "Invalid amount: -0.5(unscaled) ETH for actor alice: "
                                           "negative amounts are refused"),
        (w.transfer_to, ("ETH", 79228162514264337593543950335),
         "Invalid amount: 79228162514264337593543950335(unscaled) ETH for actor alice: the balance "
         "would overflow"),
    ]
    before = w.__getstate__()
    for method, args, message in cases:
        raises(PyWalletError, prefix + message, method, *args)
        assert w.__getstate__() == before
    w.transfer_from("USDC", 3_000_000)
    assert w.get_balance_of("USDC") == 0
    raises(PyWalletError, prefix + "Insufficient balance: 0.000001 USDC required, 0 available for actor "
           "alice", w.transfer_from, "USDC", 1)


def test_balances_and_tokens():
    w = wallet()
    w.transfer_to("ETH", "1.5")
    e = raises(DecimalConversionError, "conversion error: Cannot convert non-integer value to u128",
               w.get_balance_of, "ETH")
    assert isinstance(e, Exception)
    assert w.get_balance_of_float("ETH") == 6.5e-18
    w.transfer_to("DOGE", 0)  # no metadata: the holding is created all the same
    assert sorted(w.get_list_tokens()) == ["DOGE", "ETH"]
    assert w.get_balance_of_float("DOGE") == 0.0 and not w.is_empty()
    assert w.has_enough_balance("6.5", "ETH") and not w.has_enough_balance(7, "ETH", "swap")
    assert not w.has_enough_balance(-1, "ETH")
    w.drop_token("DOGE")
    w.drop_token("NONE")
    assert w.get_list_tokens() == ["ETH"]
    with pytest.raises(TypeError, match="^argument 'identifier': "):
        w.has_enough_balance(1, 5)


def nan_wallet():
    raw = msgpack.unpackb(wallet().__getstate__(), raw=False)
    raw["holdings"]["ETH"]["value"] = "NaN"
    w = kelvara.Wallet()
    w.__setstate__(msgpack.packb(raw))
    return w


def test_nan_balance_is_never_enough():
    w = nan_wallet()
    assert not w.has_enough_balance(0, "ETH") and not w.has_enough_balance(1, "ETH")
    assert w.get_balance_of_float("ETH") != w.get_balance_of_float("ETH")  # NaN
    raises(DecimalConversionError, "conversion error: Cannot convert NaN value to u128", w.get_balance_of,
           "ETH")


@pytest.mark.parametrize("amount, action", [(1, None), (0, None), ("0.5", "swap"), (2**70, "fee")])
def test_withdrawing_from_a_nan_balance_fails_as_has_enough_balance_says(amount, action):
    w = nan_wallet()
    assert not w.has_enough_balance(amount, "ETH", action)
    before = w.__getstate__()
    shown = f" action {action}" if action else ""
    raises(PyWalletError, f"wallet: Wallet error: Invalid amount: {amount}(unscaled) ETH for actor alice{shown}: the "
           "balance is NaN", w.transfer_from, "ETH", amount, action)
    assert w.__getstate__() == before
    w.transfer_to("ETH", amount)  # a deposit onto it is no withdrawal: the balance stays NaN
    assert w.get_balance_of_float("ETH") != w.get_balance_of_float("ETH")


def test_argument_errors_name_the_parameter():
    w = wallet()
    with pytest.raises(TypeError) as info:
        w.get_balance_of(token=5)
    assert str(info.value).startswith("argument 'token': ")
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(TypeError, match="^argument 'action_name': "):
        w.transfer_to("ETH", 1, action_name=3)
    with pytest.raises(TypeError, match="^argument 'amount': "):
        w.has_enough_liquidity(lp(), 1.5)
    w.transfer_to(token="ETH", amount=1, action_name="mint")  # keywords by the signature's names
    assert w.get_balance_of("ETH") == 6


# ---- position tokens ----------------------------------------------------------------------------

def test_position_tokens():
    w = wallet(tokens=[lp("7", "p", liquidity=10, lower=-60, upper=120)])
    w.mint_erc721(lp("7", "p", liquidity=99))
    w.mint_erc721(lp("8", "q"))
    assert [t.token_id for t in w.get_erc721_tokens()] == ["7", "7", "8"]
    assert w.get_erc721_token("7").liquidity == 10  # the first one
    assert [t.token_id for t in w.get_erc721_tokens_for_pool_name("p")] == ["7", "7"]
    assert w.get_erc721_tokens_for_pool_name("P") == []
    assert w.get_token_id_tick_range("7") == [-60, 120]
    assert w.get_next_token_id("7", "p") == "7_#1"
    assert w.get_next_token_id("7", "p") == "7_#2"
    missing = "wallet: Wallet error: Missing ERC721 token {} for actor alice{}"
    raises(PyWalletError, missing.format(8, ""), w.get_next_token_id, "8", "p")
    raises(PyWalletError, missing.format(9, " action burn"), w.get_erc721_token, "9", "burn")
    raises(PyWalletError, missing.format(9, ""), w.get_token_id_tick_range, "9")
    # Copies in and out: changing a returned or given token does not change the wallet.
    given = lp("10", "p")
    w.mint_erc721(given)
    given.liquidity = 5
    returned = w.get_erc721_token("10")
    returned.liquidity = 6
    assert w.get_erc721_token("10").liquidity == 10
    w.replace_erc721_token(lp("10", "p", liquidity=77))
    w.replace_erc721_token(lp("11", "p"))  # no such token: nothing happens
    assert w.get_erc721_token("10").liquidity == 77 and len(w.get_erc721_tokens()) == 4


def test_has_enough_liquidity_reads_the_stored_position():
    w = wallet(tokens=[lp("7", "p", liquidity=10)])
    assert w.has_enough_liquidity(lp("7", "p", liquidity=0), 10) is None  # the stored liquidity counts
    assert w.has_enough_liquidity(lp("7", "p"), 0) is None
    raises(PyWalletError, "wallet: Wallet error: Insufficient liquidity for token 7 owned by actor alice "
           "action burn", w.has_enough_liquidity, lp("7", "p", liquidity=2**200), 11, "burn")
    raises(PyWalletError, "wallet: Wallet error: Missing ERC721 token 8 for actor alice",
           w.has_enough_liquidity, lp("8", "p", liquidity=100), 1)
    raises(PyWalletError, "wallet: Wallet error: Invalid liquidity amount: -1 for token 7 owned by actor "
           "alice: negative amounts are refused", w.has_enough_liquidity, lp("7", "p"), -1)
    raises(PyWalletError, "wallet: Wallet error: Insufficient liquidity for token 7 owned by actor alice"
           "", w.has_enough_liquidity, lp("7", "p"), 2**300)


# ---- metadata objects and kelvara.state -----------------------------------------------------------

class CToken(kelvara.TokenMetadata, kelvara.state.StateCERC20):
    pass


class Scaled(kelvara.TokenMetadata, kelvara.state.StateScaledBalanceToken):
    pass


def test_metadata_class_filters():
    meta = {"cUSDC": CToken("Compound USDC", "cUSDC", 8), "aDAI": Scaled("Aave DAI", "aDAI", 18), "ETH": eth()}
    w = kelvara.Wallet({}, meta, [], "alice")
    assert w.get_cerc20_tokens() == ["cUSDC"]
    assert w.get_scaled_tokens() == ["aDAI"]
    assert w.get_py_metadata("cUSDC") is meta["cUSDC"]
    assert kelvara.state.__all__ == ["StateCERC20", "StateScaledBalanceToken"]
    for cls in (kelvara.state.StateCERC20, kelvara.state.StateScaledBalanceToken):
        assert cls.__module__ == "kelvara.state" and cls.__doc__
        assert not isinstance(eth(), cls)


def test_metadata_class_filter_import_failure(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "kelvara.state", None)
    with pytest.raises(ImportError):
        kelvara.Wallet().get_cerc20_tokens()


# ---- pickling and snapshots ---------------------------------------------------------------------

def fixture(name):
    return bytes.fromhex((DATA / f"{name}.msgpack.hex").read_text())


def test_getstate_matches_the_saved_form():
    w = kelvara.Wallet({"USDC": 1500}, {"USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, [], "alice")
    assert w.__getstate__() == fixture("wallet_alice")
    restored = kelvara.Wallet()
    restored.__setstate__(fixture("wallet_alice"))
    assert restored.get_balance_of("USDC") == 1500 and restored.actor_name == "alice"


class MyWallet(kelvara.Wallet):
    """A subclass that keeps data of its own in its instances."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.extra = {"strategy": "hold", "limits": [1, 2]}


class SlottedWallet(kelvara.Wallet):
    __slots__ = ("label", "unset")


@pytest.mark.parametrize("cls", [kelvara.Wallet, MyWallet, SlottedWallet])
@pytest.mark.parametrize("clone", [lambda w: pickle.loads(pickle.dumps(w)),
                                   lambda w: pickle.loads(pickle.dumps(w, protocol=2)), copy.copy, copy.deepcopy])
def test_wallet_round_trips(cls, clone):
    w = cls({"ETH": 5}, {"ETH": eth()}, [lp("7", "p", liquidity=2**100)], "alice")
    if cls is SlottedWallet:
        w.label = "main"
    w.get_next_token_id("7", "p")
    back = clone(w)
    assert type(back) is cls and back is not w
    assert back.__getstate__() == w.__getstate__()
    assert back.get_next_token_id("7", "p") == "7_#2"  # issued ids travel with the wallet
    assert back.get_erc721_tokens() == [lp("7", "p", liquidity=2**100)]
    assert back.get_py_metadata("ETH") is None  # metadata objects do not travel
    # what the subclass added travels too
    assert getattr(back, "__dict__", None) == getattr(w, "__dict__", None)
    if cls is SlottedWallet:
        assert back.label == "main" and not hasattr(back, "unset")


def test_subclass_attributes_that_refer_to_the_wallet():
    w = MyWallet({"ETH": 5}, {"ETH": eth()}, [], "alice")
    w.me = w
    for back in (copy.deepcopy(w), pickle.loads(pickle.dumps(w))):
        assert back.me is back and back.extra == w.extra and back.extra is not w.extra
    shallow = copy.copy(w)
    assert shallow.me is w and shallow.extra is w.extra  # a shallow copy shares the attribute values


def test_setstate_errors_keep_the_wallet():
    w = wallet()
    before = w.__getstate__()
    for state in (b"", b"\x01\x02garbage"):
        with pytest.raises(PyWalletError) as info:
            w.__setstate__(state)
        assert str(info.value).startswith("wallet: Serialization error: ")
        assert w.__getstate__() == before
    for state in ("text", bytearray(before)):
        with pytest.raises(PyWalletError, match="^wallet: Serialization error: "):
            w.__setstate__(state)
    other = kelvara.Wallet({"BTC": 1}, {"BTC": kelvara.TokenMetadata("Bitcoin", "BTC", 8)}, [], "bob")
    meta = w.get_py_metadata("ETH")
    w.__setstate__(other.__getstate__())
    assert w.actor_name == "bob" and w.get_list_tokens() == ["BTC"] and w.get_py_metadata("ETH") is meta


def test_state_snapshots():
    w = wallet(holdings={"ETH": 5, "USDC": 7},
               metadata={"ETH": eth(), "USDC": kelvara.TokenMetadata("USD Coin", "USDC", 6)}, tokens=[lp()])
    state = w.get_state()
    assert type(state) is kelvara.WalletState
    w.transfer_to("ETH", 3)
    w.transfer_to("NEW", 1)
    w.drop_token("USDC")
    assert w.restore_from_state(state) is None
    assert sorted(w.get_list_tokens()) == ["ETH", "USDC"]
    assert (w.get_balance_of("ETH"), w.get_balance_of("USDC")) == (5, 7)
    assert len(w.get_erc721_tokens()) == 1 and set(w.tokens_metadata) == {"ETH", "USDC"}
    w.restore_from_state(state)  # any number of times
    assert w.get_balance_of("ETH") == 5
    with pytest.raises(TypeError, match="^argument 'state': "):
        w.restore_from_state(5)
    w.transfer_to("ETH", "0.5")
    raises(DecimalConversionError, "conversion error: Cannot convert non-integer value to u128", w.get_state)
    assert type(kelvara.Wallet({}, {}, [], "a").get_state()) is kelvara.WalletState
