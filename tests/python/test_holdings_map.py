"""The holdings view: a live, read-only mapping over a wallet's holdings, and its iterator."""

import pytest

import kelvara
from kelvara_errors import DecimalConversionError, PyWalletError


def meta(symbol):
    return kelvara.TokenMetadata(symbol, symbol, 18)


def wallet(**holdings):
    return kelvara.Wallet(holdings, {s: meta(s) for s in holdings}, [], "alice")


def test_live_view_and_snapshot_iteration():
    w = wallet(ETH=5)
    view = w.holdings
    it = iter(view)
    w.transfer_to("ETH", 5)
    w.transfer_to("BTC", 1)
    assert view["ETH"] == 10 and view.get("BTC") == 1 and len(view) == 2
    assert list(it) == ["ETH"]  # taken before the transfer
    assert next(it, "end") == "end"
    assert iter(it) is it
    assert kelvara.Wallet.holdings.__get__(w) is not view  # a new view on every read


def test_map_order_lines_up():
    w = wallet(**{f"T{i}": i for i in range(20)})
    view = w.holdings
    keys = view.keys()
    assert sorted(keys) == sorted(f"T{i}" for i in range(20))
    assert list(view) == keys
    assert view.values() == [view[k] for k in keys]
    assert view.items() == list(zip(keys, view.values()))
    assert repr(view) == str(view) == "HoldingsMap(Ok([" + ", ".join(f'("{k}", {v})' for k, v in view.items()) + "]))"
    assert dict(view) == {f"T{i}": i for i in range(20)}


def test_get_and_item_access():
    w = wallet(ETH=5)
    view = w.holdings
    assert view.get("BTC") is None
    assert view.get("BTC", 7) == 7
    assert view.get("BTC", True) == 1 and type(view.get("BTC", True)) is int
    assert view.get("BTC", 2**127) == 2**127
    with pytest.raises(OverflowError):
        view.get("ETH", -1)  # converted before the lookup
    with pytest.raises(OverflowError):
        view.get("ETH", 2**128)
    with pytest.raises(TypeError, match="^argument 'default': "):
        view.get("ETH", "7")
    with pytest.raises(TypeError, match="^argument 'key': "):
        view.get(5)
    with pytest.raises(PyWalletError) as info:
        view["BTC"]
    assert str(info.value) == "wallet: Key not found map: `BTC`"
    with pytest.raises(PyWalletError) as info:
        view.get("ETH/USDC", 0)
    assert str(info.value) == "wallet: TokenSymbol conversion error: ETH/USDC"


def test_membership_length_and_truth():
    w = wallet(ETH=0)
    view = w.holdings
    assert len(view) == 1 and bool(view)  # a holding at 0 counts
    assert "ETH" in view and "BTC" not in view and 5 not in view
    assert not kelvara.Wallet({}, {}, [], "a").holdings


def test_non_integer_amounts():
    w = wallet(ETH=5, BTC="5.00")
    view = w.holdings
    assert view["BTC"] == 5
    w.transfer_to("ETH", "0.5")
    message = "conversion error: Cannot convert non-integer value to u128"
    for read in (lambda: view["ETH"], view.values, view.items):
        with pytest.raises(DecimalConversionError) as info:
            read()
        assert str(info.value) == message
    assert sorted(view.keys()) == ["BTC", "ETH"] and len(view) == 2
    assert repr(view) == str(view) == "HoldingsMap(Err(ConversionU128 { error: NonInteger }))"


def test_read_only():
    w = wallet(ETH=5)
    view = w.holdings
    with pytest.raises(AttributeError, match="^Holdings map is read-only$"):
        view["ETH"] = 5
    with pytest.raises(ValueError):
        view["ETH"] = "abc"  # the amount conversion fails first
    with pytest.raises(TypeError, match="^argument '_key': "):
        view[5] = 5
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del view["ETH"]
    assert w.get_balance_of("ETH") == 5


def test_construction_and_uninitialised_wallet():
    HoldingsMap = type(wallet(ETH=1).holdings)
    assert HoldingsMap.__name__ == HoldingsMap.__qualname__ == "HoldingsMap"
    assert HoldingsMap.__doc__ == "Readonly struct reprensenting the Hashmap of the holding of the wallet"
    view = HoldingsMap(kelvara.Wallet())
    with pytest.raises(PyWalletError, match="^wallet: Uninitialized Wallet constructor without set_state$"):
        len(view)
    with pytest.raises(TypeError, match="^argument 'wallet': "):
        HoldingsMap(5)
    assert HoldingsMap(wallet=wallet(ETH=2))["ETH"] == 2
    assert not hasattr(kelvara, "HoldingsMap") and not hasattr(kelvara, "HoldingsMapIterator")
