"""Block-by-block simulation of decentralised-finance markets on an Ethereum-like chain.

Every public name comes from the native module; see ``kelvara.__all__``.
"""

from . import kelvara as _native
from .kelvara import *  # noqa: F401,F403
from .kelvara import SingleStepObservables  # noqa: F401  (the type of a Simulator's steps; not in __all__)

__all__ = list(_native.__all__)
__doc__ = _native.__doc__
