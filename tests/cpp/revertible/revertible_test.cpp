#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "records.hpp"
#include "revertible/empty_state.hpp"
#include "revertible/revertible.hpp"
#include "support/invariant.hpp"

using namespace kelvara::revertible;
using kelvara::InvariantViolation;
using kelvara::SharedText;
using rvtest::Account;
using rvtest::AccountChange;
using rvtest::Book;
using rvtest::BookChange;
using rvtest::Position;
using rvtest::PositionChange;
using rvtest::TokenInfo;
using rvtest::TokenInfoChange;
using rvtest::Unbounded;

namespace {

SharedText txt(const char* s) { return SharedText(s); }

// The state of `root` before each recorded change, checked while undoing newest first.
template <class T>
void expect_undo_walks_back(T& root, std::vector<ChangeOf<T>> records, const std::vector<T>& before_each) {
    ASSERT_EQ(records.size(), before_each.size());
    for (std::size_t k = records.size(); k-- > 0;) {
        undo(root, std::move(records[k]));
        EXPECT_EQ(root, before_each[k]) << "after undoing record " << k;
    }
}

}  // namespace

// ---- journal ------------------------------------------------------------------------------

TEST(RevertibleJournal, RecordsInOrderAndTakeEndsTheJournal) {
    Journal<int> journal;
    auto recorder = journal.recorder();
    auto copy = recorder;  // shared, not consumed
    recorder(1);
    copy(2);
    journal.record(3);
    EXPECT_EQ(journal.take(), (std::vector<int>{1, 2, 3}));
    EXPECT_THROW(journal.record(4), InvariantViolation);
    EXPECT_THROW(journal.take(), InvariantViolation);
}

namespace {
struct Fragile {
    explicit Fragile(bool e) : explode(e) {}
    Fragile(Fragile&& other) : explode(other.explode) {
        if (explode) throw std::runtime_error("append failed");
    }
    Fragile& operator=(Fragile&&) = default;
    bool explode;
};
}  // namespace

TEST(RevertibleJournal, FailureDuringAppendMakesItUnusable) {
    Journal<Fragile> journal;
    journal.record(Fragile(false));
    EXPECT_THROW(journal.record(Fragile(true)), std::runtime_error);
    EXPECT_THROW(journal.record(Fragile(false)), InvariantViolation);
    EXPECT_THROW(journal.take(), InvariantViolation);
}

TEST(RevertibleJournal, ReadsRecordNothingAndUndoOfEmptyJournalChangesNothing) {
    Book book;
    book.accounts.emplace(txt("alice"), Account{.holdings = {{txt("ETH"), 5}}, .name = txt("alice")});
    const Book before = book;
    Journal<BookChange> journal;
    {
        Revertible<Book> h(book, journal.recorder());
        EXPECT_EQ(h->version, 0u);
        auto accounts = h.accounts();
        EXPECT_FALSE(accounts.get_mut(txt("bob")).has_value());
        auto alice = accounts.get_mut(txt("alice"));
        ASSERT_TRUE(alice.has_value());
        EXPECT_EQ((*alice)->holdings.at(txt("ETH")), 5);
        EXPECT_FALSE(alice->positions().get_mut(0).has_value());
        EXPECT_FALSE(accounts.erase(txt("bob")));
        EXPECT_FALSE(accounts.remove(txt("bob")).has_value());
    }
    auto records = journal.take();
    EXPECT_TRUE(records.empty());
    undo_records(book, std::move(records));
    EXPECT_EQ(book, before);
}

// ---- plain values ---------------------------------------------------------------------------

template <class T>
class RevertiblePlain : public ::testing::Test {};
using PlainTypes = ::testing::Types<std::int64_t, double, SharedText, std::string>;
TYPED_TEST_SUITE(RevertiblePlain, PlainTypes);

template <class T>
T plain(int n) {
    if constexpr (std::is_arithmetic_v<T>) {
        return static_cast<T>(n);
    } else {
        return T(std::to_string(n));
    }
}

TYPED_TEST(RevertiblePlain, ChangedTwiceGivesTwoRecordsAndUndoRestoresTheFirstValue) {
    TypeParam value = plain<TypeParam>(1);
    Journal<TypeParam> journal;
    Revertible<TypeParam> h(value, journal.recorder());
    h.set(plain<TypeParam>(2));
    h.set(plain<TypeParam>(3));
    EXPECT_EQ(*h, plain<TypeParam>(3));
    auto records = journal.take();
    EXPECT_EQ(records, (std::vector<TypeParam>{plain<TypeParam>(1), plain<TypeParam>(2)}));
    undo_records(value, std::move(records));
    EXPECT_EQ(value, plain<TypeParam>(1));
}

// ---- maps (both flavours) -------------------------------------------------------------------

template <class M>
class RevertibleMaps : public ::testing::Test {};
using MapTypes = ::testing::Types<RevertibleMap<SharedText, std::int64_t>, RevertibleOrderedMap<SharedText, std::int64_t>>;
TYPED_TEST_SUITE(RevertibleMaps, MapTypes);

TYPED_TEST(RevertibleMaps, WorkedSequenceInsertModifyRemoveUndoesToAbsent) {
    using Change = MapChange<SharedText, std::int64_t>;
    TypeParam map;
    Journal<Change> journal;
    Revertible<TypeParam> h(map, journal.recorder());
    std::vector<TypeParam> before;
    before.push_back(map);
    h.insert(txt("k"), 10);  // A
    before.push_back(map);
    h.get_mut(txt("k"))->set(20);  // B
    before.push_back(map);
    EXPECT_EQ(h.remove(txt("k")), 20);

    auto records = journal.take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], Change(Change::Set{txt("k"), std::nullopt}));
    EXPECT_EQ(records[1], Change(Change::Modify{txt("k"), 10}));
    EXPECT_EQ(records[2], Change(Change::Set{txt("k"), 20}));
    expect_undo_walks_back(map, std::move(records), before);
    EXPECT_FALSE(map.contains(txt("k")));
}

TYPED_TEST(RevertibleMaps, ExistingEntriesRemovedOrReplacedComeBack) {
    using Change = MapChange<SharedText, std::int64_t>;
    TypeParam map{{txt("a"), 1}, {txt("b"), 2}, {txt("c"), 3}};
    const TypeParam original = map;
    Journal<Change> journal;
    Revertible<TypeParam> h(map, journal.recorder());
    EXPECT_TRUE(h.erase(txt("a")));
    EXPECT_EQ(h.exchange(txt("b"), 20), 2);  // previous handed back
    EXPECT_EQ(h.exchange(txt("d"), 4), std::nullopt);
    h.insert(txt("c"), 30);
    EXPECT_EQ(map, (TypeParam{{txt("b"), 20}, {txt("c"), 30}, {txt("d"), 4}}));

    auto records = journal.take();
    EXPECT_EQ(records[1], Change(Change::Set{txt("b"), 2}));  // the record keeps its own copy
    EXPECT_EQ(records[3], Change(Change::Set{txt("c"), 3}));
    undo_records(map, std::move(records));
    EXPECT_EQ(map, original);
}

TYPED_TEST(RevertibleMaps, UndoPreconditions) {
    using Change = MapChange<SharedText, std::int64_t>;
    TypeParam map{{txt("a"), 1}};
    undo(map, Change(Change::Set{txt("absent"), std::nullopt}));  // a missing key is no error
    EXPECT_EQ(map, (TypeParam{{txt("a"), 1}}));
    EXPECT_THROW(undo(map, Change(Change::Modify{txt("absent"), 5})), InvariantViolation);
}

TEST(RevertibleMaps, KeysOfSharedTextAreSharedNotCopied) {
    RevertibleMap<SharedText, std::int64_t> map;
    Journal<MapChange<SharedText, std::int64_t>> journal;
    Revertible<RevertibleMap<SharedText, std::int64_t>> h(map, journal.recorder());
    SharedText key("token");
    h.insert(key, 1);
    h.get_mut(key)->set(2);
    auto records = journal.take();
    EXPECT_TRUE(std::get<0>(records[1]).key.same_storage(map.begin()->first));
}

// ---- lists ----------------------------------------------------------------------------------

TEST(RevertibleVecs, WorkedSequencePushPushRemoveUndoesToEmpty) {
    using Change = VecChange<std::string>;
    RevertibleVec<std::string> vec;
    Journal<Change> journal;
    Revertible<RevertibleVec<std::string>> h(vec, journal.recorder());
    h.push("a");
    h.push("b");
    EXPECT_EQ(h.remove(0), "a");
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"b"}));

    auto records = journal.take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], Change(VecInsert{0}));
    EXPECT_EQ(records[1], Change(VecInsert{1}));
    EXPECT_EQ(records[2], Change(Change::Remove{0, "a"}));
    expect_undo_walks_back(vec, std::move(records),
                           {RevertibleVec<std::string>{}, {"a"}, {"a", "b"}});
}

TEST(RevertibleVecs, ElementInsertedInTheMiddleAndModifiedIsRemovedByUndo) {
    RevertibleVec<std::string> vec{"x", "y", "z"};
    Journal<VecChange<std::string>> journal;
    Revertible<RevertibleVec<std::string>> h(vec, journal.recorder());
    h.insert(1, "new");
    h.get_mut(1)->set("changed");
    h.erase(3);
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"x", "changed", "y"}));
    undo_journal(vec, journal);
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"x", "y", "z"}));
}

TEST(RevertibleVecs, OutOfRangeIndicesAreBrokenInvariants) {
    using Change = VecChange<std::string>;
    RevertibleVec<std::string> vec{"a", "b"};
    Revertible<RevertibleVec<std::string>> h(vec, Recorder<Change>::discarding());
    EXPECT_FALSE(h.get_mut(2).has_value());
    EXPECT_THROW(h.insert(3, "c"), InvariantViolation);
    EXPECT_THROW(h.erase(2), InvariantViolation);

    const std::vector<Change> broken = {Change(Change::Modify{2, "m"}), Change(Change::Remove{3, "r"}),
                                        Change(VecInsert{2})};
    for (const auto& change : broken) {
        auto copy = change;
        EXPECT_THROW(undo(vec, std::move(copy)), InvariantViolation) << "kind " << change.index();
    }
    EXPECT_EQ(vec, (RevertibleVec<std::string>{"a", "b"}));
}

// ---- records ----------------------------------------------------------------------------------

TEST(RevertibleRecords, KindsFollowDeclarationOrderAndSkipNonRevertibleFieldChanges) {
    using TokenKinds = std::variant<TokenInfoChange::Set, TokenInfoChange::Name, TokenInfoChange::NameSet,
                                    TokenInfoChange::Symbol, TokenInfoChange::SymbolSet, TokenInfoChange::Decimals,
                                    TokenInfoChange::DecimalsSet>;
    static_assert(std::is_same_v<TokenInfoChange::Variant, TokenKinds>);
    // Position::liquidity is not a revertible value: it has only PositionChange::LiquiditySet.
    using PositionKinds =
        std::variant<PositionChange::Set, PositionChange::TokenId, PositionChange::TokenIdSet,
                     PositionChange::TickLower, PositionChange::TickLowerSet, PositionChange::LiquiditySet,
                     PositionChange::PoolName, PositionChange::PoolNameSet, PositionChange::Memo,
                     PositionChange::MemoSet>;
    static_assert(std::is_same_v<PositionChange::Variant, PositionKinds>);
    static_assert(BookChange::kind_count == 7 && AccountChange::kind_count == 11);
    static_assert(std::is_same_v<ChangeOf<Position>, PositionChange>);
    static_assert(!RevertibleValue<Unbounded>);
    static_assert(std::is_same_v<ChangeOf<rvtest::Addr>, rvtest::Addr>);  // plain by opt-in
    static_assert(std::is_same_v<decltype(AccountChange::Tokens::change), MapChange<SharedText, TokenInfo>>);
    static_assert(std::is_same_v<decltype(AccountChange::Positions::change), VecChange<Position>>);
    static_assert(std::is_same_v<decltype(TokenInfoChange::Name::change), SharedText>);
    SUCCEED();
}

TEST(RevertibleRecords, FieldHandlesWrapIntoFieldChangeAndFieldSettersRecordFieldSet) {
    Position pos{.token_id = 7, .liquidity = {"100"}, .pool_name = txt("pool")};
    Journal<PositionChange> journal;
    Revertible<Position> h(pos, journal.recorder());
    h.token_id().set(8);
    h.set_tick_lower(-5);
    h.set_liquidity(Unbounded{"200"});
    h.memo().push(1);
    h.field<&Position::pool_name>().set(txt("other"));

    auto records = journal.take();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], PositionChange(PositionChange::TokenId{7}));
    EXPECT_EQ(records[1], PositionChange(PositionChange::TickLowerSet{0}));
    EXPECT_EQ(records[2], PositionChange(PositionChange::LiquiditySet{Unbounded{"100"}}));
    EXPECT_EQ(records[3], PositionChange(PositionChange::Memo{VecChange<std::uint8_t>(VecInsert{0})}));
    EXPECT_EQ(records[4], PositionChange(PositionChange::PoolName{txt("pool")}));
    undo_records(pos, std::move(records));
    EXPECT_EQ(pos, (Position{.token_id = 7, .liquidity = {"100"}, .pool_name = txt("pool")}));
}

TEST(RevertibleRecords, ReplacingTheRecordThenAFieldUndoesTheFieldFirst) {
    TokenInfo token{txt("Ether"), txt("ETH"), 18};
    const TokenInfo replacement{txt("Wrapped"), txt("WETH"), 18};
    Journal<TokenInfoChange> journal;
    Revertible<TokenInfo> h(token, journal.recorder());
    h.set(replacement);
    h.name().set(txt("Renamed"));
    auto records = journal.take();
    EXPECT_EQ(records[0], TokenInfoChange(TokenInfoChange::Set{TokenInfo{txt("Ether"), txt("ETH"), 18}}));
    expect_undo_walks_back(token, std::move(records), {TokenInfo{txt("Ether"), txt("ETH"), 18}, replacement});
}

TEST(RevertibleRecords, NestedChangesReachTheRootAsOneRecordOfTheRoot) {
    Book book;
    book.accounts.emplace(txt("alice"), Account{.positions = {Position{.token_id = 1}}});
    const Book before = book;
    Journal<BookChange> journal;
    Revertible<Book> h(book, journal.recorder());
    h.accounts().get_mut(txt("alice"))->positions().get_mut(0)->memo().insert(0, 9);

    auto records = journal.take();
    ASSERT_EQ(records.size(), 1u);
    const auto* accounts = std::get_if<BookChange::Accounts>(&records[0]);
    ASSERT_NE(accounts, nullptr);
    const auto& entry = std::get<MapChange<SharedText, Account>::Modify>(accounts->change);
    EXPECT_EQ(entry.key, txt("alice"));
    const auto& positions = std::get<AccountChange::Positions>(entry.change);
    const auto& element = std::get<VecChange<Position>::Modify>(positions.change);
    EXPECT_EQ(element.index, 0u);
    const auto& memo = std::get<PositionChange::Memo>(element.change);
    EXPECT_EQ(memo.change, VecChange<std::uint8_t>(VecInsert{0}));
    undo_records(book, std::move(records));
    EXPECT_EQ(book, before);
}

// ---- type-erased changes and the empty state --------------------------------------------------

TEST(RevertibleAnyChange, EmptyStateAcceptsItsOwnChangeOnly) {
    EmptyState state;
    EXPECT_EQ(state.debug_text(), "EmptyState");
    EXPECT_EQ(EmptyState::registered_name, "EmptyState");
    EXPECT_EQ(state.clone(), EmptyState{});
    AnyChange own{EmptyStateChange{}};
    EXPECT_EQ(own.type_name(), "simulator::empty_state::EmptyStateChange");
    state.revert(std::move(own));
    EXPECT_EQ(state, EmptyState{});
    try {
        state.revert(AnyChange{std::int64_t{5}});
        FAIL() << "a foreign change was accepted";
    } catch (const InvariantViolation& e) {
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: failed to revert, expected change of type "
                     "simulator::empty_state::EmptyStateChange, this should be unreachable, there is a big "
                     "problem somewhere");
    }
}

TEST(RevertibleAnyChange, StateRecordingThroughAnyChangeIsRevertedNewestFirst) {
    // A protocol state is reached through a handle whose records are boxed changes.
    Account state{.holdings = {{txt("ETH"), 1}}};
    const Account before = state;
    Journal<AnyChange> journal;
    Revertible<Account> h(state, Recorder<AccountChange>::wrapping(journal.recorder(), box_change<AccountChange>));
    h.holdings().get_mut(txt("ETH"))->set(2);
    h.holdings().insert(txt("DAI"), 3);
    h.set_name(txt("pool"));

    auto records = journal.take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].holds<AccountChange>());
    EXPECT_EQ(records[0].type_name(), "rvtest::AccountChange");
    for (std::size_t k = records.size(); k-- > 0;) dyn_revert(state, std::move(records[k]));
    EXPECT_EQ(state, before);

    try {
        dyn_revert(state, AnyChange{EmptyStateChange{}});
        FAIL() << "a foreign change was accepted";
    } catch (const InvariantViolation& e) {
        EXPECT_NE(std::string(e.what()).find("expected change of type rvtest::AccountChange, "), std::string::npos);
    }
    EXPECT_EQ(state, before);
}
