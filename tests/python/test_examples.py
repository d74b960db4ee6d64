"""The examples the Python guide (docs/python-guide.md) points at run as a user runs them and print
what they say they print."""

import os
import re
import subprocess
import sys

import pytest

from needs import require_modules

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run_example(name, *args, cwd=None, env=None):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=cwd, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_lending_protocol():
    env = {k: v for k, v in os.environ.items() if k != "KELVARA_LOG"}  # without it the example logs nothing
    lines = run_example("lending_protocol.py", env=env)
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


def test_lending_protocol_with_the_guides_logging():
    # The guide's command shows each refused request once, borrows and repays, with its reason and its
    # actor; KELVARA_LOG=warn shows each twice, the shared state's ERROR before that WARN.
    plain = run_example("lending_protocol.py", env={k: v for k, v in os.environ.items() if k != "KELVARA_LOG"})
    reasons = {"borrow": r"ValueError: borrow of \d+ refused", "repay": "ValueError: repay refused: nothing is owed"}
    pattern = (r"^Actor (alice|bob): Skipping transaction from 0x[0-9a-fA-F]{40}@lender \(state divergence\): Error "
               r"binding: (" + "|".join(reasons.values()) + ")$")
    lines = run_example("lending_protocol.py", env=dict(os.environ, KELVARA_LOG="simulator::simulator=warn",
                                                        NO_COLOR="1"))
    warns = [line.split(" WARN simulator::simulator: ", 1)[1] for line in lines if " WARN " in line]
    assert warns, "the refused requests are logged"
    assert all(re.match(pattern, w) for w in warns), warns
    assert {re.match(pattern, w).group(1) for w in warns} == {"alice", "bob"}
    assert {kind for kind, reason in reasons.items() if any(re.search(reason, w) for w in warns)} == set(reasons)
    assert sum("Skipping transaction" in line for line in lines) == len(warns), "each refusal shows once"
    # The log changes nothing the example prints.
    assert [line for line in lines if line in plain] == plain
    both = run_example("lending_protocol.py", env=dict(os.environ, KELVARA_LOG="warn", NO_COLOR="1"))
    errors = [line for line in both if " ERROR simulator::shared_state: Error during transaction: " in line]
    assert [w.split(" WARN simulator::simulator: ", 1)[1] for w in both if " WARN " in w] == warns
    assert len(errors) == len(warns)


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


def test_results_frame():
    # The example needs pandas; the package does not.
    require_modules("the pandas example", "pandas")
    import pandas as pd
    lines = run_example("results_frame.py")
    assert lines[0] == ("21 rows, 114 columns, from 2015-07-30 15:26:13+00:00 to 2015-07-30 22:06:13+00:00")
    assert lines[1].split() == ["pool", "market"] and lines[2].strip() == "time"
    assert [line.split()[:2] for line in lines[3:]] == [["2015-07-30", "21:26:13+00:00"], ["2015-07-30", "21:46:13+00:00"],
                                                          ["2015-07-30", "22:06:13+00:00"]]
    # The frame holds the series as run_to_dict gives them, NaN included, under the one shared index.
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import first_simulation
        import results_frame
    finally:
        sys.path.pop(0)
    results = first_simulation.build(3).run_to_dict()
    frame = results_frame.results_frame(results)
    assert list(frame.columns) == list(results)
    assert list(frame.index) == list(pd.to_datetime(results["lp.all.total_holding"]["block_timestamps"], unit="s",
                                                    utc=True))
    for metric, series in results.items():
        assert frame[metric].tolist() == pytest.approx(series["values"], nan_ok=True), metric
    # Series observed at other blocks are aligned on the union of their times.
    mixed = {"a": {"block_timestamps": [0, 12], "values": [1.0, 2.0]}, "b": {"block_timestamps": [12], "values": [5.0]}}
    aligned = results_frame.results_frame(mixed)
    assert aligned["a"].tolist() == [1.0, 2.0] and aligned["b"].isna().tolist() == [True, False]


def test_market_data_offline(tmp_path):
    # From another directory, with a shell's own market-data settings that the example must not use:
    # every answer comes from the saved cache, the configured service is never reached.
    env = dict(os.environ, TARVIX_CONFIG=str(tmp_path / "missing.toml"), TARVIX_CACHE_DIR=str(tmp_path),
               TARVIX_CACHE_ACTION="Write")
    lines = run_example("market_data_offline.py", cwd=tmp_path, env=env)
    assert lines[:3] == ["WETH: 0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2, 18 decimals",
                         "USDC: 0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48, 6 decimals",
                         "pool 0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640: USDC/WETH, fee tier 0.0005"]
    label, columns = lines[3].split(": ", 1)
    rates = eval(columns)  # noqa: S307 (our own output)
    assert label == "exchange rates (WETH per USDC)"
    assert rates["block_number"] == [12_400_000, 12_400_001, 12_400_003, 12_400_004]
    assert rates["timestamp"] == [1_620_594_313, 1_620_594_322, 1_620_594_349, 1_620_594_367]
    prices = [1 / rate for rate in rates["exchange_rate"]]
    assert prices == pytest.approx([3921.47, 3923.08, 3919.82, 3925.36], rel=1e-9)
    spot = [line.split() for line in lines[4:]]
    assert [row[0] for row in spot] == ["2021-05-09T21:05:13+00:00", "2021-05-09T21:05:22+00:00",
                                        "2021-05-09T21:05:49+00:00", "2021-05-09T21:06:07+00:00"]
    assert [row[1] for row in spot] == ["3,921.47", "3,923.08", "3,919.82", "3,925.36"]
    assert not list(tmp_path.iterdir()), "nothing written beside the caller"


def test_the_readmes_spot_entries_build():
    # The spot section the README shows, in place of the first document's own.
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    block = readme.split("```yaml\nspot:\n", 1)[1].split("```", 1)[0]
    document = open(os.path.join(ROOT, "examples", "first_document.yaml"), encoding="utf-8").read()
    head, rest = document.split("spot:\n", 1)
    tail = rest[rest.index("simulation_environment:"):]
    import kelvara
    results = kelvara.SimulatorConfig.from_yaml(head + "spot:\n" + block + tail).build().run_to_dict()
    prices = results['common.market_spot:{pair="WETH/USDC"}']["values"]
    assert prices[0] != prices[-1] and abs(prices[0] / 2000 - 1) < 0.01  # a GBM from 2000
    assert set(results['common.market_spot:{pair="WBTC/USDC"}']["values"]) == {40000.0}


def test_historical_offline(tmp_path):
    # The example's own settings, with the services at a loopback port that listens and must never
    # be reached: every answer, the node's included, comes from the saved caches.
    import socket
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)
    port = listener.getsockname()[1]
    config = tmp_path / "services.toml"
    config.write_text(f'[grpc]\nurl = "http://127.0.0.1:{port}"\n[eth-rpc]\nurl = "http://127.0.0.1:{port}/rpc"\n')
    env = dict(os.environ, TARVIX_CONFIG=str(tmp_path / "missing.toml"), TARVIX_CACHE_DIR=str(tmp_path),
               TARVIX_CACHE_ACTION="Write")
    with listener:
        for args in ([], ["--config", config]):
            lines = run_example("historical_offline.py", *args, cwd=tmp_path, env=env)
            with pytest.raises(BlockingIOError):
                listener.accept()
            assert lines[0].split() == ["block", "time", "(UTC)", "market", "WETH/UNI", "pool", "WETH/UNI", "tick",
                                        "liquidity", "holder", "WETH"]
            rows = [line.split() for line in lines[1:]]
            assert [int(r[0]) for r in rows] == list(range(12_400_010, 12_400_200, 20))
            assert [" ".join(r[1:3]) for r in rows] == [
                f"2021-05-09 21:{7 + 4 * i:02}:13" for i in range(10)], "12 s blocks, the cache's times"
            market, pool = [float(r[3]) for r in rows], [float(r[4]) for r in rows]
            # The replayed copy of the pool ends every observed block on the real pool's recorded price.
            assert pool == market
            assert (rows[0][3], rows[-1][3]) == ("0.01046350", "0.01084108")
            assert len(set(market)) == 7, "the price moves with the replayed swaps"
            # The positions from before the start (35,000 in range), a mint of 3,000 and its burn, a burn of 2,500.
            assert [r[6] for r in rows] == ["35,000"] * 2 + ["38,000"] * 3 + ["35,500"] * 3 + ["32,500"] * 2
            assert [float(r[7]) for r in rows] == pytest.approx([1_000 * m for m in market], abs=1e-4)
    assert not list(p for p in tmp_path.iterdir() if p != config), "nothing written beside the caller"


def test_the_historical_snippet_is_the_example():
    doc = open(os.path.join(ROOT, "docs", "market-data.md"), encoding="utf-8").read()
    snippet = doc.split("<!-- examples/historical_offline.py -->\n```python\n", 1)[1].split("```", 1)[0]
    example = open(os.path.join(ROOT, "examples", "historical_offline.py"), encoding="utf-8").read()
    assert snippet.strip() and snippet in example


def test_the_historical_cache_is_what_the_scenario_records(tmp_path):
    # The committed cache is the example's questions answered by the recorder's scenario: recording
    # again gives the same files, byte for byte (but the pair's pool list, whose rows carry the time
    # they were evaluated at).
    from needs import require_modules
    require_modules("recording the historical cache", "pyrevm", "vyper", "grpc", "grpc_tools", "eth_abi", "eth_utils")
    out = tmp_path / "cache"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "data", "make_historical_cache.py"), "--out",
                           str(out)], capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if not k.startswith("TARVIX_")})
    assert proc.returncode == 0, proc.stderr[-4000:]
    committed = os.path.join(ROOT, "examples", "data", "historical_cache")

    def files(root):
        return {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}

    assert files(out) == files(committed)
    for name in files(committed):
        if not name.startswith("uniswap_v3_token_pair_pools-"):
            assert (out / name).read_bytes() == open(os.path.join(committed, name), "rb").read(), name
