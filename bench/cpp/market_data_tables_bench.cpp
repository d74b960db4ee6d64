// Lookups in the embedded known-tokens table (by symbol and by address) and decoding recorded pool
// calls. Each lookup benchmark cycles through every row of the table; the references beside them
// are what the straightforward forms cost: a walk over all kept entries for an address, and parsing
// the ABI afresh for each decoded call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "market_data/rows/known_tables.hpp"
#include "market_data/rows/pool_abi.hpp"

namespace rows = kelvara::market_data::rows;

namespace {

const rows::KnownTokens& tokens() {
    const auto& t = rows::known_tokens();
    if (!t) throw std::runtime_error(t.error().message());
    return *t;
}

void BM_TokenBySymbol(benchmark::State& state) {
    const rows::KnownTokens& t = tokens();
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < t.size(); ++i) symbols.emplace_back(t.kept(i).symbol);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.by_symbol(symbols[i]));
        if (++i == symbols.size()) i = 0;
    }
}
BENCHMARK(BM_TokenBySymbol);

void BM_TokenByAddress(benchmark::State& state) {
    const rows::KnownTokens& t = tokens();
    std::vector<rows::EthAddr> addresses;
    for (const auto& row : t.rows()) addresses.push_back(row.address);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.by_address(addresses[i]));
        if (++i == addresses.size()) i = 0;
    }
}
BENCHMARK(BM_TokenByAddress);

// Reference: a walk over the kept entries comparing addresses.
void BM_TokenByAddressWalk(benchmark::State& state) {
    const rows::KnownTokens& t = tokens();
    std::vector<rows::EthAddr> addresses;
    for (std::size_t k = 0; k < t.size(); ++k) addresses.push_back(t.kept(k).address);
    std::size_t i = 0;
    for (auto _ : state) {
        const rows::KnownTokenEntry* found = nullptr;
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t.kept(k).address == addresses[i]) {
                found = &t.kept(k);
                break;
            }
        }
        benchmark::DoNotOptimize(found);
        if (++i == addresses.size()) i = 0;
    }
}
BENCHMARK(BM_TokenByAddressWalk);

std::vector<std::uint8_t> calldata(std::string_view selector_hex, std::size_t words) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < 8; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(selector_hex.substr(i, 2)), nullptr, 16)));
    for (std::size_t w = 0; w < words; ++w) {
        for (std::size_t b = 0; b < 32; ++b) out.push_back(static_cast<std::uint8_t>(b < 12 ? 0 : 0x11 * (b + w)));
    }
    return out;
}

// 0 mint, 1 burn, 2 swap, 3 collect.
std::vector<std::uint8_t> call_of(int kind) {
    switch (kind) {
        case 0: return calldata("3c8a7d8d", 7);
        case 1: return calldata("a34123a7", 3);
        case 2: return calldata("128acb08", 6);
        default: return calldata("4f1eb3d8", 5);
    }
}

void BM_DecodePoolCall(benchmark::State& state) {
    const std::vector<std::uint8_t> input = call_of(static_cast<int>(state.range(0)));
    if (!rows::decode_pool_call(input)) throw std::runtime_error("does not decode");
    for (auto _ : state) benchmark::DoNotOptimize(rows::decode_pool_call(input));
}
BENCHMARK(BM_DecodePoolCall)->DenseRange(0, 3);

// Reference: the ABI parsed again for each call.
void BM_DecodePoolCallParsingTheAbi(benchmark::State& state) {
    const std::vector<std::uint8_t> input = call_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto abi = rows::PoolAbi::parse(rows::uniswap_v3_pool_abi_text());
        benchmark::DoNotOptimize(rows::decode_pool_call(*abi, input));
    }
}
BENCHMARK(BM_DecodePoolCallParsingTheAbi)->DenseRange(0, 3);

}  // namespace
