"""A test certificate authority (trustme) and a server certificate for 127.0.0.1 and localhost,
written to a directory; point SSL_CERT_FILE at `ca_file` so that clients trust it."""

import dataclasses
import pathlib

from needs import require_modules


@dataclasses.dataclass
class TestCertificates:
    ca_file: pathlib.Path        # the CA's certificate (PEM): what SSL_CERT_FILE names
    cert_chain: bytes            # the server's certificate chain (PEM)
    private_key: bytes           # the server's private key (PEM)


def make_certificates(directory, names=("127.0.0.1", "localhost")):
    require_modules("the tests with a test certificate authority", "trustme")
    import trustme

    ca = trustme.CA()
    issued = ca.issue_cert(*names)
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_file = directory / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    chain = b"".join(blob.bytes() for blob in issued.cert_chain_pems)
    return TestCertificates(ca_file, chain, issued.private_key_pem.bytes())
