#include "market_data/rows/root_certificates.hpp"

#include <cstdlib>
#include <filesystem>

#include "market_data/rows/cache_common.hpp"

namespace kelvara::tarvix::io {

namespace {

// The most bytes a certificate file is read with.
constexpr std::uint64_t kMaxCertificateFileBytes = std::uint64_t{16} << 20;

// The file's text; empty when it does not read: opened without blocking, so a FIFO or a device
// never holds the caller and is passed over, as is a file above the bound.
std::string read_file(const std::filesystem::path& path) {
    auto text = read_regular_file(path.c_str(), kMaxCertificateFileBytes, false);
    return text ? std::move(*text) : std::string();
}

bool has_certificate(const std::string& pem) { return pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos; }

}  // namespace

std::optional<std::string> system_root_certificates() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        auto pem = read_file(file);
        if (has_certificate(pem)) return pem;
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        std::string pem;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) pem += read_file(entry.path()) + "\n";
        }
        if (has_certificate(pem)) return pem;
    }
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
        auto pem = read_file(bundle);
        if (has_certificate(pem)) return pem;
    }
    return std::nullopt;
}

}  // namespace kelvara::tarvix::io
