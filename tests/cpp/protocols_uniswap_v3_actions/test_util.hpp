// Helpers of the Uniswap V3 action tests.
#pragma once

#include <stdexcept>
#include <string>

#include "decimal/decimal.hpp"
#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/read_error.hpp"
#include "simulator_types/eth.hpp"

namespace kelvara::univ3::test {

inline record::Value json(const std::string& text) {
    auto v = record::parse_json(text);
    if (!v) throw std::runtime_error("bad JSON in test: " + v.error().message());
    return *v;
}

// The debug text of what a JSON text reads as, or "!" and the reading error's text.
template <class T>
std::string read_debug(const std::string& text) {
    try {
        return record::decode<T>(json(text)).debug_text();
    } catch (const record::ReadError& e) {
        return "!" + e.text();
    }
}

inline decimal::Decimal dec(const std::string& text) {
    auto d = decimal::Decimal::from_text(text);
    if (!d) throw std::runtime_error("bad decimal in test: " + text);
    return *d;
}

inline types::EthAddr addr(char fill) {
    auto a = types::EthAddr::from_hex("0x" + std::string(40, fill));
    if (!a) throw std::runtime_error("bad address in test");
    return *a;
}

}  // namespace kelvara::univ3::test
