# pragma version ~=0.4.0
# Holds the test tokens and calls a pool on their behalf: it owns the positions it mints, pays what
# the pool asks for in the mint and swap callbacks, and receives swap outputs and collected tokens.
# A revert inside the pool reaches the caller with the pool's reason.

interface Pool:
    def mint(recipient: address, tickLower: int24, tickUpper: int24, amount: uint128, data: Bytes[32]) -> (uint256, uint256): nonpayable
    def swap(recipient: address, zeroForOne: bool, amountSpecified: int256, sqrtPriceLimitX96: uint160, data: Bytes[32]) -> (int256, int256): nonpayable
    def burn(tickLower: int24, tickUpper: int24, amount: uint128) -> (uint256, uint256): nonpayable
    def collect(recipient: address, tickLower: int24, tickUpper: int24, amount0Requested: uint128, amount1Requested: uint128) -> (uint128, uint128): nonpayable
    def token0() -> address: view
    def token1() -> address: view

interface Token:
    def transfer(to: address, amount: uint256) -> bool: nonpayable


@internal
def _pay(pool: address, amount0: uint256, amount1: uint256):
    if amount0 > 0:
        assert extcall Token(staticcall Pool(pool).token0()).transfer(pool, amount0)
    if amount1 > 0:
        assert extcall Token(staticcall Pool(pool).token1()).transfer(pool, amount1)


@external
def uniswapV3MintCallback(amount0Owed: uint256, amount1Owed: uint256, data: Bytes[32]):
    self._pay(msg.sender, amount0Owed, amount1Owed)


@external
def uniswapV3SwapCallback(amount0Delta: int256, amount1Delta: int256, data: Bytes[32]):
    self._pay(msg.sender, convert(max(amount0Delta, 0), uint256), convert(max(amount1Delta, 0), uint256))


@external
def mint(pool: address, tickLower: int24, tickUpper: int24, amount: uint128) -> (uint256, uint256):
    return extcall Pool(pool).mint(self, tickLower, tickUpper, amount, b"")


@external
def swap(pool: address, zeroForOne: bool, amountSpecified: int256, sqrtPriceLimitX96: uint160) -> (int256, int256):
    return extcall Pool(pool).swap(self, zeroForOne, amountSpecified, sqrtPriceLimitX96, b"")


@external
def burn(pool: address, tickLower: int24, tickUpper: int24, amount: uint128) -> (uint256, uint256):
    return extcall Pool(pool).burn(tickLower, tickUpper, amount)


@external
def collect(pool: address, tickLower: int24, tickUpper: int24, amount0: uint128, amount1: uint128) -> (uint128, uint128):
    return extcall Pool(pool).collect(self, tickLower, tickUpper, amount0, amount1)
