// The root certificates both remote clients trust, found by one rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::market_data::endpoint {

// The target of the WARN about a root certificate that does not read.
inline constexpr std::string_view kRootCertificatesTarget = "tarvix::root_certificates";

// The operating system's root certificates as PEM text: those of the file SSL_CERT_FILE names and
// of every regular file of the directory SSL_CERT_DIR names, else (neither set, or both empty) the
// distribution's bundle (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, the
// first that holds a certificate). When a variable is set (and not empty), what the set ones name
// is the whole store: the certificates that load from either are used (a missing or empty file
// beside a directory that holds certificates is no failure), and only when not one loads does the
// error say why, naming each set variable and its path ("…; …" when both are set); no other store
// is read then (a private authority's certificates are never silently replaced by the public
// ones). The error also when the bundles hold none. Read anew on every call; each file is opened
// without blocking, and one that is not a regular file (a FIFO, a device) or holds more than 16 MiB
// does not read (named in the error when it is SSL_CERT_FILE's). Each certificate is read on its
// own: one that does not read is left out with a WARN naming its file, and the rest are kept; only
// certificates that read are returned. Files that hold what they held at the last call are not
// read as certificates again.
std::expected<std::string, std::string> system_root_certificates();

}  // namespace kelvara::market_data::endpoint
