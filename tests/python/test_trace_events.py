"""With TRACE on for the whole module, every traced method logs its `return` event with the debug text
of its result and the interpreter goes on: traced_calls.py calls each of them once, in a subprocess."""

import os
from pathlib import Path
import subprocess
import sys

HERE = Path(__file__).resolve().parent

# (method, target) of every `return` event the program's calls log.
TRACED = {
    ("from_yaml", "kelvara::simulator_config"), ("from_json", "kelvara::simulator_config"),
    ("build", "kelvara::simulator_config"),
    ("block_range", "kelvara::simulation_time::builder"), ("timestamp_range", "kelvara::simulation_time::builder"),
    ("start_block", "kelvara::simulation_time::builder"), ("stop_block", "kelvara::simulation_time::builder"),
    ("build", "kelvara::implementations::uniswap_v3_native_factory"),
    ("build_from_config", "kelvara::implementations::uniswap_v3_native_factory"),
    ("new", "kelvara::simulator_builder"), ("add_protocol", "kelvara::simulator_builder"),
    ("add_protocols", "kelvara::simulator_builder"), ("add_tx_generator", "kelvara::simulator_builder"),
    ("add_tx_generators", "kelvara::simulator_builder"), ("set_fee_model", "kelvara::simulator_builder"),
    ("set_execution_cost", "kelvara::simulator_builder"),
    ("add_protocol_with_cost_model", "kelvara::simulator_builder"), ("with_rng_seed", "kelvara::simulator_builder"),
    ("set_observe_all_interval", "kelvara::simulator_builder"),
    ("set_collect_all_observables", "kelvara::simulator_builder"), ("build", "kelvara::simulator_builder"),
    ("registration", "kelvara::object_binding::protocol_binding"),
    ("describe", "kelvara::object_binding::protocol_binding"),
    ("execute_tx", "kelvara::object_binding::protocol_binding"),
    ("observe", "kelvara::object_binding::protocol_binding"),
    ("next", "kelvara::object_binding::tx_generator_binding"),
    ("try_into", "kelvara::tx_request"), ("try_from", "kelvara::tx_request"),
    ("submit_tx", "kelvara::actor_handle"), ("submit_txs", "kelvara::actor_handle"),
    ("pending_tx_count", "kelvara::actor_handle"),
    ("list_protocols", "kelvara::simulator"), ("get_py_protocol", "kelvara::simulator"),
    ("to_json", "kelvara::simulator"), ("from_json", "kelvara::simulator"), ("run", "kelvara::simulator"),
    ("run_with_gil", "kelvara::simulator"),
    ("elapsed_time", "kelvara::simulation_clock"), ("current_block", "kelvara::simulation_clock"),
    ("previous_observable_block", "kelvara::simulation_clock"), ("current_time", "kelvara::simulation_clock"),
    ("py_simulation_time", "kelvara::simulation_clock"),
    *((name, "kelvara::simulation_time::r#ref") for name in (
        "start_block", "start_time", "stop_block", "first_block", "first_time", "time_at", "block_at",
        "timestamp_at", "block_at_timestamp", "clock_at")),
    *((name, "kelvara::shared_state::" + view) for view in ("r#mut", "revertible")
      for name in ("get_parameters", "list_wallets", "actor_name_to_addr", "get_wallet", "insert_wallet")),
    *((name, "kelvara::shared_state::r#ref") for name in (
        "get_parameters", "list_wallets", "actor_name_to_addr", "get_wallet")),
    ("ensure_loaded_for_block", "kelvara::shared_state::r#mut"),
    ("assert_protocol_native", "kelvara::test_common"),
}


def test_every_traced_method_logs_its_result_under_trace():
    env = dict(os.environ, KELVARA_LOG="trace", NO_COLOR="1")
    proc = subprocess.run([sys.executable, str(HERE / "traced_calls.py")], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    returns = {}  # (method, target) -> the `return` fields, in order
    for line in proc.stdout.splitlines():
        if " TRACE " not in line or "return=" not in line:
            continue
        head, value = line.split(" TRACE ", 1)[1].split("return=", 1)
        *_, method, target = head.rstrip(": ").split(": ")
        returns.setdefault((method, target), []).append(value)
    assert set(returns) == TRACED

    # The simulators' debug texts: the engine's simulator from the builder, the Python record around
    # it from the document and from a snapshot; the snapshot's text quoted as a string.
    def only(method, target):
        [value] = returns[(method, target)]
        return value

    built = only("build", "kelvara::simulator_builder")
    assert built.startswith("Ok(Simulator { observe_all_interval: 1, collect_all_observables: true, time: ")
    for part in ('protocols: {', 'Identifier(Identifier(SharedText("book")))', "Wallet { holdings: {",
                 'actor_name: Identifier(SharedText("alice"))', "current_block: 0, ", "rng: Pcg64 { state: 0x"):
        assert part in built, part
    assert only("from_json", "kelvara::simulator").startswith("Ok(PySimulator { inner: Simulator { ")
    assert all(v.startswith("Ok(PySimulator { inner: Simulator { observe_all_interval: 1, ")
               for v in returns[("build", "kelvara::simulator_config")])
    assert only("to_json", "kelvara::simulator").startswith('Ok("{\\"inner\\":{\\"observe_all_interval\\":1,')
    assert only("new", "kelvara::simulator_builder") == "Ok(PySimulatorBuilder { builder: true })"
    assert only("pending_tx_count", "kelvara::actor_handle") == "Ok(2)"
    assert only("assert_protocol_native", "kelvara::test_common") == \
        "Err(AssertionError: Too many elements are matching the query)"
