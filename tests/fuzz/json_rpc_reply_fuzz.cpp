// An Ethereum node's answers (read only): the input as a JSON-RPC response body through the envelope
// reader; each result through the two strict readers the provider applies (an eth_call result as
// hex data decoded as slot0()'s return, an eth_getBlockByNumber result as a block header); and the
// input's raw bytes through slot0()'s decoder. What decodes must encode back to the same bytes, and a
// reply must carry exactly one of a result and an error.
#include "fuzz_support.hpp"
#include "market_data/eth_rpc/eth_answers.hpp"
#include "market_data/eth_rpc/json_rpc.hpp"

namespace eth_rpc = kelvara::market_data::eth_rpc;

namespace {

void check_slot0(std::span<const std::uint8_t> bytes) {
    const auto slot = eth_rpc::decode_slot0_return(bytes);
    if (!slot) {
        if (slot.error().message.empty()) fuzz::fail("a slot0 decode error without a message");
        return;
    }
    const auto encoded = slot->encode();
    if (bytes.size() != encoded.size() || !std::equal(encoded.begin(), encoded.end(), bytes.begin()))
        fuzz::fail("a decoded slot0 encodes to other bytes", fuzz::printable(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_slot0(fuzz::bytes_of(data, size));
    const auto answer = eth_rpc::parse_json_rpc_answer(fuzz::text_of(data, size));
    if (!answer) return 0;
    if (answer->replies.empty()) fuzz::fail("an answer without replies");
    if (!answer->batch && answer->replies.size() != 1) fuzz::fail("a single answer with several replies");
    for (const auto& reply : answer->replies) {
        if (reply.ok() == reply.error.has_value()) fuzz::fail("a reply with both or neither of result and error");
        if (reply.error) {
            (void)reply.error->text();
            continue;
        }
        if (auto bytes = eth_rpc::parse_call_data_result(reply.result)) check_slot0(*bytes);
        if (auto header = eth_rpc::parse_block_header(reply.result); header && *header) {
            if ((*header)->number == 0 && reply.result.find("\"0x0\"") == std::string::npos)
                fuzz::fail("block number 0 read from a text without 0x0", reply.result);
        }
    }
    return 0;
}
