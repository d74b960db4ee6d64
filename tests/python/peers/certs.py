"""TLS certificates for loopback peers: a trustme CA and a server certificate for 127.0.0.1 and
localhost, written to a directory (the CA as a PEM file that SSL_CERT_FILE can name)."""

from dataclasses import dataclass
from pathlib import Path
import ssl

import trustme


@dataclass
class Certs:
    ca: trustme.CA
    ca_file: Path        # the CA certificate (PEM): what SSL_CERT_FILE names in a test
    server_chain: Path   # the server's certificate chain (PEM)
    server_key: Path     # the server's private key (PEM)

    def server_context(self) -> ssl.SSLContext:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.server_chain, self.server_key)
        return context


def make_certs(directory: Path, name: str = "peer") -> Certs:
    """A new CA and a server certificate for 127.0.0.1, ::1 and localhost, written under `directory`."""
    directory.mkdir(parents=True, exist_ok=True)
    ca = trustme.CA()
    server = ca.issue_cert("127.0.0.1", "::1", "localhost")
    ca_file = directory / f"{name}-ca.pem"
    chain = directory / f"{name}-server.pem"
    key = directory / f"{name}-server.key"
    ca.cert_pem.write_to_path(str(ca_file))
    with open(chain, "wb") as out:
        for blob in server.cert_chain_pems:
            out.write(blob.bytes())
    server.private_key_pem.write_to_path(str(key))
    return Certs(ca, ca_file, chain, key)
