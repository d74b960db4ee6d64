#!/usr/bin/env python3
"""Reference deviations of the execution-cost estimators over seeded generator streams; writes
execution_cost_cases.txt.

The generator, its seed expansion and the ziggurat normal draw come from gen_pcg64_cases.py (numpy's
PCG64 for the raw words); the estimators' formulas are written here from their definitions, with
the same order of floating-point operations, so the C++ results must match bit for bit.

Usage: python3 gen_execution_cost_cases.py [output path]   (default: execution_cost_cases.txt beside this file)

Lines:
  case <name> <seed> <size or -> <count> <d1> ... <dK> <next>
      the first <count> deviations of estimator <name> (configured in the C++ test under the same
      name) for trades of that size ("-": no size), each as float.hex(); <next> is the generator's
      next raw 64-bit word afterwards (it shows how many words the estimates took)
  limit <sqrt price> <deviation> <zero_for_one 0/1> <limit>
      the swap transformer's square-root price limit: Python's float() of the price (correctly
      rounded), times the square root of 1 ∓ min(|deviation|, 0.9999), floored and kept inside
      (MIN_SQRT_RATIO, MAX_SQRT_RATIO); the deviation as float.hex()
"""

import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_pcg64_cases as pcg  # noqa: E402

XS, FS = pcg.ziggurat_tables()


def normal(d):
    return pcg.standard_normal(d, XS, FS)[0]


def noise(noise_sigma, d):
    if not math.isfinite(noise_sigma):
        return 0.0
    return 0.0 + noise_sigma * normal(d)


def positive(x):
    return x if x > 0.0 else 0.0


def half_spread(spread, sigma):
    kind = spread[0]
    if kind == "none":
        return 0.0
    if kind == "fixed":
        return spread[1] / (spread[2] * 2.0)
    return spread[1] * sigma * 0.5


def impact(volume, q, sigma):
    if q is None or not q > 0.0:
        return 0.0
    kind = volume[0]
    if kind == "none":
        return 0.0
    if kind == "linear":
        lam, adv = volume[1], volume[2]
        return 0.0 if adv <= 0.0 else q / adv * lam
    if kind == "square_root":
        eta, adv = volume[1], volume[2]
        return 0.0 if adv <= 0.0 else math.sqrt(q / adv) * (eta * sigma)
    c, alpha, adv = volume[1], volume[2], volume[3]
    return 0.0 if adv <= 0.0 else math.pow(q / adv, alpha) * c


def naive(cfg, q, d):
    sigma = cfg["sigma"]
    i = impact(cfg["volume"], q, sigma)
    h = half_spread(cfg["spread"], sigma)
    base = cfg["spread_factor"] * h + (sigma * cfg["sigma_weight"] + i)
    floored = cfg["min_deviation"] if (base < cfg["min_deviation"] or math.isnan(base)) else base
    return positive(floored + noise(cfg["noise_sigma"], d))


def almgren(cfg, q, d):
    sigma = cfg["sigma"]
    h = half_spread(cfg["spread"], sigma)
    n = noise(cfg["noise_sigma"], d)
    adv = cfg["adv_usd"]
    imp = sigma * cfg["eta"] * math.sqrt(q / adv) if (q is not None and q > 0.0 and adv > 0.0) else 0.0
    return positive((imp + h) + n)


DEFAULT_SPREAD = ("fixed", 5.0, 10000.0)


def naive_cfg(sigma, noise_sigma, spread=DEFAULT_SPREAD, volume=("none",), sigma_weight=0.1, spread_factor=0.5,
              min_deviation=0.0001):
    return {"kind": naive, "sigma": sigma, "noise_sigma": noise_sigma, "spread": spread, "volume": volume,
            "sigma_weight": sigma_weight, "spread_factor": spread_factor, "min_deviation": min_deviation}


def almgren_cfg(sigma, eta, adv_usd, noise_sigma, spread=DEFAULT_SPREAD):
    return {"kind": almgren, "sigma": sigma, "eta": eta, "adv_usd": adv_usd, "noise_sigma": noise_sigma,
            "spread": spread}


# name: (configuration, seed, trade size); the C++ test builds the same estimators by name.
CASES = [
    ("naive_default", naive_cfg(0.2, 0.001), 42, None),
    ("naive_floor_wide_noise", naive_cfg(0.0, 0.0002, ("none",)), 7, None),
    ("naive_negative_noise", naive_cfg(0.2, -0.003), 42, None),
    ("naive_proportional_square_root", naive_cfg(0.05, 0.004, ("proportional", 2.0), ("square_root", 0.5, 1e6)),
     11, 25000.0),
    ("naive_power_law", naive_cfg(0.1, 0.002, ("none",), ("power_law", 0.01, 0.6, 5e5), 0.2, 0.5, 0.001), 3, 20000.0),
    ("naive_linear", naive_cfg(0.1, 0.01, DEFAULT_SPREAD, ("linear", 0.5, 1e6)), 5, 10000.0),
    ("naive_infinite_noise", naive_cfg(0.2, math.inf), 42, None),
    ("almgren_default", almgren_cfg(0.3, 0.1, 1e6, 0.0005), 42, None),
    ("almgren_sized", almgren_cfg(0.3, 0.1, 1e6, 0.002), 9, 10000.0),
]
COUNT = 48

MIN_SQRT_RATIO = 4295128739
MAX_SQRT_RATIO = 1461446703485210103287273052203988822378723970342


def sqrt_price_limit(deviation, sqrt_price, zero_for_one):
    d = min(abs(deviation), 0.9999)
    factor = 1.0 - d if zero_for_one else 1.0 + d
    x = float(sqrt_price) * math.sqrt(factor)
    if not x > 0.0:
        x = 0.0
    if x >= float(MAX_SQRT_RATIO):
        return MAX_SQRT_RATIO - 1
    if x <= float(MIN_SQRT_RATIO):
        return MIN_SQRT_RATIO + 1
    return math.floor(x)


def limit_cases():
    rng = random.Random(20261214)
    prices = [1 << 96, MIN_SQRT_RATIO, MIN_SQRT_RATIO + 1000, (1 << 64) + 1, (1 << 96) + (1 << 43) + 1,
              MAX_SQRT_RATIO - 1, MAX_SQRT_RATIO // 2, (1 << 159) + (1 << 106) + 1]
    prices += [rng.randrange(MIN_SQRT_RATIO, MAX_SQRT_RATIO) for _ in range(12)]
    prices += [rng.getrandbits(rng.randrange(33, 160)) | (1 << 32) for _ in range(12)]
    deviations = [0.0, 0.01, -0.01, 0.003, 0.25, 0.9999, 5.0, 1e-9]
    deviations += [rng.uniform(0.0, 0.2) for _ in range(4)]
    lines = []
    for p in prices:
        for d in rng.sample(deviations, 6):
            for zfo in (True, False):
                lines.append("limit %d %s %d %d" % (p, d.hex(), int(zfo), sqrt_price_limit(d, p, zfo)))
    return lines


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "execution_cost_cases.txt")
    lines = []
    for name, cfg, seed, size in CASES:
        d = pcg.Draws(seed)
        values = [cfg["kind"](cfg, size, d).hex() for _ in range(COUNT)]
        size_text = "-" if size is None else repr(size)
        lines.append("case %s %d %s %d %s %d" % (name, seed, size_text, COUNT, " ".join(values), d.next()))
    lines += limit_cases()
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
