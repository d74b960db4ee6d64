# The two commands of the README: `make run` and `make test`.
PYTHON ?= python3
BUILD_DIR := build/skbuild

.PHONY: setup run test test-cpp test-python

setup:
	scripts/setup

run: setup
	$(PYTHON) examples/first_look.py

test: setup
	$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $$(nproc)

test-python:
	$(PYTHON) -m pytest -q tests/python
