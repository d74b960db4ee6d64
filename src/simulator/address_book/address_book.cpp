/*
 * Derives each actor's address from its name and keeps the two revertible maps of AddressBook in
 * step. create_wallet records a name's address in actor_addrs and its wallet in wallets, while
 * get_wallet and insert_wallet reach wallets by address alone, with no name involved. to_value
 * writes both maps through entries_in_key_order, and from_value reads them back with RecordReader;
 * write_json and read_json wrap these two. The creation log line is formatted only when INFO is
 * enabled for the address book target.
 */
#include "simulator/address_book/address_book.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/read.hpp"
#include "simulator/address_book/xoshiro.hpp"
#include "simulator/wallet/persistence.hpp"
#include "simulator_types/forms.hpp"
#include "support/debug_join.hpp"
#include "support/log.hpp"

namespace kelvara::sim {

// Only the first 32 bytes of the text reach the seed, so two names that agree in those bytes
// derive the same address, a clash that create_wallet must detect.
EthAddr address_from_text(std::string_view text) noexcept {
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), text.data(), std::min(text.size(), seed.size()));
    auto rng = Xoshiro256PlusPlus::from_seed(seed);
    EthAddr::Bytes bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>((rng.next() >> 32) & 0xff);
    return EthAddr(bytes);
}

// Every failure of EthAddr::from_hex becomes the same AddressParseError, which carries no detail
// of where the text went wrong.
std::expected<EthAddr, AddressParseError> engine_from_str(std::string_view text) {
    auto addr = EthAddr::from_hex(text);
    if (!addr) return std::unexpected(AddressParseError{});
    return *addr;
}

// The message is formatted once here, so what() returns a pointer into a string the error owns for
// its whole life.
AddressBookError::AddressBookError(AddressTaken e)
    : taken_(std::move(e)),
      message_(fmt::format("Cannot create the wallet of actor {}: its address {} already belongs to actor {}",
                           taken_.actor.view(), taken_.address.checksummed(), taken_.holder.view())) {}

std::expected<EthAddr, AddressBookError> AddressBook::create_wallet(const types::Identifier& actor, Wallet wallet) {
    // One lookup in each map: the name's entry is made at once (its address set below, or the entry
    // taken out again when the address is another actor's).
    auto [named, new_name] = actor_addrs.try_emplace(actor);
    EthAddr address;
    // A known name keeps its recorded address, even one that differs from address_from_text of the
    // name, and only its wallet is replaced.
    if (!new_name) {
        address = named->second;
        wallets.insert_or_assign(address, std::move(wallet));
    } else {
        address = address_from_text(actor.view());
        // When the address already holds a wallet, try_emplace leaves `wallet` untouched, so it
        // can still be moved in below.
        auto [held, new_wallet] = wallets.try_emplace(address, std::move(wallet));
        if (!new_wallet) {
            // Every actor's address holds its wallet, so only an address with a wallet can belong
            // to another actor: the names are searched in that rare case only.
            for (const auto& entry : actor_addrs) {
                // The new entry is skipped by identity: its address is still the default one, and
                // the actor itself must not count as the holder.
                if (&entry != &*named && entry.second == address) {
                    // The error copies the names before the erase. Erasing the new entry restores
                    // actor_addrs, and wallets was not changed, so a failure leaves the book as it
                    // was.
                    AddressBookError error({actor, address, entry.first});
                    actor_addrs.erase(named);
                    return std::unexpected(std::move(error));
                }
            }
            // No actor holds this address, yet it has a wallet (one stored by insert_wallet, for
            // example). The new actor takes the address and its wallet replaces that one.
            held->second = std::move(wallet);  // not moved from: try_emplace took nothing
        }
        named->second = address;
    }
    // The checksummed text (a Keccak-256 hash) is made only for a line that is written.
    if (log::enabled(log::Level::Info, kAddressBookTarget)) {
        log::info(kAddressBookTarget, "create wallet: actor: {} address: {}", actor.view(), address.checksummed());
    }
    return address;
}

const Wallet* AddressBook::get_wallet(const EthAddr& address) const {
    auto it = wallets.find(address);
    return it == wallets.end() ? nullptr : &it->second;
}

Wallet* AddressBook::get_wallet(const EthAddr& address) {
    auto it = wallets.find(address);
    return it == wallets.end() ? nullptr : &it->second;
}

// Returns nullopt when the address was free; otherwise std::exchange swaps the new wallet in and
// hands back the old one, so a caller can tell a fresh insert from a replacement.
std::optional<Wallet> AddressBook::insert_wallet(const EthAddr& address, Wallet wallet) {
    auto [it, inserted] = wallets.try_emplace(address, std::move(wallet));
    if (inserted) return std::nullopt;
    std::optional<Wallet> previous(std::exchange(it->second, std::move(wallet)));
    return previous;
}

std::string AddressBook::debug() const {
    std::string out = "AddressBook { actor_addrs: {";
    append_debug_join(out, actor_addrs, [](const auto& entry) { return entry.first.debug() + ": " + entry.second.debug(); });
    out += "}, wallets: {";
    append_debug_join(out, wallets, [](const auto& entry) { return entry.first.debug() + ": " + entry.second.debug(); });
    out += "} }";
    return out;
}

std::optional<EthAddr> AddressBook::actor_address(const types::Identifier& actor) const {
    auto it = actor_addrs.find(actor);
    if (it == actor_addrs.end()) return std::nullopt;
    return it->second;
}

// Both maps are walked in key order, so the written members follow the keys rather than storage
// order. Addresses are lower-case hex both as keys and as values.
record::Value to_value(const AddressBook& book) {
    using record::Value;
    Value actors = Value::map();
    for (const auto* e : entries_in_key_order(book.actor_addrs)) actors.insert(e->first.str(), Value::string(e->second.lower_hex()));
    Value wallets = Value::map();
    for (const auto* e : entries_in_key_order(book.wallets)) wallets.insert(e->first.lower_hex(), to_value(e->second));
    Value out = Value::map();
    out.insert("actor_addrs", std::move(actors));
    out.insert("wallets", std::move(wallets));
    return out;
}

// Each map is read with insert_or_assign, so a key repeated in the input keeps its last value
// instead of failing.
AddressBook from_value(const record::Value& node, record::Tag<AddressBook>) {
    using record::MapEntry;
    using record::Value;
    AddressBook book;
    record::RecordReader(node, "struct AddressBook")
        .field(
            "actor_addrs",
            [&book](const Value& v) {
                for (const MapEntry& e : record::read_map(v)) {
                    auto name = record::decode<types::Identifier>(e.key);
                    book.actor_addrs.insert_or_assign(std::move(name), record::decode<EthAddr>(e.value));
                }
            },
            record::RecordReader::Presence::Required)
        .field(
            "wallets",
            [&book](const Value& v) {
                for (const MapEntry& e : record::read_map(v)) {
                    auto address = record::decode<EthAddr>(e.key);
                    book.wallets.insert_or_assign(address, record::decode<Wallet>(e.value));
                }
            },
            record::RecordReader::Presence::Required)
        .read();
    return book;
}

// Appends to `out` rather than replacing it, through the same Value form that to_value builds.
void AddressBook::write_json(std::string& out) const { out += record::to_json_string(to_value(*this)); }

std::expected<AddressBook, record::ReadError> AddressBook::read_json(std::string_view text) {
    return record::read_json<AddressBook>(text);
}

}  // namespace kelvara::sim
