// The API key mask of the Ethereum node's texts (`NodeAddress::redact`), on an error text of the
// size given (bytes) as the node may send one (an answer of up to 64 MiB is read):
//   BM_MaskNestedEscapes   "%2525…25": one more level of percent-decoding for every two bytes
//   BM_MaskNestedKey       the same nesting ending in the key's first byte, so that the deepest
//                          level spells the key (the whole text is masked)
//   BM_MaskEncodedKeys     copies of the key, every byte percent-encoded, between words
//   BM_MaskPlainText       words and numbers with no escape and no key
// Time per call (the text is built once, outside the timing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "market_data/eth_rpc/endpoint.hpp"

namespace {

namespace eth_rpc = kelvara::market_data::eth_rpc;

constexpr const char* kKey = "Qz7W&m4 Rt9/Xv2~Lp8K";

const eth_rpc::NodeAddress& address() {
    static const eth_rpc::NodeAddress a = *eth_rpc::node_address("https://node.example/v1", std::string(kKey));
    return a;
}

std::string nested(std::size_t size, std::string_view last) {
    std::string text = "%";
    while (text.size() + 2 + last.size() < size) text += "25";
    text += last;
    return text;
}

std::string encoded_keys(std::size_t size) {
    std::string copy;
    for (const char c : std::string_view(kKey)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        copy += '%';
        copy += kHex[static_cast<unsigned char>(c) >> 4];
        copy += kHex[static_cast<unsigned char>(c) & 15];
    }
    copy += " at block 0x12ab: ";
    std::string text;
    while (text.size() + copy.size() <= size) text += copy;
    return text;
}

std::string plain(std::size_t size) {
    std::string text;
    for (std::uint64_t i = 0; text.size() < size; ++i) text += "execution reverted at 0x" + std::to_string(i * 7919) + "; ";
    text.resize(size);
    return text;
}

void mask(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string shown = address().redact(text);
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_MaskNestedEscapes(benchmark::State& state) { mask(state, nested(static_cast<std::size_t>(state.range(0)), "")); }
void BM_MaskNestedKey(benchmark::State& state) {
    mask(state, nested(static_cast<std::size_t>(state.range(0)), std::string("51") + (kKey + 1)));
}
void BM_MaskEncodedKeys(benchmark::State& state) { mask(state, encoded_keys(static_cast<std::size_t>(state.range(0)))); }
void BM_MaskPlainText(benchmark::State& state) { mask(state, plain(static_cast<std::size_t>(state.range(0)))); }

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t kib : {32, 128, 512, 2048, 8192, 32768, 65536}) b->Arg(kib << 10);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MaskNestedEscapes)->Apply(sizes);
BENCHMARK(BM_MaskNestedKey)->Apply(sizes);
BENCHMARK(BM_MaskEncodedKeys)->Apply(sizes);
BENCHMARK(BM_MaskPlainText)->Apply(sizes);

}  // namespace
