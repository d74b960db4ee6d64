"""The loopback market-data service as pytest fixtures: one server per test module, its handlers,
raw answers and recorded calls cleared before each test. A test module imports both names."""
import pytest

from peers import market_service


@pytest.fixture(scope="module")
def server():
    running = market_service.start()
    yield running
    running.stop()


@pytest.fixture
def service(server):
    server.service.handlers.clear()
    server.service.raw.clear()
    server.service.calls.clear()
    return server.service
