"""The compiled Uniswap V3 factory and pool in an in-process EVM (pyrevm), with two test tokens and a
caller contract (both Vyper, compiled here) that owns positions and pays the pool's callbacks."""

import json
import re
from pathlib import Path

import pyrevm
import vyper
from eth_abi import decode, encode
from eth_utils import function_signature_to_4byte_selector, keccak

HERE = Path(__file__).resolve().parent
REFERENCE = HERE.parents[2].parent / "shared" / "data" / "reference"
DEPLOYER = "0x" + "11" * 20
GAS = 30_000_000
MIN_SQRT_RATIO = 4295128739
MAX_SQRT_RATIO = 1461446703485210103287273052203988822378723970342


class Reverted(Exception):
    """A call reverted; `reason` is the Error(string) text, "" for a bare revert."""

    def __init__(self, reason, data):
        super().__init__(reason)
        self.reason = reason
        self.data = data


def _vyper_bytecode(name):
    out = vyper.compile_code((HERE / name).read_text(), output_formats=["bytecode"])
    return bytes.fromhex(out["bytecode"][2:])


def _reference_bytecode(name):
    return bytes.fromhex(json.loads((REFERENCE / name).read_text())["bytecode"][2:])


class Chain:
    def __init__(self):
        self.evm = pyrevm.EVM()
        self.evm.set_balance(DEPLOYER, 10**30)
        self.factory = self.evm.deploy(DEPLOYER, _reference_bytecode("UniswapV3Factory.json"), gas=GAS)
        token = _vyper_bytecode("test_token.vy")
        self.tokens = [self.evm.deploy(DEPLOYER, token, gas=GAS) for _ in range(2)]
        self.caller = self.evm.deploy(DEPLOYER, _vyper_bytecode("pool_caller.vy"), gas=GAS)
        self.call(self.factory, "enableFeeAmount(uint24,int24)", ["uint24", "int24"], [100, 1])

    def call(self, to, signature, types, args, returns=(), sender=DEPLOYER):
        data = function_signature_to_4byte_selector(signature) + encode(list(types), list(args))
        try:
            out = self.evm.message_call(sender, to, data, gas=GAS)
        except RuntimeError as e:
            m = re.search(r"Revert \{ gas_used: \d+, output: 0x([0-9a-f]*)", str(e))
            if not m:
                raise
            raw = bytes.fromhex(m.group(1))
            reason = decode(["string"], raw[4:])[0] if raw[:4] == bytes.fromhex("08c379a0") else ""
            if raw and not reason:
                reason = "0x" + raw.hex()
            raise Reverted(reason, raw) from None
        return decode(list(returns), bytes(out)) if returns else None

    def new_pool(self, fee, sqrt_price_x96, balance):
        """A pool of the two test tokens at `sqrt_price_x96`; the caller holds `balance` of both."""
        t0, t1 = sorted(self.tokens, key=lambda a: int(a, 16))
        (address,) = self.call(self.factory, "createPool(address,address,uint24)", ["address", "address", "uint24"],
                               [t0, t1, fee], ["address"])
        self.call(address, "initialize(uint160)", ["uint160"], [sqrt_price_x96])
        for t in (t0, t1):
            self.call(t, "issue(address,uint256)", ["address", "uint256"], [self.caller, balance])
        return Pool(self, address)


class Pool:
    def __init__(self, chain, address):
        self.chain, self.address = chain, address

    def _via_caller(self, signature, types, args, returns):
        return self.chain.call(self.chain.caller, signature, ["address", *types], [self.address, *args], returns)

    def mint(self, lower, upper, amount):
        return self._via_caller("mint(address,int24,int24,uint128)", ["int24", "int24", "uint128"],
                                [lower, upper, amount], ["uint256", "uint256"])

    def swap(self, zero_for_one, amount_specified, limit=None):
        if limit is None:
            limit = MIN_SQRT_RATIO + 1 if zero_for_one else MAX_SQRT_RATIO - 1
        return self._via_caller("swap(address,bool,int256,uint160)", ["bool", "int256", "uint160"],
                                [zero_for_one, amount_specified, limit], ["int256", "int256"])

    def burn(self, lower, upper, amount):
        return self._via_caller("burn(address,int24,int24,uint128)", ["int24", "int24", "uint128"],
                                [lower, upper, amount], ["uint256", "uint256"])

    def collect(self, lower, upper, amount0, amount1):
        return self._via_caller("collect(address,int24,int24,uint128,uint128)",
                                ["int24", "int24", "uint128", "uint128"], [lower, upper, amount0, amount1],
                                ["uint128", "uint128"])

    def _view(self, signature, types, args, returns):
        return self.chain.call(self.address, signature, types, args, returns)

    def state(self):
        slot0 = self._view("slot0()", [], [], ["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"])
        return {
            "sqrt_price_x96": str(slot0[0]),
            "tick": slot0[1],
            "liquidity": str(self._view("liquidity()", [], [], ["uint128"])[0]),
            "fee_growth_global0_x128": str(self._view("feeGrowthGlobal0X128()", [], [], ["uint256"])[0]),
            "fee_growth_global1_x128": str(self._view("feeGrowthGlobal1X128()", [], [], ["uint256"])[0]),
        }

    def position(self, lower, upper):
        key = keccak(bytes.fromhex(self.chain.caller[2:]) + lower.to_bytes(3, "big", signed=True)
                     + upper.to_bytes(3, "big", signed=True))
        p = self._view("positions(bytes32)", ["bytes32"], [key], ["uint128", "uint256", "uint256", "uint128", "uint128"])
        names = ["liquidity", "fee_growth_inside0_last_x128", "fee_growth_inside1_last_x128", "tokens_owed0",
                 "tokens_owed1"]
        return {n: str(v) for n, v in zip(names, p)}

    def tick(self, t):
        k = self._view("ticks(int24)", ["int24"], [t],
                       ["uint128", "int128", "uint256", "uint256", "int56", "uint160", "uint32", "bool"])
        return {"tick": t, "liquidity_gross": str(k[0]), "liquidity_net": str(k[1]),
                "fee_growth_outside0_x128": str(k[2]), "fee_growth_outside1_x128": str(k[3]), "initialized": k[7]}
