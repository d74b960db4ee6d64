#include "market_data/rows/root_certificates.hpp"

#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "market_data/rows/cache_common.hpp"
#include "support/log.hpp"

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

// Whether one PEM block (from its BEGIN line to the end of its END line) reads as a certificate.
bool reads_as_certificate(std::string_view block, bool trusted) {
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) return false;
    X509* certificate = trusted ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)
                                : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!certificate) return false;
    X509_free(certificate);
    return true;
}

// The certificates of one file's text, each read on its own: one that does not read is skipped
// with a WARN naming the file, and the others are kept (a bad block never hides those after it).
// Blocks of other kinds (keys, revocation lists) are left out, as a reader of certificates skips them.
void add_certificates(std::string_view pem, const std::string& file, std::string& out) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    static constexpr std::string_view kEnd = "-----END ";
    std::size_t at = 0;
    int number = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t label_end = pem.find("-----", at + kBegin.size());
        if (label_end == std::string_view::npos) break;
        const std::string_view label = pem.substr(at + kBegin.size(), label_end - at - kBegin.size());
        const bool certificate = label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
        std::size_t end = pem.find(kEnd, label_end);
        if (end != std::string_view::npos) end = pem.find("-----", end + kEnd.size());
        const std::size_t stop = end == std::string_view::npos ? pem.size() : end + 5;
        if (certificate) {
            ++number;
            const std::string_view block = pem.substr(at, stop - at);
            if (end != std::string_view::npos && reads_as_certificate(block, label == "TRUSTED CERTIFICATE")) {
                out.append(block);
                out.push_back('\n');
            } else {
                log::warn(kRootCertificatesTarget, "root certificate {} of '{}' does not read as a certificate; skipped",
                          number, file);
            }
        }
        at = stop;
    }
}

// The certificates of the files, in order; empty when none reads.
std::string certificates_of(const std::vector<std::filesystem::path>& files) {
    std::string out;
    for (const auto& path : files) add_certificates(read_file(path), path.string(), out);
    return out;
}

}  // namespace

std::optional<std::string> system_root_certificates() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        auto pem = certificates_of({file});
        if (!pem.empty()) return pem;
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) files.push_back(entry.path());
        }
        auto pem = certificates_of(files);
        if (!pem.empty()) return pem;
    }
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
        auto pem = certificates_of({bundle});
        if (!pem.empty()) return pem;
    }
    return std::nullopt;
}

}  // namespace kelvara::tarvix::io
