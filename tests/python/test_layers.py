"""The layer check of the source tree: the project passes it, and an include that points up fails it."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_project_tree_has_no_upward_include():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stderr
    assert "every include points down" in result.stdout


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize(
    "rel, include, message",
    [
        # A foundation value reaching into the engine.
        ("src/decimal/decimal.hpp", "simulator/engine/interfaces.hpp",
         'decimal/decimal.hpp: includes "simulator/engine/interfaces.hpp" (simulator), above its own floor (decimal)'),
        # A nested floor is a floor of its own: the statistics sit below the language.
        ("src/tarvix/metrics/timeseries.hpp", "micro_language/tree.hpp",
         'tarvix/metrics/timeseries.hpp: includes "micro_language/tree.hpp" (micro_language), above its own floor (tarvix/metrics)'),
        # The language must not see the engine.
        ("src/micro_language/condition.cpp", "simulator/simulator/observation.hpp",
         "(simulator), above its own floor (micro_language)"),
        # A folder on no floor.
        ("src/brand_new/thing.cpp", "support/log.hpp", "brand_new/thing.cpp: its folder is on no floor"),
    ],
)
def test_upward_include_fails(tmp_path, rel, include, message):
    write(tmp_path, "src/support/log.hpp", "#pragma once\n")
    write(tmp_path, "src/simulator/engine/interfaces.hpp", '#include "support/log.hpp"\n')
    write(tmp_path, "src/micro_language/tree.hpp", '#include "support/log.hpp"\n')
    write(tmp_path, "src/simulator/simulator/observation.hpp", '#include "micro_language/tree.hpp"\n')
    assert run_check(tmp_path).returncode == 0
    write(tmp_path, rel, f'#pragma once\n#include "{include}"\n')
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert message in result.stderr


def test_downward_and_generated_includes_pass(tmp_path):
    write(tmp_path, "src/support/log.hpp", "#pragma once\n")
    write(tmp_path, "src/protocols/pool.cpp",
          '#include "support/log.hpp"\n#include "pool_local.hpp"\n#include "simulator/build_info/build_constants.hpp"\n')
    write(tmp_path, "bindings/python/lib.cpp", '#include "protocols/pool.hpp"\n')
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stderr
