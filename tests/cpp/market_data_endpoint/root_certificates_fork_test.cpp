// The root certificates in a forked child: a child forked while another thread reads certificates
// (a runtime worker making a fetch when a process pool forks) reads them too, never waiting for a
// thread it does not have.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "market_data/endpoint/root_certificates.hpp"

using namespace kelvara::market_data::endpoint;
using namespace std::chrono_literals;

TEST(RootCertificatesFork, AChildForkedWhileAnotherThreadReadsThemReadsThemToo) {
    std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
    std::string line, one;
    while (std::getline(bundle, line)) {
        if (line == "-----BEGIN CERTIFICATE-----") one.clear();
        one += line + "\n";
        if (line == "-----END CERTIFICATE-----") break;
    }
    ASSERT_TRUE(one.starts_with("-----BEGIN CERTIFICATE-----")) << "no system bundle";
    const auto dir = std::filesystem::temp_directory_path() / ("kelvara-roots-fork-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "roots.pem";
    ASSERT_EQ(::setenv("SSL_CERT_FILE", file.c_str(), 1), 0);

    // The reader: the file holds 1,000 or 1,001 certificates in turn, so that every read reads
    // them all anew, which keeps the certificates' lock taken most of the time.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        for (int turn = 0; !stop.load(); ++turn) {
            {
                std::ofstream out(file.string() + ".tmp");
                for (int i = 0; i < 1000 + turn % 2; ++i) out << one;
            }
            std::filesystem::rename(file.string() + ".tmp", file);
            if (system_root_certificates()) ++reads;
        }
    });
    while (reads.load() == 0) std::this_thread::sleep_for(1ms);
    int hung = 0;
    for (int i = 0; i < 20 && hung == 0; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);  // a child that waits for the lock forever is ended by the alarm
            (void)system_root_certificates();
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    reader.join();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(hung, 0);
}
