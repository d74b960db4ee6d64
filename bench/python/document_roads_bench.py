"""Reading one configuration document as YAML and as JSON: CPU time of SimulatorConfig.from_yaml and
SimulatorConfig.from_json on the same documents, each the best of a few readings, the two roads in
turns. Documents: the example document (examples/first_document.yaml), one actor with 10,000
actions (block style), and documents holding a 20 MB and a 50 MB plain scalar (refused after the
text is read: the reading is what costs). Prints each road's time and YAML / JSON.

    python bench/python/document_roads_bench.py [--json]

`--json` prints the figures as one JSON object (to set two builds side by side); `--smoke` reads
tiny documents once each: it checks that the script works and measures nothing.
"""

import json
import pathlib
import sys
import time

import kelvara

ROOT = pathlib.Path(__file__).resolve().parents[2]


def block_yaml(value, indent=""):
    """`value` (dicts, lists, texts, numbers) written in YAML's block style."""
    lines = []
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                lines.append(f"{indent}{key}:")
                lines.append(block_yaml(item, indent + "  "))
            else:
                lines.append(f"{indent}{key}: {json.dumps(item)}")
    else:
        for item in value:
            if isinstance(item, (dict, list)) and item:
                inner = block_yaml(item, indent + "  ")
                lines.append(f"{indent}- {inner.lstrip()}")
            else:
                lines.append(f"{indent}- {json.dumps(item)}")
    return "\n".join(lines)


def example():
    import yaml  # PyYAML: the example's JSON form, the same tree as the module reads (the tests show it)

    text = (ROOT / "examples" / "first_document.yaml").read_text(encoding="utf-8")
    return text, json.dumps(yaml.load(text, Loader=yaml.SafeLoader))


def actions(count):
    document = {
        "version": "1.0.0",
        "common": {"block_number_start": 1000, "block_number_end": 1100, "numeraire": "USDC"},
        "simulation_environment": {"seed": 1},
        "actors": [{"name": "trader", "wallet": {"WETH": 1, "USDC": 1000}, "strategy": {"continuous_events": [
            {"block_number": 1000, "name": "tick", "frequency": 50, "actions": [
                {"action_name": f"buy{i}", "protocol_id": "pool", "name": "swap", "args": {"amount1_in": str(i)}}
                for i in range(count)]}]}}],
    }
    return block_yaml(document) + "\n", json.dumps(document)


def plain_scalar(megabytes):
    body = "x" * (megabytes * 1_000_000)
    return f"version: 1.0.0\ncommon: {body}\n", json.dumps({"version": "1.0.0", "common": body})


def read_seconds(read, text, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.process_time()
        try:
            read(text)
        except Exception:  # a refused document: its reading is what is timed
            pass
        best = min(best, time.process_time() - start)
    return best


def main():
    smoke = "--smoke" in sys.argv
    if smoke:
        documents = {"example": example(), "actions": actions(10), "plain scalar": plain_scalar(0)}
        rounds = {name: 1 for name in documents}
    else:
        documents = {"example": example(), "10,000 actions": actions(10_000), "20 MB plain scalar": plain_scalar(20),
                     "50 MB plain scalar": plain_scalar(50)}
        rounds = {"example": 50, "10,000 actions": 5, "20 MB plain scalar": 3, "50 MB plain scalar": 2}
    figures = {}
    for name, (yaml_text, json_text) in documents.items():
        yaml_best = json_best = float("inf")
        for _ in range(rounds[name]):  # the roads in turns
            yaml_best = min(yaml_best, read_seconds(kelvara.SimulatorConfig.from_yaml, yaml_text, 1))
            json_best = min(json_best, read_seconds(kelvara.SimulatorConfig.from_json, json_text, 1))
        figures[name] = {"yaml": yaml_best, "json": json_best}
    if "--json" in sys.argv:
        print(json.dumps(figures))
        return
    for name, f in figures.items():
        print(f"{name:>20}: YAML {f['yaml'] * 1000:10.2f} ms  JSON {f['json'] * 1000:10.2f} ms  "
              f"YAML / JSON {f['yaml'] / max(f['json'], 1e-9):5.2f}")


if __name__ == "__main__":
    main()
