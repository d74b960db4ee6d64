#!/usr/bin/env python3
"""Writes condition_signature_cases.txt: the signature of condition parameters with no custom
functions, which covers only the 12 packed bytes of the start date (tests/cpp/micro_language).

The date is packed here from Python's calendar: a 32-bit value year * 8192 + day of the year * 16 +
calendar code (8 for a common year, 0 for a leap year, plus the weekday of the previous year's last
day numbered Tuesday 1 ... Monday 7), then the seconds since midnight and the nanoseconds, each
32-bit little-endian. The signature is CPython's hash() of those bytes under PYTHONHASHSEED=0,
which is SipHash-1-3 with zero keys on builds reporting sys.hash_info algorithm 'siphash13',
hash_bits 64 and cutoff 0 (the generator refuses to write anything otherwise). A digest of -1 is
reported by CPython as -2; the C++ side accounts for that.

Lines: <unix seconds> <nanoseconds> <hex of the 12 bytes> <signed hash>

Run from anywhere: python3 tests/data/gen_condition_signature_cases.py
"""

import calendar
import datetime
import os
import pathlib
import struct
import subprocess
import sys

OUT = pathlib.Path(__file__).resolve().parent / "condition_signature_cases.txt"

# (year, month, day, hour, minute, second, nanoseconds)
DATES = [
    (2015, 7, 30, 0, 0, 0, 0),
    (2015, 7, 30, 12, 34, 56, 789_000_000),
    (2016, 2, 29, 23, 59, 59, 999_999_999),
    (2000, 12, 31, 1, 2, 3, 4),
    (2024, 1, 1, 0, 0, 0, 0),
    (2023, 6, 15, 8, 0, 0, 1),
    (1970, 1, 1, 0, 0, 0, 0),
    (1969, 12, 31, 23, 59, 59, 500),
    (1900, 3, 1, 6, 0, 0, 0),
    (1600, 1, 1, 0, 0, 0, 0),
    (1, 1, 1, 0, 0, 0, 0),
    (9999, 12, 31, 23, 59, 59, 999_999_999),
]


def packed(y, mo, d, h, mi, s, ns):
    date = datetime.date(y, mo, d)
    ordinal = date.timetuple().tm_yday
    # isoweekday: Monday 1 ... Sunday 7; wanted: Tuesday 1 ... Monday 7.
    last = datetime.date(y, 1, 1).toordinal() - 1  # proleptic ordinal of 31 December of y - 1
    iso = datetime.date.fromordinal(last).isoweekday() if last >= 1 else 7  # 31 Dec of year 0 was a Sunday
    weekday = 7 if iso == 1 else iso - 1
    code = (0 if calendar.isleap(y) else 8) + weekday
    return struct.pack("<iII", y * 8192 + ordinal * 16 + code, h * 3600 + mi * 60 + s, ns)


def unix_seconds(y, mo, d, h, mi, s):
    epoch = datetime.datetime(1970, 1, 1)
    return int((datetime.datetime(y, mo, d, h, mi, s) - epoch).total_seconds())


def child():
    info = sys.hash_info
    if (info.algorithm, info.hash_bits, info.cutoff) != ("siphash13", 64, 0) or os.environ.get("PYTHONHASHSEED") != "0":
        sys.exit(f"unsuitable hash: {info}")
    assert packed(2015, 7, 30, 0, 0, 0, 0)[:4] == struct.pack("<i", 16_510_266)
    lines = []
    for y, mo, d, h, mi, s, ns in DATES:
        data = packed(y, mo, d, h, mi, s, ns)
        lines.append(f"{unix_seconds(y, mo, d, h, mi, s)} {ns} {data.hex()} {hash(data)}")
    print("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
    else:
        out = subprocess.run([sys.executable, __file__, "--child"], env={**os.environ, "PYTHONHASHSEED": "0"},
                             check=True, capture_output=True, text=True).stdout
        OUT.write_text(out)
