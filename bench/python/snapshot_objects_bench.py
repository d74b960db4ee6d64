"""Reading and writing a simulator snapshot that holds Python objects: a Python protocol, a Python
generator and 10 requests with Python payloads pending, their classes defined in this script's
__main__ (so each pickle carries its class by value and every read rebuilds it). Also how many
memory blocks the interpreter holds more after the reads than before them (a class kept at each read
shows here).

    python bench/python/snapshot_objects_bench.py [ROUNDS] [--smoke]

Each time is the median of ROUNDS (default 5) rounds of 100 calls (`Simulator.from_json` of one
text, `to_json` of one simulator), per call; the blocks are counted over all the reads. `--smoke`
runs one round of 3 calls: it checks that the script works and measures nothing.
"""

import gc
import platform
import statistics
import sys
import time

import kelvara
from kelvara import ActorBuilder, SharedStateBuilder, SimulationTime, SimulatorBuilder, SpotOracleBuilder, TxRequest

CALLS = 100
PENDING = 10


class Order:
    def __init__(self, n):
        self.n = n
        self.size = 10.0 * n


class Book:
    def __init__(self):
        self.filled = []

    def id(self):
        return "book"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("book", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        self.filled.append(tx.payload.n)


class Trader:
    def __init__(self):
        self.sent = 0

    def id(self):
        return "trader"

    def next(self, clock, state, metrics):
        self.sent += 1
        return [TxRequest.new_random("book", "alice", Order(self.sent))], clock.current_block() + 1


def simulator():
    time_ = SimulationTime.block_range(0, 100, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(1, time_, "WETH/USDC", 2000.0, 0.0, 0.5)
    b = SimulatorBuilder(time_, SharedStateBuilder(spot))
    alice = b.add_actor(ActorBuilder("alice").with_balance("USDC", 1000))
    b.add_protocol(Book())
    b.add_tx_generator(Trader())
    b.set_observe_all_interval(1)
    sim = b.build()
    for _ in range(5):
        next(sim)
    for n in range(PENDING):
        alice.submit_tx(TxRequest.new_random("book", "alice", Order(-n)))
    return sim


def per_call(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def main():
    smoke = "--smoke" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--smoke"]
    rounds = 1 if smoke else int(args[0]) if args else 5
    calls = 3 if smoke else CALLS
    sim = simulator()
    text = sim.to_json()
    kelvara.Simulator.from_json(text)  # dill imported, the classes rebuilt once
    gc.collect()
    blocks = sys.getallocatedblocks()
    reads = [per_call(lambda: kelvara.Simulator.from_json(text), calls) for _ in range(rounds)]
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    writes = [per_call(sim.to_json, calls) for _ in range(rounds)]
    print(f"Python {platform.python_version()}, snapshot of {len(text):,} characters")
    print(f"from_json: {statistics.median(reads) * 1e6:.0f} µs per call "
          f"(rounds {', '.join(f'{r * 1e6:.0f}' for r in reads)})")
    print(f"to_json:   {statistics.median(writes) * 1e6:.0f} µs per call")
    print(f"memory blocks held after {rounds * calls} reads: {grown:+,}")


if __name__ == "__main__":
    main()
