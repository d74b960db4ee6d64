# The two commands of the README: `make run` and `make test`. Both run scripts/setup first, which
# installs what is missing, makes the project's virtual environment .venv and builds the package
# into it (PYTHON=... names the interpreter .venv is made from; JOBS=... the parallel jobs): `make
# run` what building and running need, `make test` (scripts/setup --tests) the test tools as well.
# Every script takes cmake and ctest from .venv's set-up (scripts/tools.sh), never the machine's.
PY := .venv/bin/python

.PHONY: setup run test test-layers test-python test-sanitize test-fuzz

setup:
	@scripts/setup

run: setup
	$(PY) examples/first_simulation.py

# Every test, each phase timed: the Python tests against the package beside the build of the one
# sanitized tree (build/sanitized), then its C++ tests beside every fuzz target over its corpus.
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
