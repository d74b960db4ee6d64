"""The stored form of Python objects inside snapshots: dill pickle bytes as a JSON array of
integers, read back by unpickling; the texts of pickling and unpickling failures."""

import json
import subprocess
import sys

import dill
import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)

pickle_form = kelvara._testing.pickle_form
unpickle_form = kelvara._testing.unpickle_form


class Counter:
    def __init__(self):
        self.n = 0

    def bump(self):
        self.n += 1
        return self.n


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("no pickle for you")


def test_bytes_are_dills_as_integers():
    counter = Counter()
    counter.bump()
    for obj in [counter, lambda x: x + 41, {"a": (1, 2.5, None)}, b"\x00\xff", "text"]:
        text = pickle_form(obj)
        assert json.loads(text) == list(dill.dumps(obj, recurse=True))
        assert text.startswith("[") and '"' not in text
    back = unpickle_form(pickle_form(counter))
    assert back is not counter and back.n == 1 and back.bump() == 2
    assert unpickle_form(pickle_form(lambda x: x + 41))(1) == 42


@pytest.mark.parametrize("stored, message", [
    ('"gASVBAAAAAAAAACMAWGULg=="', 'invalid type: string "gASVBAAAAAAAAACMAWGULg==", expected a sequence'),
    ("{}", "invalid type: map, expected a sequence"),
    ("null", "invalid type: unit value, expected a sequence"),
    ("[128, 256]", "invalid value: integer `256`, expected u8"),
    ("[-1]", "invalid value: integer `-1`, expected u8"),
    ("[1.5]", "invalid type: floating point `1.5`, expected u8"),
    ("[1, 2, 3]", "Error binding: UnpicklingError: "),
    ("[]", "Error binding: EOFError: Ran out of input\nTraceback (most recent call last):\n"),
])
def test_reading_errors(stored, message):
    with pytest.raises(Exception, match="^Error json: ") as raised:
        unpickle_form(stored)
    assert type(raised.value).__name__ == "JsonError"
    assert str(raised.value).removeprefix("Error json: ").startswith(message)


def test_pickling_errors_carry_the_python_error():
    with pytest.raises(Exception) as raised:
        pickle_form(Unpicklable())
    text = str(raised.value)
    assert type(raised.value).__name__ == "JsonError"
    assert text.startswith("Error json: Error binding: RuntimeError: no pickle for you\nTraceback (most recent call last):\n")
    assert "__reduce__" in text


def test_without_dill_the_import_error_is_reported():
    code = """
import sys
sys.modules["dill"] = None
import kelvara
import kelvara._testing
for call in (lambda: kelvara._testing.pickle_form(1), lambda: kelvara._testing.unpickle_form("[128]")):
    try:
        call()
    except Exception as e:
        print(type(e).__name__, str(e))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True).stdout
    assert out.splitlines() == [
        "JsonError Error json: ModuleNotFoundError: import of dill halted; None in sys.modules",
        "JsonError Error json: ModuleNotFoundError: import of dill halted; None in sys.modules at line 1 column 0",
    ]
