"""Observable Python objects: the ObservableDescription class, the registration of protocol
descriptions through ObservableRegistration, and the engine's calls of register, describe and observe
(driven through the private lender, as the engine drives a bound protocol or generator)."""

import decimal
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kelvara
from kelvara import MetricName, ObservableDescription, _testing
from kelvara_errors import GuardDroppedError

HERE = os.path.dirname(__file__)

# ---- ObservableDescription -----------------------------------------------------------------------

LISTS = ["protocol_ids", "aggregation_targets", "aggregation_outputs"]


def test_description_holds_copies_of_three_lists():
    d = ObservableDescription([], [], [])
    assert [getattr(d, name) for name in LISTS] == [[], [], []]

    d = ObservableDescription(("a", "b"), ["x", "x"], ["not checked here ->"])
    assert (d.protocol_ids, d.aggregation_targets, d.aggregation_outputs) == (["a", "b"], ["x", "x"],
                                                                          ["not checked here ->"])
    assert type(d.protocol_ids) is list
    d.protocol_ids.append("c")  # a copy
    assert d.protocol_ids == ["a", "b"]
    given = ["p"]
    d = ObservableDescription(given, [], [])
    given.append("q")
    assert d.protocol_ids == ["p"]

    by_keyword = ObservableDescription(aggregation_outputs=["o"], protocol_ids=["p"], aggregation_targets=["t"])
    assert [getattr(by_keyword, n) for n in LISTS] == [["p"], ["t"], ["o"]]

    d.aggregation_outputs = ["*.all.net_position -> *.all.total_holding"]
    assert d.aggregation_outputs == ["*.all.net_position -> *.all.total_holding"]
    d.aggregation_targets = ("t1", "t2")
    assert d.aggregation_targets == ["t1", "t2"]


def _generator():
    yield "a"


@pytest.mark.parametrize("bad", ["ab", {"a"}, {"a": 1}, _generator(), ["a", 3], 5, None, [b"a"]])
@pytest.mark.parametrize("position", range(3))
def test_description_refuses_what_is_no_sequence_of_str(bad, position):
    args = [["ok"], ["ok"], ["ok"]]
    args[position] = bad
    with pytest.raises(TypeError, match=f"^argument '{LISTS[position]}': "):
        ObservableDescription(*args)
    d = ObservableDescription(["keep"], ["keep"], ["keep"])
    with pytest.raises(TypeError, match=f"^argument '{LISTS[position]}': "):
        setattr(d, LISTS[position], bad)
    assert [getattr(d, n) for n in LISTS] == [["keep"]] * 3  # a failed assignment changes nothing


def test_description_attribute_rules():
    d = ObservableDescription(["p"], [], [])
    for name in LISTS:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(d, name)
    assert d.protocol_ids == ["p"]
    with pytest.raises(AttributeError):
        d.other = 1
    assert d != ObservableDescription(["p"], [], [])  # identity
    assert repr(d).startswith("<kelvara.ObservableDescription object at 0x")
    docs = {name: getattr(ObservableDescription, name).__doc__ for name in LISTS}
    assert docs == {
        "protocol_ids": "all the different protocol ids for metrics, should generally be the protocol id",
        "aggregation_targets": "all the different exclusively owned fields that are legal to aggregate into, "
                               "and which algo they should use",
        "aggregation_outputs": "all the different metrics that will be output into aggregations",
    }


def test_description_assignment_converts_before_taking_the_object():
    d = ObservableDescription(["p"], [], [])

    class Items(list):
        def __getitem__(self, i):  # runs while the assignment converts the sequence
            d.protocol_ids = ["inner"]
            return super().__getitem__(i)

    d.protocol_ids = Items(["outer"])  # conversion ends before the object is taken for the change
    assert d.protocol_ids == ["outer"]


# ---- registering descriptions -------------------------------------------------------------------

LENDER = {
    "name": "Lender",
    "components": ["Whitelist<Token>"],
    "protocol_metrics": [
        {"name": "Rate", "doc": "the rate", "symbol": "rate",
         "parameters": [{"name": "token", "type": "Token", "optional_name": True}]},
        {"symbol": "size"},
    ],
    "actor_metrics": [{"symbol": "debt", "parameters": [{"name": "token", "type": "Option<Token>"}]}],
}
LENDER_JSON = json.dumps(LENDER)
LENDER_YAML = """
name: Lender
components: [Whitelist<Token>]
protocol_metrics:
  - {symbol: rate, parameters: [{name: token, type: Token, optional_name: true}]}
  - {symbol: size}
actor_metrics:
  - {symbol: debt, parameters: [{name: token, type: Option<Token>}]}
"""
REPEATED = json.dumps({"name": "R", "protocol_metrics": [{"symbol": "rate"}, {"symbol": "rate"}]})
SINGLETON = json.dumps({**LENDER, "singleton": "lender_one"})
UNIQUE = "Encounter metric symbol `rate` multiple times, should be unique"
ARRAY = "Error using parameter: Expected Token array: "
SLASH = ARRAY + "[0]: does not match pattern /^[^/]+$/ (found \"{}\")"


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class and text are the outcome
        return type(e).__name__, str(e)
    return None


def kept_registration():
    """A registration kept past the call that lent it."""
    return _testing.registered(lambda r: r)["result"]


DROPPED = ("GuardDroppedError", "Guard has been dropped and so the value is no longer available")

# Each case: the calls made on the lent registration; then the outcome of each call (None: it
# returned), the entries registered and, for metric texts, what the assembled registry reads.
CASES = [
    ("json description, no parameter: no whitelist, any token",
     [lambda r: r.add_json_protocol(LENDER_JSON, "lend", [])], [None], ["lend"],
     {"lend.rate:{DAI}": 'lend.rate:{token="DAI"}', "alice.lend.debt": "alice.lend.debt"}),
    ("yaml description with a whitelist",
     [lambda r: r.add_yaml_protocol(LENDER_YAML, "lend", (["WETH", "USDC"],))], [None], ["lend"],
     {"lend.rate:{USDC}": 'lend.rate:{token="USDC"}',
      "lend.rate:{DAI}": "error: Error parsing field: Symbol DAI is not allowed here",
      "alice.lend.debt:{token=WETH}": 'alice.lend.debt:{token="WETH"}'}),
    ("extra parameters are read, then ignored",
     [lambda r: r.add_json_protocol(LENDER_JSON, "lend", [["WETH"], {"k": [1, 2.5, None, True, -3, 2**64 - 1]}])],
     [None], ["lend"], {"lend.rate:{WETH}": 'lend.rate:{token="WETH"}'}),
    ("an extra parameter that is no JSON value",
     [lambda r: r.add_json_protocol(LENDER_JSON, "lend", [["WETH"], object()])],
     [("PyConvertError", "Error PyConvert: 'object' object cannot be converted to a JSON value")], [], {}),
    ("parameter values: an integer beyond 64 bits, a float that is no number, a dict key that is no str",
     [lambda r: r.add_json_protocol(LENDER_JSON, "lend", [2**64]),
      lambda r: r.add_json_protocol(LENDER_JSON, "lend", [float("nan")]),
      lambda r: r.add_json_protocol(LENDER_JSON, "lend", [{1: "x"}])],
     [("PyConvertError", "Error PyConvert: the integer 18446744073709551616 does not fit 64 bits"),
      ("PyConvertError", "Error PyConvert: the float nan is no finite number"),
      ("PyConvertError", "Error PyConvert: a dict key of type 'int' is no str")], [], {}),
    ("a repeated token is kept once",
     [lambda r: r.add_uniswap_v3_protocol("pool", "WETH", "WETH")], [None], ["pool"],
     {"pool.total_fees:{WETH}": 'pool.total_fees:{token="WETH"}', "pool.total_fees": "pool.total_fees",
      "bob.pool.token_amount:{WETH, position=p}": 'bob.pool.token_amount:{token="WETH",position="p"}'}),
    ("a string in place of the token array",
     [lambda r: r.add_json_protocol(LENDER_JSON, "lend", ["WETH"])],
     [("ParametersError", ARRAY + 'invalid type: string "WETH", expected a sequence')], [], {}),
    ("a token with a slash; an earlier entry stays",
     [lambda r: r.add_uniswap_v3_protocol("a", "WETH", "USDC"), lambda r: r.add_uniswap_v3_protocol("b", "WETH/X", "USDC"),
      lambda r: r.add_compound_v2_protocol(["cDAI", "c/ETH"])],
     [None, ("ParametersError", SLASH.format("WETH/X")), ("ParametersError", SLASH.format("c/ETH"))], ["a"], {}),
    ("two compound_v2 entries are rejected at assembly",
     [lambda r: r.add_compound_v2_protocol(["cDAI"]), lambda r: r.add_compound_v2_protocol(("cETH",))],
     [None, None], ["compound_v2", "compound_v2"], "Protocol already exists compound_v2"),
    ("compound_v2 is named by its singleton",
     [lambda r: r.add_compound_v2_protocol(["cDAI", "cETH"])], [None], ["compound_v2"],
     {"compound_v2.total_cash:{cETH}": 'compound_v2.total_cash:{token="cETH"}',
      "alice.compound_v2.net_position": "alice.compound_v2.net_position"}),
    ("a singleton names the entry whatever the name",
     [lambda r: r.add_json_protocol(SINGLETON, "ignored", []),
      lambda r: r.add_yaml_protocol("name: x\nsingleton: '0x00000000000000000000000000000000000000aB'", "y", [])],
     [None, None], ["lender_one", "0x00000000000000000000000000000000000000aB"], {"lender_one.size": "lender_one.size"}),
    ("a description's name has no effect", [lambda r: r.add_json_protocol('{"name": "?? not an id"}', "plain", [])],
     [None], ["plain"], {}),
    ("descriptions that fail their check or do not read",
     [lambda r: r.add_json_protocol(REPEATED, "x", []), lambda r: r.add_yaml_protocol(REPEATED, "x", []),
      lambda r: r.add_yaml_protocol("", "x", []),
      lambda r: r.add_json_protocol('{"name": "n", "components": ["Whitelist<Coin>"]}', "x", [])],
     [("JsonError", "Error json: " + UNIQUE), ("YamlError", "Error yaml: " + UNIQUE),
      ("YamlError", "Error yaml: missing field `name`"),
      ("JsonError", "Error json: unknown variant `Whitelist<Coin>`, expected `Whitelist<Token>` at line 1 column 46")],
     [], {}),
    ("a YAML description holding a NUL byte is refused at it, as no text of the JSON road holds one",
     [lambda r: r.add_yaml_protocol("name: le\x00nd", "x", []), lambda r: r.add_json_protocol('{"name": "le\x00nd"}', "x", [])],
     [("YamlError", "Error yaml: control characters are not allowed at line 1 column 9"),
      ("JsonError", "Error json: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13")],
     [], {}),
    ("a YAML description holding any other character no YAML text holds is refused at it, in a value, a key or a "
     "comment",
     [*(lambda r, c=c: r.add_yaml_protocol(f"name: le{c}nd", "x", []) for c in "\x01\x1b\x7f\x80\x9f\ufffe\uffff"),
      lambda r: r.add_yaml_protocol("name: lend\nsin\x0bgleton: 1", "x", []),
      lambda r: r.add_yaml_protocol("name: lend  # \x8a", "x", [])],
     [*[("YamlError", "Error yaml: control characters are not allowed at line 1 column 9")] * 7,
      ("YamlError", "Error yaml: control characters are not allowed at line 2 column 4"),
      ("YamlError", "Error yaml: control characters are not allowed at line 1 column 15")],
     [], {}),
    ("check order: description, then parameter values, then parsers",
     [lambda r: r.add_json_protocol(REPEATED, "x", [object()]),
      lambda r: r.add_json_protocol(LENDER_JSON, "x", ["WETH", object()])],
     [("JsonError", "Error json: " + UNIQUE),
      ("PyConvertError", "Error PyConvert: 'object' object cannot be converted to a JSON value")], [], {}),
    ("use after the call: the kept registration fails, the lent one is untouched",
     [lambda r: kept_registration().add_json_protocol(LENDER_JSON, "lend", []),
      lambda r: kept_registration().add_uniswap_v3_protocol("p", "A", "B"),
      lambda r: r.add_yaml_protocol(LENDER_YAML, "lend", [])],
     [DROPPED, DROPPED, None], ["lend"], {}),
    ("arguments of the wrong kind",
     [lambda r: r.add_json_protocol(5, "x", []), lambda r: r.add_yaml_protocol("name: n", None, []),
      lambda r: r.add_json_protocol("{}", "x", "abc"), lambda r: r.add_json_protocol("{}", "x", {1}),
      lambda r: r.add_uniswap_v3_protocol("p", "A", 3), lambda r: r.add_compound_v2_protocol("cDAI")],
     [("TypeError", "argument 'config': 'int' object cannot be converted to 'str'"),
      ("TypeError", "argument 'name': 'NoneType' object cannot be converted to 'str'"),
      ("TypeError", "argument 'params': a str is not accepted where a sequence is expected"),
      ("TypeError", "argument 'params': 'set' object cannot be converted to 'Sequence'"),
      ("TypeError", "argument 'token1': 'int' object cannot be converted to 'str'"),
      ("TypeError", "argument 'tokens': a str is not accepted where a sequence is expected")], [], {}),
]


@pytest.mark.parametrize("label, calls, outcomes, entries, read", CASES, ids=[c[0] for c in CASES])
def test_registration_methods(label, calls, outcomes, entries, read):
    metrics = list(read) if isinstance(read, dict) else []
    got = _testing.registered(lambda r: [outcome(lambda: call(r)) for call in calls], actors=["alice", "bob"],
                              metrics=metrics)
    assert got["result"] == outcomes
    assert got["entries"] == entries
    assert got["common_tokens"] == []  # only add_common adds them
    if isinstance(read, dict):
        assert got["assembly"] is None
        assert got["metrics"] == read
    else:
        assert got["assembly"] == read


def test_kept_registration_fails_and_leaves_the_record_alone():
    got = _testing.registered(lambda r: (r.add_uniswap_v3_protocol("pool", "WETH", "USDC"), r)[1])
    kept = got["result"]
    assert got["entries"] == ["pool"]
    for call in (lambda: kept.add_json_protocol(LENDER_JSON, "x", []), lambda: kept.add_yaml_protocol(LENDER_YAML, "x", []),
                 lambda: kept.add_uniswap_v3_protocol("p", "A", "B"), lambda: kept.add_compound_v2_protocol(["A"]),
                 lambda: kept.add_common(["A"])):
        with pytest.raises(GuardDroppedError):
            call()
    # Arguments are converted before the lent record is reached.
    with pytest.raises(TypeError, match="argument 'config'"):
        kept.add_json_protocol(5, "x", [])
    with pytest.raises(GuardDroppedError):  # a bad description is not even read
        kept.add_json_protocol("not json", "x", [])


# ---- observables driven as the engine drives them ----------------------------------------------------


class Pool:
    """An observable Python protocol: registers the embedded Uniswap V3 description under its id,
    routes its total fees into the actors' aggregation and reports the values it is given."""

    def __init__(self, values=None, describe_result=None, register=None):
        self.values = values or {}
        self.describe_result = describe_result
        self.register_fn = register
        self.names = {}
        self.requested = []
        self.kept = {}

    def id(self):
        return "pyamm"

    def register(self, registration):
        self.kept["registration"] = registration
        if self.register_fn:
            self.register_fn(registration)
        else:
            registration.add_uniswap_v3_protocol("pyamm", "WETH", "USDC")

    def describe(self, registry):
        self.kept["registry"] = registry
        self.names = {text: registry.str_to_metric(text) for text in self.values}
        if self.describe_result is not None:
            return self.describe_result
        return ObservableDescription(["pyamm"], [], ["*.pyamm.total_fees -> *.all.total_fees"])

    def observe(self, requested, clock, state):
        self.requested.append(requested)
        self.kept.update(clock=clock, state=state, block=clock.current_block())
        return {self.names[text]: value for text, value in self.values.items()}


def drive(obj, **kw):
    return _testing.drive_observable(obj, actors=["alice"], common_tokens=["WETH", "USDC"], **kw)


class Parts:
    def __init__(self, **methods):
        for name, value in methods.items():
            setattr(self, name, value)


class Raising:
    @property
    def observe(self):
        raise RuntimeError("no")

    def register(self, r):
        pass

    def describe(self, r):
        pass


@pytest.mark.parametrize("make, observable", [
    (Pool, True),
    (lambda: Parts(register=print, describe=print, observe=print), True),
    (lambda: Parts(register=print, describe=print), False),
    (lambda: Parts(register=print, describe=print, observe=5), False),
    (lambda: Parts(describe=print, observe=print), False),
    (Raising, False),
])
def test_observable_objects(make, observable):
    assert _testing.is_observable(make()) is observable


def test_observed_values_and_the_description():
    values = {"pyamm.total_fees": 1.5, "pyamm.total_fees:{WETH}": "2e3", "pyamm.liquidity": 7,
              "pyamm.dex_spot": decimal.Decimal("-1.25"), "alice.pyamm.total_fees": True,
              "pyamm.total_volume:{USDC}": 2**70}
    pool = Pool(values)
    description, observed = drive(pool, block=4)
    assert description.startswith("ObservableDescription { protocol_ids: [Identifier(Identifier(SharedText(\"pyamm\")))]")
    assert "aggregation_outputs: [AggregationOutputInfo { from: AggregationField { actor: true" in description
    assert observed == {"pyamm.total_fees": "1.5", 'pyamm.total_fees:{token="WETH"}': "2000", "pyamm.liquidity": "7",
                        "pyamm.dex_spot": "-1.25", "alice.pyamm.total_fees": "1",
                        'pyamm.total_volume:{token="USDC"}': "1180591620717411303424"}
    assert pool.requested == [None]  # all metrics were asked for
    assert pool.kept["block"] == 4


def test_requested_subset_and_unrequested_values_kept():
    pool = Pool({"pyamm.total_fees": 1, "pyamm.liquidity": 2, "alice.pyamm.net_position": 3})
    _, observed = drive(pool, metrics=["pyamm.liquidity", "alice.pyamm.net_position"])
    (requested,) = pool.requested
    assert type(requested) is list and all(type(n) is MetricName for n in requested)
    assert set(requested) == {pool.names["pyamm.liquidity"], pool.names["alice.pyamm.net_position"]}
    assert observed == {"pyamm.total_fees": "1", "pyamm.liquidity": "2", "alice.pyamm.net_position": "3"}


@pytest.mark.parametrize("value, read", [
    (float("inf"), None), (float("-inf"), None), (float("nan"), None), (None, None),
    (decimal.Decimal("Infinity"), None), (decimal.Decimal("NaN"), None),
    (10**40, None), (1e300, None), (1e-300, None),  # numbers beyond the decimal's range
    (0.1, "0.1"), (-2**63, "-9223372036854775808"), ("1_000", "1000"), ("42", "42"), (" 1", None), ("abc", None),
    (decimal.Decimal("1E+3"), "1000"),
])
def test_values_that_are_no_decimal(value, read):
    pool = Pool({"pyamm.total_fees": value})
    if isinstance(value, str) and read is None:
        with pytest.raises(RuntimeError) as info:
            drive(pool)
        assert str(info.value).startswith("observe: Error binding: ValueError: Invalid decimal: ")
        return
    _, observed = drive(pool)
    assert observed == {"pyamm.total_fees": read}


class Failing(Pool):
    def observe(self, requested, clock, state):
        raise ZeroDivisionError("nothing to divide")


@pytest.mark.parametrize("make, message", [
    (lambda: Pool(register=lambda r: 1 / 0), "registration: Error binding: ZeroDivisionError: division by zero\nTraceback"),
    (lambda: Pool(describe_result={"protocol_ids": ["pyamm"], "aggregation_targets": [], "aggregation_outputs": []}),
     "describe: Error binding: TypeError: 'dict' object cannot be converted to 'ObservableDescription'"),
    (lambda: Pool(describe_result=ObservableDescription(["pyamm", "0x12"], ["not a target"], [])),
     "describe: The address 0x12 should be a valid crypto address (^0x[0-9a-fA-F]{40}$)"),
    (lambda: Pool(describe_result=ObservableDescription(["pyamm"], ["*.pyamm.nonsense"], [])),
     "describe: Invalid field nonsense"),
    (lambda: Pool(describe_result=ObservableDescription(["pyamm"], [], ["*.pyamm.total_fees"])),
     "describe: *.pyamm.total_fees is not a valid aggregation field mapping, should be "),
    (lambda: Failing(), "observe: Error binding: ZeroDivisionError: nothing to divide\nTraceback (most recent call last):"),
    (lambda: Pool({"pyamm.total_fees": object()}), "observe: Error binding: ValueError: Invalid decimal: "),
])
def test_failing_calls(make, message):
    with pytest.raises(RuntimeError) as info:
        drive(make())
    assert str(info.value).startswith(message)


def test_results_of_the_wrong_shape():
    class Listing(Pool):
        def observe(self, requested, clock, state):
            return [1]

    class TextKeys(Pool):
        def observe(self, requested, clock, state):
            return {"pyamm.total_fees": 1}

    for pool, message in [(Listing(), "'list' object cannot be converted to 'dict'"),
                          (TextKeys(), "'str' object cannot be converted to 'MetricName'")]:
        with pytest.raises(RuntimeError) as info:
            drive(pool)
        assert str(info.value) == "observe: Error binding: TypeError: " + message

    class Empty(Pool):
        def register(self, r):
            pass

        def describe(self, registry):
            return ObservableDescription([], [], [])

        def observe(self, requested, clock, state):
            return {}

    assert drive(Empty()) == (
        "ObservableDescription { protocol_ids: [], aggregation_targets: [], aggregation_outputs: [] }", {})


def test_views_kept_past_their_call():
    pool = Pool({"pyamm.total_fees": 1})
    drive(pool)
    kept = pool.kept
    for call in (lambda: kept["registration"].add_common(["X"]), lambda: kept["registry"].all_actors(),
                 lambda: kept["clock"].current_time(), lambda: kept["state"].list_wallets()):
        with pytest.raises(GuardDroppedError):
            call()
    assert kept["clock"].current_block() == 1  # the block number is the clock's own copy


def test_each_observation_gets_live_views_of_its_own():
    """Observations that keep their views mix with ones that drop them (whose objects may serve a
    later call): every call gets live views that no earlier call kept, and the kept ones stay
    refused."""
    kept, calls = [], []

    class Keeps(Pool):
        def observe(self, requested, clock, state):
            assert all(clock is not c and state is not s for c, s in kept)
            assert clock.current_block() == 3 and clock.current_time() is not None and state.list_wallets()
            for c, s in kept:
                for call in (c.current_time, s.list_wallets):
                    with pytest.raises(GuardDroppedError):
                        call()
            calls.append(None)
            if len(calls) % 3 != 2:  # the 2nd and 5th calls keep nothing
                kept.append((clock, state))
            return {self.names[text]: value for text, value in self.values.items()}

    assert drive(Keeps({"pyamm.total_fees": 1}), block=3, observations=7)[1] == {"pyamm.total_fees": "1"}
    assert len(calls) == 7 and len(kept) == 5


def test_calls_are_traced():
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import kelvara
        from test_observables import Pool
        kelvara.activate_log()
        kelvara._testing.drive_observable(Pool({{"pyamm.total_fees": 1.5}}), metrics=["pyamm.total_fees"])
    """)
    env = {**os.environ, "KELVARA_LOG": "kelvara::object_binding=trace", "NO_COLOR": "1"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stdout
    target = "kelvara::object_binding::protocol_binding: "
    # One entry per event, an input's pretty text with its lines.
    lines = [event.split(" TRACE ", 1)[1] for event in re.split(r"\n(?=\d{4}-)", out.rstrip("\n"))
             if " TRACE " in event]
    starts = [line[:line.index(target) + len(target) + 7] for line in lines]
    assert starts == ["registration: " + target + "return=",
                      "describe: " + target + "message",
                      "describe: " + target + "return=",
                      "observe: " + target + "message",
                      "observe: " + target + "message",
                      "observe: " + target + "return="]
    assert lines[-1].endswith("protocol: Identifier(Identifier(SharedText(\"pyamm\"))) }: Normal(1.5)})")
    assert lines[3].endswith(": message=Some(\n    MetricsQuery(\n        {\n            ProtocolField {\n"
                             "                field: DynField(\n                    ConfigField {\n"
                             "                        index: 5,\n                        options: [\n"
                             "                            None,\n                        ],\n                    },\n"
                             "                ),\n                protocol: Identifier(\n                    Identifier(\n"
                             "                        SharedText(\n                            \"pyamm\",\n"
                             "                        ),\n                    ),\n                ),\n            },\n"
                             "        },\n    ),\n)")
    assert ": message=SharedStateRef {\n    address_book: AddressBook {\n" in lines[4]
    assert lines[4].endswith("\n    spot_oracle: SpotOracle {\n        numeraire: TokenSymbol(\n            SharedText(\n"
                             "                \"USDC\",\n            ),\n        ),\n        execution_mode: Simulation,\n"
                             "        tokens: [\n            TokenSymbol(\n                SharedText(\n"
                             "                    \"USDC\",\n                ),\n            ),\n        ],\n"
                             "        processes: {},\n        paths: {},\n    },\n}")
