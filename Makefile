# The two commands of the README: `make run` and `make test`. Both run scripts/setup first, which
# installs what is missing, makes the project's virtual environment .venv and builds the package
# into it (PYTHON=... names the interpreter .venv is made from; JOBS=... the parallel jobs).
PY := .venv/bin/python

.PHONY: setup run test test-layers test-python test-sanitize test-fuzz

setup:
	@scripts/setup

run: setup
	$(PY) examples/first_simulation.py

# Every test, phase by phase, with each phase's time: the Python tests against the package, then
# the one sanitized tree (build/sanitized): its C++ tests and every fuzz target over its corpus.
test:
	@scripts/test

# Every include of the C++ sources points down the folder layers (docs/architecture.md).
test-layers:
	scripts/check-layers

test-python:
	$(PY) -m pytest -q tests/python

# The C++ tests, built with clang under AddressSanitizer and UBSan.
test-sanitize:
	scripts/check-sanitized build
	scripts/check-sanitized tests

# Every fuzz target over its committed corpus for a few seconds (see tests/fuzz/README.md).
test-fuzz:
	scripts/check-sanitized build
	scripts/check-sanitized fuzz
