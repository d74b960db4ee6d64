"""A lending-like protocol written in Python, observed through its own protocol description.

`Lender` is a Python object acting as a protocol: actors deposit USDC into it, borrow WETH against
their deposits (at most 70 % of the deposit's value at the market price) and repay. It moves tokens
with `Wallet.transfer_from` / `transfer_to`, whose int amounts are raw units (1 USDC is 10**6).
It is also observable: it registers a protocol description document (YAML) naming its metrics, and
reports them at every observation block. A generator makes two borrowers act at random.

    python examples/lending_protocol.py
    KELVARA_LOG=simulator::simulator=warn python examples/lending_protocol.py   # also logs each refused
                                                                                # request, its actor and why
"""

import os
import random

from kelvara import (ActorBuilder, ObservableDescription, SharedStateBuilder, SimulationTime, SimulatorBuilder,
                     SpotOracleBuilder, TxRequest, activate_log)

LENDER = "lender"
USDC, WETH = 10**6, 10**18  # raw units of one token
PRICE = 2_000  # USDC per WETH: the price the lender values collateral at in this example

# The protocol description document: the lender's metrics, over a whitelist of its tokens.
DESCRIPTION = """
name: Lender
components: [Whitelist<Token>]
protocol_metrics:
  - symbol: total_deposits
  - symbol: total_borrowed
actor_metrics:
  - symbol: deposit
  - symbol: debt
"""


class Lender:
    """Payloads are tuples (action, raw amount): ("deposit", usdc), ("borrow", weth), ("repay", weth).
    Raising refuses a request: the engine undoes whatever it changed and goes on."""

    def __init__(self, reserve_weth):
        self.reserve = reserve_weth  # WETH the lender can lend, raw units
        self.deposits = {}  # sender address -> USDC raw units
        self.debts = {}  # sender address -> WETH raw units

    # ---- the protocol ----
    def id(self):
        return LENDER

    def build_tx_payload(self, source, sender, payload):
        return TxRequest(LENDER, source, sender, payload)

    def execute_tx(self, clock, state, tx):
        action, amount = tx.payload
        wallet = state.get_wallet(tx.sender)  # a copy: stored back with insert_wallet
        if action == "deposit":
            wallet.transfer_from("USDC", amount, "deposit")  # raises when the balance is short
            self.deposits[tx.sender] = self.deposits.get(tx.sender, 0) + amount
        elif action == "borrow":
            debt = self.debts.get(tx.sender, 0) + amount
            if debt * PRICE * USDC > 0.7 * self.deposits.get(tx.sender, 0) * WETH or amount > self.reserve:
                raise ValueError(f"borrow of {amount} refused")
            wallet.transfer_to("WETH", amount, "borrow")
            self.debts[tx.sender], self.reserve = debt, self.reserve - amount
        elif action == "repay":
            if not self.debts.get(tx.sender):
                raise ValueError("repay refused: nothing is owed")
            amount = min(amount, self.debts[tx.sender])
            wallet.transfer_from("WETH", amount, "repay")
            self.debts[tx.sender], self.reserve = self.debts[tx.sender] - amount, self.reserve + amount
        else:
            raise ValueError(f"unknown action {action}")
        state.insert_wallet(tx.sender, wallet)

    # ---- the observable ----
    def register(self, registration):
        registration.add_yaml_protocol(DESCRIPTION, LENDER, [["USDC", "WETH"]])

    def describe(self, registry):
        # The metric names this observable reports, made once from their texts.
        self.names = {"total_deposits": registry.str_to_metric(f"{LENDER}.total_deposits"),
                      "total_borrowed": registry.str_to_metric(f"{LENDER}.total_borrowed")}
        self.actors = {actor: (registry.str_to_metric(f"{actor}.{LENDER}.deposit"),
                               registry.str_to_metric(f"{actor}.{LENDER}.debt"))
                       for actor in sorted(registry.all_actors())}
        return ObservableDescription([LENDER], [], [])

    def observe(self, requested, clock, state):
        """{MetricName: number}, in token units (requested is None: every metric is wanted)."""
        values = {self.names["total_deposits"]: sum(self.deposits.values()) / USDC,
                  self.names["total_borrowed"]: sum(self.debts.values()) / WETH}
        for actor, (deposit, debt) in self.actors.items():
            address = state.actor_name_to_addr(actor)
            values[deposit] = self.deposits.get(address, 0) / USDC
            values[debt] = self.debts.get(address, 0) / WETH
        return values


class Borrowers:
    """Each block, one of two borrowers deposits, borrows or repays at random."""

    def __init__(self, seed=1):
        self.rng = random.Random(seed)

    def id(self):
        return "borrowers"

    def next(self, clock, state, metrics):
        who = self.rng.choice(["alice", "bob"])
        action = self.rng.choice(["deposit", "borrow", "repay"])
        amount = {"deposit": 1_000 * USDC, "borrow": WETH // 4, "repay": WETH // 8}[action]
        return [TxRequest.new_random(LENDER, who, (action, amount))], clock.current_block() + 1


def build(blocks=200, seed=1):
    time = SimulationTime.block_range(0, blocks, False)
    spot = SpotOracleBuilder("USDC")
    spot.add_gbm_process(seed, time, "WETH/USDC", float(PRICE), 0.0, 0.6)
    builder = SimulatorBuilder(time, SharedStateBuilder(spot))
    for name in ("alice", "bob"):
        builder.add_actor(ActorBuilder(name).with_balance("USDC", 50_000).with_balance("WETH", 0))
    lender = Lender(reserve_weth=100 * WETH)
    builder.add_protocol(lender)
    builder.add_tx_generator(Borrowers(seed))
    builder.set_observe_all_interval(50)
    return builder.build(), lender


def main():
    if os.environ.get("KELVARA_LOG"):
        activate_log()  # logging is off until a program turns it on; KELVARA_LOG filters it
    simulator, lender = build()
    results = simulator.run_to_dict()
    for metric in sorted(results):
        if LENDER in metric:
            print(f"{metric:28} {results[metric]['values']}")


if __name__ == "__main__":
    main()
