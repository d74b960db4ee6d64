"""Real peers on 127.0.0.1 for the tests: TLS certificates and an HTTPS JSON-RPC node."""
