"""The compiled Uniswap V3 factory and pool in an in-process EVM (pyrevm), with two test tokens and a
caller contract (both Vyper, compiled here) that owns positions and pays the pool's callbacks.

The factory's compiled code (which holds the pool's) is in tests/data/reference/, with its provenance.
Block timestamps follow the simulator's synthetic chain: block n at ORIGIN + 12·n seconds."""

import json
import re
from pathlib import Path

import pyrevm
import vyper
from eth_abi import decode, encode
from eth_utils import function_signature_to_4byte_selector, keccak

HERE = Path(__file__).resolve().parent
REFERENCE = HERE.parents[1] / "data" / "reference"
FACTORY = REFERENCE / "UniswapV3Factory.json"
DEPLOYER = "0x" + "11" * 20
GAS = 30_000_000
MIN_SQRT_RATIO = 4295128739
MAX_SQRT_RATIO = 1461446703485210103287273052203988822378723970342
ORIGIN = 1438269973  # the timestamp of the simulator's block 0
BLOCK_SECONDS = 12


class Reverted(Exception):
    """A call reverted; `reason` is the Error(string) text, "" for a bare revert."""

    def __init__(self, reason, data):
        super().__init__(reason)
        self.reason = reason
        self.data = data


def _vyper_bytecode(name):
    out = vyper.compile_code((HERE / name).read_text(), output_formats=["bytecode"])
    return bytes.fromhex(out["bytecode"][2:])


def _reference_bytecode(path):
    return bytes.fromhex(json.loads(path.read_text())["bytecode"][2:])


def selector(signature):
    return function_signature_to_4byte_selector(signature)


def pool_calldata(chain, op, args):
    """What the pool itself receives from the caller contract for a mint, burn, collect or swap
    (`args` as the pool's method takes them; a swap without a limit gets the widest one)."""
    me = chain.caller
    if op == "mint":
        lower, upper, amount = args
        return selector("mint(address,int24,int24,uint128,bytes)") + encode(
            ["address", "int24", "int24", "uint128", "bytes"], [me, lower, upper, amount, b""])
    if op == "burn":
        return selector("burn(int24,int24,uint128)") + encode(["int24", "int24", "uint128"], list(args))
    if op == "collect":
        lower, upper, a0, a1 = args
        return selector("collect(address,int24,int24,uint128,uint128)") + encode(
            ["address", "int24", "int24", "uint128", "uint128"], [me, lower, upper, a0, a1])
    zero_for_one, amount, limit = args
    if limit is None:
        limit = MIN_SQRT_RATIO + 1 if zero_for_one else MAX_SQRT_RATIO - 1
    return selector("swap(address,bool,int256,uint160,bytes)") + encode(
        ["address", "bool", "int256", "uint160", "bytes"], [me, zero_for_one, amount, limit, b""])


class Chain:
    def __init__(self, block=0):
        self.evm = pyrevm.EVM()
        self.set_block(block)
        self.evm.set_balance(DEPLOYER, 10**30)
        self.factory = self.evm.deploy(DEPLOYER, _reference_bytecode(FACTORY), gas=GAS)
        token = _vyper_bytecode("test_token.vy")
        self.tokens = [self.evm.deploy(DEPLOYER, token, gas=GAS) for _ in range(2)]
        self.caller = self.evm.deploy(DEPLOYER, _vyper_bytecode("pool_caller.vy"), gas=GAS)
        self.call(self.factory, "enableFeeAmount(uint24,int24)", ["uint24", "int24"], [100, 1])

    def set_block(self, block):
        """Moves the chain to the simulator's block `block` (its number and timestamp)."""
        self.block = block
        self.evm.set_block_env(pyrevm.BlockEnv(number=block, timestamp=ORIGIN + BLOCK_SECONDS * block))

    def call_raw(self, to, data, sender=DEPLOYER):
        """Calls `to` with ready calldata; returns the output bytes or raises Reverted."""
        try:
            return self.evm.message_call(sender, to, data, gas=GAS)
        except RuntimeError as e:
            m = re.search(r"Revert \{ gas_used: \d+, output: 0x([0-9a-f]*)", str(e))
            if not m:
                raise
            raw = bytes.fromhex(m.group(1))
            reason = decode(["string"], raw[4:])[0] if raw[:4] == bytes.fromhex("08c379a0") else ""
            if raw and not reason:
                reason = "0x" + raw.hex()
            raise Reverted(reason, raw) from None

    def call(self, to, signature, types, args, returns=(), sender=DEPLOYER):
        out = self.call_raw(to, selector(signature) + encode(list(types), list(args)), sender)
        return decode(list(returns), bytes(out)) if returns else None

    def new_pool(self, fee, sqrt_price_x96, balance, fee_protocol=(0, 0), cardinality_next=1):
        """A pool of the two test tokens at `sqrt_price_x96`, initialised in the current block; the
        caller holds `balance` of both. `fee_protocol` (token0, token1 divisors) is set by the
        factory's owner; `cardinality_next` grows the oracle's ring."""
        t0, t1 = sorted(self.tokens, key=lambda a: int(a, 16))
        (address,) = self.call(self.factory, "createPool(address,address,uint24)", ["address", "address", "uint24"],
                               [t0, t1, fee], ["address"])
        self.call(address, "initialize(uint160)", ["uint160"], [sqrt_price_x96])
        if fee_protocol != (0, 0):
            self.call(address, "setFeeProtocol(uint8,uint8)", ["uint8", "uint8"], list(fee_protocol))
        if cardinality_next > 1:
            self.call(address, "increaseObservationCardinalityNext(uint16)", ["uint16"], [cardinality_next])
        for t in (t0, t1):
            self.call(t, "issue(address,uint256)", ["address", "uint256"], [self.caller, balance])
        (spacing,) = self.call(address, "tickSpacing()", [], [], ["int24"])
        return Pool(self, address, spacing)


class Pool:
    def __init__(self, chain, address, spacing):
        self.chain, self.address, self.spacing = chain, address, spacing
        self.words = set()  # bitmap words of every tick a mint named

    def _via_caller(self, signature, types, args, returns):
        return self.chain.call(self.chain.caller, signature, ["address", *types], [self.address, *args], returns)

    def mint(self, lower, upper, amount):
        for t in (lower, upper):
            if -(2**23) <= t < 2**23:
                self.words.add((t // self.spacing) >> 8)
        return self._via_caller("mint(address,int24,int24,uint128)", ["int24", "int24", "uint128"],
                                [lower, upper, amount], ["uint256", "uint256"])

    def swap_calldata(self, zero_for_one, amount_specified, limit=None):
        """The caller contract's calldata for a swap, to call with Chain.call_raw on Chain.caller."""
        if limit is None:
            limit = MIN_SQRT_RATIO + 1 if zero_for_one else MAX_SQRT_RATIO - 1
        return selector("swap(address,bool,int256,uint160)") + encode(
            ["address", "bool", "int256", "uint160"], [self.address, zero_for_one, amount_specified, limit])

    def swap(self, zero_for_one, amount_specified, limit=None):
        out = self.chain.call_raw(self.chain.caller, self.swap_calldata(zero_for_one, amount_specified, limit))
        return decode(["int256", "int256"], bytes(out))

    def burn(self, lower, upper, amount):
        return self._via_caller("burn(address,int24,int24,uint128)", ["int24", "int24", "uint128"],
                                [lower, upper, amount], ["uint256", "uint256"])

    def collect(self, lower, upper, amount0, amount1):
        return self._via_caller("collect(address,int24,int24,uint128,uint128)",
                                ["int24", "int24", "uint128", "uint128"], [lower, upper, amount0, amount1],
                                ["uint128", "uint128"])

    def _view(self, signature, types, args, returns):
        return self.chain.call(self.address, signature, types, args, returns)

    def slot0(self):
        names = ["sqrt_price_x96", "tick", "observation_index", "observation_cardinality",
                 "observation_cardinality_next", "fee_protocol", "unlocked"]
        v = self._view("slot0()", [], [], ["uint160", "int24", "uint16", "uint16", "uint16", "uint8", "bool"])
        return dict(zip(names, v))

    def observation(self, index):
        v = self._view("observations(uint256)", ["uint256"], [index], ["uint32", "int56", "uint160", "bool"])
        return {"block_timestamp": v[0], "tick_cumulative": str(v[1]),
                "seconds_per_liquidity_cumulative_x128": str(v[2]), "initialized": v[3]}

    def bitmap_word(self, position):
        return self._view("tickBitmap(int16)", ["int16"], [position], ["uint256"])[0]

    def state(self):
        s = self.slot0()
        protocol_fees = self._view("protocolFees()", [], [], ["uint128", "uint128"])
        words = [[w, str(v)] for w in sorted(self.words) if (v := self.bitmap_word(w)) != 0]
        return {
            "sqrt_price_x96": str(s["sqrt_price_x96"]),
            "tick": s["tick"],
            "liquidity": str(self._view("liquidity()", [], [], ["uint128"])[0]),
            "fee_growth_global0_x128": str(self._view("feeGrowthGlobal0X128()", [], [], ["uint256"])[0]),
            "fee_growth_global1_x128": str(self._view("feeGrowthGlobal1X128()", [], [], ["uint256"])[0]),
            "protocol_fees0": str(protocol_fees[0]),
            "protocol_fees1": str(protocol_fees[1]),
            "observation_index": s["observation_index"],
            "observation_cardinality": s["observation_cardinality"],
            "observation_cardinality_next": s["observation_cardinality_next"],
            "fee_protocol": s["fee_protocol"],
            "unlocked": s["unlocked"],
            "observations": [self.observation(i) for i in range(s["observation_cardinality_next"])],
            "bitmap": words,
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
