# The two commands of the README: `make run` and `make test`.
PYTHON ?= python3
BUILD_DIR := build/skbuild

.PHONY: setup run test test-layers test-cpp test-python test-sanitize test-fuzz

setup:
	scripts/setup

run: setup
	$(PYTHON) examples/first_simulation.py

test: setup
	$(MAKE) --no-print-directory test-layers test-cpp test-python test-sanitize test-fuzz

# Every include of the C++ sources points down the folder layers (docs/architecture.md).
test-layers:
	scripts/check-layers

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $$(nproc)

test-python:
	$(PYTHON) -m pytest -q tests/python

# The C++ tests again, built with AddressSanitizer and UBSan (build/asan).
test-sanitize:
	scripts/check-sanitized tests

# Every fuzz target over its committed corpus for a few seconds (build/fuzz; see tests/fuzz/README.md).
test-fuzz:
	scripts/check-sanitized fuzz
