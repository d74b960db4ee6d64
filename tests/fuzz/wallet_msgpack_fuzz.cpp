// The wallet's MessagePack form (pickled wallets), in both record forms.
#include "fuzz_support.hpp"
#include "simulator/wallet/wallet.hpp"

using kelvara::sim::RecordForm;
using kelvara::sim::Wallet;

// A wallet that reads is written once in each record form. Each written form must read back, and
// writing it again in that same form must give identical bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto wallet = Wallet::from_msgpack(fuzz::bytes_of(data, size));
    if (!wallet) return 0;
    for (RecordForm form : {RecordForm::Map, RecordForm::Array}) {
        const std::vector<std::uint8_t> first = wallet->to_msgpack(form);
        // The same from_msgpack reads both forms, so the test expects it to accept map and array
        // records alike.
        auto again = Wallet::from_msgpack(first);
        if (!again) fuzz::fail("written wallet does not read: " + again.error().message(), fuzz::printable(first));
        fuzz::same_form(first, again->to_msgpack(form), "wallet written twice");
    }
    return 0;
}
