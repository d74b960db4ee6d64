// An Ethereum node's answers (read only): the input as a JSON-RPC response body through the envelope
// reader; each result through the two strict readers the provider applies (an eth_call result as
// hex data decoded as slot0()'s return, an eth_getBlockByNumber result as a block header); and the
// input's raw bytes through slot0()'s decoder. What decodes must encode back to the same bytes, and a
// reply must carry exactly one of a result and an error. An error's data, masked for a key that JSON
// writers may escape, must still read as JSON and hold the key in no string. A refusal of slot0's
// bytes, which quotes them in hex, masked for a key of hexadecimal digits and for a key of other
// characters, must spell neither key's digits nor its bytes' digits in any case.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "market_data/eth_rpc/endpoint.hpp"
#include "market_data/eth_rpc/eth_answers.hpp"
#include "market_data/eth_rpc/json_rpc.hpp"
#include "record/json.hpp"

namespace eth_rpc = kelvara::market_data::eth_rpc;

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void check_masked_refusal(const std::string& refusal) {
    static const std::vector<eth_rpc::NodeAddress> addresses = [] {
        std::vector<eth_rpc::NodeAddress> out(2);
        out[0].api_key = "C0FfEe";  // c0 ff ee, and its characters' bytes 43 30 46 66 45 65
        out[1].api_key = "k3y";     // 6b 33 79
        return out;
    }();
    for (const auto& address : addresses) {
        const std::string masked = lower(address.redact_hex(refusal));
        std::string spelt;
        for (const char c : *address.api_key) {
            spelt += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
            spelt += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
        }
        if (masked.find(lower(*address.api_key)) != std::string::npos || masked.find(spelt) != std::string::npos)
            fuzz::fail("a masked slot0 refusal that still spells the key", masked);
    }
}

void check_slot0(std::span<const std::uint8_t> bytes) {
    const auto slot = eth_rpc::decode_slot0_return(bytes);
    if (!slot) {
        if (slot.error().message.empty()) fuzz::fail("a slot0 decode error without a message");
        if (slot.error().kind == eth_rpc::AbiDecodeError::Kind::TypeCheck) check_masked_refusal(slot.error().message);
        return;
    }
    const auto encoded = slot->encode();
    if (bytes.size() != encoded.size() || !std::equal(encoded.begin(), encoded.end(), bytes.begin()))
        fuzz::fail("a decoded slot0 encodes to other bytes", fuzz::printable(bytes));
}

// Whether `v` holds `key` in a string or a key of one of its maps.
bool holds(const kelvara::record::Value& v, std::string_view key) {
    if (v.is_string()) return v.as_string().find(key) != std::string::npos;
    if (v.is_seq()) {
        for (const auto& item : v.items())
            if (holds(item, key)) return true;
    } else if (v.is_map()) {
        for (const auto& e : v.entries())
            if (holds(e.key, key) || holds(e.value, key)) return true;
    }
    return false;
}

void check_masked_data(std::string_view data) {
    static const eth_rpc::NodeAddress address = [] {
        eth_rpc::NodeAddress a;
        a.api_key = "k/e&y";
        return a;
    }();
    if (!kelvara::record::parse_json(data)) return;  // the envelope keeps data this reader refuses (a key given twice)
    const std::string masked = address.redact_json(data);
    const auto read = kelvara::record::parse_json(masked);
    if (!read) fuzz::fail("masked error data that no longer reads as JSON", masked);
    if (holds(*read, *address.api_key)) fuzz::fail("masked error data that still holds the key", masked);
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
            if (reply.error->data) check_masked_data(*reply.error->data);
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
