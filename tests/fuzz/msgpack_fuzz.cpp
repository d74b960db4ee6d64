// The MessagePack front end: bytes to value tree and back.
#include "fuzz_support.hpp"
#include "record/msgpack.hpp"

using namespace kelvara::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = parse_msgpack(fuzz::bytes_of(data, size));
    // Input that does not parse is skipped without a fault; only a tree that reads goes on to be
    // checked.
    if (!tree) return 0;
    const std::vector<std::uint8_t> first = to_msgpack(*tree);
    auto again = parse_msgpack(first);
    if (!again) fuzz::fail("written MessagePack does not read: " + again.error().message(), fuzz::printable(first));
    // The input bytes need not come back unchanged; the written form itself must read and write
    // back byte for byte.
    fuzz::same_form(first, to_msgpack(*again), "MessagePack written twice");
    return 0;
}
