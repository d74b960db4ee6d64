"""The module answers every argument in its own words: every callable of every class and module,
each parameter given None, an int, a str, a NaN, `object()`, an object of another class and an
instance made by `cls.__new__(cls)` (alone, in a list, as a dict's value), on receivers made by their
constructor, lent by a run, or made by `cls.__new__(cls)` (as unpickling makes them): never the
binding library's argument listing, its warnings, its internal names or a C++ exception's name, and
comparisons always answer a bool. An instance made without its constructor, given to every
parameter that takes a class of the module or handed back by a user's callback, is refused as
"made without its constructor" (or, a wallet, as the uninitialised wallet it reads as). The sweep
itself is surface_texts.py; the rows below are the kinds it found, each with the module's own
answer."""

import json
import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import kelvara
from kelvara import _testing
from kelvara_errors import PyWalletError
from surface_texts import NOT_MADE, module_classes, qualified


def test_every_argument_of_every_callable_is_answered_in_the_module_s_words(tmp_path):
    # In a process of its own, without the data provider's configuration: nothing is fetched.
    script = pathlib.Path(__file__).with_name("surface_texts.py")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX")}
    proc = subprocess.run([sys.executable, "-X", "faulthandler", str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["faults"] == []
    # Every class was reached, with a receiver made by its constructor or lent, but for those named
    # with their reason.
    assert out["without_instance"] == sorted(NOT_MADE)
    reached = {qualified(c) for c in module_classes()} - {"kelvara.TxGeneratorAdapter"}
    assert reached <= out["rows"].keys()
    # Every place taking an instance of the module's classes, and every callback's result, was given
    # the instance of each class made without its constructor, alone, in a list and as a dict's value.
    assert out["rows"]["unmade values"] == len(out["unmade_places"]) * len(out["unmade_classes"]) * 3
    assert len(out["unmade_places"]) >= 70 and len(out["unmade_classes"]) == 18


def lp():
    return kelvara.LPTokenUniv3("7", -10, 10, 5, "p", 0.0, 0.0, 0, 0)


def wallet():
    return kelvara.Wallet({"ETH": 5}, {"ETH": kelvara.TokenMetadata("Ether", "ETH", 18)}, [lp()], "alice")


def metric_name():
    return _testing.lend_registry(lambda r: kelvara.MetricName(r, "current_time"), ("WETH", "USDC"), ())


def point():
    return kelvara.tarvix.BlockNumberOrTimestamp.block_number(1)


# ---- comparisons -------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [lp, metric_name, point], ids=["LPTokenUniv3", "MetricName", "BlockNumberOrTimestamp"])
def test_comparison_with_none_or_another_class_answers_a_bool(make):
    x = make()
    for other in [None, 5, "x", object(), kelvara.StateERC721("1", "p")]:
        assert (x == other) is False and (other == x) is False
        assert (x != other) is True and (other != x) is True
    assert x in [None, x]
    assert [None, x].count(x) == 1
    assert make() == make()


def test_comparison_method_gives_not_implemented_for_another_class_or_an_unmade_side():
    for cls, made in [(kelvara.LPTokenUniv3, lp()), (kelvara.MetricName, metric_name())]:
        assert cls.__eq__(made, None) is NotImplemented
        assert cls.__eq__(made, cls.__new__(cls)) is NotImplemented
        assert cls.__eq__(cls.__new__(cls), made) is NotImplemented
        blank = cls.__new__(cls)
        assert (blank == blank) is True and (blank != made) is True
    # The time point answers every other object itself.
    assert kelvara.tarvix.BlockNumberOrTimestamp.__eq__(point(), None) is False
    assert kelvara.tarvix.BlockNumberOrTimestamp.__ne__(point(), None) is True


# ---- attribute writes and item access ----------------------------------------------------------

@pytest.mark.parametrize("attribute, message", [
    ("liquidity", "'NoneType' object cannot be interpreted as an integer"),
    ("tokens_owed_0", "'NoneType' object cannot be interpreted as an integer"),
    ("tokens_owed_1", "'NoneType' object cannot be interpreted as an integer"),
    ("fee_growth_inside_0_last_x128", "must be real number, not NoneType"),
    ("fee_growth_inside_1_last_x128", "must be real number, not NoneType"),
])
def test_none_written_to_a_position_attribute_is_the_value_s_argument_error(attribute, message):
    token = lp()
    before = getattr(token, attribute)
    with pytest.raises(TypeError) as info:
        setattr(token, attribute, None)
    assert str(info.value) == f"argument 'value': {message}"
    assert getattr(token, attribute) == before


@pytest.mark.parametrize("call, error, message", [
    (lambda h: h.__setitem__("ETH", None), TypeError, "argument '_value': 'NoneType' object cannot be converted to 'Decimal'"),
    (lambda h: h.__setitem__(None, 1), TypeError, "argument '_key': 'NoneType' object cannot be converted to 'str'"),
    (lambda h: h.__delitem__(None), NotImplementedError, "can't delete item"),
    (lambda h: h.__delitem__("ETH"), NotImplementedError, "can't delete item"),
    # Deletion fails at once, also on a view made without its constructor.
    (lambda h: type(h).__delitem__(type(h).__new__(type(h)), None), NotImplementedError, "can't delete item"),
])
def test_holdings_item_access_with_none(call, error, message):
    view = wallet().holdings
    with pytest.raises(error) as info:
        call(view)
    assert str(info.value) == message
    assert view["ETH"] == 5


def test_a_request_that_cannot_be_read_is_the_argument_error_of_submit_tx():
    time = kelvara.SimulationTime.block_range(0, 3, False)
    builder = kelvara.SimulatorBuilder(time, kelvara.SharedStateBuilder(kelvara.SpotOracleBuilder("USDC")))
    handle = builder.add_actor(kelvara.ActorBuilder("alice"))
    for call, name in [(lambda: handle.submit_tx(None), "tx"), (lambda: handle.submit_tx(tx=5), "tx"),
                       (lambda: handle.submit_txs([None]), "txs")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(f"argument '{name}': '")
        assert str(info.value).endswith("' object has no attribute 'protocol'")
        assert isinstance(info.value.__cause__, AttributeError)
    assert handle.pending_tx_count() == 0


# ---- instances made without their constructor --------------------------------------------------

def unmade(cls):
    return f"'{cls.__name__}' object made without its constructor cannot be cast as '{cls.__name__}'"


HoldingsMap = type(wallet().holdings)


# Each use of an instance made by `cls.__new__(cls)`: the module's TypeError for such an object.
@pytest.mark.parametrize("cls, use", [
    (kelvara.LPTokenUniv3, repr), (kelvara.LPTokenUniv3, pickle.dumps),
    (kelvara.LPTokenUniv3, lambda t: t.liquidity), (kelvara.LPTokenUniv3, lambda t: setattr(t, "liquidity", 1)),
    (HoldingsMap, len), (HoldingsMap, bool), (HoldingsMap, iter), (HoldingsMap, lambda h: h["ETH"]),
    (kelvara.MetricName, hash), (kelvara.MetricName, str), (kelvara.MetricName, pickle.dumps),
    (kelvara.TokenMetadata, repr), (kelvara.TokenMetadata, lambda t: t.decimals),
    (kelvara.StateERC721, lambda t: t.token_id), (kelvara.ObservableDescription, lambda d: d.protocol_ids),
    (kelvara.SimulatorBuilder, lambda b: b.with_rng_seed(1)), (kelvara.SpotOracleBuilder, lambda b: b.numeraire),
    (kelvara.TxRequest, lambda t: t.order), (kelvara.ActorBuilder, lambda a: a.with_balance("ETH", 1)),
    (kelvara.implementations.UniswapV3NativeFactory, lambda f: f.one_schema()),
], ids=lambda v: v.__name__ if isinstance(v, type) else "")
def test_an_instance_made_without_its_constructor_is_refused_in_the_module_s_words(cls, use):
    with pytest.raises(TypeError) as info:
        use(cls.__new__(cls))
    assert str(info.value) == unmade(cls)


def test_a_wallet_made_without_its_constructor_reads_as_the_uninitialised_wallet():
    made = kelvara.Wallet.__new__(kelvara.Wallet)
    assert repr(made) == str(made) == "PyWallet(actor_name=)"
    assert made.get_py_metadata("ETH") is None and made.get_cerc20_tokens() == []
    assert made.drop_token("ETH") is None and made.mint_erc721(lp()) is None
    uninitialised = "wallet: Uninitialized Wallet constructor without set_state"
    for use in [lambda w: w.get_balance_of("ETH"), lambda w: w.is_empty(), lambda w: w.transfer_to("ETH", 1),
                lambda w: len(w.holdings), pickle.dumps]:
        with pytest.raises(PyWalletError) as info:
            use(made)
        assert str(info.value) == uninitialised
    # Its state set, it is the wallet saved.
    made.__setstate__(wallet().__getstate__())
    assert made.get_balance_of("ETH") == 5 and repr(made) == "PyWallet(actor_name=alice)"


@pytest.mark.parametrize("make", [wallet, lp, lambda: kelvara.TxRequest("p", "s", "0x" + "00" * 20, {}),
                                  lambda: kelvara.SpotOracleBuilder("USDC")],
                         ids=["Wallet", "LPTokenUniv3", "TxRequest", "SpotOracleBuilder"])
def test_a_constructor_refuses_an_instance_already_made(make):
    made = make()
    before = repr(made)
    with pytest.raises(TypeError) as info:
        made.__init__()
    assert str(info.value) == f"'{type(made).__name__}' object made by its constructor cannot be made again"
    assert repr(made) == before
