"""Reads two configuration documents that use every section and field between them, a simulation
and a backtest, each through JSON and through YAML: run with KELVARA_LOG=trace, each reading logs
the document as read (test_trace_events.py)."""

import json

import kelvara
from kelvara import SimulatorConfig

kelvara.activate_log()

ACTOR = {
    "name": "alice",
    "wallet": {"WETH": 1.5, "USDC": 20000},
    "strategy": {
        "timed_events": [{"timestamp": 1700000000, "name": "once", "actions": [
            {"action_name": "buy", "protocol_id": "pool_a", "condition": "pool_a.liquidity > 0",
             "custom_variables": [{"name": "limit", "value": [1, "x"]}], "name": "swap", "args": {"amount1_in": "10"}}]},
            {"block_number": "1_000", "name": ""}],
        "continuous_events": [{"block_number": 12, "name": "again", "frequency": 3, "actions": [
            {"action_name": "sell", "protocol_id": "0x52908400098527886E0F7030069857D2E4169EE7", "name": "swap"}]},
            {"timestamp": -86400, "name": "daily", "frequency": 0}],
        "custom_variables": [{"name": "budget", "value": 2.5}],
    },
    "benchmarks": [{"strategy_name": "hodl"}, {"strategy_name": "long_token", "params": {"token": "WETH"}}],
}

SIMULATION = {
    "version": "1.0.0",
    "common": {"block_number_start": 10, "block_number_end": 20, "numeraire": "USDC", "block_step_metrics": 2,
               "collect_all_observables": True, "use_arbitrageur": True, "arbitrage_block_frequency": 5,
               "mandatory_tokens": ["USDC", "WETH"], "plot_output": False, "save_metrics": True,
               "gas_fee_ccy": "USDC", "gas_fee": 1e-7},
    "actors": [ACTOR],
    "spot": {
        "spot_list": [
            {"name": "WETH/USDC", "gbm": {"s0": 2000, "mu": 0.05, "vol": 0.6}},
            {"name": "WBTC/USDC", "ou": {"s0": 30000, "mean": 0.1, "vol": 0.4}},
            {"name": "DAI/USDC", "wgn": {"calibrate": True}},
            {"name": "UNI/USDC", "wgn": {"s0": 5, "mean": 5, "vol": 0.1}},
            {"name": "LINK/USDC", "custom": {"timestamps": [0, 86400], "path": [14.2, "14.5"]}},
            {"name": "AAVE/USDC", "historical": {"process_start_timestamp": 86400}},
            {"name": "COMP/USDC", "historical": {}},
            {"name": "MKR/USDC", "historical": None},
        ],
        "correlation": [[1, 0.3], [0.3, 1]],
    },
    "simulation_environment": {
        "seed": 7,
        "tokens_info": {"WETH": {"decimals": 18}},
        "protocols_to_simulate": {"uniswap_v3": {"initial_state": {"custom_state": {"pools": [
            {"pool_name": "pool_a", "symbol_token0": "WETH", "symbol_token1": "USDC", "fee_tier": 0.003,
             "initial_balance": {"amount": 100, "unit": "token0"}, "decimals0": 18, "decimals1": 6}]}}}},
    },
}

BACKTEST = {
    "version": "1.0.0",
    "common": {"timestamp_start": 1700000000, "timestamp_end": 1700003600, "numeraire": "USDC"},
    "actors": [],
    "backtest_environment": {
        "token_addresses": {"WETH": "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"},
        "protocols_to_replay": {"uniswap_v3": {"pools": ["0x88e6A0c2dDD26FEEb64F039a2c41296FcB3f5640"]}},
    },
}

for document in (SIMULATION, BACKTEST):
    text = json.dumps(document)
    SimulatorConfig.from_json(text)
    SimulatorConfig.from_yaml(text)
