// An offline data context for the targets whose records hold market-data handles: a data-source
// file naming a service that is never contacted, an empty cache directory read only
// (TARVIX_CACHE_ACTION=Read), so reading a historical process or replay generator binds to a real
// context and no input can reach the network.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fuzz {

inline void install_offline_market() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kelvara-fuzz-market-" + std::to_string(::getpid()));
    fs::create_directories(dir / "cache");
    const fs::path config = dir / "tarvix.toml";
    std::ofstream(config) << "[grpc]\nurl = \"http://127.0.0.1:9\"\n[eth-rpc]\nurl = \"http://127.0.0.1:9\"\n";
    ::setenv("TARVIX_CONFIG", config.c_str(), 1);
    ::setenv("TARVIX_CACHE_DIR", (dir / "cache").c_str(), 1);
    ::setenv("TARVIX_CACHE_ACTION", "Read", 1);
}

}  // namespace fuzz
