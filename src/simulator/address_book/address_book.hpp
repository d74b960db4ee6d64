// AddressBook: each actor's name to its Ethereum address, and each address to the wallet stored
// there; and `address_from_text`, which derives an actor's address from its name alone.
//
// Written form (JSON, inside the simulator snapshot): {"actor_addrs": {name: address},
// "wallets": {address: wallet}}, addresses as "0x" and 40 lower-case digits. Read back from an
// object (members in any order, both required, unknown members skipped) or a two-element array.
//
// Events: INFO "create wallet: actor: {} address: {}" (checksummed address), target
// `simulator::address_book`.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "record/read_error.hpp"
#include "record/value.hpp"
#include "revertible/containers.hpp"
#include "revertible/record.hpp"
#include "simulator_types/eth.hpp"
#include "simulator/wallet/wallet.hpp"
#include "simulator_types/identifier.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::sim {

using types::EthAddr;

inline constexpr std::string_view kAddressBookTarget = "simulator::address_book";

// The address of a text: its first 32 bytes (zero-padded; a longer text is cut at byte 32) seed
// xoshiro256++ (an all-zero seed is replaced by SplitMix64 seeding from 0); byte i of the address is
// bits 32 to 39 of the i-th of 20 outputs. The same text gives the same address everywhere.
EthAddr address_from_text(std::string_view text) noexcept;

// The address text taken from Python and other callers: an optional lower-case "0x" and exactly 40
// hexadecimal digits of either case (the case is not checked against the checksum).
struct AddressParseError {
    static constexpr std::string_view kMessage = "field `0` parse failed.";
    std::string_view message() const noexcept { return kMessage; }
};
std::expected<EthAddr, AddressParseError> engine_from_str(std::string_view text);

class AddressBookError : public std::exception {
public:
    // Two actor names derive one address: the second cannot have a wallet there without taking the
    // first actor's. "Cannot create the wallet of actor {}: its address {} already belongs to actor {}"
    struct AddressTaken {
        types::Identifier actor;
        EthAddr address;
        types::Identifier holder;
    };

    explicit AddressBookError(AddressTaken e);
    const AddressTaken& address_taken() const noexcept { return taken_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    AddressTaken taken_;
    std::string message_;
};

struct AddressBook {
    revertible::RevertibleMap<types::Identifier, EthAddr> actor_addrs;
    revertible::RevertibleMap<EthAddr, Wallet> wallets;

    // Stores the actor's wallet at its address (the recorded one, or address_from_text of the name
    // for a new actor) and returns the address; a wallet already there is replaced. Fails, changing
    // nothing, when a new name derives the address of another actor.
    std::expected<EthAddr, AddressBookError> create_wallet(const types::Identifier& actor, Wallet wallet);
    const Wallet* get_wallet(const EthAddr& address) const;
    Wallet* get_wallet(const EthAddr& address);
    // Stores a wallet at any address; returns the wallet that was there.
    std::optional<Wallet> insert_wallet(const EthAddr& address, Wallet wallet);
    std::optional<EthAddr> actor_address(const types::Identifier& actor) const;

    // "AddressBook { actor_addrs: {Identifier(..): EthAddr(0x…)}, wallets: {EthAddr(0x…): Wallet { .. }} }",
    // addresses in lower case (trace output only).
    std::string debug() const;

    // Appends the compact JSON object of the address book.
    void write_json(std::string& out) const;
    static std::expected<AddressBook, record::ReadError> read_json(std::string_view text);

    friend bool operator==(const AddressBook&, const AddressBook&) = default;
};
KELVARA_REVERTIBLE_RECORD(AddressBook, (actor_addrs, ActorAddrs), (wallets, Wallets));

record::Value to_value(const AddressBook& book);
AddressBook from_value(const record::Value& node, record::Tag<AddressBook>);

}  // namespace kelvara::sim
