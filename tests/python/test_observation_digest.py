"""A run of many actors observed at every block gives the same results as ever: the keys, their order
and every value's bits of `run_to_dict`, and the text of `to_json` afterwards, against digests kept
from a build known to be right (the observation's entries are reused across blocks; nothing of what
is observed, its order or the saved form may change with that)."""

import hashlib
import json
import struct

import pytest

import kelvara

START = 1000
CONDITION = "mean of pool.dex_spot between t=t-minutes(10) and t > 0"


def document(actors, blocks, conditioned):
    def actor(i):
        entry = {"name": f"actor{i}", "wallet": {"WETH": 1, "USDC": 1000}}
        if conditioned:
            action = {"action_name": "buy", "protocol_id": "pool", "name": "swap", "args": {"amount1_in": "1"},
                      "condition": CONDITION}
            entry["strategy"] = {"continuous_events": [
                {"block_number": START + i % 5, "name": "tick", "frequency": 5, "actions": [action]}]}
        return entry

    return json.dumps({
        "version": "1.0.0",
        "common": {"block_number_start": START, "block_number_end": START + blocks, "numeraire": "USDC",
                   "block_step_metrics": 1},
        "spot": {"spot_list": [{"name": "WETH/USDC", "custom": {"timestamps": [0, 4000000000],
                                                                "path": ["2000", "2000"]}}]},
        "simulation_environment": {"seed": 1, "protocols_to_simulate": {"uniswap_v3": {"initial_state": {
            "custom_state": {"pools": [{"pool_name": "pool", "symbol_token0": "WETH", "symbol_token1": "USDC",
                                        "fee_tier": 0.003, "initial_balance": {"amount": 1000000, "unit": "token1"},
                                        "decimals0": 18, "decimals1": 6}]}}}}},
        "actors": [actor(i) for i in range(actors)],
    })


def digest(series):
    h = hashlib.sha256()
    for name, entry in series.items():
        h.update(name.encode() + b"\0")
        h.update(struct.pack(f"<{len(entry['block_timestamps'])}q", *entry["block_timestamps"]))
        h.update(struct.pack(f"<{len(entry['values'])}d", *entry["values"]))
    return h.hexdigest()


# The text digests changed once, when the pool's protocol record came to write "fee" and "tick_spacing"
# as texts ("0xbb8", "1"); the same texts with those two values as JSON integers give the digests
# kept before (fda6b999..., a288c0b2...).
@pytest.mark.parametrize(("conditioned", "blocks", "names", "series_digest", "json_digest"), [
    (False, 6, 7216, "77656eec05acdde98990278aece9b80c78c81787e989c7a391048027b215befc",
     "bc6fb77c240607647ecfd6c9c8b10fa6776f4650b424170cab935a354fa6a765"),
    (True, 12, 7216, "e75c9875ffedca2f9476ed77f2392b6a2b5db5582d125a0f7daaaca60cb57c19",
     "248a3d2f7a4f8d43a5ba1fea613295f846364aac6d26136be3899482e46cbf29"),
])
def test_run_of_300_actors_observed_every_block_matches_kept_digests(conditioned, blocks, names, series_digest,
                                                                     json_digest):
    sim = kelvara.SimulatorConfig.from_json(document(300, blocks, conditioned)).build()
    series = sim.run_to_dict()
    text = sim.to_json()
    got = (len(series), digest(series), hashlib.sha256(text.encode()).hexdigest())
    assert got == (names, series_digest, json_digest)
