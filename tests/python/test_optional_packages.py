"""The tests without each optional Python package they use (those scripts/setup installs for them):
with every package blocked at once the whole suite is still collected, test for test; and with each
package blocked in turn, every test that uses it is skipped through the tests' own helper (needs.py),
never failed, errored or skipped by another road (pytest.importorskip would skip under CI=true too,
where a missing package must fail).

The tests that use a package are found in their text: a test function, and the module-level
names, fixtures, helpers, peers and scripts it names (and so on), import the package or name it to
needs.py. The other tests never meet the package, and run as they do with it."""

import ast
import functools
import importlib.metadata
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests" / "python"
# Where the tests' helpers, peers and the scripts they run live.
SOURCES = [TESTS, ROOT / "bench" / "python", ROOT / "examples", ROOT / "scripts"]

# Stands in for a blocked top-level module, first on the path: importing it fails as when its
# package is not installed, whichever finder looks (pytest's assertion rewriter finds its plugins'
# packages before any other finder of sys.meta_path). Each refusal is written to the file
# BLOCKED_LOG names, with the test that was running (children too).
BLOCKED_MODULE = textwrap.dedent("""
    import os

    if os.environ.get("BLOCKED_LOG"):
        with open(os.environ["BLOCKED_LOG"], "a", encoding="utf-8") as f:
            f.write(__name__ + " " + os.environ.get("PYTEST_CURRENT_TEST", "-") + "\\n")
    raise ModuleNotFoundError(f"No module named {__name__!r}", name=__name__)
""")

# The plugin of a blocked run: of what is collected, the tests RUN_FILES chooses run; what was
# collected and each report that is no pass are written to OUTCOMES.
PLUGIN = textwrap.dedent("""
    import json
    import os

    import pytest

    RUN = json.loads(os.environ["RUN_FILES"])  # file -> its test functions, or scripts its tests are named after
    OUTCOMES = {}
    COLLECTED = []


    def chosen(item):
        names = RUN.get(item.nodeid.split("::")[0].rpartition("/")[2], [])
        return item.originalname in names or any(name in item.nodeid.partition("[")[2] for name in names)


    def pytest_collection_modifyitems(config, items):
        COLLECTED.extend(item.nodeid for item in items)
        keep = [item for item in items if chosen(item)]
        config.hook.pytest_deselected(items=[item for item in items if item not in keep])
        items[:] = keep


    def pytest_runtest_logreport(report):
        if report.failed or report.skipped or report.when == "call":
            reason = report.longrepr[2] if report.skipped and isinstance(report.longrepr, tuple) else None
            text = None if report.passed or report.skipped else str(report.longrepr)[-3000:]
            OUTCOMES.setdefault(report.nodeid, []).append([report.when, report.outcome, reason, text])


    def pytest_collectreport(report):
        if report.failed:
            OUTCOMES.setdefault(report.nodeid or "<collection>", []).append(
                ["collect", "failed", None, str(report.longrepr)[-3000:]])


    def pytest_sessionfinish(session):
        with open(os.environ["OUTCOMES"], "w", encoding="utf-8") as f:
            json.dump({"collected": COLLECTED, "outcomes": OUTCOMES}, f)
""")


def listed_distributions():
    """The distributions scripts/setup installs for the tests, pytest itself and its plugin left out."""
    setup = (ROOT / "scripts" / "setup").read_text()
    listed = re.search(r"PIP_PACKAGES\+=\(\s*(.*?)\)", setup, re.S).group(1)
    names = {re.split(r"[<>=]", word)[0].lower().replace("_", "-") for word in listed.split()}
    return sorted(names - {"pytest", "pytest-xdist"})


@functools.lru_cache(maxsize=None)
def installed_modules():
    return importlib.metadata.packages_distributions()


def modules_of(distribution):
    """The top-level modules the distribution installs: private ones left out, and any named as a folder
    of the project (a distribution that ships its `docs` as a module), which no test means."""
    return sorted(module for module, dists in installed_modules().items()
                  if module.isidentifier() and not module.startswith("_") and not (ROOT / module).is_dir()
                  and distribution in {d.lower().replace("_", "-") for d in dists})


def source_files():
    """Every Python file the tests, their helpers and the scripts they run are made of."""
    files = []
    for folder in SOURCES:
        for path in sorted(folder.rglob("*")):
            if path.is_file() and (path.suffix == ".py" or (path.suffix == "" and path.read_bytes()[:40].startswith(
                    b"#!") and b"python" in path.read_bytes()[:40])) and ".venv" not in path.parts:
                files.append(path)
    return files


@functools.lru_cache(maxsize=None)
def references():
    """The source files' texts (comment lines left out), and for each file the files it names: a helper
    or peer it imports, a script it runs by name (whole files), and the scripts of a folder it lists
    (each script on its own: a test per script)."""
    files = source_files()
    texts = {path: re.sub(r"(?m)^\s*#.*$", "", path.read_text(encoding="utf-8", errors="replace"))
             for path in files}
    named, listed = {}, {}
    for path, text in texts.items():
        listed[path] = set()
        if re.search(r"\.(r?glob|iterdir)\(|os\.listdir\(", text):
            for folder in SOURCES[1:]:
                spelled = r"""["']\s*[/,]\s*["']""".join(map(re.escape, folder.relative_to(ROOT).parts))
                if re.search(rf"""["']{spelled}["']""", text):
                    listed[path].update(p for p in files if p.parent == folder)
        named[path] = {other for other in files if other != path and other.stem != "__init__"
                       and other.stem in words(text)} - listed[path]
    return texts, named, listed


@functools.lru_cache(maxsize=None)
def imported(text):
    """The top-level modules a text imports (also in a program it writes) or names to needs.py."""
    found = {m.partition(".")[0] for m in re.findall(r"""(?:^|[\s"';])(?:import|from)\s+([\w.]+)""", text, re.M)}
    for args in re.findall(r"\b(?:require_modules|optional_module|importorskip)\(([^)]*)", text):
        found.update(m.partition(".")[0] for m in re.findall(r"""["']([\w.]+)["']""", args))
    return frozenset(found)


@functools.lru_cache(maxsize=None)
def words(text):
    return frozenset(re.findall(r"[\w-]+", text))


def uses(text, module):
    """Whether a text imports `module` (also in a program it writes) or names it to needs.py."""
    return module in imported(text)


def reacher(modules):
    """A function telling whether a source file uses one of `modules`, itself or through the files it
    names, and whether a text does."""
    texts, named, _ = references()
    direct = {path for path, text in texts.items() if any(uses(text, module) for module in modules)}

    @functools.lru_cache(maxsize=None)
    def reaches(start):
        seen, todo = {start}, [start]
        while todo:
            for other in named[todo.pop()]:
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return bool(seen & direct)

    stems = {path.stem: path for path in texts if path.stem != "__init__"}

    @functools.lru_cache(maxsize=None)
    def text_reaches(text, listed=frozenset()):
        """Whether the text uses the modules, itself or through the files it names (but those of
        `listed`: scripts, which are looked at one by one)."""
        return not imported(text).isdisjoint(modules) or any(
            reaches(stems[word]) for word in words(text) & stems.keys() if stems[word] not in listed)

    return reaches, text_reaches


@functools.lru_cache(maxsize=None)
def module_names(test):
    """A test file's module-level names: name -> [the source text of each statement defining it, the
    text of a helper's module for a name imported from one]; and its test functions."""
    texts, _, _ = references()
    text = re.sub(r"(?m)^\s*#.*$", "", test.read_text(encoding="utf-8"))
    tree = ast.parse(text)
    stems = {path.stem: path for path in texts}
    found = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                modules = [alias.name] + ([node.module] if isinstance(node, ast.ImportFrom) and node.module else [])
                files = [stems[part] for m in modules for part in [m.rpartition(".")[2]] if part in stems]
                found.setdefault((alias.asname or alias.name).partition(".")[0], []).extend(texts[f] for f in files)
            continue
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            targets = [node.name]
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = [n.id for t in (node.targets if isinstance(node, ast.Assign) else [node.target])
                       for n in ast.walk(t) if isinstance(n, ast.Name)]
        else:
            continue
        pieces = [ast.get_source_segment(text, d) for d in getattr(node, "decorator_list", [])]
        for name in targets:
            found.setdefault(name, []).extend(pieces + [ast.get_source_segment(text, node)])
    tests = [node.name for node in tree.body if isinstance(node, ast.FunctionDef) and node.name.startswith("test")]
    return found, tests


def chosen_tests(modules):
    """The tests that use one of `modules`: test file name -> the names of its test functions whose
    code, or that of the module-level names, fixtures, helpers, peers and scripts it names (and so on),
    uses them; and, for a file that lists a folder of scripts, the names of the scripts that use them
    (the tests named after those)."""
    _, _, listed = references()
    reaches, text_reaches = reacher(modules)
    chosen = {}
    for test in sorted(TESTS.glob("test_*.py")):
        if test.name == pathlib.Path(__file__).name:
            continue
        names, tests = module_names(test)
        scripts = frozenset(listed[test])
        using = {}

        def uses_name(name):
            if name not in using:
                using[name] = False  # while it is being looked at (a name that names itself)
                pieces = names.get(name, [])
                using[name] = any(text_reaches(piece, scripts) for piece in pieces) or any(
                    uses_name(n) for piece in pieces for n in words(piece) & names.keys())
            return using[name]

        # A test's own text names its fixtures (its parameters) and whatever it calls.
        selected = [name for name in tests if uses_name(name)]
        selected += sorted(script.name for script in listed[test] if reaches(script))
        if selected:
            chosen[test.name] = selected
    return chosen


def used_distributions():
    """(distribution, its modules) for each listed distribution whose modules the tests use."""
    found = []
    for distribution in listed_distributions():
        modules = modules_of(distribution)
        if modules and chosen_tests(modules):
            found.append((distribution, modules))
    return found


def plugins_of(distribution):
    """The pytest plugins the distribution registers: gone with it when it is not installed."""
    return sorted(ep.name for ep in importlib.metadata.distribution(distribution).entry_points if ep.group == "pytest11")


def run_blocked(tmp_path, modules, run_files, *, plugins=(), collect_only=False, timeout=900):
    """pytest in a child process with `modules` blocked and the pytest plugins of their distributions
    left out: the whole suite collected (`collect_only`), or the chosen tests of `run_files` run.
    Returns the process and what the child's plugin wrote."""
    tmp_path.mkdir(exist_ok=True)
    for module in modules:
        (tmp_path / module).mkdir()
        (tmp_path / module / "__init__.py").write_text(BLOCKED_MODULE)
    (tmp_path / "blocked_run.py").write_text(PLUGIN)
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "PYTEST_XDIST_WORKER", "PYTEST_CURRENT_TEST")}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    env.update(RUN_FILES=json.dumps(run_files), OUTCOMES=str(tmp_path / "outcomes.json"),
               BLOCKED_LOG=str(tmp_path / "blocked.log"))
    disabled = [arg for plugin in plugins for arg in ("-p", f"no:{plugin}")]
    paths = [str(TESTS)] if collect_only else [str(TESTS / name) for name in run_files]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "blocked_run", *disabled,
                           "-o", "addopts=", *(["--collect-only"] if collect_only else []), *paths],
                          env=env, capture_output=True, text=True, timeout=timeout, cwd=tmp_path)
    assert (tmp_path / "outcomes.json").exists(), proc.stdout[-4000:] + proc.stderr[-4000:]
    return proc, json.loads((tmp_path / "outcomes.json").read_text())


def test_the_walk_finds_the_packages_the_tests_use():
    walked = dict(used_distributions())
    assert {"msgpack", "eth-abi", "numpy", "hypothesis", "grpcio", "h2", "eth-utils", "trustme"} <= set(walked)
    assert walked["grpcio"] == ["grpc"]
    # A test is chosen by what it uses (through a helper, here): 1 of test_market_service.py's tests
    # uses eth_abi; the benchmarks' smoke runs by the scripts that use the package (through a peer).
    assert chosen_tests(["eth_abi"])["test_market_service.py"] == ["test_pool_calls"]
    assert chosen_tests(["h2"])["test_benchmarks.py"] == ["deadline_overrun.py"]


def test_without_any_optional_package_every_test_is_collected(tmp_path):
    """With every package blocked at once the whole suite is collected, test for test: nothing of a
    test file uses a package when it is imported (so no single missing package loses a file)."""
    _, reference = run_blocked(tmp_path / "all", [], {}, collect_only=True)
    distributions = used_distributions()
    modules = sorted({m for _, ms in distributions for m in ms})
    plugins = sorted({p for d, _ in distributions for p in plugins_of(d)})
    proc, found = run_blocked(tmp_path / "none", modules, {}, plugins=plugins, collect_only=True)
    # Every test deselected (none is to run): status 5, and no file that failed to collect.
    assert proc.returncode == 5 and not found["outcomes"], proc.stdout[-4000:] + proc.stderr[-2000:]
    assert found["collected"] == reference["collected"], sorted(set(reference["collected"]) ^ set(found["collected"]))[:20]
    assert len(found["collected"]) > 4000


@pytest.mark.parametrize("distribution, modules", [pytest.param(d, m, id=d) for d, m in used_distributions()])
def test_without_the_package_its_tests_skip(tmp_path, distribution, modules):
    run_files = chosen_tests(modules)
    proc, found = run_blocked(tmp_path, modules, run_files, plugins=plugins_of(distribution))
    bad = []
    for nodeid, reports in found["outcomes"].items():
        for when, outcome, reason, text in reports:
            if outcome == "failed":
                bad.append(f"{nodeid} ({when}): {text}")
            elif outcome == "skipped" and any(re.search(rf"\b{m}\b", reason or "") for m in modules):
                # A skip for a blocked package comes from needs.py, whose reason says so.
                if "need the Python package" not in reason:
                    bad.append(f"{nodeid}: skipped by another road: {reason}")
    assert not bad, f"{len(bad)} with {distribution} missing:\n" + "\n".join(bad[:10])
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    # The package was missing for the tests that ran: some of them asked for it.
    assert (tmp_path / "blocked.log").exists()
