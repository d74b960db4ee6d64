"""The program a new user runs first (`make run`): it must run, quickly, and print a sensible table."""

import datetime
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "first_simulation.py")


def number(cell):
    return float(cell.replace(",", ""))


def test_first_simulation_prints_its_table():
    proc = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    header = lines[0].split()
    assert header[:3] == ["time", "pool", "price"]
    for title in ("market price", "pool fees", "lp net", "buyer net", "seller net"):
        assert title in lines[0]
    rows = [line.split() for line in lines[1:]]
    assert len(rows) == 21, "2,000 blocks observed every 100, both ends included"
    times = [datetime.datetime.strptime(" ".join(r[:2]), "%Y-%m-%d %H:%M") for r in rows]
    assert times[0] == datetime.datetime(2015, 7, 30, 15, 26)
    assert all(b - a == datetime.timedelta(minutes=20) for a, b in zip(times, times[1:])), "12 s blocks"
    pool, market, fees = ([number(r[i]) for r in rows] for i in (2, 3, 4))
    assert market[0] == 2000.0
    assert all(abs(p - m) / m < 0.03 for p, m in zip(pool, market)), "the traders keep the pool near the market"
    assert fees[0] >= 0 and all(b > a for a, b in zip(fees, fees[1:])), "every 100 blocks of swaps earn fees"
    for column in (5, 6, 7):  # actors' net positions: finite and of the size they started with
        values = [number(r[column]) for r in rows]
        assert all(1e6 < v < 1e7 for v in values)
