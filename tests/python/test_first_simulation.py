"""The program a new user runs first (`make run`): it must run, quickly, and print a sensible table."""

import datetime
import importlib.util
import math
import os
import struct
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "first_simulation.py")


def number(cell):
    return float(cell.replace(",", ""))


def test_first_simulation_prints_its_table():
    proc = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    for title in ("time (UTC)", "pool WETH/USDC", "market WETH/USDC", "pool fees USDC", "lp wallet USDC",
                  "lp total USDC", "arb total USDC"):
        assert title in lines[0]
    rows = [line.split() for line in lines[1:]]
    assert len(rows) == 21, "2,000 blocks observed every 100, both ends included"
    times = [datetime.datetime.strptime(" ".join(r[:2]), "%Y-%m-%d %H:%M") for r in rows]
    assert times[0] == datetime.datetime(2015, 7, 30, 15, 26)
    assert all(b - a == datetime.timedelta(minutes=20) for a, b in zip(times, times[1:])), "12 s blocks"
    pool, market, fees, wallet, total, arb = ([number(r[i]) for r in rows] for i in range(2, 8))
    assert market[0] == 2000.0
    assert all(abs(p - m) / m < 0.005 for p, m in zip(pool, market)), "the pool follows the market"
    assert fees[0] >= 0 and all(b > a for a, b in zip(fees, fees[1:])), "every 100 blocks of swaps earn fees"
    # The LP's position lies in the pool: its total holding is its wallet plus about 800,000 USDC.
    assert all(7e5 < t - w < 9e5 for w, t in zip(wallet, total))
    assert all(3e6 < a < 5e6 for a in arb)


def test_the_table_is_the_same_with_a_data_source_file(tmp_path):
    # With a data-source file the pair pool lookup files each process under its pool's own pair
    # (USDC/WETH); the example states its process in that order, so its prices do not change. The
    # lookup answers from the embedded tables: the named service is never reached.
    import socket
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.setblocking(False)
        config = tmp_path / "tarvix.toml"
        config.write_text(f'[grpc]\nurl = "http://127.0.0.1:{listener.getsockname()[1]}"\n')
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")}
        outputs = []
        for extra in ({}, {"TARVIX_CONFIG": str(config)}):
            proc = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=120,
                                  env={**env, **extra}, cwd=tmp_path)
            assert proc.returncode == 0, proc.stderr
            outputs.append(proc.stdout)
        with pytest.raises(BlockingIOError):
            listener.accept()
    assert outputs[0] == outputs[1]
    assert outputs[0].splitlines()[1].split()[3] == "2,000.00"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("first_simulation", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("seed", range(10))
def test_the_pool_follows_the_market_for_every_seed(example, seed):
    results = example.build(seed).run_to_dict()
    pool = results[example.POOL_PRICE]["values"]
    market = results[example.MARKET_PRICE]["values"]
    assert len(pool) == len(market) == 21
    assert max(abs(p - m) / m for p, m in zip(pool, market)) < 0.005


def first_document():
    import kelvara
    with open(os.path.join(ROOT, "examples", "first_document.yaml")) as f:
        return kelvara.SimulatorConfig.from_yaml(f.read()).build()


def series_by_iteration(simulator):
    """What run_to_dict gives, built from the observations iteration hands out: names in the order
    first seen, each value's float (NaN for None)."""
    out = {}
    for step in simulator:
        stamp = int(step.time.timestamp())
        for name, value in step.observables.items():
            entry = out.setdefault(name, {"block_timestamps": [], "values": []})
            entry["block_timestamps"].append(stamp)
            entry["values"].append(math.nan if value is None else float(value))
    return out


def bits(run):
    return {name: (series["block_timestamps"], [struct.pack("<d", v) for v in series["values"]])
            for name, series in run.items()}


@pytest.mark.parametrize("build", ["example", "document"])
def test_run_to_dict_observed_every_block_is_the_iteration(example, monkeypatch, build):
    """Every name, its place, every time stamp and every value's bits, with all metrics observed at
    every block (the example's 114 series over 2,000 blocks; the document's two pools)."""
    def make():
        if build == "document":
            return first_document()
        monkeypatch.setattr(example, "OBSERVE_EVERY", 1)
        return example.build(42)

    run = make().run_to_dict()
    expected = series_by_iteration(make())
    assert list(run) == list(expected)
    assert bits(run) == bits(expected)
    assert len(next(iter(run.values()))["values"]) == (2001 if build == "example" else 601)
