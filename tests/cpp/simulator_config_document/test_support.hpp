// Shared helpers of the configuration tests: documents read on both roads.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "simulator_config/document/document.hpp"

namespace kelvara::config::testing {

inline constexpr std::string_view kCommon = R"({"block_number_start": 1, "block_number_end": 10, "numeraire": "USDC"})";

// A document around the given extra top-level entries (JSON text, without braces); JSON is read
// by both front ends, so one text serves both roads.
inline std::string doc(std::string_view extra = "", std::string_view env = R"("simulation_environment": {})") {
    std::string out = R"({"version": "1.0.0", "common": )" + std::string(kCommon) + ", " + std::string(env);
    if (!extra.empty()) out += ", " + std::string(extra);
    return out + "}";
}

struct BothRoads {
    std::expected<ConfigFile, record::ReadError> json;
    std::expected<ConfigFile, record::ReadError> yaml;
};

inline BothRoads read_both(std::string_view text) {
    return {ConfigFile::deserialize_json(text), ConfigFile::deserialize_yaml(text)};
}

// The error text on both roads (without position), which must agree ("" when both read).
inline std::string error_both(std::string_view text) {
    BothRoads r = read_both(text);
    // Texts without positions: the two front ends count columns differently.
    const std::string j = r.json ? "" : r.json.error().text();
    const std::string y = r.yaml ? "" : r.yaml.error().text();
    EXPECT_EQ(j, y) << text;
    if (r.json && r.yaml) {
        EXPECT_EQ(*r.json, *r.yaml) << text;
    }
    return j;
}

// The reader's own message of an error: without the places named in front ("actor a: ", "event e: ",
// "common: ", "spot entry ETH/USDC: ", …) and without the detail after it (" (…)" after an untagged
// refusal, " (found \"…\")" after a refused text). The places are checked where they are the point.
inline std::string part_text(std::string text) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view named : {"actor ", "event ", "action ", "spot entry ", "wallet token "}) {
            const std::size_t colon = text.find(": ");
            if (text.rfind(named, 0) == 0 && colon != std::string::npos && text.find(' ', named.size()) == colon + 1) {
                text.erase(0, colon + 2);
                stripped = true;
            }
        }
        for (std::string_view key : {"common: ", "wallet: ", "numeraire: ", "block_number_start: ", "block_number_end: ",
                                     "timestamp_start: ", "timestamp_end: "}) {
            if (text.rfind(key, 0) == 0) {
                text.erase(0, key.size());
                stripped = true;
            }
        }
    }
    if (const std::size_t found = text.find(" (found \""); found != std::string::npos) {
        const std::size_t end = text.find("\")", found);
        if (end != std::string::npos) text.erase(found, end + 2 - found);
    }
    if (text.find("untagged enum") != std::string::npos) {
        if (const std::size_t detail = text.find(" ("); detail != std::string::npos) text.erase(detail);
    }
    return text;
}

inline ConfigFile read_ok(std::string_view text) {
    BothRoads r = read_both(text);
    EXPECT_TRUE(r.json) << text << "\n" << (r.json ? "" : r.json.error().message());
    EXPECT_TRUE(r.yaml) << text << "\n" << (r.yaml ? "" : r.yaml.error().message());
    if (r.json && r.yaml) {
        EXPECT_EQ(*r.json, *r.yaml);
    }
    return r.json ? *r.json : ConfigFile{};
}

}  // namespace kelvara::config::testing
