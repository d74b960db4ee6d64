"""The native module inside the package: the package's names are its names (see __init__.pyi)."""

from . import *
from . import __all__ as __all__
