// A market-data service for the client benchmarks (bench/market_service_vs_grpcio.py, the live
// query of query_cache_bench): the C++ gRPC server on the generated stubs, so that the server's cost
// per message stays small beside the clients'. GetBlocksByNumber streams N blocks (12000000 + i,
// 1600000000 + 12·i seconds); GetLastBlockBeforeTimestamp answers one block; GetExchangeRates
// streams N exchange rates of any pool (block 12370000 + i, the square-root price whose rate is
// (i + 1) / 7 for a pool of a 6-decimal and an 18-decimal token, such as USDC/WETH). Messages are
// made before serving. Prints its address, serves until stdin closes.
//
// Usage: market_service_server [N=100000]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "chain/v1/block.grpc.pb.h"
#include "protocols/v1/uniswap_v3.grpc.pb.h"

namespace {

class Blocks final : public chain::v1::BlockService::Service {
public:
    explicit Blocks(long n) {
        blocks_.reserve(static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i) {
            chain::v1::BlockInfo b;
            b.set_number(static_cast<std::uint32_t>(12'000'000 + i));
            b.set_timestamp(static_cast<std::uint32_t>(1'600'000'000 + 12 * i));
            blocks_.push_back(b);
        }
    }
    grpc::Status GetBlocksByNumber(grpc::ServerContext*, const chain::v1::GetBlocksByNumberRequest*,
                                   grpc::ServerWriter<chain::v1::BlockInfo>* writer) override {
        for (const auto& b : blocks_) {
            if (!writer->Write(b)) break;
        }
        return grpc::Status::OK;
    }
    grpc::Status GetLastBlockBeforeTimestamp(grpc::ServerContext*, const chain::v1::TimestampRequest* request,
                                             chain::v1::BlockInfoResponse* response) override {
        response->mutable_block()->set_number(17'000'000);
        response->mutable_block()->set_timestamp(request->timestamp() - 5);
        return grpc::Status::OK;
    }

private:
    std::vector<chain::v1::BlockInfo> blocks_;
};

// The unsigned big-endian Q64.96 square root of rate · 10^12 (the decimals factor of a 6- and an
// 18-decimal token is 10^-12), without leading zero bytes.
std::string sqrt_price_x96(double rate) {
    int exponent = 0;
    const double fraction = std::frexp(std::sqrt(rate * 1e12), &exponent);  // in [0.5, 1)
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53 + 96;  // ≥ 0 for the rates served here (root ≥ 2^-43)
    __extension__ using U128 = unsigned __int128;
    const U128 value = static_cast<U128>(mantissa) << shift;
    std::string bytes;
    for (int i = 15; i >= 0; --i) {
        const auto byte = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
        if (!bytes.empty() || byte != 0) bytes.push_back(byte);
    }
    return bytes;
}

class ExchangeRates final : public protocols::v1::UniswapV3Service::Service {
public:
    explicit ExchangeRates(long n) {
        rates_.reserve(static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i) {
            protocols::v1::ExchangeRate r;
            r.set_block_number(static_cast<std::uint32_t>(12'370'000 + i));
            r.set_sqrt_price_x96(sqrt_price_x96(static_cast<double>(i + 1) / 7.0));
            rates_.push_back(std::move(r));
        }
    }
    grpc::Status GetExchangeRates(grpc::ServerContext*, const protocols::v1::GetExchangeRatesRequest*,
                                  grpc::ServerWriter<protocols::v1::ExchangeRate>* writer) override {
        for (const auto& r : rates_) {
            if (!writer->Write(r)) break;
        }
        return grpc::Status::OK;
    }

private:
    std::vector<protocols::v1::ExchangeRate> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 100'000;
    Blocks service(n);
    ExchangeRates rates(n);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    builder.RegisterService(&rates);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return 1;
    std::printf("http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->Shutdown();
    return 0;
}
