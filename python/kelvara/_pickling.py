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
import dis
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


def _global_names_listed(code: types.CodeType) -> list[str]:
    """The names of globals that ``code`` and the code objects it holds refer to, found as dill finds
    them (``dill.detect.nestedglobals``): in the lines of the bytecode listing that name a ``*_GLOBAL``
    instruction, the text in the last parentheses. The listing is written to a buffer of its own
    (dill prints it to ``sys.stdout``, replaced for the moment); the names come in dill's order."""
    names: set[str] = set()
    listing = io.StringIO()
    try:
        dis.dis(code, file=listing)
    except IndexError:
        pass  # as dill does: the lines listed before are read
    for line in listing.getvalue().splitlines():
        if "_GLOBAL" in line:
            name = line.split("(")[-1].split(")")[0]
            names.add(name.replace("NULL + ", "").replace(" + NULL", ""))
    for const in code.co_consts:
        if const and isinstance(const, types.CodeType):
            names.update(_global_names_listed(const))
    return list(names)


def _globals_referred(func: object) -> dict[str, Any]:
    """The globals (builtins included) that a function or code object refers to, and those the
    functions among them refer to in turn, by name: ``dill.detect.globalvars(func, recurse=True,
    builtin=True)``, with the names taken by ``_global_names_listed``. Computed as dill does, step by
    step, so that the mapping comes in dill's order (a snapshot's bytes depend on it)."""
    names: set[str]
    if isinstance(func, types.MethodType):
        func = func.__func__
    if isinstance(func, types.FunctionType):
        globs = vars(sys.modules["builtins"]).copy()
        orig_func, names = func, set()
        for cell in orig_func.__closure__ or {}:
            try:
                contents = cell.cell_contents
            except ValueError:  # an empty cell
                pass
            else:
                found = _globals_referred(contents) or {}
                names.update(found)
                globs.update(found)
        globs.update(orig_func.__globals__ or {})
        names.update(_global_names_listed(orig_func.__code__))
        for key in names.copy():
            nested = globs.get(key)
            if nested is orig_func:
                continue
            names.update(_globals_referred(nested))
    elif isinstance(func, types.CodeType):
        globs = vars(sys.modules["builtins"]).copy()
        own_name = func.co_name
        names = set(_global_names_listed(func))
        for key in names.copy():
            if key is own_name:
                continue
            names.update(_globals_referred(globs.get(key)))
    else:
        return {}
    return {name: globs[name] for name in names if name in globs}


def _line_number_table(code: types.CodeType) -> bytes:
    """The bytes of ``code.co_lnotab`` made from ``code.co_lines()``, as the interpreter makes them:
    the attribute warns that it is deprecated when read, from Python 3.12 on."""
    table = bytearray()
    offset, line = 0, code.co_firstlineno
    for start, _, at in code.co_lines():
        if at is None or at == line:
            continue
        step, rise = start - offset, at - line
        while step > 255:
            table += b"\xff\x00"
            step -= 255
        while rise > 127:
            table += bytes((step, 127))
            step, rise = 0, rise - 127
        while rise < -128:
            table += bytes((step, 0x80))
            step, rise = 0, rise + 128
        table += bytes((step, rise & 0xFF))
        offset, line = start, at
    return bytes(table)


def _code_line_numbers(code: types.CodeType) -> bytes:
    """``code.co_lnotab``, read without a warning."""
    return code.co_lnotab if sys.version_info < (3, 12) else _line_number_table(code)


def _snapshot_classes(dill: Any) -> tuple[Any, Any, Any]:
    create_type = dill._dill._create_type
    dill_internals = dill._dill
    logger = dill_internals.logger
    save_function_of_dill = dill_internals.save_function
    save_code_of_dill = dill_internals.save_code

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

    # dill's savers of functions and code objects change what every thread of the process sees while
    # they run: the one of a function prints its bytecode listing to sys.stdout replaced by a buffer
    # (another thread's print lands in the buffer, a redirection meanwhile is undone wrongly), the one
    # of a code object enters warnings.catch_warnings() (the filters list is replaced for the moment
    # and the registries of warnings shown once are reset). The snapshot's savers write the same
    # bytes and leave both alone.
    def save_function(pickler: Any, obj: types.FunctionType) -> None:
        if (not getattr(pickler, "_recurse", None) or type(obj.__code__) is not types.CodeType
                or dill_internals._locate_function(obj, pickler)):
            save_function_of_dill(pickler, obj)  # by reference, or without the globals it refers to
            return
        logger.trace(pickler, "F1: %s", obj)
        postproc = pickler._postproc
        postproc_list: list[Any] = []
        # The globals the function refers to, recursively; the globals dictionary is written holding
        # the module's name only and filled once every object of it is made (recursion allowed).
        globs_copy = _globals_referred(obj)
        globs = {"__name__": obj.__module__}
        glob_ids = {id(g) for g in globs_copy.values()}
        for stack_element in postproc:
            if stack_element in glob_ids:
                postproc[stack_element].append((dill_internals._setitems, (globs, globs_copy)))
                break
        else:
            postproc_list.append((dill_internals._setitems, (globs, globs_copy)))

        closure = obj.__closure__
        state_dict = {}
        for fattrname in ("__doc__", "__kwdefaults__", "__annotations__"):
            fattr = getattr(obj, fattrname, None)
            if fattr is not None:
                state_dict[fattrname] = fattr
        if obj.__qualname__ != obj.__name__:
            state_dict["__qualname__"] = obj.__qualname__
        if obj.__module__ != globs["__name__"]:
            state_dict["__module__"] = obj.__module__
        state: Any = obj.__dict__
        if type(state) is not dict:
            state_dict["__dict__"] = state
            state = None
        if state_dict:
            state = state, state_dict

        dill_internals._save_with_postproc(pickler, (dill_internals._create_function, (
            obj.__code__, globs, obj.__name__, obj.__defaults__, closure), state), obj=obj,
            postproc_list=postproc_list)

        # A closure cell that refers to the function itself is set by the earliest function.
        if postproc:
            topmost_postproc = next(iter(postproc.values()), None)
            if closure and topmost_postproc:
                for cell in closure:
                    possible_postproc = (setattr, (cell, "cell_contents", obj))
                    try:
                        topmost_postproc.remove(possible_postproc)
                    except ValueError:
                        continue
                    pickler.save_reduce(*possible_postproc)
                    pickler.write(pickle.POP)  # the None the call left
        logger.trace(pickler, "# F1")

    def save_code(pickler: Any, obj: types.CodeType) -> None:
        if hasattr(obj, "co_endlinetable") or not hasattr(obj, "co_exceptiontable"):
            save_code_of_dill(pickler, obj)  # no warnings filter entered
            return
        logger.trace(pickler, "Co: %s", obj)
        args = (
            _code_line_numbers(obj), obj.co_argcount, obj.co_posonlyargcount, obj.co_kwonlyargcount,
            obj.co_nlocals, obj.co_stacksize, obj.co_flags, obj.co_code, obj.co_consts, obj.co_names,
            obj.co_varnames, obj.co_filename, obj.co_name, obj.co_qualname, obj.co_firstlineno,
            obj.co_linetable, obj.co_exceptiontable, obj.co_freevars, obj.co_cellvars,
        )
        pickler.save_reduce(dill_internals._create_code, args, obj=obj)
        logger.trace(pickler, "# Co")

    def own_saver(found: Any) -> Any:
        if found is save_function_of_dill:
            return save_function
        if found is save_code_of_dill:
            return save_code
        return found

    live_dispatch = dill.Pickler.dispatch

    def missing(self: Any, key: type) -> Any:
        # A type dill registered since the dump started (it registers some as it meets them), or a
        # metaclass: dill's table as it is now; KeyError when it has no saver for the type either.
        return own_saver(live_dispatch[key])

    snapshot_dispatch = type("SnapshotDispatch", (type(live_dispatch),), {"__missing__": missing})

    def pickler_init(self: Any, *args: Any, **kwds: Any) -> None:
        dill.Pickler.__init__(self, *args, **kwds)
        # dill's dispatch table as the dump starts, with the savers above in place of dill's.
        table = snapshot_dispatch(live_dispatch)
        for key in (types.FunctionType, types.CodeType):
            if key in table:
                table[key] = own_saver(table[key])
        self.dispatch = table

    pickler = type("SnapshotPickler", (dill.Pickler,), {"reducer_override": reducer_override,
                                                         "__init__": pickler_init})
    unpickler = type("SnapshotUnpickler", (dill.Unpickler,), {"find_class": find_class})
    return dill, pickler, unpickler


_snapshot_pickling: tuple[Any, Any, Any] = (None, None, None)

# The calls into dill are made one at a time (the classes a snapshot rebuilds are kept one per
# definition); a thread may nest them (an object whose pickling saves a simulator). A child forked
# while another thread was inside them starts with the lock free.
_dill_lock = threading.RLock()


class _DillCalls:
    """The context of a call into dill: one thread at a time."""

    __slots__ = ("lock",)

    def __init__(self) -> None:
        self.lock = _dill_lock  # the one released, even in a child forked by this thread meanwhile

    def __enter__(self) -> None:
        self.lock.acquire()

    def __exit__(self, *exc: object) -> None:
        self.lock.release()


def _after_fork_in_child() -> None:
    global _dill_lock
    _dill_lock = threading.RLock()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _snapshot_pickling_of_dill() -> tuple[Any, Any, Any]:
    # dill is imported at every call, as the caller does: a missing dill fails every time.
    global _snapshot_pickling
    import dill  # type: ignore[import-untyped]

    if _snapshot_pickling[0] is not dill:
        _snapshot_pickling = _snapshot_classes(dill)
    return _snapshot_pickling


# The pickle protocol of every snapshot: the one dill's settings hold until a program changes them.
_SNAPSHOT_PROTOCOL = pickle.DEFAULT_PROTOCOL


def dumps_snapshot(obj: object) -> bytes:
    """The ``dill`` pickle of a Python object held by a simulator, with the module globals its
    functions refer to (``recurse``), so that another script can read it. Every option is given here:
    a snapshot is the same whatever the program set in ``dill.settings`` for its own use of dill
    (a class of ``__main__`` by reference, another protocol, a file's contents), and those settings
    are left as they are."""
    with _DillCalls():
        dill, pickler, _ = _snapshot_pickling_of_dill()
        out = io.BytesIO()
        pickler(out, _SNAPSHOT_PROTOCOL, byref=False, fmode=dill.HANDLE_FMODE, recurse=True).dump(obj)
        data: bytes = out.getvalue()
    return data


def loads_snapshot(data: bytes) -> object:
    """The object of ``dumps_snapshot`` bytes, read whatever the program set in ``dill.settings``."""
    with _DillCalls():
        _, _, unpickler = _snapshot_pickling_of_dill()
        # ignore: the object keeps the class it was stored with, never a namesake of this __main__.
        return unpickler(io.BytesIO(data), ignore=True).load()
