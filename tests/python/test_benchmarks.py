"""Every benchmark script of bench/python runs: each one's smoke mode (`--smoke`: one tiny round that
measures nothing) in a process of its own, against the installed package, so that a script broken by
a change of the package fails here instead of when someone next measures with it. The C++ programs
some scripts compare with are not built here; the scripts run their own sides without them."""
import os
import pathlib
import subprocess
import sys

import pytest

from needs import require_modules

ROOT = pathlib.Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench" / "python"

# The optional packages each script needs beyond the package and the standard library.
EVM = ("pyrevm", "vyper", "eth_abi", "eth_utils")
NEEDS = {
    "deadline_overrun.py": ("grpc", "grpc_tools", "trustme", "h2"),
    "document_roads_bench.py": ("yaml",),
    "first_simulation_vs_python.py": ("uniswapV3Python",),
    "historical_replay_bench.py": EVM + ("grpc", "grpc_tools"),
    "interrupt_latency.py": ("grpc", "grpc_tools", "trustme"),
    "replay_load_bench.py": EVM + ("grpc", "grpc_tools"),
    "json_rows_vs_python.py": ("grpc", "grpc_tools"),
    "market_rows_vs_python.py": ("msgpack",),
    "market_service_vs_grpcio.py": ("grpc", "grpc_tools"),
    "python_stats_bench.py": ("numpy",),
    "rpc_cache_bench.py": ("trustme",),
    "stats_vs_numpy.py": ("numpy",),
    "univ3_native_vs_evm.py": EVM + ("uniswapV3Python",),
}


def scripts():
    return sorted(p.name for p in BENCH.glob("*.py"))


def test_the_table_names_scripts_that_exist():
    assert set(NEEDS) <= set(scripts()), set(NEEDS) - set(scripts())


@pytest.mark.parametrize("script", scripts())
def test_smoke_run(script, tmp_path):
    require_modules(f"the smoke run of bench/python/{script}", *NEEDS.get(script, ()))
    # The developer's market-data settings must not reach the scripts' own loopback peers and caches.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVIX_", "KELVARA_LOG"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # A bound on a hang only: a smoke run takes seconds.
    result = subprocess.run([sys.executable, str(BENCH / script), "--smoke"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"{script}:\n{result.stdout[-2000:]}\n{result.stderr[-4000:]}"
    assert result.stdout.strip(), f"{script} printed nothing"
