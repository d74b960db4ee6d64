"""The saved MessagePack forms of a wallet and of a position token, decoded by an independent
MessagePack implementation (the `msgpack` package). The C++ tests check the same bytes."""

import pathlib

import pytest

from needs import optional_module

msgpack = optional_module("the saved-form tests", "msgpack")

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def example(name):
    return bytes.fromhex((DATA / f"{name}.msgpack.hex").read_text())


def test_wallet_example_decodes_to_the_six_members_in_order():
    raw = example("wallet_alice")
    assert len(raw) == 173
    wallet = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    assert list(wallet) == [
        "holdings",
        "tokens_metadata",
        "erc721_tokens",
        "actor_name",
        "mapping_token_ids",
        "user_metadata_store",
    ]
    assert wallet["holdings"] == {"USDC": {"type": "Unscaled", "value": "1500"}}
    assert list(wallet["holdings"]["USDC"]) == ["type", "value"]
    assert wallet["tokens_metadata"] == {"USDC": {"name": "USD Coin", "symbol": "USDC", "decimals": 6}}
    assert list(wallet["tokens_metadata"]["USDC"]) == ["name", "symbol", "decimals"]
    assert wallet["erc721_tokens"] == []
    assert wallet["actor_name"] == "alice"
    assert wallet["mapping_token_ids"] == {}
    assert wallet["user_metadata_store"] == {}


def test_lp_token_example_decodes_to_nine_elements():
    raw = example("lp_token_7")
    assert len(raw) == 51 and raw[0] == 0x99
    token = msgpack.unpackb(raw, raw=False)
    assert token == ["7", -887220, 887220, [2808348672, 232830643], "pool_a", 0.0, 0.0, [], []]
    liquidity = token[3]
    assert sum(digit << (32 * i) for i, digit in enumerate(liquidity)) == 10**18
    assert all(isinstance(token[i], float) for i in (5, 6))


@pytest.mark.parametrize("name", ["wallet_alice", "lp_token_7"])
def test_an_independent_writer_produces_the_same_bytes(name):
    # The standard writer also picks the smallest forms and writes Python floats as float 64.
    raw = example(name)
    assert msgpack.packb(msgpack.unpackb(raw, raw=False), use_bin_type=True) == raw

