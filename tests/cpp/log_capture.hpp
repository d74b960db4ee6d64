// The log lines of a test program: every line of the process from the last `start` on, DEBUG and
// up. One logger per process, so the sink is installed once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace kelvara::test {

class LogCapture {
public:
    static void start() {
        static const bool installed = [] {
            return kelvara::log::activate_with_sink(kelvara::log::Filter::parse("debug"), &sink).has_value();
        }();
        ASSERT_TRUE(installed);
        lines().clear();
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static void sink(std::string_view line) { lines().emplace_back(line); }
};

}  // namespace kelvara::test
