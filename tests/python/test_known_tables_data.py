"""The committed reference tables are what scripts/make-known-tables makes of the committed sources."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_committed_tables_are_up_to_date():
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "make-known-tables"), "--check"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
