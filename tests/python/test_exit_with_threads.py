"""A program that ends while daemon threads are inside calls of the module that let the GIL go
(a market-data call waiting without it, Python code that a run, an iteration or a snapshot calls)
ends with its own exit status: the interpreter's exit ends such a thread where it asks for the GIL
back, and the module parks it there instead of letting it unwind through its frames (which aborted
the process: "terminate called without an active exception", "Fatal Python error:
PyGILState_Release"). Each road is run in twenty fresh processes, five at a time: where the threads
stand when the program ends varies from one to the next."""

import concurrent.futures
import subprocess
import sys
import textwrap

import pytest

# Two daemon threads loop over one call of the road named on the command line; the main thread
# lets them run for a while and ends the program with status 3.
CHILD = textwrap.dedent("""
    import sys, threading, time
    import kelvara
    from kelvara import SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder

    road = sys.argv[1]

    class Counting:
        def id(self):
            return "counting"

        def next(self, clock, state, metrics):
            total = 0
            for i in range(500):
                total += i
            return [], clock.current_block() + 1

    def simulator(blocks):
        b = SimulatorBuilder(SimulationTime.block_range(0, blocks, False), SharedStateBuilder(SpotOracleBuilder("USDC")))
        b.add_tx_generator(Counting())
        b.set_observe_all_interval(1)
        return b.build()

    def loop():
        if road == "token_info":
            provider = kelvara.tarvix.TarvixDataProvider()
            while True:
                provider.token_info("Ethereum", "WETH")
        elif road == "snapshot":
            sim = simulator(10)
            while True:
                kelvara.Simulator.from_json(sim.to_json())
        else:
            while True:
                sim = simulator(100_000)
                if road == "run":
                    sim.run()
                elif road == "run_to_dict":
                    sim.run_to_dict()
                else:
                    for observation in sim:
                        pass

    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    sys.exit(3)
""")


@pytest.mark.parametrize("road", ["token_info", "run", "iterate", "run_to_dict", "snapshot"])
def test_daemon_threads_inside_calls_leave_the_programs_exit_status_alone(road, tmp_path):
    # token_info is answered from the embedded tables: the service named is never asked.
    config = tmp_path / "tarvix.toml"
    config.write_text('[grpc]\nurl = "http://127.0.0.1:9"\n')
    env = {"TARVIX_CONFIG": str(config), "TARVIX_CACHE_DIR": str(tmp_path / "cache"), "PATH": "/usr/bin:/bin"}

    def run(_):
        proc = subprocess.run([sys.executable, "-c", CHILD, road], env=env, capture_output=True, text=True, timeout=120)
        return proc.returncode, proc.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        outcomes = list(pool.map(run, range(20)))
    assert outcomes == [(3, "")] * 20
