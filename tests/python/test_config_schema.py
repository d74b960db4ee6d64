"""The factory's schema documents checked by an independent validator (jsonschema)."""
import json
import pathlib

import pytest

import kelvara
import kelvara._testing  # noqa: F401  (the test hooks: a module of their own)
from needs import optional_module

jsonschema = optional_module("the schema tests", "jsonschema")
hypothesis = optional_module("the generated entries", "hypothesis")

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


# ---- the module's validator against jsonschema on generated entries -------------------------------

def entries():
    """Entries of every form the schema knows, mostly well-formed, with unknown members and values of
    any type where the schema expects others."""
    st = hypothesis.strategies
    scalars = st.one_of(
        st.none(), st.booleans(), st.integers(-(2**63), 2**64 - 1),
        st.floats(allow_nan=False, allow_infinity=False), st.sampled_from(["0.003", "1_000", "1e-3", "abc", "+1", ".5", "token0", "Token0", "x"]),
    )
    names = st.sampled_from(["pool_name", "symbol_token0", "symbol_token1", "fee_tier", "initial_balance", "amount", "unit",
                             "decimals0", "decimals1", "address", "pools", "initial_state", "custom_state",
                             "historical_state", "random_generation_params", "frequency", "poisson", "linear",
                             "nb_of_users_to_simulate", "tick_spacing", "values", "uniform", "normal", "discrete",
                             "two_dim_discrete", "min", "max", "mean", "std", "weights", "swaps", "extra"])
    values = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                             st.dictionaries(names, inner, max_size=5)), max_leaves=25)

    def mostly(good, bad):
        """Mostly well-formed values, so that both verdicts come up often."""
        return st.one_of(*[good] * 9, bad)

    decimals = mostly(st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.integers(-(2**63), 2**63),
                                st.sampled_from(["0.003", "1_000", "-2e-3", "5 apples"])),
                      st.one_of(st.sampled_from(["abc", ".5", "+1", "NaN"]), scalars))
    precisions = mostly(st.one_of(st.none(), st.integers(0, 300)), st.sampled_from([-1, 1.5, 6.0, "6", True]))

    def custom_pool():
        return st.fixed_dictionaries(
            {"pool_name": mostly(st.sampled_from(["a", "0xabc", "my-pool"]), scalars),
             "symbol_token0": mostly(st.just("WETH"), scalars), "symbol_token1": st.just("USDC"),
             "fee_tier": decimals,
             "initial_balance": st.fixed_dictionaries({"amount": decimals, "unit": mostly(st.sampled_from(["token0", "token1"]), st.just("Token0"))},
                                                      optional={"extra": values})},
            optional={"decimals0": precisions, "decimals1": precisions, "extra": values})

    def generation_pool():
        frequency = mostly(st.dictionaries(st.sampled_from(["poisson", "linear"]),
                                           st.fixed_dictionaries({"nb_of_users_to_simulate": decimals}), min_size=1, max_size=1),
                           st.dictionaries(st.sampled_from(["poisson", "linear", "gamma"]),
                                           st.fixed_dictionaries({"nb_of_users_to_simulate": decimals}, optional={"extra": values}),
                                           min_size=1, max_size=2))
        distribution = st.one_of(
            st.fixed_dictionaries({"uniform": st.fixed_dictionaries({"min": decimals, "max": decimals}, optional={"x": scalars})}),
            st.fixed_dictionaries({"normal": st.fixed_dictionaries({"mean": decimals, "std": decimals})}),
            st.dictionaries(st.sampled_from(["discrete", "two_dim_discrete"]),
                            st.fixed_dictionaries({"weights": st.lists(decimals, max_size=3)}, optional={"foo": scalars}),
                            min_size=1, max_size=1),
            values)
        params = st.fixed_dictionaries({"frequency": frequency},
                                       optional={"tick_spacing": mostly(st.one_of(st.none(), st.integers(0, 20), st.text(max_size=3)),
                                                                        st.one_of(st.integers(-20, -1), scalars)),
                                                 "values": st.dictionaries(st.sampled_from(["v", "my-v"]), distribution, max_size=2)})
        return st.fixed_dictionaries({"pool_name": mostly(st.just("a"), scalars)},
                                     optional={"swaps": params, "my-gen": params})

    historical_pool = st.fixed_dictionaries({"pool_name": mostly(st.just("p"), scalars), "address": mostly(st.just("0x88e6"), scalars)},
                                            optional={"extra": values})
    simulation_form = st.fixed_dictionaries(
        {"initial_state": st.fixed_dictionaries(
            {}, optional={"custom_state": mostly(st.fixed_dictionaries({"pools": st.lists(custom_pool(), max_size=3)}),
                                                 st.one_of(st.none(), values)),
                          "historical_state": mostly(st.fixed_dictionaries({"pools": st.lists(historical_pool, max_size=2)}),
                                                     values)})},
        optional={"random_generation_params": mostly(st.fixed_dictionaries({}, optional={"pools": st.lists(generation_pool(), max_size=2)}),
                                                     st.one_of(st.none(), values))})
    # An unknown member beside the simulation form.
    with_extra = st.builds(lambda form, extra: {**form, "extra": extra}, st.fixed_dictionaries({"initial_state": st.just({})}), values)
    backtest_form = st.fixed_dictionaries({}, optional={"pools": mostly(st.lists(historical_pool, max_size=3), values)})
    return st.one_of(simulation_form, simulation_form, simulation_form, backtest_form, with_extra, values)


def test_module_validator_agrees_with_jsonschema():
    reference = jsonschema.Draft7Validator(json.loads((DATA / "section_config.json").read_text()))

    @hypothesis.settings(max_examples=500, deadline=None)
    @hypothesis.given(entries())
    def check(entry):
        ours = kelvara._testing.section_schema_errors(json.dumps(entry))
        assert (ours == []) == reference.is_valid(entry), (entry, ours)

    check()
