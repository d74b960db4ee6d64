// A market-data service for the client benchmark (bench/market_service_vs_grpcio.py): the C++ gRPC
// server on the generated stubs, so that the server's cost per message stays small beside the
// clients'. GetBlocksByNumber streams N blocks (12000000 + i, 1600000000 + 12·i seconds);
// GetLastBlockBeforeTimestamp answers one block. Prints its address, serves until stdin closes.
//
// Usage: market_service_server [N=100000]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "chain/v1/block.grpc.pb.h"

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

}  // namespace

int main(int argc, char** argv) {
    Blocks service(argc > 1 ? std::atol(argv[1]) : 100'000);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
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
