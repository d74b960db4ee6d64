"""SimulatorConfig: reading documents from YAML and JSON, and registering protocol factories."""
import json

import pytest

import kelvara

COMMON = {"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"}


def document(**extra):
    doc = {"version": "1.0.0", "common": COMMON, "simulation_environment": {}}
    doc.update(extra)
    return doc


def _raised(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the class is what we want
        return type(e)
    raise AssertionError("no exception raised")


# The exception classes are no module attributes: each is taken from an exception raised with it.
YamlError = _raised(lambda: kelvara.SimulatorConfig.from_yaml("[]"))
JsonError = _raised(lambda: kelvara.SimulatorConfig.from_json("[]"))
FactoryError = _raised(lambda: kelvara.SimulatorConfig.from_json(json.dumps(document())).add_protocol_factory(None))


def as_yaml(doc):
    # JSON is YAML: one text serves both readers.
    return json.dumps(doc)


@pytest.mark.parametrize(
    "reader, error, prefix",
    [
        (kelvara.SimulatorConfig.from_yaml, YamlError, "Error yaml: "),
        (kelvara.SimulatorConfig.from_json, JsonError, "Error json: "),
    ],
)
def test_readers_take_version_one_and_report_every_other_document(reader, error, prefix):
    assert isinstance(reader(as_yaml(document())), kelvara.SimulatorConfig)
    bad = [
        (document(version="2.0.0"), "unknown variant `2.0.0`, expected `1.0.0`"),
        ({k: v for k, v in document().items() if k != "version"}, "missing field `version`"),
        ({k: v for k, v in document().items() if k != "common"}, "missing field `common`"),
        (document(actors="x"), "invalid type: string \"x\", expected a sequence"),
    ]
    for doc, message in bad:
        with pytest.raises(error) as info:
            reader(as_yaml(doc))
        text = str(info.value)
        assert text.startswith(prefix + message), text


def test_syntax_errors_carry_the_reader_position():
    with pytest.raises(JsonError, match=r"^Error json: EOF while parsing an object at line 1 column 1$"):
        kelvara.SimulatorConfig.from_json("{")
    # A NUL byte ends nothing: what follows the document is read as text like any other.
    with pytest.raises(JsonError, match=r"^Error json: trailing characters at line 1 column 3$"):
        kelvara.SimulatorConfig.from_json("{}\0garbage{")
    with pytest.raises(YamlError, match=r"^Error yaml: "):
        kelvara.SimulatorConfig.from_yaml("version: [1.0.0")


def test_a_document_breaking_validation_rules_is_still_read():
    # The rules run when the simulator is built, not when the document is read.
    spot = {"spot_list": [{"name": "ETH/USDC", "gbm": {"s0": -1, "mu": 0, "vol": 1}}]}
    assert kelvara.SimulatorConfig.from_json(json.dumps(document(spot=spot)))


def test_config_str_must_be_text():
    with pytest.raises(TypeError, match="argument 'config_str'"):
        kelvara.SimulatorConfig.from_json(b"{}")


@pytest.mark.parametrize("factory", [object(), 5, None, "uniswap_v3", kelvara.SimulatorConfig])
def test_add_protocol_factory_refuses_other_objects(factory):
    config = kelvara.SimulatorConfig.from_json(json.dumps(document()))
    with pytest.raises(FactoryError) as info:
        config.add_protocol_factory(factory)
    assert str(info.value) == (
        "Error factory: Unknown protocol factory type. Expected UniswapV3NativeFactory or UniswapV3EvmFactory"
    )


def test_instances_come_only_from_the_readers():
    with pytest.raises(TypeError):
        kelvara.SimulatorConfig()


def test_exception_classes_belong_to_the_module():
    for cls, name in [(YamlError, "YamlError"), (JsonError, "JsonError"), (FactoryError, "FactoryError")]:
        assert (cls.__module__, cls.__name__) == ("kelvara", name)
