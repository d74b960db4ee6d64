"""Pickling of the Python objects a simulator keeps.

Two kinds of bytes are written:

- A simulator's snapshot stores its Python protocols, generators and payloads as ``dill`` pickles
  (``dumps_snapshot``/``loads_snapshot``). ``dill`` writes a class defined in a script's ``__main__``
  by value, its metaclass included; the metaclass of the module's classes (and so of a ``Wallet`` or
  ``TokenMetadata`` subclass) is no importable name, so it is written as the type of ``Wallet``.
- A wallet kept in a simulator's shared state stores its Python metadata objects and, for a wallet
  of a ``Wallet`` subclass, its class and attributes as ``pickle`` bytes (``dumps_object``). Such a
  class is written by reference; one of ``__main__`` is written as a call of ``_main_class`` with a
  digest of its definition (``_definition``).

A stored class of ``__main__`` reads back as one class object, the stored definition: the classes a
snapshot rebuilds are kept (one object per name and definition, however many pickles carry it), a
read object keeps its rebuilt class (dill's habit of switching it to a namesake of the reader's
``__main__`` is off), and ``_main_class`` takes a class of the reader's ``__main__`` only when its
definition is the stored one. A namesake with another definition is never taken: without the stored
class at hand, reading fails and names the class.

Unpickling runs code: read snapshots and pickled wallets only from trusted sources.
"""

import copyreg
import hashlib
import io
import os
import pickle
import sys
import threading
import types
from typing import Any, Callable

from . import kelvara as _native

_NATIVE_METACLASS: type = type(_native.Wallet)

# Classes defined in a `__main__` and rebuilt by value from a snapshot, by qualified name: one class
# object per definition, in the order they were first rebuilt.
_rebuilt_classes: dict[str, list[type]] = {}
# The classes of `__main__` this process wrote into wallets, by qualified name and definition as they
# were written: the class stays the one written even when the script changes it afterwards.
_written_classes: dict[tuple[str, str], type] = {}

# Class attributes that the interpreter or pickling add or that say nothing of the behaviour.
_NOT_DEFINITION = frozenset({"__module__", "__qualname__", "__dict__", "__weakref__", "__doc__", "__slotnames__"})


def _canonical(value: object, top: bool = False) -> object:
    """A value of a class's namespace as plain data that is the same in every process: functions by
    their code, literals as they are, other objects by their type's name."""
    if isinstance(value, types.CodeType):
        return ("code", value.co_name, value.co_code, value.co_names, value.co_varnames, value.co_freevars,
                value.co_cellvars, value.co_argcount, value.co_posonlyargcount, value.co_kwonlyargcount,
                value.co_flags, tuple(_canonical(c) for c in value.co_consts))
    if isinstance(value, types.FunctionType):
        return ("function", _canonical(value.__code__), _canonical(value.__defaults__),
                _canonical(value.__kwdefaults__, top=True))
    if isinstance(value, (staticmethod, classmethod)):
        return (type(value).__name__, _canonical(value.__func__))
    if isinstance(value, property):
        return ("property", _canonical(value.fget), _canonical(value.fset), _canonical(value.fdel))
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)):
        return value
    if isinstance(value, (tuple, frozenset)):
        return (type(value).__name__, tuple(_canonical(item) for item in value))
    if isinstance(value, dict) and top:
        return ("dict", tuple(sorted((str(k), _canonical(v)) for k, v in value.items())))
    return ("object", type(value).__module__, type(value).__qualname__)


# The digest of each class kept (rebuilt from a snapshot, written into a wallet, or of a script's
# `__main__`), with the namespace it was made from: made again only when an attribute of the class
# was set or replaced since (a wallet is written and read at every insert and read of a simulation).
# An entry holds its class for good, so a class about to be dropped is never entered.
_definitions: dict[type, tuple[str, tuple[type, ...], tuple[tuple[str, object], ...], str]] = {}


def _definition(cls: type, keep: bool = True) -> str:
    """A digest of the class's definition (its name, bases and namespace), the same for the class of
    a script and for that class rebuilt from a snapshot in another process. ``keep``: whether the
    digest is kept for the next call (which holds the class)."""
    items = tuple(vars(cls).items())
    known = _definitions.get(cls)
    if known is not None and known[0] == cls.__qualname__ and known[1] == cls.__bases__ and len(known[2]) == len(
            items) and all(k == key and v is value for (k, v), (key, value) in zip(known[2], items)):
        return known[3]
    namespace = {k: v for k, v in items if k not in _NOT_DEFINITION}
    text = repr((cls.__qualname__, [(b.__module__, b.__qualname__) for b in cls.__bases__],
                 _canonical(namespace, top=True)))
    digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
    if keep:
        _keep_definition(cls, digest)
    return digest


def _keep_definition(cls: type, digest: str) -> None:
    """Keeps the digest of the class's definition as its namespace is now."""
    _definitions[cls] = (cls.__qualname__, cls.__bases__, tuple(vars(cls).items()), digest)


def _lookup(root: object, qualname: str) -> object:
    for part in qualname.split("."):
        root = getattr(root, part)
    return root


def _main_class(qualname: str, rebuilt: bool, definition: str | None = None) -> type:
    """The class ``qualname`` of ``__main__`` that a wallet was stored with, whose definition had the
    digest ``definition``: a class rebuilt from a snapshot, the class this process wrote, or the class
    of this process's ``__main__``, the first whose definition is that one. Pickles written without a
    digest name the class alone; ``rebuilt`` then tells whether a rebuilt class is looked for first."""
    main = sys.modules.get("__main__")
    try:
        own: object = _lookup(main, qualname)
    except AttributeError:
        own = None
    rebuilt_ones: list[type] = _rebuilt_classes.get(qualname, [])
    if definition is None:
        places: list[object] = [*rebuilt_ones[-1:], own] if rebuilt else [own, *rebuilt_ones[-1:]]
        for found in places:
            if isinstance(found, type):
                return found
        raise AttributeError(f"Can't get attribute {qualname!r} on {main!r}")
    for cls in rebuilt_ones:
        if _definition(cls) == definition:
            return cls
    written = _written_classes.get((qualname, definition))
    if written is not None:
        return written
    if isinstance(own, type) and _definition(own) == definition:
        return own
    if isinstance(own, type):
        raise TypeError(f"the class {qualname} of __main__ is not the class {qualname} the object was stored "
                        f"with (its definition differs), and the stored class is not at hand")
    raise AttributeError(f"Can't get attribute {qualname!r} on {main!r}")


def _reduce_native_class(cls: type) -> str | tuple[Callable[..., type], tuple[str, bool, str]]:
    if cls.__module__ != "__main__":
        return cls.__qualname__  # by reference, as pickle writes every class
    qualname = cls.__qualname__
    rebuilt = any(cls is c for c in _rebuilt_classes.get(qualname, []))
    # As pickle refuses a class it cannot name: one defined in a function, or no longer the class of
    # its name. A class rebuilt from a snapshot is named by the snapshot.
    if not rebuilt:
        if "<locals>" in qualname:
            raise AttributeError(f"Can't pickle local object {qualname!r}")
        try:
            found = _lookup(sys.modules.get("__main__"), qualname)
        except AttributeError:
            found = None
        if found is not cls:
            raise pickle.PicklingError(f"Can't pickle {cls!r}: it's not the same object as __main__.{qualname}")
    definition = _definition(cls)
    _written_classes[(qualname, definition)] = cls
    return _main_class, (qualname, rebuilt, definition)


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
        # A class of __main__ travels by value in every pickle that refers to it: one definition
        # reads back as one class object, the first one rebuilt.
        cls: Any = create_type(typeobj, *args)
        if cls.__module__ != "__main__":
            return cls
        kept = _rebuilt_classes.setdefault(cls.__qualname__, [])
        definition = _definition(cls, keep=False)  # not kept: dropped for an earlier class of its definition
        for earlier in kept:
            if _definition(earlier) == definition:
                return earlier
        kept.append(cls)
        _keep_definition(cls, definition)  # the class is kept, and so is its digest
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

# dill takes a function's bytecode listing by replacing sys.stdout for a moment: two threads doing so
# at once would leave one's replacement in place of the real stream (every later print lost) and write
# listings to it. The calls into dill are made one at a time; a thread may nest them (an object whose
# pickling saves a simulator). A child forked while another thread was inside them starts with the
# lock free and with the standard streams the calls found, never with a replacement of dill's.
_dill_lock = threading.RLock()
# The standard streams as the outermost call into dill under way found them (None: no call).
_streams_outside_dill: tuple[Any, Any] | None = None


class _DillCalls:
    """The context of a call into dill: one thread at a time, the standard streams kept."""

    __slots__ = ("lock", "outermost")

    def __init__(self) -> None:
        self.lock = _dill_lock  # the one released, even in a child forked by this thread meanwhile
        self.outermost = False

    def __enter__(self) -> None:
        global _streams_outside_dill
        self.lock.acquire()
        if _streams_outside_dill is None:
            self.outermost = True
            _streams_outside_dill = (sys.stdout, sys.stderr)

    def __exit__(self, *exc: object) -> None:
        global _streams_outside_dill
        if self.outermost:
            _streams_outside_dill = None
        self.lock.release()


def _after_fork_in_child() -> None:
    global _dill_lock, _streams_outside_dill
    _dill_lock = threading.RLock()
    if _streams_outside_dill is not None:
        sys.stdout, sys.stderr = _streams_outside_dill
        _streams_outside_dill = None


os.register_at_fork(after_in_child=_after_fork_in_child)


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
    with _DillCalls():
        dill, pickler, _ = _snapshot_pickling_of_dill()
        out = io.BytesIO()
        pickler(out, dill.settings["protocol"], recurse=True).dump(obj)
        data: bytes = out.getvalue()
    return data


def loads_snapshot(data: bytes) -> object:
    """The object of ``dumps_snapshot`` bytes."""
    with _DillCalls():
        _, _, unpickler = _snapshot_pickling_of_dill()
        # ignore: the object keeps the class it was stored with, never a namesake of this __main__.
        return unpickler(io.BytesIO(data), ignore=True).load()
