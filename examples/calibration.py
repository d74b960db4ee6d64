"""Calibrating a price process from a price history, and the risk and Monte Carlo statistics.

A year of hourly prices from a geometric Brownian motion (drift 10 %, volatility 60 % a year) stands in
for a recorded history; calibration gives back the process parameters with the diagnostics of the
returns, and the statistics functions summarise the same series.
"""

import math
import random

from kelvara import calibration, mc_stats, risk_metrics

BLOCKS_PER_YEAR = 2_628_000.0  # one block every 12 seconds
INTERVAL = 300                 # blocks between two prices: one hour
MU, SIGMA = 0.10, 0.60

rng = random.Random(7)
dt = INTERVAL / BLOCKS_PER_YEAR
prices = [2000.0]
for _ in range(8760):
    prices.append(prices[-1] * math.exp((MU - 0.5 * SIGMA ** 2) * dt + SIGMA * math.sqrt(dt) * rng.gauss(0.0, 1.0)))

params = calibration.calibrate_gbm(prices, INTERVAL)
print(params)
# One year of prices pins the drift down only to about ± SIGMA; the volatility much better.
print(f"annual drift {params.drift_annual:.3f} (true {MU}), annual volatility {params.volatility_annual:.3f} "
      f"(true {SIGMA})")
print(f"Hurst exponent {params.hurst_exponent:.3f}, Jarque-Bera {params.jarque_bera:.2f} "
      f"(normal: {params.is_normal}), largest drawdown {params.historical_max_dd_pct:.1f} %")

returns = risk_metrics.returns(prices)
print(f"hourly volatility {risk_metrics.volatility(returns):.5f}, "
      f"95 % VaR {risk_metrics.value_at_risk(returns):.5f}, CVaR {risk_metrics.cvar(returns):.5f}, "
      f"Sortino {risk_metrics.sortino_ratio(returns):.4f}")

summary = mc_stats.percentile_summary(returns)
print("returns: " + ", ".join(f"{key} {summary[key]:.5g}" for key in ("p01", "p50", "p99", "skewness", "kurtosis")))
print("95 % interval of the mean hourly return:", mc_stats.confidence_interval_95(returns))
