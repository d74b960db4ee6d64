"""SpotOracleBuilder.with_config: a spot section given as a Python mapping becomes price processes."""

import collections
import decimal

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from sim_support import MappingNoDict as Section
from kelvara import SharedStateBuilder, SimulationTime, SpotOracleBuilder
from kelvara_errors import SimulatorBuilderError

START = 1438269973  # the time of block 0


def prices(config, pairs, blocks=(0, 5, 10, 20)):
    time = SimulationTime.block_range(1, 20, False)
    b = SpotOracleBuilder("USDC")
    b.with_config(time, config)
    return kelvara._testing.spot_path(SharedStateBuilder(b), time, pairs, list(blocks))


def test_entries_become_processes_as_the_builder_makes_them():
    custom = {"name": "ETH/USDC", "custom": {"timestamps": [START, START + 120], "path": [100, decimal.Decimal("200")]}}
    for config in ({"spot_list": [custom], "ignored": object()}, Section({"spot_list": (custom,)})):
        assert [row[0] for row in prices(config, ["ETH/USDC"])] == [100.0, 150.0, 200.0, 200.0]


def test_stochastic_entries_follow_their_position_and_are_reproducible():
    gbm = {"s0": 100, "mu": 0, "vol": 0.9}
    config = {"spot_list": [{"name": "ETH/USDC", "gbm": gbm}, {"name": "BTC/USDC", "gbm": gbm}], "correlation": None}
    first = prices(config, ["ETH/USDC", "BTC/USDC"])
    assert first == prices(config, ["ETH/USDC", "BTC/USDC"])
    assert [row[0] for row in first] != [row[1] for row in first]


@pytest.mark.parametrize("config, error, message", [
    (5, None, "Error PyConvert: 'int' object cannot be converted to 'Mapping'"),
    ({"correlation": None}, None, "Error PyConvert: missing field `spot_list`"),
    ({1: []}, None, "Error PyConvert: dict keys must have type str"),
    # an entry's keys are texts here: no field positions, and a text "1" names no kind
    ({"spot_list": [{0: "ETH/USDC", 1: {"s0": 1, "mu": 0}}]}, None, "Error PyConvert: dict keys must have type str"),
    ({"spot_list": [{"name": "ETH/USDC", "1": {"s0": 1, "mu": 0}}]}, SimulatorBuilderError,
     "Error when creating builder: Spot entry ETH/USDC: historical: TARVIX_CONFIG environment variable not set"),
    ({"spot_list": [{"name": "ETH"}]}, None, "Error PyConvert: spot entry 0: data did not match any variant of untagged enum Spot "
     "(name: ETH is not a valid token pair)"),
    ({"spot_list": [{"name": "ETH/USDC", "historical": {"start": 1}}]}, None, "Error PyConvert: spot entry ETH/USDC: "
     "data did not match any variant of untagged enum Spot (historical: unknown field `start`, expected "
     "`process_start_timestamp`)"),
    ({"spot_list": [{"name": "ETH/USDC", "gbm": {"s0": 1, "GBM": 2}}]}, None, "Error PyConvert: spot entry ETH/USDC: "
     "data did not match any variant of untagged enum Spot (gbm: unknown field `GBM`, expected one of `s0`, `mu`, "
     "`vol`)"),
    ({"spot_list": [{"name": "ETH/USDC", "wgn": {"calibrate": False}}]}, SimulatorBuilderError,
     "Error when creating builder: Spot entry ETH/USDC: the calibrated white-noise form is not supported (there is "
     "no price history to calibrate on); give s0, mean and vol"),
    ({"spot_list": [{"name": "ETH/USDC", "custom": {"timestamps": [1, 2, 3], "path": [1, 2]}}]}, SimulatorBuilderError,
     "Error when creating builder: Spot entry ETH/USDC: Spot error: Timestamps length (3) and path length (2) do not match"),
])
def test_refusals(config, error, message):
    b = SpotOracleBuilder("USDC")
    with pytest.raises(Exception) as info:
        b.with_config(SimulationTime.block_range(1, 20, False), config)
    assert str(info.value) == message
    if error is not None:
        assert isinstance(info.value, error)


@pytest.mark.parametrize("value, message", [
    (object(), "Error PyConvert: unsupported type: object"),
    (b"ETH/USDC", "Error PyConvert: unsupported type: bytes"),
    (2**200, f"Error PyConvert: integer {2**200} is too large"),
])
def test_values_the_readers_cannot_take(value, message):
    with pytest.raises(Exception, match=f"^{message}$"):
        SpotOracleBuilder("USDC").with_config(SimulationTime.block_range(1, 20, False), {"spot_list": [value]})


def test_nesting_is_bounded():
    deep = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(Exception, match="^Error PyConvert: recursion limit exceeded$"):
        SpotOracleBuilder("USDC").with_config(SimulationTime.block_range(1, 20, False), {"spot_list": deep})


def test_an_empty_list_adds_nothing():
    b = SpotOracleBuilder("USDC")
    b.with_config(SimulationTime.block_range(1, 20, False), {"spot_list": [], "other": 1})
    SharedStateBuilder(b)
