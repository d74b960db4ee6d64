"""The factory's schema documents checked by an independent validator (jsonschema)."""
import json
import pathlib

import jsonschema
import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "schema"


@pytest.mark.parametrize("name", ["section_config.json", "initial_state.json"])
def test_documents_are_draft07_schemas(name):
    jsonschema.Draft7Validator.check_schema(json.loads((DATA / name).read_text()))


def test_independent_validator_agrees_with_the_documented_cases():
    # The same table runs through the module's own validator in the C++ tests.
    validator = jsonschema.Draft7Validator(json.loads((DATA / "section_config.json").read_text()))
    cases = json.loads((DATA / "section_config_cases.json").read_text())
    wrong = [c["description"] for c in cases if validator.is_valid(c["data"]) != c["valid"]]
    assert wrong == []
