"""Real peers for the tests, run on 127.0.0.1 or a Unix socket: the market-data gRPC service
(market_service.py) and the certificates of a test CA (certs.py)."""
