// The root certificates both remote clients trust, found by one rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::market_data::endpoint {

// The target of the WARN about a root certificate that does not read.
inline constexpr std::string_view kRootCertificatesTarget = "tarvix::root_certificates";

// The operating system's root certificates as PEM text: the file SSL_CERT_FILE names, else every
// regular file of the directory SSL_CERT_DIR names, else the distribution's bundle
// (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, the first that holds a
// certificate). A variable that is set (and not empty) is the whole store: when what it names holds
// no certificate (an empty or mistyped file, a directory of none), the error says so, naming the
// variable and its path, and no other store is read (a private authority's certificates are never
// silently replaced by the public ones). The error also when the bundles hold none. Read anew on
// every call; each file is opened without blocking, and one that is not a regular file (a FIFO, a
// device) or holds more than 16 MiB does not read (named in the error when it is SSL_CERT_FILE's).
// Each certificate is read on its own: one that does not read is left out with a WARN naming its
// file, and the rest are kept; only certificates that read are returned. Files that hold what they
// held at the last call are not read as certificates again.
std::expected<std::string, std::string> system_root_certificates();

}  // namespace kelvara::market_data::endpoint
