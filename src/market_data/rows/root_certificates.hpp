// The root certificates both remote clients trust, found by one rule.
#pragma once

#include <optional>
#include <string>

namespace kelvara::tarvix::io {

// The operating system's root certificates as PEM text: the file SSL_CERT_FILE names, else every
// regular file of the directory SSL_CERT_DIR names, else the distribution's bundle
// (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt); the first of these that
// holds a certificate. None when none does. Read anew on every call; each file is opened without
// blocking, and one that is not a regular file (a FIFO, a device) or holds more than 16 MiB counts
// as holding none.
std::optional<std::string> system_root_certificates();

}  // namespace kelvara::tarvix::io
