"""The pool-call decoder and the typed pool calls against an independent ABI encoder (eth-abi).

Random arguments of the four recorded pool calls are encoded with eth-abi, decoded by the module's
decoder, and must come back as the same values in the decoder's written forms; the decoded object
read as a typed call and written back must be the same object.
"""

import pytest

from needs import optional_module

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)

testing = kelvara._testing
eth_abi = optional_module("the checks against eth-abi", "eth_abi")
eth_utils = optional_module("the checks against eth-utils", "eth_utils")
hypothesis = optional_module("the generated cases", "hypothesis")

SIGNATURES = {
    "burn": "burn(int24,int24,uint128)",
    "collect": "collect(address,int24,int24,uint128,uint128)",
    "mint": "mint(address,int24,int24,uint128,bytes)",
    "swap": "swap(address,bool,int256,uint160,bytes)",
}
NAMES = {
    "burn": ["tickLower", "tickUpper", "amount"],
    "collect": ["recipient", "tickLower", "tickUpper", "amount0Requested", "amount1Requested"],
    "mint": ["recipient", "tickLower", "tickUpper", "amount"],
    "swap": ["recipient", "zeroForOne", "amountSpecified", "sqrtPriceLimitX96"],
}


def test_selectors_of_the_embedded_abi():
    assert testing.pool_call_selectors() == ["a34123a7", "4f1eb3d8", "3c8a7d8d", "128acb08"]
    independent = [eth_utils.function_signature_to_4byte_selector(SIGNATURES[n]).hex()
                   for n in ("burn", "collect", "mint", "swap")]
    assert testing.pool_call_selectors() == independent


def calls():
    """Any of the four calls with any arguments of their types."""
    st = hypothesis.strategies
    addresses = st.binary(min_size=20, max_size=20).map(lambda b: "0x" + b.hex())
    int24s = st.integers(-(2**23), 2**23 - 1)
    uint128s = st.integers(0, 2**128 - 1)
    return st.one_of(
        st.tuples(st.just("burn"), st.tuples(int24s, int24s, uint128s)),
        st.tuples(st.just("collect"), st.tuples(addresses, int24s, int24s, uint128s, uint128s)),
        st.tuples(st.just("mint"), st.tuples(addresses, int24s, int24s, uint128s, st.binary(max_size=70))),
        st.tuples(st.just("swap"), st.tuples(addresses, st.booleans(), st.integers(-(2**255), 2**255 - 1),
                                             st.integers(0, 2**160 - 1), st.binary(max_size=70))),
    )


def written(value):
    """A decoded argument as the decoder writes it."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return str(value)
    return value.lower()


def test_random_calls_decode_to_the_encoded_values():
    selector, encode = eth_utils.function_signature_to_4byte_selector, eth_abi.encode

    @hypothesis.settings(max_examples=400, deadline=None)
    @hypothesis.given(calls())
    def check(call):
        name, args = call
        signature = SIGNATURES[name]
        types = signature[signature.index("(") + 1 : -1].split(",")
        data = selector(signature) + encode(types, list(args))
        decoded_name, decoded = testing.decode_pool_call(data)
        assert decoded_name == name
        names = NAMES[name]
        assert list(decoded) == names  # the argument names, in the pool's order; the bytes are not decoded
        assert decoded == {key: written(value) for key, value in zip(names, args)}
        # The decoded object reads as a typed call that writes back the same object.
        assert testing.read_pool_call({"name": decoded_name, "data": decoded}) == {"name": name, "data": decoded}

    check()


def test_any_call_data_decodes_or_fails_cleanly():
    @hypothesis.settings(max_examples=200, deadline=None)
    @hypothesis.given(hypothesis.strategies.binary(max_size=200))
    def check(data):
        try:
            testing.decode_pool_call(data)
        except ValueError as e:
            message = str(e)
            assert message.startswith(("Cannot match function selector 0x", "Function ", "call data of "))

    check()


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "call data of 0 bytes is too short: the function selector needs 4"),
        (bytes.fromhex("a34123"), "call data of 3 bytes is too short: the function selector needs 4"),
        (bytes.fromhex("a34123a7") + bytes(95), "call data of 99 bytes is too short: burn needs 100"),
        (bytes.fromhex("12345678"), "Cannot match function selector 0x12345678"),
        (bytes.fromhex("490e6cbc") + bytes(200), "Function flash not supported"),  # flash(address,uint256,uint256,bytes)
    ],
)
def test_decoder_errors(data, message):
    with pytest.raises(ValueError) as e:
        testing.decode_pool_call(data)
    assert str(e.value) == message


def test_int24_words_ignore_their_upper_bytes():
    # -1 written with zero upper bytes, and the tick minimum; a uint128 word with non-zero upper bytes.
    words = bytes(29) + b"\xff\xff\xff" + bytes(29) + b"\x80\x00\x00" + b"\x11" * 16 + (2**128 - 1).to_bytes(16, "big")
    name, args = testing.decode_pool_call(bytes.fromhex("a34123a7") + words)
    assert (name, args) == ("burn", {"tickLower": "-1", "tickUpper": "-8388608", "amount": str(2**128 - 1)})


def test_typed_call_reading_errors_reach_python():
    with pytest.raises(ValueError, match=r"^unknown variant `MINT`, expected one of `Mint`, `mint`"):
        testing.read_pool_call({"name": "MINT", "data": {}})
    with pytest.raises(ValueError, match=r"^Invalid overflow value for I24$"):
        testing.read_pool_call({"name": "burn", "data": {"tickLower": 2**24, "tickUpper": 0, "amount": 1}})
    assert testing.read_pool_call({"name": "collect", "data": {
        "tickLower": 0, "tickUpper": 0, "amount0Requested": str(2**128), "amount1Requested": "0x0"}})["data"] == {
        "tickLower": "0", "tickUpper": "0", "amount0Requested": str(2**128 - 1), "amount1Requested": "0"}


SWAP_ARGS = {"zeroForOne": True, "amountSpecified": "1", "sqrtPriceLimitX96": "1"}
TOO_LARGE = "number does not fit in the integer size"


@pytest.mark.parametrize("field, text, expected", [
    ("sqrtPriceLimitX96", str(2**256 - 1), str(2**256 - 1)),
    ("sqrtPriceLimitX96", str(2**256), f'invalid value: string "{2**256}", expected a 32 byte hex string'),
    ("sqrtPriceLimitX96", "0" * 60 + "5", "5"),
    ("sqrtPriceLimitX96", "12345678901234567890123_4", "123456789012345678901234"),
    ("sqrtPriceLimitX96", "9" * 19 + "_" + "9" * 40, str(10**59 - 1)),
    ("amountSpecified", str(2**255 - 1), str(2**255 - 1)),
    ("amountSpecified", "-" + str(2**255), str(-(2**255))),
    ("amountSpecified", str(2**255), TOO_LARGE),
    ("amountSpecified", "9" * 78, TOO_LARGE),
    ("amountSpecified", str(2**256) + ".", TOO_LARGE),  # the value passes the limit before the bad digit
    ("amountSpecified", "1" * 30 + "." + "9" * 80, "invalid digit: ."),
    ("amountSpecified", "1" * 25 + "a", "digit 10 is out of range for base 10"),
])
def test_decimal_texts_read_to_their_values_and_fail_at_their_first_fault(field, text, expected):
    try:
        got = testing.read_pool_call({"name": "swap", "data": dict(SWAP_ARGS, **{field: text})})["data"][field]
    except ValueError as e:
        got = str(e)
    assert got == expected


@pytest.mark.parametrize("text, expected", [
    (str(2**128 - 1), str(2**128 - 1)),
    (str(2**128), f'invalid value: string "{2**128}", expected a 16 byte hex string'),
])
def test_a_128_bit_amount_text_stops_at_its_limit(text, expected):
    try:
        got = testing.read_pool_call({"name": "burn", "data": {"tickLower": 0, "tickUpper": 0, "amount": text}})["data"]["amount"]
    except ValueError as e:
        got = str(e)
    assert got == expected


def test_testing_entries_stay_private():
    assert "_testing" not in kelvara.__all__
