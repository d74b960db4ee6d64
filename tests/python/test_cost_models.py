"""The fee and execution-cost model classes of kelvara.fee and kelvara.execution_cost: module layout,
constructors and static methods with their defaults, strict argument types, and the values the
engine models receive (read through their written forms and fee lists)."""

import inspect
import json
import math
import sys

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from sim_support import class_signature

fee = kelvara.fee
ec = kelvara.execution_cost
form = lambda model: json.loads(kelvara._testing.model_form(model))  # noqa: E731
fee_list = kelvara._testing.fee_list

FEE_CLASSES = ["FeeModel", "GasPriceModel"]
COST_CLASSES = ["AlmgrenChrisEstimator", "ConstantDeviationEstimator", "ExecutionCostModel", "NaiveSlippageEstimator",
                "SpreadEstimator", "UniswapV3NativeTxTransformer", "VolatilityEstimator", "VolumeImpactEstimator"]


def vol(sigma=0.1):
    return ec.VolatilityEstimator.constant(sigma)


def test_submodules_are_attributes_in_order():
    names = kelvara.__all__
    assert names.index("fee") + 1 == names.index("execution_cost") < names.index("version")
    assert fee.__all__ == FEE_CLASSES
    assert ec.__all__ == COST_CLASSES
    for module, short in ((fee, "fee"), (ec, "execution_cost")):
        assert module.__name__ == short
        assert module.__doc__ == ""
        assert short not in sys.modules and "kelvara." + short not in sys.modules
    from kelvara import fee as imported
    assert imported is fee


@pytest.mark.parametrize("module, name, signature", [
    (fee, "FeeModel", None),
    (fee, "GasPriceModel", None),
    (ec, "ExecutionCostModel", None),
    (ec, "SpreadEstimator", None),
    (ec, "VolatilityEstimator", None),
    (ec, "VolumeImpactEstimator", None),
    (ec, "NaiveSlippageEstimator", "(volatility, sigma_weight=0.1, volume_impact=None, spread=None, spread_factor=0.5, "
                                   "min_deviation=0.0001, noise_sigma=0.001)"),
    (ec, "AlmgrenChrisEstimator", "(volatility, eta, adv_usd, spread=None, noise_sigma=0.001)"),
    (ec, "ConstantDeviationEstimator", "(deviation)"),
    (ec, "UniswapV3NativeTxTransformer", "(apply_to_unprotected_only=True)"),
])
def test_class_table(module, name, signature):
    cls = getattr(module, name)
    short = "fee" if module is fee else "execution_cost"
    assert cls.__module__ == "kelvara." + short
    assert cls.__qualname__ == cls.__name__ == name
    assert cls.__doc__ is None
    if signature is None:
        with pytest.raises(TypeError):
            cls()
    else:
        assert class_signature(cls) == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("method, text", [
    (fee.FeeModel.gas, "(gas_units, gas_price, eth_usd_price, fee_token='USDC')"),
    (fee.FeeModel.constant, "(amount, fee_token='USDC')"),
    (fee.GasPriceModel.constant, "(gwei)"),
    (fee.GasPriceModel.eip1559, "(base_fee_gwei, priority_tip_gwei)"),
    (ec.SpreadEstimator.none, "()"),
    (ec.SpreadEstimator.fixed, "(spread_bps, bps_per_unit=10000.0)"),
    (ec.SpreadEstimator.proportional, "(factor)"),
    (ec.VolatilityEstimator.constant, "(sigma)"),
    (ec.VolumeImpactEstimator.none, "()"),
    (ec.VolumeImpactEstimator.linear, "(lambda_, adv_usd)"),
    (ec.VolumeImpactEstimator.square_root, "(eta, adv_usd)"),
    (ec.VolumeImpactEstimator.power_law, "(c, alpha, adv_usd)"),
    (ec.ExecutionCostModel.uniswap_naive, "(estimator, apply_to_unprotected_only)"),
    (ec.ExecutionCostModel.uniswap_constant, "(estimator, apply_to_unprotected_only)"),
    (ec.ExecutionCostModel.uniswap_almgren_chris, "(estimator, apply_to_unprotected_only)"),
])
def test_static_methods(method, text):
    assert str(inspect.signature(method)) == text
    assert method.__doc__ is None


def test_objects_are_opaque():
    objects = [fee.FeeModel.constant(1.0), fee.GasPriceModel.constant(1.0), vol(), ec.SpreadEstimator.none(),
               ec.VolumeImpactEstimator.none(), ec.NaiveSlippageEstimator(vol()), ec.ConstantDeviationEstimator(0.1),
               ec.UniswapV3NativeTxTransformer(), ec.ExecutionCostModel.uniswap_constant(ec.ConstantDeviationEstimator(0.1), True)]
    for obj in objects:
        with pytest.raises(AttributeError):
            obj.sigma = 1.0
        assert [name for name in dir(obj) if not name.startswith("_") and not callable(getattr(obj, name))] == []
    # A static method reached through an instance is still static.
    assert form(objects[1].eip1559(1, 2)) == {"Eip1559": {"base_fee_gwei": 1.0, "priority_tip_gwei": 2.0}}


# ---- fees -----------------------------------------------------------------------------------------------

def eip(base, tip):
    return fee.GasPriceModel.eip1559(base, tip)


def constant_gwei(gwei):
    return fee.GasPriceModel.constant(gwei)


@pytest.mark.parametrize("model, expected", [
    # 100000 gas at 30 + 2 gwei is 0.0032 ETH; at 2000 USDC per ETH, 6.4 USDC.
    (lambda: fee.FeeModel.gas(100000, eip(30, 2), 2000), ("USDC", 6.4)),
    (lambda: fee.FeeModel.gas(100000, eip(30, 2), 2000, "ETH"), ("ETH", 0.0032)),
    (lambda: fee.FeeModel.gas(gas_units=100000, gas_price=eip(30, 2), eth_usd_price=2000, fee_token="USDC"),
     ("USDC", 6.4)),
    (lambda: fee.FeeModel.gas(100000, constant_gwei(20), math.inf, "WETH"), ("WETH", 0.002)),
    (lambda: fee.FeeModel.gas(100000, constant_gwei(20), 3, "weth"), ("weth", 0.006)),
    (lambda: fee.FeeModel.gas(100000, eip(15, 5), 3, "weth"), ("weth", 0.006)),
    (lambda: fee.FeeModel.gas(0, constant_gwei(20), 2000), ("USDC", 0.0)),
    (lambda: fee.FeeModel.gas(True, constant_gwei(1e9), 2000), ("USDC", 2000.0)),
    (lambda: fee.FeeModel.constant(1.5), ("USDC", 1.5)),
    (lambda: fee.FeeModel.constant(-2, fee_token="DAI"), ("DAI", -2.0)),
])
def test_fee_lists(model, expected):
    [(token, amount)] = fee_list(model())
    assert token == expected[0]
    assert amount == pytest.approx(expected[1], rel=1e-15, abs=0.0)


def test_gas_prices_and_tokens_compute_alike():
    assert fee_list(fee.FeeModel.gas(123456, constant_gwei(20), 1850.5)) == \
        fee_list(fee.FeeModel.gas(123456, eip(15, 5), 1850.5))
    nan = fee_list(fee.FeeModel.constant(math.nan))[0][1]
    assert math.isnan(nan)
    assert form(fee.FeeModel.constant(math.inf)) == {"ConstantFeeModel": {"fee_token": "USDC", "amount": "inf"}}


class Index:
    def __index__(self):
        return 7


def test_gas_units_take_any_integer_index():
    assert form(fee.FeeModel.gas(Index(), constant_gwei(1), 1))["GasFeeModel"]["gas_units"] == 7
    assert form(fee.FeeModel.gas(2**64 - 1, constant_gwei(1), 1))["GasFeeModel"]["gas_units"] == 2**64 - 1


@pytest.mark.parametrize("call, error, argument", [
    (lambda: fee.FeeModel.gas(-1, constant_gwei(1), 1), OverflowError, "gas_units"),
    (lambda: fee.FeeModel.gas(2**64, constant_gwei(1), 1), OverflowError, "gas_units"),
    (lambda: fee.FeeModel.gas(1.0, constant_gwei(1), 1), TypeError, "gas_units"),
    (lambda: fee.FeeModel.gas(1, 20, 1), TypeError, "gas_price"),
    (lambda: fee.FeeModel.gas(1, fee.FeeModel.constant(1), 1), TypeError, "gas_price"),
    (lambda: fee.FeeModel.gas(1, constant_gwei(1), "2000"), TypeError, "eth_usd_price"),
    (lambda: fee.FeeModel.gas(1, constant_gwei(1), 1, b"USDC"), TypeError, "fee_token"),
    (lambda: fee.FeeModel.constant("1.5"), TypeError, "amount"),
    (lambda: fee.FeeModel.constant(1, None), TypeError, "fee_token"),
    (lambda: fee.GasPriceModel.constant(None), TypeError, "gwei"),
    (lambda: fee.GasPriceModel.eip1559("1", 1), TypeError, "base_fee_gwei"),
    (lambda: fee.GasPriceModel.eip1559(1, [1]), TypeError, "priority_tip_gwei"),
])
def test_fee_argument_errors(call, error, argument):
    with pytest.raises(error, match=f"argument '{argument}'"):
        call()


@pytest.mark.parametrize("token", ["", "USDC/WETH", "/"])
def test_fee_tokens_follow_the_symbol_rule(token):
    with pytest.raises(ValueError, match=r"does not match pattern /\^\[\^/\]\+\$/"):
        fee.FeeModel.constant(1.0, token)
    with pytest.raises(ValueError):
        fee.FeeModel.gas(1, constant_gwei(1), 1, token)


# ---- execution cost -------------------------------------------------------------------------------------

FIVE_BPS = {"Fixed": {"spread_bps": 5.0, "bps_per_unit": 10000.0}}


def half_spread(spread_form, sigma):
    """The half spread a written spread stands for."""
    if spread_form == "None":
        return 0.0
    if "Fixed" in spread_form:
        fixed = spread_form["Fixed"]
        return fixed["spread_bps"] / (fixed["bps_per_unit"] * 2)
    return spread_form["Proportional"]["factor"] * sigma * 0.5


def test_naive_defaults():
    written = form(ec.NaiveSlippageEstimator(vol(0.2)))["NaiveSlippageEstimator"]
    assert written == {"spread": FIVE_BPS, "volume_impact": "None", "volatility": {"Constant": {"sigma": 0.2}},
                       "sigma_weight": 0.1, "spread_factor": 0.5, "min_deviation": 0.0001, "noise_sigma": 0.001}
    assert half_spread(written["spread"], 0.2) == 0.00025
    assert form(ec.NaiveSlippageEstimator(vol(0.2), spread=None, volume_impact=None))["NaiveSlippageEstimator"] == written
    no_spread = form(ec.NaiveSlippageEstimator(vol(0.2), spread=ec.SpreadEstimator.none()))["NaiveSlippageEstimator"]
    assert half_spread(no_spread["spread"], 0.2) == 0.0


def test_every_parameter_is_kept():
    naive = ec.NaiveSlippageEstimator(volatility=vol(0.3), sigma_weight=2, volume_impact=ec.VolumeImpactEstimator.power_law(1, 0.5, 1e6),
                                      spread=ec.SpreadEstimator.proportional(4), spread_factor=-1, min_deviation=math.inf,
                                      noise_sigma=math.nan)
    assert form(naive) == {"NaiveSlippageEstimator": {
        "spread": {"Proportional": {"factor": 4.0}},
        "volume_impact": {"PowerLaw": {"c": 1.0, "alpha": 0.5, "adv_usd": 1000000.0}},
        "volatility": {"Constant": {"sigma": 0.3}}, "sigma_weight": 2.0, "spread_factor": -1.0,
        "min_deviation": "inf", "noise_sigma": "NaN"}}
    almgren = ec.AlmgrenChrisEstimator(vol(0.05), 0.7, 0)
    assert form(almgren) == {"AlmgrenChrisEstimator": {"spread": FIVE_BPS, "volatility": {"Constant": {"sigma": 0.05}},
                                                       "eta": 0.7, "adv_usd": 0.0, "noise_sigma": 0.001}}
    assert form(ec.AlmgrenChrisEstimator(vol(), 1, 2, ec.SpreadEstimator.fixed(10), 0))["AlmgrenChrisEstimator"][
        "spread"] == {"Fixed": {"spread_bps": 10.0, "bps_per_unit": 10000.0}}
    assert half_spread(form(ec.SpreadEstimator.fixed(10)), 0.0) == 0.0005
    assert form(ec.ConstantDeviationEstimator(-0.01)) == {"ConstantDeviationEstimator": {"deviation": -0.01}}
    assert form(ec.ConstantDeviationEstimator(-0.0))["ConstantDeviationEstimator"]["deviation"] == 0.0
    assert form(ec.UniswapV3NativeTxTransformer()) == {
        "UniswapV3NativeTxTransformer": {"apply_to_unprotected_only": True}}
    assert form(ec.UniswapV3NativeTxTransformer(apply_to_unprotected_only=False)) == {
        "UniswapV3NativeTxTransformer": {"apply_to_unprotected_only": False}}


@pytest.mark.parametrize("made, written", [
    (lambda: ec.SpreadEstimator.none(), "None"),
    (lambda: ec.SpreadEstimator.fixed(3, 100), {"Fixed": {"spread_bps": 3.0, "bps_per_unit": 100.0}}),
    (lambda: ec.SpreadEstimator.proportional(factor=0.5), {"Proportional": {"factor": 0.5}}),
    (lambda: ec.VolatilityEstimator.constant(-1), {"Constant": {"sigma": -1.0}}),
    (lambda: ec.VolumeImpactEstimator.none(), "None"),
    (lambda: ec.VolumeImpactEstimator.linear(0.1, 5e5), {"Linear": {"lambda_": 0.1, "adv_usd": 500000.0}}),
    (lambda: ec.VolumeImpactEstimator.square_root(eta=1, adv_usd=2), {"SquareRoot": {"eta": 1.0, "adv_usd": 2.0}}),
    (lambda: ec.VolumeImpactEstimator.power_law(1, 2, 3), {"PowerLaw": {"c": 1.0, "alpha": 2.0, "adv_usd": 3.0}}),
])
def test_parts(made, written):
    assert form(made()) == written


@pytest.mark.parametrize("make, estimator", [
    (ec.ExecutionCostModel.uniswap_naive, lambda: ec.NaiveSlippageEstimator(vol(0.4), noise_sigma=0)),
    (ec.ExecutionCostModel.uniswap_almgren_chris, lambda: ec.AlmgrenChrisEstimator(vol(), 1, 2)),
    (ec.ExecutionCostModel.uniswap_constant, lambda: ec.ConstantDeviationEstimator(0.02)),
])
@pytest.mark.parametrize("unprotected_only", [True, False])
def test_models_pair_a_copy_of_the_estimator_with_a_transformer(make, estimator, unprotected_only):
    given = estimator()
    model = make(given, unprotected_only)
    assert form(model) == {"estimator": form(given),
                           "transformer": {"UniswapV3NativeTxTransformer": {"apply_to_unprotected_only": unprotected_only}}}
    assert form(make(estimator=given, apply_to_unprotected_only=unprotected_only)) == form(model)


@pytest.mark.parametrize("call, argument", [
    (lambda: ec.NaiveSlippageEstimator(0.1), "volatility"),
    (lambda: ec.NaiveSlippageEstimator(ec.SpreadEstimator.none()), "volatility"),
    (lambda: ec.NaiveSlippageEstimator(vol(), sigma_weight="0.1"), "sigma_weight"),
    (lambda: ec.NaiveSlippageEstimator(vol(), volume_impact=ec.SpreadEstimator.none()), "volume_impact"),
    (lambda: ec.NaiveSlippageEstimator(vol(), spread=ec.VolumeImpactEstimator.none()), "spread"),
    (lambda: ec.NaiveSlippageEstimator(vol(), spread_factor=None), "spread_factor"),
    (lambda: ec.NaiveSlippageEstimator(vol(), min_deviation=[0]), "min_deviation"),
    (lambda: ec.NaiveSlippageEstimator(vol(), noise_sigma="x"), "noise_sigma"),
    (lambda: ec.AlmgrenChrisEstimator(None, 1, 1), "volatility"),
    (lambda: ec.AlmgrenChrisEstimator(vol(), "1", 1), "eta"),
    (lambda: ec.AlmgrenChrisEstimator(vol(), 1, None), "adv_usd"),
    (lambda: ec.AlmgrenChrisEstimator(vol(), 1, 1, spread=0.5), "spread"),
    (lambda: ec.ConstantDeviationEstimator("0.1"), "deviation"),
    (lambda: ec.UniswapV3NativeTxTransformer(1), "apply_to_unprotected_only"),
    (lambda: ec.UniswapV3NativeTxTransformer(None), "apply_to_unprotected_only"),
    (lambda: ec.SpreadEstimator.fixed("5"), "spread_bps"),
    (lambda: ec.SpreadEstimator.fixed(5, None), "bps_per_unit"),
    (lambda: ec.VolatilityEstimator.constant(None), "sigma"),
    (lambda: ec.VolumeImpactEstimator.linear(1, "2"), "adv_usd"),
    (lambda: ec.VolumeImpactEstimator.power_law(None, 1, 1), "c"),
    (lambda: ec.ExecutionCostModel.uniswap_naive(ec.AlmgrenChrisEstimator(vol(), 1, 1), True), "estimator"),
    (lambda: ec.ExecutionCostModel.uniswap_constant(ec.NaiveSlippageEstimator(vol()), True), "estimator"),
    (lambda: ec.ExecutionCostModel.uniswap_almgren_chris(ec.ConstantDeviationEstimator(0), True), "estimator"),
    (lambda: ec.ExecutionCostModel.uniswap_constant(ec.ConstantDeviationEstimator(0), 1), "apply_to_unprotected_only"),
])
def test_cost_argument_errors(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_both_model_arguments_are_required():
    with pytest.raises(TypeError):
        ec.ExecutionCostModel.uniswap_constant(ec.ConstantDeviationEstimator(0.1))
    with pytest.raises(TypeError):
        ec.AlmgrenChrisEstimator(vol(), 1)
