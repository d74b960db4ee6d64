// Identifiers, token symbols and their pairs, identifier-or-address texts and addresses: text to
// checked value and back to text, directly and through their record forms.
#include "fuzz_support.hpp"
#include "record/decode.hpp"
#include "simulator_types/eth.hpp"
#include "simulator_types/eth_address.hpp"
#include "simulator_types/forms.hpp"
#include "simulator_types/identifier.hpp"
#include "simulator_types/token_symbol.hpp"

using namespace kelvara;
using namespace kelvara::types;

namespace {

template <class Make, class Write>
void round_trip(std::string_view text, Make make, Write write, std::string_view what) {
    auto read = make(text);
    if (!read) return;
    const std::string first = write(*read);
    auto again = make(first);
    if (!again) fuzz::fail(std::string(what) + ": written text does not read", fuzz::printable(first));
    fuzz::same_form(first, write(*again), what);
}

// The record forms: a string node, or a bytes node holding the text, read by the type's decoder and
// written by its encoder.
template <class T>
void record_round_trip(const record::Value& node, std::string_view what) {
    auto read = record::try_decode<T>(node);
    if (!read) return;
    const record::Value first = to_value(*read);
    auto again = record::try_decode<T>(first);
    if (!again) fuzz::fail(std::string(what) + ": written record does not read", again.error().message());
    if (!(first == to_value(*again))) fuzz::fail(what, "record written twice differs");
}

template <class T>
void record_round_trips(std::string_view text, std::string_view what) {
    record_round_trip<T>(record::Value::string(std::string(text)), what);
    record_round_trip<T>(record::Value::bytes(record::Value::Bytes(text.begin(), text.end())), what);
}

auto str = [](const auto& v) { return std::string(v.str()); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    round_trip(text, Identifier::create, str, "Identifier");
    round_trip(text, TokenSymbol::create, str, "TokenSymbol");
    round_trip(text, TokenSymbolPair::from_str, str, "TokenSymbolPair");
    round_trip(text, IdentifierOrAddr::from_str, str, "IdentifierOrAddr");
    round_trip(text, is_address_text, str, "EthAddress");
    round_trip(text, types::EthAddr::from_hex, [](const types::EthAddr& a) { return a.lower_hex(); }, "EthAddr");
    record_round_trips<Identifier>(text, "Identifier record");
    record_round_trips<TokenSymbol>(text, "TokenSymbol record");
    record_round_trips<TokenSymbolPair>(text, "TokenSymbolPair record");
    record_round_trips<IdentifierOrAddr>(text, "IdentifierOrAddr record");
    return 0;
}
