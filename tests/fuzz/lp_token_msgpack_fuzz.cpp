// The LP token's MessagePack form (pickled position tokens).
#include "fuzz_support.hpp"
#include "simulator/wallet/lp_token.hpp"

using kelvara::sim::LPTokenUniv3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bytes that do not read as an LP token end the run quietly; only a token that reads is
    // written and checked.
    auto token = LPTokenUniv3::read_msgpack(fuzz::bytes_of(data, size));
    if (!token) return 0;
    const std::vector<std::uint8_t> first = token->to_msgpack();
    auto again = LPTokenUniv3::read_msgpack(first);
    if (!again) fuzz::fail("written LP token does not read: " + again.error().message(), fuzz::printable(first));
    // The check compares the two written byte forms, not the token values.
    fuzz::same_form(first, again->to_msgpack(), "LP token written twice");
    return 0;
}
