// Helpers shared by the wallet tests: amounts from text, symbols, captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/wallet/wallet.hpp"
#include "../log_capture.hpp"
#include "support/log.hpp"

namespace wallet_test {

using kelvara::sim::ScaledAmount;
using kelvara::sim::UnscaledAmount;
using kelvara::types::Identifier;
using kelvara::types::TokenSymbol;

inline TokenSymbol sym(std::string_view s) { return TokenSymbol::known(s); }
inline Identifier id(std::string_view s) { return Identifier::known(s); }
// The parse result is dereferenced without a check, so the text must parse. The tests rely on it
// accepting "NaN" and "-0".
inline UnscaledAmount raw(std::string_view text) { return *UnscaledAmount::from_text(text); }
inline ScaledAmount scaled(std::string_view text) { return *ScaledAmount::from_text(text); }

inline kelvara::sim::TokenMetadata meta(std::string_view symbol, std::uint8_t decimals) {
    // The name is the symbol plus " coin", for example "USDC coin", which is the name the debug
    // text expects.
    return {kelvara::SharedText(std::string(symbol) + " coin"), sym(symbol), decimals};
}

using kelvara::test::LogCapture;

// Reads a file from the test data directory and turns lowercase hex digits into bytes, two digits
// per byte; any other character is skipped. For example, "0a ff" gives {10, 255}. A lone final
// digit is dropped, and a file that cannot be opened gives an empty vector.
inline std::vector<std::uint8_t> read_hex_file(const std::string& name) {
    std::ifstream in(std::string(KELVARA_TEST_DATA_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : ss.str()) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit of a pair is the high nibble: 'f' and 'f' give 15 * 16 + 15 = 255.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace wallet_test
