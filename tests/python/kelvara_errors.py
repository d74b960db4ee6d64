"""The exception classes of kelvara that the tests need. They are no module attributes: each is taken
from an exception that the module raises with it."""

import kelvara


def _raised(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the class is what we want
        return type(e)
    raise AssertionError("no exception raised")


def _half_wallet():
    w = kelvara.Wallet({}, {}, [], "a")
    w.transfer_to("X", "0.5")
    w.get_balance_of("X")


PyWalletError = _raised(lambda: kelvara.Wallet().get_state())
DecimalConversionError = _raised(_half_wallet)


assert (PyWalletError.__module__, PyWalletError.__name__) == ("kelvara", "PyWalletError")
assert (DecimalConversionError.__module__, DecimalConversionError.__name__) == ("kelvara", "DecimalConversionError")
