"""The examples the Python guide (docs/python-guide.md) points at run as a user runs them and print
what they say they print."""

import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run_example(name, *args):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *map(str, args)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_lending_protocol():
    lines = run_example("lending_protocol.py")
    series = {line.split()[0]: eval(line.split(maxsplit=1)[1]) for line in lines}  # noqa: S307 (our own output)
    assert sorted(series) == ["alice.lender.debt", "alice.lender.deposit", "bob.lender.debt", "bob.lender.deposit",
                              "lender.total_borrowed", "lender.total_deposits"]
    assert all(len(values) == 5 for values in series.values()), "200 blocks observed every 50"
    for i in range(5):
        assert series["lender.total_deposits"][i] == series["alice.lender.deposit"][i] + series["bob.lender.deposit"][i]
        assert series["lender.total_borrowed"][i] == series["alice.lender.debt"][i] + series["bob.lender.debt"][i]
        for who in ("alice", "bob"):  # never more than 70 % of the deposit at 2,000 USDC per WETH
            assert series[f"{who}.lender.debt"][i] * 2_000 <= 0.7 * series[f"{who}.lender.deposit"][i]
    assert series["lender.total_borrowed"][-1] > 0


def test_observable():
    lines = run_example("observable.py")
    assert [line.split()[0] for line in lines] == ["0", "25", "50", "75", "100"]
    last = eval(lines[-1].split(maxsplit=1)[1])  # noqa: S307
    # alice has paid bob 10 USDC at each of the 101 blocks; the watcher observed 5 times.
    assert last == {"alice.watcher.usdc": 5_000 - 1_010, "bob.watcher.usdc": 5_000 + 1_010, "watcher.observations": 5}


def test_seed_sweep_on_a_process_pool():
    lines = run_example("seed_sweep.py", 3, 2)
    rows = [line.split() for line in lines[1:]]
    assert [row[0] for row in rows] == ["0", "1", "2"]
    assert all(float(row[1].rstrip("%")) < 0.5 for row in rows), "each seed's pool follows its market"
