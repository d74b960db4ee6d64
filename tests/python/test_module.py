"""The module as Python sees it: functions, build information, logging switch, exception classes."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import kelvara
from needs import missing, require_modules


def run_python(code, **env_changes):
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    return proc


def test_version_and_docs():
    assert kelvara.version() == "0.7.2"
    assert kelvara.version.__doc__ == "Return the version of the library"
    assert kelvara.version.__text_signature__ == "()"
    assert kelvara.full_version.__doc__ == "Full version and build info\n\nReturn all build details about the library."
    assert kelvara.activate_log.__doc__ is None
    assert kelvara.activate_log.__text_signature__ == "()"
    assert kelvara.__doc__ == "This module is the python Binding API.\nIt's expose every public item available for python."
    with pytest.raises(TypeError):
        kelvara.version(1)


@pytest.mark.parametrize("name", ["version", "full_version", "activate_log"])
def test_functions_belong_to_the_package(name):
    function = getattr(kelvara, name)
    assert function.__module__ == "kelvara"
    assert function.__name__ == function.__qualname__ == name
    assert repr(function) == f"<built-in function {name}>"


def test_all_lists_names_in_order():
    assert kelvara.__all__[-3:] == ["version", "full_version", "activate_log"]
    for name in kelvara.__all__:
        assert hasattr(kelvara, name)


def test_full_version_layout():
    text = kelvara.full_version()
    assert not text.endswith("\n")
    lines = text.split("\n")
    assert len(lines) == 11
    assert lines[0] == "-" * 61
    labels = ["Package semver:", "Build timestamp:", "Commit timestamp:", "Commit branch:", "Commit SHA:",
              "Commit description:", "Compiler version:", "Target:", "Profile:", "Features:"]
    for line, label in zip(lines[1:], labels):
        assert line.startswith(label.ljust(20))
        assert line[20] != " ", line
    assert lines[1] == "Package semver:     simulator-v0.7.2 [development]"
    assert re.fullmatch(r"Build timestamp:    \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", lines[2])
    assert lines[9] == "Profile:            release"
    assert lines[10] == "Features:           default,evm"


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def git(*args):
    env = dict(os.environ, TZ="UTC")
    proc = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, env=env, timeout=60)
    return proc.stdout.strip() if proc.returncode == 0 else None


def test_full_version_records_the_commit_it_was_built_from():
    top = git("rev-parse", "--show-toplevel")
    if top is None or os.path.realpath(top) != os.path.realpath(ROOT):
        # CI always runs from a clone, so there the commit data must be checked.
        missing("the tests are not in a git checkout")
    values = {line[:20].strip(): line[20:] for line in kelvara.full_version().split("\n")[1:]}
    head = git("rev-parse", "HEAD")
    assert values["Commit SHA:"] == head, "the module was built from another commit: rebuild it"
    assert values["Commit branch:"] == git("rev-parse", "--abbrev-ref", "HEAD")
    committed = git("log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%dT%H:%M:%SZ", "HEAD")
    assert values["Commit timestamp:"] == committed
    # With uncommitted changes at build time the description ends in "-dirty".
    assert values["Commit description:"] in (git("describe", "--always", "--tags"),
                                             git("describe", "--always", "--tags") + "-dirty")
    # Built when linked, so after the commit it records (not when the build was configured).
    assert values["Build timestamp:"][:19] >= committed[:19]


ACTIVATE = "import kelvara; kelvara.activate_log(); print('after')"


@pytest.mark.parametrize(
    "filter_spec, expected",
    [
        (None, None),  # unset: only ERROR passes, so the INFO confirmation is not printed
        ("info", "info"),
        ("kelvara=debug,warn", "debug"),
        ("not a directive", None),
        ("trace", "trace"),
    ],
)
def test_activate_log_reports_its_level(filter_spec, expected):
    proc = run_python(ACTIVATE, KELVARA_LOG=filter_spec, NO_COLOR="1")
    assert proc.returncode == 0, proc.stderr
    if expected is None:
        assert "Log enabled" not in proc.stdout
    else:
        assert re.search(r"INFO kelvara::kelvara: Log enabled with level: " + expected + r"\n", proc.stdout), proc.stdout
    assert proc.stdout.endswith("after\n")


# A value that is not valid UTF-8 counts as none, as an unset or empty one does.
@pytest.mark.parametrize("no_color, coloured", [("1", False), ("", True), (None, True), (b"\xff", True),
                                                (b"1\xc3", True), ("caf\u00e9", False)])
def test_no_color(no_color, coloured):
    proc = run_python(ACTIVATE, KELVARA_LOG="info", NO_COLOR=no_color)
    assert proc.returncode == 0, proc.stderr
    assert ("\x1b[" in proc.stdout) == coloured


def test_activate_log_twice_raises_set_global_default_error():
    code = """
import kelvara
kelvara.activate_log()
try:
    kelvara.activate_log()
except Exception as e:
    cls = type(e)
    print(cls.__module__, cls.__name__, cls.__bases__ == (Exception,), e.args)
    try:
        kelvara.activate_log()
    except Exception as e2:
        print(type(e2) is cls)
    print(hasattr(kelvara, cls.__name__), hasattr(kelvara, "SimulatorError"))
"""
    proc = run_python(code, KELVARA_LOG="warn", NO_COLOR="1")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == (
        "kelvara SetGlobalDefaultError True ('Error setting global default subscriber: "
        "a global default trace dispatcher has already been set',)"
    )
    assert out[1] == "True"  # the same class object for every raise
    assert out[2] == "False False"  # exception classes are not module attributes


# A process that logs at DEBUG, its standard output a pipe the test reads slowly, forks FORKS
# children one after another beside four threads that log without end (the pipe full, one of them
# nearly always holds a line it cannot finish yet); each child logs a line of its own and ends. On
# standard error: the exit codes of the children that ended, and how many were still running BOUND
# seconds after their fork (then killed).
FORKS_BESIDE_LOGGING_THREADS = """
import json, os, signal, sys, threading, time
import kelvara
from kelvara import _testing

forks, bound = int(sys.argv[1]), float(sys.argv[2])
kelvara.activate_log()

def log_line(args):
    # A DEBUG line "CALL blocks(<args>)", written without the interpreter's lock.
    _testing.query_cached_call("blocks", "blocks", args, lambda: [])

def log_for_ever():
    while True:
        log_line("n = 1")

# A first call here makes what every call then reuses (a class looked up once and kept), so that no
# fork comes while a thread is making it: this test is about the lines.
log_line("n = 0")
for _ in range(4):
    threading.Thread(target=log_for_ever, daemon=True).start()
time.sleep(0.5)  # the threads fill the pipe
forked = {}
for child in range(forks):
    time.sleep(0.01)  # the threads run: the fork comes as one of them has begun a line
    pid = os.fork()
    if pid == 0:
        log_line(f"child = {child}")
        os._exit(0)
    forked[pid] = time.monotonic()
codes, hung = [], 0
for pid, at in forked.items():
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            codes.append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > at + bound:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.01)
print(json.dumps({"codes": codes, "hung": hung}), file=sys.stderr, flush=True)
os._exit(0)
"""


def test_children_forked_beside_threads_writing_log_lines_log_and_end(tmp_path):
    forks = 40
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
    env.update(KELVARA_LOG="debug", NO_COLOR="1")
    with open(tmp_path / "stderr", "w+") as err:
        proc = subprocess.Popen([sys.executable, "-c", FORKS_BESIDE_LOGGING_THREADS, str(forks), "30"],
                                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True)
        out = []
        try:
            give_up = time.monotonic() + 300
            while time.monotonic() < give_up:
                if select.select([proc.stdout], [], [], 1.0)[0]:
                    chunk = proc.stdout.read1(4096)
                    if not chunk:
                        break
                    out.append(chunk)
                time.sleep(0.02)  # about 200 KB/s: the pipe stays full
            proc.wait(timeout=60)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # the process and whatever children it left
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()
        err.seek(0)
        text = err.read()
    assert proc.returncode == 0, text[-4000:]
    result = json.loads(text.splitlines()[-1])
    assert result == {"codes": [0] * forks, "hung": 0}
    logged = b"".join(out)
    for child in range(forks):
        assert b"DEBUG tarvix_cache: CALL blocks(child = %d)\n" % child in logged


INTERPRETERS = """
import importlib
try:
    interpreters = importlib.import_module("_interpreters")
except ImportError:
    interpreters = importlib.import_module("_xxsubinterpreters")
"""

SUB_INTERPRETER = INTERPRETERS + """
import kelvara
interpreter = interpreters.create()
try:
    failure = interpreters.run_string(interpreter, "import kelvara")  # newer Pythons return the failure
    print("imported" if failure is None else failure.formatted)
except interpreters.RunFailedError as e:
    print(e)
finally:
    interpreters.destroy(interpreter)
print(kelvara.version())
"""

# The sub-interpreter imports first; then the main one tries.
SUB_INTERPRETER_FIRST = INTERPRETERS + """
interpreter = interpreters.create()
try:
    failure = interpreters.run_string(interpreter, "import kelvara; print(kelvara.version())")
    assert failure is None, failure
finally:
    interpreters.destroy(interpreter)
try:
    import kelvara
    print("imported")
except ImportError as e:
    print(e)
"""


# A sub-interpreter imports first and keeps the module; every later import elsewhere is refused: in
# a second sub-interpreter while the first lives and after it is gone, then in the main interpreter.
SUB_INTERPRETERS_IN_TURN = INTERPRETERS + """
def attempt(interpreter, label):
    try:
        failure = interpreters.run_string(interpreter, f"import kelvara; print({label!r}, kelvara.version())")
        if failure is not None:
            print(label, failure.formatted)
    except interpreters.RunFailedError as e:
        print(label, e)

first, second = interpreters.create(), interpreters.create()
attempt(first, "first")
attempt(first, "first again")
attempt(second, "second")
interpreters.destroy(first)
attempt(second, "second, the first gone")
interpreters.destroy(second)
try:
    import kelvara
except ImportError as e:
    print("main", e)
"""


# CPython's own module for sub-interpreters (always there in CPython, so required under CI=true).
SUB_INTERPRETERS_MODULE = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"


def test_a_sub_interpreter_cannot_import_the_module():
    require_modules("sub-interpreter tests", SUB_INTERPRETERS_MODULE)
    proc = run_python(SUB_INTERPRETER)
    assert proc.returncode == 0, proc.stderr
    refusal, version = proc.stdout.splitlines()
    assert "ImportError" in refusal and refusal.endswith(": module kelvara does not support loading in subinterpreters")
    assert version == "0.7.2"  # the main interpreter keeps its module


def test_after_a_sub_interpreter_imported_first_the_main_one_is_told_so():
    require_modules("sub-interpreter tests", SUB_INTERPRETERS_MODULE)
    proc = run_python(SUB_INTERPRETER_FIRST)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "0.7.2",  # the sub-interpreter's import
        "module kelvara was first imported in a sub-interpreter; this process can no longer import it in the main "
        "interpreter",
    ]


def test_the_first_interpreter_to_import_keeps_the_module_and_the_docs_say_so():
    require_modules("sub-interpreter tests", SUB_INTERPRETERS_MODULE)
    proc = run_python(SUB_INTERPRETERS_IN_TURN)
    assert proc.returncode == 0, proc.stderr
    refused = "<class 'ImportError'>: module kelvara does not support loading in subinterpreters"
    assert proc.stdout.splitlines() == [
        "first 0.7.2",
        "first again 0.7.2",
        "second " + refused,
        "second, the first gone " + refused,
        "main module kelvara was first imported in a sub-interpreter; this process can no longer import it in the "
        "main interpreter",
    ]
    # The README and the Python guide: the first importer may be a sub-interpreter.
    for doc, first in (("README.md", "the first interpreter of the process that imports it, the main one or a "
                                     "sub-interpreter"),
                       (os.path.join("docs", "python-guide.md"), "the first that imports it, the main one or a "
                                                                 "sub-interpreter")):
        text = " ".join(open(os.path.join(ROOT, doc), encoding="utf-8").read().split())
        assert first in text and "does not support loading in subinterpreters" in text, doc
        assert "(also once the first is gone)" in text, doc


def test_example_runs():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "first_look.py")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("kelvara 0.7.2\n")


@pytest.mark.parametrize("given_first", [True, False])
def test_no_instance_outlives_a_test_session_with_hypothesis(tmp_path, given_first):
    """A hypothesis test in the same session as tests holding the module's objects in their parametrize
    lists: nothing of the module is left for its exit check to report."""
    require_modules("the session with hypothesis", "hypothesis")
    given = tmp_path / "test_given.py"
    given.write_text("from hypothesis import given, strategies as st\n\n\n"
                     "@given(st.integers())\ndef test_any(x):\n    pass\n")
    objects = os.path.join(os.path.dirname(__file__), "test_py_objects.py")
    files = [str(given), objects] if given_first else [objects, str(given)]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " passed" in proc.stdout
    assert "leaked" not in proc.stdout + proc.stderr, proc.stderr
