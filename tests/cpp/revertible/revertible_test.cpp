// GCC 12 reports -Wmaybe-uninitialized, wrongly, for the unused path steps of a recorder copied
// into a journal record when an append that throws is inlined here; the warning is silenced for
// this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "records.hpp"
#include "revertible/empty_state.hpp"
#include "revertible/revertible.hpp"
#include "support/invariant.hpp"

#include "alloc_counter.hpp"

using namespace kelvara::revertible;
using kelvara::InvariantViolation;
using kelvara::SharedText;
using rvtest::Account;
using rvtest::AccountChange;
using rvtest::Book;
using rvtest::Position;
using rvtest::PositionChange;
using rvtest::TokenInfo;
using rvtest::Unbounded;

namespace {

// Shorthand for building keys and names in the tests below.
SharedText txt(const char* s) { return SharedText(s); }

// Runs each step through a handle of `root` with a journal of its own, then undoes the journals
// newest first: after each undo the root must be exactly as it was before that step. Finally the
// whole sequence again in one journal, undone at once.
template <class T>
void expect_each_step_undone(T& root, const std::vector<std::function<void(Revertible<T>&)>>& steps) {
    // Copied before any step, to compare against once the single journal is undone.
    const T initial = root;
    // A deque keeps each journal at its address as more are added, so earlier journals stay valid
    // for the undo loop.
    std::deque<Journal> journals;
    std::vector<T> before;
    for (const auto& step : steps) {
        before.push_back(root);
        // Each step gets a new handle on a journal of its own; the handle ends with the loop
        // iteration.
        Revertible<T> h(root, journals.emplace_back().recorder());
        step(h);
    }
    // Newest first: undoing journal k expects the root as it stood after the steps before k, which
    // is what before[k] holds.
    for (std::size_t k = steps.size(); k-- > 0;) {
        journals[k].undo(root);
        EXPECT_EQ(root, before[k]) << "after undoing step " << k;
    }
    Journal journal;
    {
        // One handle serves every step, and the block ends it before the journal is undone.
        Revertible<T> h(root, journal.recorder());
        for (const auto& step : steps) step(h);
    }
    undo_journal(root, journal);
    EXPECT_EQ(root, initial);
    // Undoing must consume the records as well as restore the root.
    EXPECT_TRUE(journal.empty());
}

}  // namespace

// ---- journal ------------------------------------------------------------------------------

TEST(RevertibleJournal, TakeHandsTheRecordsOverAndEndsTheJournal) {
    std::int64_t value = 1;
    Journal journal;
    Revertible<std::int64_t> h(value, journal.recorder());
    h.set(2);
    h.set(3);
    // take moves the two records out and ends this journal. A later append through the same
    // recorder throws InvariantViolation only after the value has been written, which is why value
    // reads 4 below.
    Journal records = journal.take();
    EXPECT_FALSE(records.empty());
    EXPECT_THROW(h.set(4), InvariantViolation);  // changed, but not recorded
    EXPECT_THROW(journal.take(), InvariantViolation);
    EXPECT_EQ(value, 4);
    // The taken records restore 2 and then 1. The oldest record restores 1 whatever the current
    // value is, so the unrecorded 4 is undone too.
    undo_records(value, std::move(records));
    EXPECT_EQ(value, 1);
}

namespace {
// Moves never fail; copying a value marked `explode` does.
struct Fragile {
    explicit Fragile(bool e) : explode(e) {}
    // Copying throws when the source is marked, so any record that copies a marked Fragile fails
    // while it is being appended.
    Fragile(const Fragile& other) : explode(other.explode) {
        if (explode) throw std::runtime_error("append failed");
    }
    Fragile(Fragile&&) noexcept = default;
    Fragile& operator=(Fragile&&) noexcept = default;
    Fragile& operator=(const Fragile&) = default;
    bool explode;
};
}  // namespace

TEST(RevertibleJournal, FailureDuringAppendMakesItUnusable) {
    RevertibleMap<int, Fragile> map;
    map.emplace(1, Fragile(false));
    Journal journal;
    Revertible<RevertibleMap<int, Fragile>> h(map, journal.recorder());
    // The map now holds Fragile(true), which the next exchange must copy into its record.
    h.exchange(1, Fragile(true));                                    // the record copies Fragile(false)
    EXPECT_THROW(h.exchange(1, Fragile(false)), std::runtime_error);  // copying Fragile(true) fails
    // After one failed append, every later append and take throws, even when the values involved
    // would copy without trouble.
    EXPECT_THROW(h.insert(2, Fragile(false)), InvariantViolation);
    EXPECT_THROW(journal.take(), InvariantViolation);
}

namespace {
// Elements of a list replaced in a run, with one record: each item an index and the value it held.
struct ElementPrevious {
    std::size_t index;
    std::int64_t value;
};
// The header's alignment matches the item type. The header holds only the count, and the items are
// reached through record_items.
struct alignas(ElementPrevious) ElementsPrevious {
    using Target = RevertibleVec<std::int64_t>;
    using Item = ElementPrevious;
    // The number of items actually written. undo reads only these, so any room past count is never
    // touched.
    std::size_t count = 0;
    void undo(Target& vec) {
        const Item* items = record_items(this);
        // Items are restored newest first, so an index written twice ends with its oldest value.
        // For example, index 3 saved as 7 and then as 33 is restored to 33 and then to 7.
        for (std::size_t i = count; i-- > 0;) vec.at(items[i].index) = items[i].value;
    }
};
}  // namespace

TEST(RevertibleJournal, ARecordWithRoomUndoesTheItemsWrittenIntoItAmongOtherRecords) {
    // 5000 elements of 7, with the last set to -1, so the change through get_mut(4999) has a
    // distinct value to restore.
    RevertibleVec<std::int64_t> vec(5000, 7);
    vec[4999] = -1;
    const RevertibleVec<std::int64_t> before = vec;
    Journal journal;
    Revertible<RevertibleVec<std::int64_t>> h(vec, journal.recorder());
    h.push(1);
    // Room for every element (far more than the journal's first block), used for every third
    // of the first 3,000; the room past them is never read.
    ElementsPrevious* record = h.recorder().record_room(vec.size(), ElementsPrevious{});
    ASSERT_NE(record, nullptr);
    for (std::size_t i = 0; i < 3000; i += 3) {
        // The old value is saved into the record before the element is overwritten, and count is
        // raised so that undo includes this item.
        record_items(record)[record->count++] = ElementPrevious{i, vec[i]};
        vec[i] = static_cast<std::int64_t>(i) * 11;
    }
    h.push(2);
    h.get_mut(4999)->set(5);
    // Four records: push(1), the record with room, push(2), and the change at index 4999.
    EXPECT_EQ(journal.record_count(), 4u);
    // 2997 is the last multiple of 3 below 3000, so it was changed to 2997 * 11 = 32967 without a
    // record of its own.
    EXPECT_EQ(vec[2997], 2997 * 11);
    undo_journal(vec, journal);
    EXPECT_EQ(vec, before);
    EXPECT_TRUE(journal.empty());
    // A discarding recorder gives no room, so code that writes items must handle a null record.
    EXPECT_EQ(Recorder::discarding().record_room(4, ElementsPrevious{}), nullptr);
}

TEST(RevertibleJournal, ReadsRecordNothingAndUndoOfEmptyJournalChangesNothing) {
    Book book;
    book.accounts.emplace(txt("alice"), Account{.holdings = {{txt("ETH"), 5}}, .name = txt("alice")});
    const Book before = book;
    Journal journal;
    {
        Revertible<Book> h(book, journal.recorder());
        EXPECT_EQ(h->version, 0u);
        auto accounts = h.accounts();
        // Missing keys and indices give empty optionals. erase returns false and remove returns
        // nothing for them, and none of these leaves a record.
        EXPECT_FALSE(accounts.get_mut(txt("bob")).has_value());
        auto alice = accounts.get_mut(txt("alice"));
        ASSERT_TRUE(alice.has_value());
        EXPECT_EQ((*alice)->holdings.at(txt("ETH")), 5);
        EXPECT_FALSE(alice->positions().get_mut(0).has_value());
        EXPECT_FALSE(accounts.erase(txt("bob")));
        EXPECT_FALSE(accounts.remove(txt("bob")).has_value());
    }
    EXPECT_TRUE(journal.empty());
    undo_journal(book, journal);
    EXPECT_EQ(book, before);
}

TEST(RevertibleJournal, AHeldJournalTakesThisThreadsAppendsAndMakesOtherThreadsWait) {
    Book book;
    const Book initial = book;
    Journal journal;
    Revertible<Book> h(book, journal.recorder());
    std::atomic<bool> other_done = false;
    std::thread other;
    {
        // The hold is tied to the recorder's journal for as long as the Hold object lives.
        Journal::Hold hold(h.recorder());
        h.set_version(1);
        {
            Journal::Hold nested(h.recorder());  // does nothing: this thread holds it already
            h.set_version(2);
        }
        h.set_version(3);  // still held after the nested hold ends
        // This thread's append runs while the hold is still active, so it must block until the
        // outer hold ends.
        other = std::thread([&] {
            h.set_version(10);
            other_done = true;
        });
        // The sleep gives the other thread time to reach its append; if the append did not wait,
        // other_done would most likely be set by the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(other_done.load());  // its append waits for the hold to end
    }
    other.join();
    EXPECT_TRUE(other_done.load());
    // The other thread's write happens after this thread's 3, so 10 is the last value.
    EXPECT_EQ(book.version, 10u);
    {
        Journal::Hold hold(h.recorder());  // taken again once released
        // A later hold works once the earlier one has been released.
        h.set_version(11);
    }
    {
        Journal::Hold none(kelvara::revertible::Recorder::discarding());  // a discarding recorder holds nothing
        // Even under that hold, this set still records into the handle's journal.
        h.set_version(12);
    }
    // The records for 1, 2, 3, 10, 11 and 12, undone newest first, bring the version back to 0.
    journal.undo(book);
    EXPECT_EQ(book, initial);
    EXPECT_TRUE(journal.empty());
}

TEST(RevertibleJournal, BufferIsReusedAcrossTransactions) {
    // Entries that exist, changed through their handles: the structure allocates nothing, so every
    // allocation would be the journal's.
    Book book;
    // Three accounts with 20 holdings each, all created before the journal exists, so the
    // transactions below only change values under existing keys.
    for (const char* name : {"alice", "bob", "carol"}) {
        Account account{.name = txt(name)};
        for (int t = 0; t < 20; ++t) {
            std::string token = "T";
            token += std::to_string(t);
            account.holdings[SharedText(token)] = t;
        }
        book.accounts.emplace(txt(name), std::move(account));
    }
    const Book initial = book;
    const SharedText names[] = {txt("alice"), txt("bob"), txt("carol")};
    Journal journal;
    // One transaction is a version change plus 50 rounds of 3 accounts of 20 holdings, 3000 entry
    // changes in all. Committing clears the records and rolling back undoes them, and either way
    // the journal ends empty.
    auto transaction = [&](bool commit) {
        Revertible<Book> h(book, journal.recorder());
        h.set_version(h->version + 1);
        auto accounts = h.accounts();
        for (int round = 0; round < 50; ++round) {
            for (const SharedText& name : names) {
                auto holdings = accounts.get_mut(name)->holdings();
                // Keys come from the read view and values are changed through handles, so no entry
                // is added or removed during the loop.
                for (auto& [token, amount] : holdings.get()) {
                    holdings.get_mut(token)->set(amount + round);
                }
            }
        }
        if (commit) {
            journal.clear();
        } else {
            journal.undo(book);
        }
    };
    transaction(false);  // grows the buffer
    EXPECT_EQ(book, initial);
    // The capacity reached by the first rollback must stay the same across all later transactions.
    const std::size_t capacity = journal.capacity();
    EXPECT_GT(capacity, 0u);
    for (int tx = 0; tx < 20; ++tx) {
        const std::uint64_t before = kelvara::bench::allocations();
        // Even transactions commit and odd ones roll back. After a commit the book keeps the
        // raised values, but later transactions still change only existing entries.
        transaction(tx % 2 == 0);
        EXPECT_EQ(kelvara::bench::allocations(), before) << "transaction " << tx;
        EXPECT_EQ(journal.capacity(), capacity);
        EXPECT_TRUE(journal.empty());
    }
}

namespace rvtest_counted {
// Counts its live instances.
struct Counted {
    // Copies and moves each add one and each destructor takes one away, so live counts every
    // constructed object not yet destroyed, moved-from ones included.
    static inline int live = 0;
    int v = 0;
    explicit Counted(int x = 0) : v(x) { ++live; }
    Counted(const Counted& o) : v(o.v) { ++live; }
    Counted(Counted&& o) noexcept : v(o.v) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() { --live; }
    bool operator==(const Counted&) const = default;
};
KELVARA_REVERTIBLE_PLAIN(Counted);
}  // namespace rvtest_counted
using rvtest_counted::Counted;

TEST(RevertibleJournal, EndingAJournalDestroysWhatItsRecordsOwn) {
    RevertibleMap<std::string, RevertibleVec<Counted>> map;
    map["long key that owns its storage"] = {Counted(1), Counted(2)};
    // Taken once the setup expression is done, when the map's list holds all live Counted values.
    const int held = Counted::live;
    for (int end = 0; end < 3; ++end) {
        {
            Journal journal;
            {
                Revertible<RevertibleMap<std::string, RevertibleVec<Counted>>> h(map, journal.recorder());
                // The list goes [1,2] to [5,2] (set), to [5,2,6] (push), to [2,6] (erase). Its
                // records hold Counted(1) and Counted(5), and the insert and erase under the
                // second key leave records holding the list {7}.
                auto list = h.get_mut("long key that owns its storage");
                list->get_mut(0)->set(Counted(5));
                list->push(Counted(6));
                list->erase(0);
                h.insert("another key long enough to own storage", {Counted(7)});
                h.erase("another key long enough to own storage");
            }
            // These are the three ways a journal's records end: clear, undo, or destruction at the
            // closing brace. Each must destroy the Counted values the records hold.
            if (end == 0) journal.clear();
            if (end == 1) journal.undo(map);
            // end == 2: the journal is destroyed with its records
        }
        if (end == 1) {
            // Only undo brings back [1,2]. After clear or destruction the map keeps the changed
            // list [2,6].
            EXPECT_EQ(map.at("long key that owns its storage"), (RevertibleVec<Counted>{Counted(1), Counted(2)}));
        }
        int in_map = 0;
        for (const auto& [key, list] : map) in_map += static_cast<int>(list.size());
        // Any Counted still held by a discarded record would make live exceed the count in the
        // map.
        EXPECT_EQ(Counted::live, in_map) << "end " << end;
        // Rebuilding the map lets each round start from the same state and the same live count.
        map.clear();
        map["long key that owns its storage"] = {Counted(1), Counted(2)};
        EXPECT_EQ(Counted::live, held);
    }
}

namespace rvtest_counted {
// A plain value aligned more strictly than the default.
struct alignas(32) Wide {
    std::uint64_t limbs[4] = {};
    bool operator==(const Wide&) const = default;
};
KELVARA_REVERTIBLE_PLAIN(Wide);
}  // namespace rvtest_counted

TEST(RevertibleJournal, RecordsOfOverAlignedValues) {
    using rvtest_counted::Wide;
    RevertibleMap<int, Wide> map{{1, Wide{{1, 2, 3, 4}}}};
    const RevertibleMap<int, Wide> before = map;
    Journal journal;
    Revertible<RevertibleMap<int, Wide>> h(map, journal.recorder());
    for (std::uint64_t i = 0; i < 100; ++i) {
        h.get_mut(1)->set(Wide{{i, i, i, i}});  // records of varied sizes before the next one
        // Keys 2 to 8 are first inserted and later replaced as i % 7 repeats, so records of
        // several shapes and sizes sit between the over-aligned values.
        h.insert(static_cast<int>(i % 7) + 2, Wide{{i, 0, 0, 0}});
    }
    undo_journal(map, journal);
    EXPECT_EQ(map, before);
}

// ---- plain values ---------------------------------------------------------------------------

template <class T>
class RevertiblePlain : public ::testing::Test {};
using PlainTypes = ::testing::Types<std::int64_t, double, SharedText, std::string>;
TYPED_TEST_SUITE(RevertiblePlain, PlainTypes);

template <class T>
T plain(int n) {
    // Arithmetic types convert the number, and the text types are built from its decimal digits,
    // so plain<std::string>(2) is "2".
    if constexpr (std::is_arithmetic_v<T>) {
        return static_cast<T>(n);
    } else {
        return T(std::to_string(n));
    }
}

TYPED_TEST(RevertiblePlain, ChangedTwiceUndoRestoresTheFirstValue) {
    TypeParam value = plain<TypeParam>(1);
    // Step 1 sets 2 and step 2 checks it before setting 3, so undoing step 2 must give back 2 and
    // undoing both must give back 1.
    expect_each_step_undone<TypeParam>(value, {[](auto& h) { h.set(plain<TypeParam>(2)); },
                                               [](auto& h) {
                                                   EXPECT_EQ(*h, plain<TypeParam>(2));
                                                   h.set(plain<TypeParam>(3));
                                               }});
    EXPECT_EQ(value, plain<TypeParam>(1));
}

// ---- maps (both flavours) -------------------------------------------------------------------

template <class M>
class RevertibleMaps : public ::testing::Test {};
using MapTypes = ::testing::Types<RevertibleMap<SharedText, std::int64_t>, RevertibleOrderedMap<SharedText, std::int64_t>>;
TYPED_TEST_SUITE(RevertibleMaps, MapTypes);

TYPED_TEST(RevertibleMaps, WorkedSequenceInsertModifyRemoveUndoesToAbsent) {
    TypeParam map;
    // The key is absent, then 10, then 20, then removed again, and each undo must step back one of
    // those states.
    expect_each_step_undone<TypeParam>(map, {[](auto& h) { h.insert(txt("k"), 10); },
                                             [](auto& h) { h.get_mut(txt("k"))->set(20); },
                                             [](auto& h) { EXPECT_EQ(h.remove(txt("k")), 20); }});
    EXPECT_FALSE(map.contains(txt("k")));
}

TYPED_TEST(RevertibleMaps, ExistingEntriesRemovedOrReplacedComeBack) {
    TypeParam map{{txt("a"), 1}, {txt("b"), 2}, {txt("c"), 3}};
    const TypeParam original = map;
    // Starting from {a:1, b:2, c:3}, erasing a leaves {b:2, c:3}. exchange on b returns the old 2.
    // exchange on the absent d returns nullopt and inserts d. insert on the existing c replaces
    // its value.
    expect_each_step_undone<TypeParam>(map, {[](auto& h) { EXPECT_TRUE(h.erase(txt("a"))); },
                                             [](auto& h) { EXPECT_EQ(h.exchange(txt("b"), 20), 2); },
                                             [](auto& h) { EXPECT_EQ(h.exchange(txt("d"), 4), std::nullopt); },
                                             [](auto& h) {
                                                 h.insert(txt("c"), 30);
                                                 EXPECT_EQ(*h, (TypeParam{{txt("b"), 20}, {txt("c"), 30}, {txt("d"), 4}}));
                                             }});
    EXPECT_EQ(map, original);
}

TYPED_TEST(RevertibleMaps, UndoPreconditions) {
    // Undoing the insertion of a key that is absent again is no error.
    TypeParam map{{txt("a"), 1}};
    Journal journal;
    // A temporary handle records the insertion, and the entry is then erased straight on the map,
    // without a record.
    Revertible<TypeParam>(map, journal.recorder()).insert(txt("new"), 2);
    map.erase(txt("new"));
    undo_journal(map, journal);
    EXPECT_EQ(map, (TypeParam{{txt("a"), 1}}));
    // Undoing a change inside an entry whose key is gone is a broken invariant.
    Revertible<TypeParam>(map, journal.recorder()).get_mut(txt("a"))->set(5);
    map.erase(txt("a"));
    // The record for the change inside "a" cannot find its entry once "a" has been erased without
    // a record.
    EXPECT_THROW(undo_journal(map, journal), InvariantViolation);
}

TEST(RevertibleMaps, ChangesUnderEqualKeysInOneJournalUndoWhileEntriesComeAndGo) {
    // Consecutive records under equal keys, entries removed and made again in between (possibly at
    // other addresses), and an equal outer key with another inner key.
    using Inner = RevertibleMap<std::string, std::int64_t>;
    using Outer = RevertibleMap<std::string, Inner>;
    const std::string outer = "outer key long enough to own storage";
    const std::string inner = "inner key long enough to own storage";
    Outer map{{outer, Inner{{inner, 1}}}};
    const Outer before = map;
    Journal journal;
    {
        Revertible<Outer> h(map, journal.recorder());
        // Handles are taken again for every step, so each record finds its entry by key when
        // undone, even after the entry has been erased and inserted again.
        h.get_mut(outer)->get_mut(inner)->set(2);
        h.get_mut(outer)->get_mut(inner)->set(3);
        h.get_mut(outer)->erase(inner);
        h.get_mut(outer)->insert(inner, 4);
        h.get_mut(outer)->get_mut(inner)->set(5);
        h.erase(outer);
        // The outer entry is rebuilt holding the same inner key plus "other", so later records
        // name an equal outer key paired with either inner key.
        h.insert(outer, Inner{{inner, 6}, {"other", 7}});
        h.get_mut(outer)->get_mut("other")->set(8);
        h.get_mut(outer)->get_mut(inner)->set(9);
        EXPECT_EQ(map, (Outer{{outer, Inner{{inner, 9}, {"other", 8}}}}));
    }
    undo_journal(map, journal);
    EXPECT_EQ(map, before);
}

// ---- lists ----------------------------------------------------------------------------------

TEST(RevertibleVecs, WorkedSequencePushPushRemoveUndoesToEmpty) {
    RevertibleVec<std::string> vec;
    using H = Revertible<RevertibleVec<std::string>>;
    expect_each_step_undone<RevertibleVec<std::string>>(vec, {[](H& h) { h.push("a"); }, [](H& h) { h.push("b"); },
                                                              [](H& h) {
                                                                  EXPECT_EQ(h.remove(0), "a");
                                                                  EXPECT_EQ(*h, (RevertibleVec<std::string>{"b"}));
                                                              }});
    EXPECT_TRUE(vec.empty());
}

TEST(RevertibleVecs, ElementInsertedInTheMiddleAndModifiedIsRemovedByUndo) {
    RevertibleVec<std::string> vec{"x", "y", "z"};
    Journal journal;
    Revertible<RevertibleVec<std::string>> h(vec, journal.recorder());
    // [x,y,z] becomes [x,new,y,z]; the set makes it [x,changed,y,z]; erase(3) drops z.
    h.insert(1, "new");
    h.get_mut(1)->set("changed");
    h.erase(3);
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"x", "changed", "y"}));
    undo_journal(vec, journal);
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"x", "y", "z"}));
}

TEST(RevertibleVecs, OutOfRangeIndicesAreBrokenInvariants) {
    using Vec = RevertibleVec<std::string>;
    Vec vec{"a", "b"};
    Revertible<Vec> h(vec, Recorder::discarding());
    // get_mut past the end yields an empty optional, but insert needs an index of at most size (2
    // here would append) and erase needs one below size, so both throw.
    EXPECT_FALSE(h.get_mut(2).has_value());
    EXPECT_THROW(h.insert(3, "c"), InvariantViolation);
    EXPECT_THROW(h.erase(2), InvariantViolation);
    EXPECT_EQ(vec, (Vec{"a", "b"}));

    // A record undone on a list shortened behind the journal's back: a change inside element 1,
    // the insertion at 1, the removal at 2 (the list then emptied).
    struct Case {
        const char* name;
        std::function<void(Revertible<Vec>&)> change;
        std::size_t keep;
    };
    // keep is chosen so the undo lacks its index. The element change needs index 1 and the list is
    // cut to 1. Undoing the insertion removes index 1 and the list is cut to 1. Undoing the
    // removal reinserts at 1, which needs length 1, and the list is emptied.
    const Case cases[] = {
        {"element change", [](Revertible<Vec>& v) { v.get_mut(1)->set("m"); }, 1},
        {"insertion", [](Revertible<Vec>& v) { v.insert(1, "i"); }, 1},
        {"removal", [](Revertible<Vec>& v) { v.erase(1); }, 0},
    };
    for (const Case& c : cases) {
        Vec list{"a", "b"};
        Journal journal;
        Revertible<Vec> lh(list, journal.recorder());
        c.change(lh);
        // The resize goes straight to the list, bypassing the handle, so the journal does not know
        // of it.
        list.resize(c.keep);
        EXPECT_THROW(undo_journal(list, journal), InvariantViolation) << c.name;
    }
}

// ---- records ----------------------------------------------------------------------------------

TEST(RevertibleRecords, ChangeTypesAndRevertibleValues) {
    // A record's change type is its generated Change struct, which derives from Changes of the
    // record.
    static_assert(std::is_same_v<ChangeOf<Position>, PositionChange>);
    static_assert(std::is_base_of_v<Changes<Position>, PositionChange>);
    // Unbounded is neither opted in as plain nor declared as a record, so a field of that type can
    // only be set whole, as with set_liquidity.
    static_assert(!RevertibleValue<Unbounded>);
    // A plain value serves as its own change type, unlike the records and containers.
    static_assert(std::is_same_v<ChangeOf<rvtest::Addr>, rvtest::Addr>);  // plain by opt-in
    static_assert(std::is_same_v<ChangeOf<RevertibleVec<Position>>, Changes<RevertibleVec<Position>>>);
    SUCCEED();
}

TEST(RevertibleRecords, FieldHandlesAndFieldSetters) {
    Position pos{.token_id = 7, .liquidity = {"100"}, .pool_name = txt("pool")};
    const Position original = pos;
    using H = Revertible<Position>;
    // Each kind of field access is one step, namely handle set, setter, field<> and set_fields.
    // The last step changes tick_lower twice, by setter and then by set_fields, and each change
    // must undo on its own.
    expect_each_step_undone<Position>(pos, {[](H& h) { h.token_id().set(8); }, [](H& h) { h.set_tick_lower(-5); },
                                            [](H& h) { h.set_liquidity(Unbounded{"200"}); },
                                            [](H& h) { h.memo().push(1); },
                                            [](H& h) { h.field<&Position::pool_name>().set(txt("other")); },
                                            [](H& h) { h.set_memo({4, 5}); },
                                            [](H& h) {
                                                h.set_fields<&Position::pool_name, &Position::tick_lower,
                                                             &Position::memo>(txt("both"), 11, {6});
                                            },
                                            [](H& h) {
                                                h.set_tick_lower(12);
                                                h.set_fields<&Position::tick_lower, &Position::liquidity>(
                                                    13, Unbounded{"300"});
                                            }});
    EXPECT_EQ(pos, original);
}

TEST(RevertibleRecords, ReplacingTheRecordThenAFieldUndoesTheFieldFirst) {
    TokenInfo token{txt("Ether"), txt("ETH"), 18};
    using H = Revertible<TokenInfo>;
    // Undoing step 2 must restore the name "Wrapped" set by step 1, and only then does undoing
    // step 1 restore the Ether record.
    expect_each_step_undone<TokenInfo>(token, {[](H& h) { h.set(TokenInfo{txt("Wrapped"), txt("WETH"), 18}); },
                                               [](H& h) { h.name().set(txt("Renamed")); }});
    EXPECT_EQ(token, (TokenInfo{txt("Ether"), txt("ETH"), 18}));
}

TEST(RevertibleRecords, NestedChangesAreUndoneOnTheRootAndPartHandlesOutliveTheirParents) {
    Book book;
    book.accounts.emplace(txt("alice"), Account{.positions = {Position{.token_id = 1}}});
    const Book before = book;
    Journal journal;
    {
        Revertible<Book> h(book, journal.recorder());
        // Every handle on the way is a temporary, gone before `memo` is used.
        auto memo = h.accounts().get_mut(txt("alice"))->positions().get_mut(0)->memo();
        // memo goes [] to [9] to [9,10]. notes gains key 3 with ["n"], whose element 0 then
        // becomes "m".
        memo.insert(0, 9);
        memo.push(10);
        h.accounts().get_mut(txt("alice"))->notes().insert(3, {"n"});
        h.accounts().get_mut(txt("alice"))->notes().get_mut(3)->get_mut(0)->set("m");
    }
    EXPECT_EQ(book.accounts.at(txt("alice")).positions[0].memo, (RevertibleVec<std::uint8_t>{9, 10}));
    undo_journal(book, journal);
    EXPECT_EQ(book, before);
}

// ---- type-erased changes and the empty state --------------------------------------------------

TEST(RevertibleAnyChange, EmptyStateAcceptsItsOwnChangeOnly) {
    EmptyState state;
    EXPECT_EQ(state.debug_text(), "EmptyState");
    EXPECT_EQ(EmptyState::registered_name, "EmptyState");
    // clone of the empty state compares equal to a default-made one.
    EXPECT_EQ(state.clone(), EmptyState{});
    AnyChange own{EmptyStateChange{}};
    EXPECT_EQ(own.type_name(), "simulator::empty_state::EmptyStateChange");
    // Reverting its own change type is accepted and leaves the state unchanged.
    state.revert(std::move(own));
    EXPECT_EQ(state, EmptyState{});
    try {
        // A boxed change of any other type makes revert throw InvariantViolation; the message
        // names the expected type.
        state.revert(AnyChange{std::int64_t{5}});
        FAIL() << "a foreign change was accepted";
    } catch (const InvariantViolation& e) {
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: failed to revert, expected change of type "
                     "simulator::empty_state::EmptyStateChange, this should be unreachable, there is a big "
                     "problem somewhere");
    }
}

TEST(RevertibleAnyChange, BoxedChangesOfAStateAreRevertedByTheStateOnly) {
    Account state{.holdings = {{txt("ETH"), 1}}};
    const Account before = state;
    Journal journal;
    Revertible<Account> h(state, journal.recorder());
    h.holdings().get_mut(txt("ETH"))->set(2);
    h.holdings().insert(txt("DAI"), 3);
    h.set_name(txt("pool"));

    // take moves the three records out of the journal into an AccountChange, which the AnyChange
    // then boxes.
    AnyChange change{AccountChange(journal.take())};
    EXPECT_TRUE(change.holds<AccountChange>());
    EXPECT_EQ(change.type_name(), "rvtest::AccountChange");
    // dyn_revert unboxes the AccountChange and undoes its records on the account, restoring ETH to
    // 1, removing DAI and restoring the old name.
    dyn_revert(state, std::move(change));
    EXPECT_EQ(state, before);

    try {
        // A foreign change type throws before anything is undone, so the state stays equal to
        // before.
        dyn_revert(state, AnyChange{EmptyStateChange{}});
        FAIL() << "a foreign change was accepted";
    } catch (const InvariantViolation& e) {
        EXPECT_NE(std::string(e.what()).find("expected change of type rvtest::AccountChange, "), std::string::npos);
    }
    EXPECT_EQ(state, before);
}
