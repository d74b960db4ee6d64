"""The tests without the optional Python packages they use (those scripts/setup installs for them):
every test file is still collected, and a test that needs a missing package is skipped through the
tests' own helper (needs.py) rather than stopping the collection."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Makes the named top-level modules fail to import, as when their packages are not installed.
BLOCKER = textwrap.dedent("""
    import sys

    BLOCKED = set(%r)

    class Blocked:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in BLOCKED:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, Blocked())
""")


def optional_modules():
    """The top-level modules of the packages scripts/setup installs for the tests, pytest itself and
    its plugins' own modules left out."""
    setup = (ROOT / "scripts" / "setup").read_text()
    listed = re.search(r"PIP_PACKAGES\+=\(\s*(.*?)\)", setup, re.S).group(1)
    names = {re.split(r"[<>=]", word)[0].lower().replace("_", "-") for word in listed.split()}
    names -= {"pytest", "pytest-xdist"}
    return sorted(module for module, dists in importlib.metadata.packages_distributions().items()
                  if not module.startswith("_") and any(d.lower().replace("_", "-") in names for d in dists))


def test_every_test_file_is_collected_without_the_optional_packages(tmp_path):
    modules = optional_modules()
    assert {"msgpack", "eth_abi", "numpy", "hypothesis"} <= set(modules)
    (tmp_path / "sitecustomize.py").write_text(BLOCKER % (modules,))
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                           str(ROOT / "tests" / "python")], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert "error" not in proc.stdout.splitlines()[-1], proc.stdout[-4000:]
