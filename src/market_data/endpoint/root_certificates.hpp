// The root certificates both remote clients trust, found by one rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvara::market_data::endpoint {

// The target of the WARN about a root certificate that does not read.
inline constexpr std::string_view kRootCertificatesTarget = "tarvix::root_certificates";

// The operating system's root certificates as PEM text: the file SSL_CERT_FILE names, else every
// regular file of the directory SSL_CERT_DIR names, else the distribution's bundle
// (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt); the first of these that
// holds a certificate. None when none does. Read anew on every call; each file is opened without
// blocking, and one that is not a regular file (a FIFO, a device) or holds more than 16 MiB counts
// as holding none. Each certificate is read on its own: one that does not read is left out with a
// WARN naming its file, and the rest are kept; only certificates that read are returned. Files that
// hold what they held at the last call are not read as certificates again.
std::optional<std::string> system_root_certificates();

}  // namespace kelvara::market_data::endpoint
