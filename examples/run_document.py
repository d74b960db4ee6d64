"""Builds and runs examples/first_document.yaml, then prints what each actor did and where the
WETH/USDC pool's price went."""

import datetime
import pathlib

import kelvara

HERE = pathlib.Path(__file__).resolve().parent


def holding(run, actor, token):
    return run[f'{actor}.all.wallet_holdings:{{token="{token}"}}']["values"]


def main():
    config = kelvara.SimulatorConfig.from_yaml((HERE / "first_document.yaml").read_text())
    run = config.build().run_to_dict()
    price = run["weth_usdc.dex_spot"]
    stamps = price["block_timestamps"]
    def when(stamp):
        return datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")

    print(f"{len(stamps)} blocks observed, from {when(stamps[0])} to {when(stamps[-1])} (12 s a block)")
    print(f"weth_usdc price: first {price['values'][0]:.2f}, last {price['values'][-1]:.2f}, "
          f"lowest {min(price['values']):.2f}")
    buys = sum(1 for a, b in zip(holding(run, "dip_buyer", "USDC"), holding(run, "dip_buyer", "USDC")[1:]) if b < a)
    print(f"dip_buyer bought {buys} times and holds {holding(run, 'dip_buyer', 'WETH')[-1]:.4f} WETH")
    print(f"trader holds {holding(run, 'trader', 'WETH')[-1]:.2f} WETH and {holding(run, 'trader', 'WBTC')[-1]:.4f} WBTC")
    print(f"lp holds {holding(run, 'lp', 'USDC')[-1]:.2f} USDC after collecting its fees")
    return run


if __name__ == "__main__":
    main()
