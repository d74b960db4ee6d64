"""Markers for the Python metadata objects attached to a wallet.

A wallet reports the symbols whose metadata object is an instance of one of these classes:
``Wallet.get_cerc20_tokens`` for :class:`StateCERC20`, ``Wallet.get_scaled_tokens`` for
:class:`StateScaledBalanceToken`. The classes carry no behaviour; derive the metadata classes of a
protocol from them.
"""

__all__ = ["StateCERC20", "StateScaledBalanceToken"]


class StateCERC20:
    """Metadata of a token whose balance is a claim on a lending pool (a cToken)."""

    __slots__ = ()


class StateScaledBalanceToken:
    """Metadata of a token whose balances are stored scaled by an index that grows over time."""

    __slots__ = ()
