#include "market_data/endpoint/root_certificates.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "market_data/data_source/cache_common.hpp"
#include "support/fork_locked.hpp"
#include "support/log.hpp"

namespace kelvara::market_data::endpoint {

namespace {

// The most bytes a certificate file is read with.
constexpr std::uint64_t kMaxCertificateFileBytes = std::uint64_t{16} << 20;

// The file's text, or why it does not read: opened without blocking, so a FIFO or a device never
// holds the caller and is refused, as is a file above the bound.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto text = data_source::read_regular_file(path.c_str(), kMaxCertificateFileBytes, false);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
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

// Where the certificates come from, in the order they are looked for.
enum Source : std::size_t { kCertFile, kCertDir, kBundle, kOtherBundle, kSources };

// What was read of each source, kept behind a lock that a fork waits for.
struct KeptSources {
    std::array<std::pair<std::string, std::string>, kSources> sources;  // (files and texts, certificates)
};

// The certificates of the files, in order; empty when none reads (a file that does not read holds
// none). The files are read on every call; what they hold is read as certificates again (and a bad
// one logged again) only when it differs from the last call's for the same source: each fetch of an
// https endpoint reads the store, and a bundle of 150 certificates takes some milliseconds to read.
// `unread`, when given, receives why the first file that does not read does not.
std::string certificates_of(Source source, const std::vector<std::filesystem::path>& files,
                            std::string* unread = nullptr) {
    std::vector<std::string> texts;
    std::string key;
    for (const auto& path : files) {
        auto text = read_file(path);
        if (!text && unread && unread->empty()) *unread = text.error();
        texts.push_back(text ? std::move(*text) : std::string());
        key += path.string();
        key.push_back('\0');
        key += texts.back();
        key.push_back('\0');
    }
    auto& all = ForkLocked<KeptSources>::kept();
    std::lock_guard lock(all.mutex);
    auto& [kept_key, kept_pem] = all.value.sources[source];
    if (!key.empty() && key == kept_key) return kept_pem;
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) add_certificates(texts[i], files[i].string(), out);
    kept_key = std::move(key);
    kept_pem = out;
    return out;
}

}  // namespace

std::expected<std::string, std::string> system_root_certificates() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (file && !*file) file = nullptr;
    if (dir && !*dir) dir = nullptr;
    if (!file && !dir) {
        if (auto pem = certificates_of(kBundle, {"/etc/ssl/certs/ca-certificates.crt"}); !pem.empty()) return pem;
        if (auto pem = certificates_of(kOtherBundle, {"/etc/pki/tls/certs/ca-bundle.crt"}); !pem.empty()) return pem;
        return std::unexpected(std::string("no root certificate found in the system's store"));
    }
    // What each setting gives; why a setting gives none is said only when none of them gives one.
    std::string pem;
    std::string why_none;
    auto none_from = [&why_none](std::string reason) {
        if (!why_none.empty()) why_none += "; ";
        why_none += reason;
    };
    if (file) {
        std::string unread;
        std::string found = certificates_of(kCertFile, {file}, &unread);
        if (found.empty() && !unread.empty()) {
            none_from(fmt::format("the root certificate file '{}' (SSL_CERT_FILE) cannot be read: {}", file, unread));
        } else if (found.empty()) {
            none_from(fmt::format("the root certificate file '{}' (SSL_CERT_FILE) holds no certificate", file));
        }
        pem += found;
    }
    if (dir) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::string found = certificates_of(kCertDir, files);
        if (found.empty() && ec) {
            none_from(fmt::format("the root certificate directory '{}' (SSL_CERT_DIR) cannot be read: {}", dir,
                                  data_source::os_error_text(ec.value())));
        } else if (found.empty()) {
            none_from(fmt::format("the root certificate directory '{}' (SSL_CERT_DIR) holds no certificate", dir));
        }
        pem += found;
    }
    if (pem.empty()) return std::unexpected(std::move(why_none));
    return pem;
}

}  // namespace kelvara::market_data::endpoint
