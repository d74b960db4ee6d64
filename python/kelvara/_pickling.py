"""Pickling of the Python objects a simulator keeps.

Two kinds of bytes are written:

- A simulator's snapshot stores its Python protocols, generators and payloads as ``dill`` pickles
  (``dumps_snapshot``/``loads_snapshot``). ``dill`` writes a class defined in a script's ``__main__``
  by value, its metaclass included; the metaclass of the module's classes (and so of a ``Wallet`` or
  ``TokenMetadata`` subclass) is no importable name, so it is written as the type of ``Wallet``.
- A wallet kept in a simulator's shared state stores its Python metadata objects and, for a wallet
  of a ``Wallet`` subclass, its class and attributes as ``pickle`` bytes (``dumps_object``). Such a
  class is written by reference; one of ``__main__`` is written as a call of ``_main_class``, which
  finds it in the ``__main__`` of the reading process or, in a process that resumed a snapshot
  without defining the class, among the classes the snapshot rebuilt.

Unpickling runs code: read snapshots and pickled wallets only from trusted sources.
"""

import copyreg
import io
import pickle
import sys
from typing import Any, Callable

from . import kelvara as _native

_NATIVE_METACLASS: type = type(_native.Wallet)

# Subclasses of the module's classes defined in a `__main__` and rebuilt by value from a snapshot,
# by qualified name (the latest one of each name).
_rebuilt_classes: dict[str, type] = {}


def _lookup(root: object, qualname: str) -> object:
    for part in qualname.split("."):
        root = getattr(root, part)
    return root


def _main_class(qualname: str, rebuilt: bool) -> type:
    """The class ``qualname`` of ``__main__``; ``rebuilt``: the class was one rebuilt from a snapshot
    when it was written, so such a class is looked for first."""
    main = sys.modules.get("__main__")
    places: list[object] = [_rebuilt_classes.get(qualname)]
    try:
        places.insert(1 if rebuilt else 0, _lookup(main, qualname))
    except AttributeError:
        pass
    for found in places:
        if isinstance(found, type):
            return found
    raise AttributeError(f"Can't get attribute {qualname!r} on {main!r}")


def _reduce_native_class(cls: type) -> str | tuple[Callable[[str, bool], type], tuple[str, bool]]:
    if cls.__module__ != "__main__":
        return cls.__qualname__  # by reference, as pickle writes every class
    return _main_class, (cls.__qualname__, _rebuilt_classes.get(cls.__qualname__) is cls)


class _ObjectPickler(pickle.Pickler):
    # Looked up by the type of each object written: for a class, its metaclass.
    dispatch_table: dict[type, Callable[[Any], Any]] = {**copyreg.dispatch_table,
                                                         _NATIVE_METACLASS: _reduce_native_class}


def dumps_object(obj: object) -> bytes:
    """The ``pickle`` bytes of a wallet's Python part (read back with ``pickle.loads``)."""
    out = io.BytesIO()
    _ObjectPickler(out).dump(obj)
    return out.getvalue()


def _snapshot_classes(dill: Any) -> tuple[Any, Any, Any]:
    create_type = dill._dill._create_type

    def create_and_keep(typeobj: type, *args: object) -> Any:
        cls: Any = create_type(typeobj, *args)
        if issubclass(type(cls), _NATIVE_METACLASS) and cls.__module__ == "__main__":
            _rebuilt_classes[cls.__qualname__] = cls
        return cls

    def reducer_override(self: Any, obj: object) -> object:
        if obj is _NATIVE_METACLASS:
            return type, (_native.Wallet,)
        return NotImplemented

    def find_class(self: Any, module: str, name: str) -> Any:
        if (module, name) == ("dill._dill", "_create_type"):
            return create_and_keep
        return dill.Unpickler.find_class(self, module, name)

    pickler = type("SnapshotPickler", (dill.Pickler,), {"reducer_override": reducer_override})
    unpickler = type("SnapshotUnpickler", (dill.Unpickler,), {"find_class": find_class})
    return dill, pickler, unpickler


_snapshot_pickling: tuple[Any, Any, Any] = (None, None, None)


def _snapshot_pickling_of_dill() -> tuple[Any, Any, Any]:
    # dill is imported at every call, as the caller does: a missing dill fails every time.
    global _snapshot_pickling
    import dill  # type: ignore[import-untyped]

    if _snapshot_pickling[0] is not dill:
        _snapshot_pickling = _snapshot_classes(dill)
    return _snapshot_pickling


def dumps_snapshot(obj: object) -> bytes:
    """The ``dill`` pickle of a Python object held by a simulator, with the module globals its
    functions refer to (``recurse``), so that another script can read it."""
    dill, pickler, _ = _snapshot_pickling_of_dill()
    out = io.BytesIO()
    pickler(out, dill.settings["protocol"], recurse=True).dump(obj)
    data: bytes = out.getvalue()
    return data


def loads_snapshot(data: bytes) -> object:
    """The object of ``dumps_snapshot`` bytes."""
    _, _, unpickler = _snapshot_pickling_of_dill()
    return unpickler(io.BytesIO(data)).load()
