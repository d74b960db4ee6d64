"""The project's environment as scripts/setup makes it: in an activated .venv (`. .venv/bin/activate`),
the commands of the Python packages the script installs (pytest, mypy, ctest, ...) are .venv's own and
run .venv's python, also for a package .venv takes from the interpreter it was made from (whose own
commands would run that interpreter, which has no kelvara)."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import pytest

from needs import missing

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(sys.prefix) / "bin"


def listed_commands():
    """(package, command) for every command of the packages scripts/setup lists, present here."""
    setup = (ROOT / "scripts" / "setup").read_text()
    found = []
    for listed in re.findall(r"PIP_PACKAGES\+?=\(\s*(.*?)\)", setup, re.S):
        for word in listed.split():
            name = re.split(r"[<>=]", word.strip('"'))[0]
            try:
                dist = importlib.metadata.distribution(name)
            except importlib.metadata.PackageNotFoundError:
                continue
            found += [(name, ep.name) for ep in dist.entry_points if ep.group in ("console_scripts", "gui_scripts")]
    return found


@pytest.fixture(autouse=True)
def in_the_environment():
    if sys.prefix == sys.base_prefix:
        missing("the tests run outside a virtual environment (scripts/setup's is .venv)")


def test_every_command_of_the_listed_packages_runs_this_python():
    commands = listed_commands()
    assert ("pytest", "pytest") in commands
    wrong = []
    for package, command in commands:
        path = BIN / command
        # The interpreter line, or pip's sh lines for a long path.
        head = path.read_text(encoding="utf-8", errors="replace").splitlines()[:3] if path.is_file() else []
        if not any(line.startswith("#!" + sys.executable) or f'"{sys.executable}"' in line for line in head):
            wrong.append(f"{package}: {command} ({head[0] if head else 'missing'})")
    assert wrong == [], f"not .venv's python in {BIN}:\n" + "\n".join(wrong)


def test_pytest_of_the_activated_environment_imports_kelvara(tmp_path):
    # The README's use: `. .venv/bin/activate`, then `pytest`.
    (tmp_path / "test_import.py").write_text(
        f"import sys\n\nimport kelvara\n\nPREFIX = {sys.prefix!r}\n\n\n"
        "def test_import():\n    assert sys.prefix == PREFIX and kelvara.__file__.startswith(PREFIX)\n")
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}", VIRTUAL_ENV=sys.prefix)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(["pytest", "-q", "-p", "no:cacheprovider", "test_import.py"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-2000:]
    assert "1 passed" in proc.stdout
