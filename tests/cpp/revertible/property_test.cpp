// Random sequences of changes through the handles, undone newest first: each undo step must give
// back exactly the state from before the matching change.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "records.hpp"

using namespace kelvara::revertible;
using namespace rvtest;

namespace {

using Rng = std::mt19937_64;

// Gives a value in [0, n) by modulo; n must not be zero, which is why mutate_list draws indices
// only when the list is non-empty.
std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
// Only four suffixes per prefix ("acct0" to "acct3", for example), so random keys often hit
// existing entries and reach the replace and remove paths, not only inserts.
SharedText text(Rng& rng, const char* prefix) { return SharedText(prefix + std::to_string(pick(rng, 4))); }

TokenInfo random_token(Rng& rng) {
    // Decimals fall in 0..18.
    return {text(rng, "name"), text(rng, "SYM"), static_cast<std::uint8_t>(pick(rng, 19))};
}
Position random_position(Rng& rng) {
    // tick_lower is pick(200) - 100, so -100..99; liquidity is the text of a full 64-bit draw;
    // memo starts empty and gets 0 to 2 random bytes below.
    Position p{pick(rng, 100), static_cast<std::int32_t>(pick(rng, 200)) - 100,
               Unbounded{std::to_string(rng())}, text(rng, "pool"), {}};
    for (std::size_t i = pick(rng, 3); i > 0; --i) p.memo.push_back(static_cast<std::uint8_t>(rng()));
    return p;
}
RevertibleVec<std::string> random_notes(Rng& rng) {
    RevertibleVec<std::string> notes;
    for (std::size_t i = pick(rng, 3); i > 0; --i) notes.push_back(text(rng, "note").str());
    return notes;
}
Account random_account(Rng& rng) {
    Account a;
    // Assigning under a key drawn twice overwrites it, so an account can end with fewer holdings
    // than draws.
    for (std::size_t i = pick(rng, 3); i > 0; --i) a.holdings[text(rng, "T")] = static_cast<std::int64_t>(rng() % 1000);
    for (std::size_t i = pick(rng, 2); i > 0; --i) a.tokens[text(rng, "T")] = random_token(rng);
    for (std::size_t i = pick(rng, 2); i > 0; --i) a.positions.push_back(random_position(rng));
    a.name = text(rng, "actor");
    for (std::size_t i = pick(rng, 2); i > 0; --i) a.notes[static_cast<std::int32_t>(pick(rng, 4))] = random_notes(rng);
    return a;
}
Book random_book(Rng& rng) {
    Book b;
    for (std::size_t i = pick(rng, 3); i > 0; --i) b.accounts[text(rng, "acct")] = random_account(rng);
    b.version = rng() % 10;
    return b;
}

// Insert, replace, remove or change an entry under a random key of a small key set.
template <class Map, class Key, class Make, class Mutate>
void mutate_map(Revertible<Map> h, Rng& rng, Key key, Make make, Mutate mutate) {
    // The key is drawn once, before the operation, so every branch acts on the same key.
    auto k = key(rng);
    // Six outcomes: 0 to 3 each take one operation, and 4 and 5 both fall to default, so changes
    // inside an entry come up twice as often as each other operation.
    switch (pick(rng, 6)) {
        case 0: h.insert(k, make(rng)); break;
        case 1: h.exchange(k, make(rng)); break;
        case 2: h.erase(k); break;
        case 3: h.remove(k); break;
        default:
            // An absent key makes this branch insert instead, so it always attempts a change.
            if (auto entry = h.get_mut(k)) {
                mutate(std::move(*entry), rng);
            } else {
                h.insert(k, make(rng));
            }
    }
}

// Insert, push, remove or change an element of a list.
template <class T, class Make, class Mutate>
void mutate_list(Revertible<RevertibleVec<T>> h, Rng& rng, Make make, Mutate mutate) {
    const std::size_t size = h->size();
    // On an empty list only push and insert at 0 can be drawn, because erase, remove and get_mut
    // need an index in [0, size) and pick(rng, 0) would take a modulo by zero. For example, with
    // size 0 the insert index is pick(rng, 1), which is 0.
    switch (size == 0 ? pick(rng, 2) : pick(rng, 6)) {
        case 0: h.push(make(rng)); break;
        // Drawing from size + 1 places allows an insertion at the end as well as before each
        // element.
        case 1: h.insert(pick(rng, size + 1), make(rng)); break;
        case 2: h.erase(pick(rng, size)); break;
        case 3: h.remove(pick(rng, size)); break;
        default: mutate(std::move(*h.get_mut(pick(rng, size))), rng);
    }
}

template <class T, class Make>
auto set_to(Make make) {
    // Builds a mutate callback that replaces the element as a whole; it is used for element types
    // that have no fields to change.
    return [make](Revertible<T> h, Rng& rng) { h.set(make(rng)); };
}
auto random_byte = [](Rng& rng) { return static_cast<std::uint8_t>(rng()); };
auto random_note = [](Rng& rng) { return text(rng, "note").str(); };
auto random_addr = [](Rng& rng) { return Addr{rng() % 8}; };
auto random_amount = [](Rng& rng) { return static_cast<std::int64_t>(rng() % 1000); };

void mutate_token(Revertible<TokenInfo> h, Rng& rng) {
    // Cases 3 and 4 reach the same field, once through its field handle and once through the
    // generated setter.
    switch (pick(rng, 5)) {
        case 0: h.set(random_token(rng)); break;
        case 1: h.set_name(text(rng, "name")); break;
        case 2: h.symbol().set(text(rng, "SYM")); break;
        case 3: h.decimals().set(static_cast<std::uint8_t>(pick(rng, 19))); break;
        default: h.set_decimals(static_cast<std::uint8_t>(pick(rng, 19)));
    }
}

void mutate_position(Revertible<Position> h, Rng& rng) {
    switch (pick(rng, 7)) {
        case 0: h.set(random_position(rng)); break;
        case 1: h.token_id().set(pick(rng, 100)); break;
        case 2: h.set_tick_lower(static_cast<std::int32_t>(pick(rng, 50))); break;
        case 3: h.set_liquidity(Unbounded{std::to_string(rng())}); break;
        case 4: h.pool_name().set(text(rng, "pool")); break;
        case 5: h.set_memo({static_cast<std::uint8_t>(rng())}); break;
        default: mutate_list(h.memo(), rng, random_byte, set_to<std::uint8_t>(random_byte));
    }
}

void mutate_account(Revertible<Account> h, Rng& rng) {
    // Twelve outcomes: holdings get two of them (6 and 7), positions two (9 and 10), and notes the
    // default (11), so changes inside collections outweigh whole-field setters.
    switch (pick(rng, 12)) {
        case 0: h.set(random_account(rng)); break;
        case 1: h.set_holdings({{text(rng, "T"), 1}}); break;
        case 2: h.set_tokens({}); break;
        case 3: h.set_positions({random_position(rng)}); break;
        case 4: h.name().set(text(rng, "actor")); break;
        case 5: h.set_notes({}); break;
        case 6:
        case 7: mutate_map(h.holdings(), rng, [](Rng& r) { return text(r, "T"); }, random_amount,
                           set_to<std::int64_t>(random_amount));
            break;
        case 8: mutate_map(h.tokens(), rng, [](Rng& r) { return text(r, "T"); }, random_token, mutate_token); break;
        case 9:
        case 10: mutate_list(h.positions(), rng, random_position, mutate_position); break;
        default:
            mutate_map(h.notes(), rng, [](Rng& r) { return static_cast<std::int32_t>(pick(r, 4)); }, random_notes,
                       [](Revertible<RevertibleVec<std::string>> notes, Rng& r) {
                           mutate_list(std::move(notes), r, random_note, set_to<std::string>(random_note));
                       });
    }
}

void mutate_book(Revertible<Book> h, Rng& rng) {
    // Fifteen of the twenty outcomes (5 to 19) go into the accounts map, so most changes land
    // several levels down the nesting.
    switch (pick(rng, 20)) {
        case 0: h.set(random_book(rng)); break;
        case 1: h.set_accounts({}); break;
        case 2: h.version().set(rng() % 10); break;
        case 3: h.set_version(rng() % 10); break;
        case 4:
            mutate_map(h.aliases(), rng, [](Rng& r) { return text(r, "alias").str(); },
                       random_addr, set_to<Addr>(random_addr));
            break;
        default:
            mutate_map(h.accounts(), rng, [](Rng& r) { return text(r, "acct"); }, random_account, mutate_account);
    }
}

}  // namespace

TEST(RevertibleProperty, RandomChangeSequencesUndoToEveryEarlierState) {
    // Each change has a journal of its own; undoing the journals newest first must give back the
    // state from before each change in turn. The whole sequence is also replayed into one journal
    // (reused from sequence to sequence) and undone at once.
    Rng rng(20240601);
    // Counts only the steps that left records; the total is checked at the end.
    std::size_t changes = 0;
    // This one journal is declared outside the loop and is undone after each sequence, so its
    // storage carries from sequence to sequence.
    Journal shared;
    for (int sequence = 0; sequence < 3000; ++sequence) {
        Book book = random_book(rng);
        const Book initial = book;
        // Keeping the seed lets the same change sequence be drawn again below for the shared
        // journal.
        const auto seed = rng();
        const std::size_t steps = 1 + pick(rng, 30);

        Rng replay(seed);
        // A deque keeps references to earlier journals valid as more are emplaced, which a vector
        // would not.
        std::deque<Journal> journals;
        std::vector<Book> before_each;  // state before change k
        for (std::size_t step = 0; step < steps; ++step) {
            before_each.push_back(book);
            Journal& journal = journals.emplace_back();
            mutate_book(Revertible<Book>(book, journal.recorder()), replay);
            // A step that recorded nothing must have left the book as it was, as erasing an absent
            // key does.
            if (journal.empty()) {
                ASSERT_EQ(book, before_each.back()) << "a change went unrecorded";
            } else {
                ++changes;
            }
        }
        const Book after = book;
        // k-- > 0 visits steps - 1 down to 0 without the unsigned k wrapping; for 3 steps it
        // visits 2, 1 and 0.
        for (std::size_t k = steps; k-- > 0;) {
            journals[k].undo(book);
            ASSERT_EQ(book, before_each[k]) << "sequence " << sequence << ", change " << k;
        }

        Rng again(seed);
        // The book is back at initial here and `again` repeats the draws of `replay`, so the same
        // changes are applied, now into one journal.
        for (std::size_t step = 0; step < steps; ++step) mutate_book(Revertible<Book>(book, shared.recorder()), again);
        ASSERT_EQ(book, after) << "the same changes give the same state";
        undo_journal(book, shared);
        ASSERT_EQ(book, initial) << "sequence " << sequence;
    }
    // 3000 sequences average 15.5 steps, about 46,500 steps, so this threshold needs roughly two
    // thirds of the steps to leave records.
    EXPECT_GT(changes, 30000u);  // the generator really changes things
}
