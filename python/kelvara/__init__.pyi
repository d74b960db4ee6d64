"""
This module is the python Binding API.
It's expose every public item available for python.
"""

__all__: list[str]

def version() -> str:
    """Return the version of the library"""

def full_version() -> str:
    """
    Full version and build info

    Return all build details about the library.
    """

def activate_log() -> None:
    """Install the process-wide logger (filter from KELVARA_LOG; no colour when NO_COLOR is non-empty)."""
