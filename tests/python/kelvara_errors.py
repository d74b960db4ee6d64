"""The exception classes of kelvara that the tests need. They are no module attributes: each is taken
from an exception that the module raises with it."""

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)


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


def _kept_clock_time():
    kept = kelvara._testing.lend_clock(kelvara.SimulationTime.block_range(0, 1, False), 0, lambda c: c)
    kept.current_time()


SimulatorBuilderError = _raised(lambda: kelvara.SimulationTime.block_range(0, 1, True))
SimulatorError = _raised(
    lambda: kelvara._testing.lend_clock(kelvara.SimulationTime.block_range(0, 1, False), 0,
                                        lambda c: c.simulation_time().time_at(2**31)))
GuardDroppedError = _raised(_kept_clock_time)

for _cls, _name in [(SimulatorBuilderError, "SimulatorBuilderError"), (SimulatorError, "SimulatorError"),
                    (GuardDroppedError, "GuardDroppedError")]:
    assert (_cls.__module__, _cls.__name__) == ("kelvara", _name)
