"""An observable: a Python object that reports metrics of its own at every observation block.

`UsdcWatcher` is a transaction generator that makes no requests; it is observable because it has
`register`, `describe` and `observe`. It registers a protocol description document (JSON here)
under the name `watcher`, with one protocol metric and one metric per actor, and reports each
actor's USDC balance read from the shared state it is lent, and how many observations it made.

    python examples/observable.py
"""

import json

from kelvara import (ActorBuilder, ObservableDescription, SharedStateBuilder, SimulationTime, SimulatorBuilder,
                     SpotOracleBuilder, TxRequest)

DESCRIPTION = {
    "name": "Watcher",
    "components": ["Whitelist<Token>"],
    "protocol_metrics": [{"symbol": "observations"}],
    "actor_metrics": [{"symbol": "usdc"}],
}


class UsdcWatcher:
    def __init__(self):
        self.observations = 0

    def id(self):
        return "watcher"

    def next(self, clock, state, metrics):
        return [], None  # no requests, and no block it needs to be called at

    def register(self, registration):
        # The description document, its name in metric texts, one parameter list per component.
        registration.add_json_protocol(json.dumps(DESCRIPTION), "watcher", [["USDC"]])

    def describe(self, registry):
        self.count = registry.str_to_metric("watcher.observations")
        self.usdc = {actor: registry.str_to_metric(f"{actor}.watcher.usdc") for actor in registry.all_actors()}
        # The protocol ids it reports on; no aggregation.
        return ObservableDescription(["watcher"], [], [])

    def observe(self, requested, clock, state):
        self.observations += 1
        values = {self.count: self.observations}
        for actor, metric in self.usdc.items():
            wallet = state.get_wallet(state.actor_name_to_addr(actor))
            values[metric] = wallet.get_balance_of_float("USDC")
        return values


class Spender:
    """alice pays bob 10 USDC every block through a tiny Python protocol."""

    def id(self):
        return "pay"

    def build_tx_payload(self, source, sender, payload):
        return TxRequest("pay", source, sender, payload)

    def execute_tx(self, clock, state, tx):
        payer = state.get_wallet(tx.sender)
        payee_address = state.actor_name_to_addr("bob")
        payee = state.get_wallet(payee_address)
        payer.transfer_from("USDC", 10 * 10**6)  # ints are raw units: 10 USDC
        payee.transfer_to("USDC", 10 * 10**6)
        state.insert_wallet(tx.sender, payer)
        state.insert_wallet(payee_address, payee)


class EveryBlock:
    def id(self):
        return "alice_pays"

    def next(self, clock, state, metrics):
        return [TxRequest.new_random("pay", "alice", None)], clock.current_block() + 1


def build(blocks=100):
    time = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(1, time, "WETH/USDC", 2_000.0, 0.0, 0.6)
    builder = SimulatorBuilder(time, SharedStateBuilder(spot))
    for name in ("alice", "bob"):
        builder.add_actor(ActorBuilder(name).with_balance("USDC", 5_000))
    builder.add_protocol(Spender())
    builder.add_tx_generator(EveryBlock())
    builder.add_tx_generator(UsdcWatcher())
    builder.set_observe_all_interval(25)
    return builder.build()


def main():
    for step in build():  # one SingleStepObservables per observation block
        watched = {name: float(value) for name, value in sorted(step.observables.items()) if "watcher" in name}
        print(step.block, watched)


if __name__ == "__main__":
    main()
