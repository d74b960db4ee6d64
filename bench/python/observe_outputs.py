"""The exact outputs of runs observed in full (`run_to_dict`, and the observations `iter` hands out),
as one digest per scenario, to compare two builds bit for bit.

    python bench/python/observe_outputs.py [--dump DIR] [--smoke]

Scenarios: examples/first_simulation.py observed every 100 blocks and every block (seeds 42 and 7),
examples/first_document.yaml, and the first simulation's build stepped by `iter` for 300 blocks. The
digest covers every key in its order, every time stamp and the exact bits of every value (NaN
included); `--dump DIR` also writes each scenario's text form there for a diff. `--smoke` runs
every scenario over a few hundred blocks: it checks that the script works (its digests are no
reference).
"""

import hashlib
import itertools
import os
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import first_simulation  # noqa: E402
import kelvara  # noqa: E402


def value_text(v):
    if v is None:
        return "None"
    if isinstance(v, float):
        return struct.pack("<d", v).hex()
    return repr(v)


def dict_text(run):
    lines = []
    for name, series in run.items():
        lines.append(name)
        for key, values in series.items():
            lines.append(f"  {key}: " + " ".join(value_text(v) for v in values))
    return "\n".join(lines) + "\n"


def example(seed, every):
    first_simulation.OBSERVE_EVERY = every
    try:
        return dict_text(first_simulation.build(seed).run_to_dict())
    finally:
        first_simulation.OBSERVE_EVERY = 100


def document():
    config = kelvara.SimulatorConfig.from_yaml((ROOT / "examples" / "first_document.yaml").read_text())
    return dict_text(config.build().run_to_dict())


def stepped(blocks):
    first_simulation.OBSERVE_EVERY = 1
    try:
        simulator = first_simulation.build(42)
    finally:
        first_simulation.OBSERVE_EVERY = 100
    lines = []
    for step in itertools.islice(simulator, blocks):
        lines.append(f"{step.block} {step.time.isoformat()} {step!r}")
        lines.extend(f"  {name}: {value!r}" for name, value in step.observables.items())
    return "\n".join(lines) + "\n"


SCENARIOS = {
    "example seed 42 every 100": lambda: example(42, 100),
    "example seed 42 every 1": lambda: example(42, 1),
    "example seed 7 every 1": lambda: example(7, 1),
    "first_document.yaml": document,
    "example stepped 300 blocks": lambda: stepped(STEPPED[0]),
}
STEPPED = [300]  # the blocks the stepped scenario takes


def main():
    if "--smoke" in sys.argv:
        sys.argv.remove("--smoke")
        first_simulation.BLOCKS = 200
        STEPPED[0] = 30
    dump = None
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        dump = pathlib.Path(sys.argv[2])
        dump.mkdir(parents=True, exist_ok=True)
    for name, run in SCENARIOS.items():
        text = run()
        print(f"{hashlib.sha256(text.encode()).hexdigest()}  {name}")
        if dump:
            (dump / (name.replace(" ", "_") + ".txt")).write_text(text)


if __name__ == "__main__":
    main()
