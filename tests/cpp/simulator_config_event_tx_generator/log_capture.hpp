// The WARN lines of one target, captured through the process's one logger (installed once).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace doc_test {

class WarnCapture {
public:
    static void start() {
        static const bool installed =
            kelvara::log::activate_with_sink(kelvara::log::Filter::parse("warn"), &sink).has_value();
        ASSERT_TRUE(installed);
        lines().clear();
    }
    // The messages of the target's WARN lines since `start`.
    static std::vector<std::string> messages(std::string_view target) {
        std::vector<std::string> out;
        const std::string prefix = std::string(target) + ": ";
        for (const std::string& line : lines()) {
            const auto at = line.find(prefix);
            if (at != std::string::npos && line.find("WARN") < at) out.push_back(line.substr(at + prefix.size()));
        }
        return out;
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static void sink(std::string_view line) { lines().emplace_back(line); }
};

}  // namespace doc_test
