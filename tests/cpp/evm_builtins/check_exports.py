#!/usr/bin/env python3
"""Checks the built Python module's dynamic symbol table: it defines exactly the module's init
function and the 38 EVM builtins, all with default visibility; and one builtin answers through
the C ABI (ctypes). Usage: check_exports.py <module file>"""
import ctypes
import subprocess
import sys

BUILTINS = """addmod mulmod exp keccak256 calldatacopy codecopy codesize returndatacopy mcopy msize
resize_memory func_stack_push func_stack_pop func_stack_grow dumpstack panic balance self_balance
blockhash blob_hash blob_base_fee gas_price difficulty extcodesize extcodehash extcodecopy sload
sstore tload tstore log call ext_call create eof_create return_contract do_return selfdestruct""".split()


def main(path):
    assert len(BUILTINS) == 38
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    defined = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            defined[parts[2]] = parts[1]
    expected = {"PyInit_" + path.rsplit("/", 1)[-1].split(".")[0]} | {f"__vmrt_builtin_{b}" for b in BUILTINS}
    assert set(defined) == expected, f"unexpected: {sorted(set(defined) - expected)}, missing: {sorted(expected - set(defined))}"
    assert all(kind == "T" for kind in defined.values()), defined
    # ADDMOD through the C ABI: operands N, b, a (the top last), four little-endian limbs each.
    lib = ctypes.CDLL(path)
    ops = (ctypes.c_uint64 * 12)(3, 0, 0, 0, 0, 0, 0, 1 << 63, 0, 0, 0, 1 << 63)
    lib.__vmrt_builtin_addmod(ops)
    assert list(ops[:4]) == [1, 0, 0, 0], list(ops[:4])
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
