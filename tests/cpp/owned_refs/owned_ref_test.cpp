#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "owned_refs/owned_ref.hpp"
#include "support/invariant.hpp"

using namespace kelvara::owned_refs;
using kelvara::InvariantViolation;

namespace {

struct Clock {
    long block = 0;
};

// Runs `fn` and returns the message of the InvariantViolation it throws ("" when none).
template <class Fn>
std::string violation(Fn&& fn) {
    try {
        fn();
    } catch (const InvariantViolation& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(OwnedRefLending, AccessesReachTheValueWhileLent) {
    Clock clock{7};
    auto [guard, handle] = owned_ref_lend_mut(clock);
    EXPECT_TRUE(handle.refers_to<Clock>());
    owned_ref_access_mut<Clock>(handle)->block = 8;
    EXPECT_EQ(owned_ref_access<Clock>(handle)->block, 8);
    EXPECT_EQ(owned_ref_access<Clock>(handle.as_ref())->block, 8);
    EXPECT_EQ(clock.block, 8);
    EXPECT_NE(violation([&] { owned_ref_access<long>(handle); }), "");  // wrong referent type
}

TEST(OwnedRefLending, EveryAccessAfterTheEndIsRefusedWithoutReachingTheValue) {
    auto clock = std::make_unique<Clock>(Clock{3});
    auto [guard, handle] = owned_ref_lend_mut(*clock);
    OwnedRef shared = handle.as_ref();
    owned_ref_guard_drop(std::move(guard));
    clock.reset();  // the value is gone: reaching it now would be a use after free

    OwnedRef shared_clone = shared.clone();  // cloning after the end succeeds
    OwnedRefMut clone = handle.clone();
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(handle); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access_mut<Clock>(handle); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(shared); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(shared_clone); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access_mut<Clock>(clone); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(clone.as_ref()); }), kAccessAfterEnd);
    }
    // The refusal has a type of its own, so that a caller holding handles past the call can tell it
    // from other broken invariants; a wrong referent type is not one.
    EXPECT_THROW(owned_ref_access<Clock>(shared), kelvara::owned_refs::LendingEnded);
    Clock live{1};
    auto [live_guard, live_handle] = owned_ref_lend(live);
    try {
        owned_ref_access<long>(live_handle);
        ADD_FAILURE() << "a wrong referent type was accepted";
    } catch (const kelvara::owned_refs::LendingEnded&) {
        ADD_FAILURE() << "a wrong referent type was reported as an ended lending";
    } catch (const kelvara::InvariantViolation&) {
    }
}

TEST(OwnedRefLending, TheCellLivesUntilItsLastHandleOrGuardIsGone) {
    Clock clock;
    std::weak_ptr<const void> cell;
    {
        auto [guard, handle] = owned_ref_lend(clock);
        cell = handle.observe();
        EXPECT_EQ(handle.use_count(), 2);
        OwnedRef kept = handle;
        {
            OwnedRef other = handle.clone();
            EXPECT_EQ(kept.use_count(), 4);
        }
        owned_ref_guard_drop(std::move(guard));  // nothing accesses: ends at once
        EXPECT_EQ(kept.use_count(), 2);  // the two remaining handles still count
        EXPECT_FALSE(cell.expired());
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(kept); }), kAccessAfterEnd);
    }
    EXPECT_TRUE(cell.expired());

    // Handles gone first: the guard alone keeps the cell.
    auto [guard, handle] = owned_ref_lend(clock);
    cell = handle.observe();
    { OwnedRef drop = std::move(handle); }
    EXPECT_FALSE(cell.expired());
    guard.end();
    EXPECT_TRUE(cell.expired());
}

TEST(OwnedRefLending, HelpersEndTheLendingOnReturnAndOnFailure) {
    Clock clock;
    std::optional<OwnedRefMut> escaped;
    const long block = with_lent_mut(clock, [&](OwnedRefMut h) {
        owned_ref_access_mut<Clock>(h)->block = 5;
        escaped = h;
        return owned_ref_access<Clock>(h)->block;
    });
    EXPECT_EQ(block, 5);
    EXPECT_EQ(violation([&] { owned_ref_access<Clock>(*escaped); }), kAccessAfterEnd);

    std::optional<OwnedRef> escaped_shared;
    EXPECT_THROW(with_lent(clock,
                           [&](OwnedRef h) {
                               escaped_shared = h;
                               throw std::runtime_error("python raised");
                           }),
                 std::runtime_error);
    EXPECT_EQ(violation([&] { owned_ref_access<Clock>(*escaped_shared); }), kAccessAfterEnd);

    {
        auto [guard, handle] = owned_ref_lend(clock);
        escaped_shared = handle;
    }  // a guard going out of scope ends its lending too
    EXPECT_EQ(violation([&] { owned_ref_access<Clock>(*escaped_shared); }), kAccessAfterEnd);
}

// Lending one value after another through the same handle: the cell is reused only when nothing but
// the handle holds it; whatever else holds the earlier lending keeps seeing it as it was.
TEST(OwnedRefRelend, TheCellIsReusedOnlyWhenTheHandleAloneHoldsIt) {
    enum class Other { Nothing, Clone, LiveGuard, Access, OtherType };
    struct Case {
        const char* name;
        Other other;
        bool reused;
    };
    const Case cases[] = {
        {"nothing else", Other::Nothing, true},
        {"a clone of the handle", Other::Clone, false},
        {"the earlier lending's guard, not ended", Other::LiveGuard, false},
        {"an access in progress", Other::Access, false},
        {"nothing else, lent before as another type", Other::OtherType, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock first{1};
        long other_type = 4;
        Clock second{2};
        auto [guard, handle] = c.other == Other::OtherType ? owned_ref_lend(other_type) : owned_ref_lend(first);
        std::optional<OwnedRef> clone;
        if (c.other == Other::Clone) clone = handle.clone();
        if (c.other != Other::LiveGuard && c.other != Other::Access) guard.end();
        const std::weak_ptr<const void> before = handle.observe();

        std::optional<OwnedRefGuard> again;
        auto relend = [&] {
            again.emplace(owned_ref_relend(handle, second));
            EXPECT_EQ(owned_ref_access<Clock>(handle)->block, 2);
            EXPECT_EQ(before.lock() == handle.observe().lock(), c.reused);
        };
        if (c.other == Other::Access) {
            auto access = owned_ref_access<Clock>(handle);
            relend();
            EXPECT_EQ(access->block, 1);  // the access in progress still reads the earlier value
        } else {
            relend();
        }
        EXPECT_EQ(handle.use_count(), 2);  // the handle and the new guard
        if (clone) {
            EXPECT_EQ(violation([&] { owned_ref_access<Clock>(*clone); }), kAccessAfterEnd);
        }
        if (c.other == Other::LiveGuard || c.other == Other::Access) {
            EXPECT_TRUE(guard.active());
            guard.end();
            EXPECT_EQ(owned_ref_access<Clock>(handle)->block, 2);  // ending the earlier lending leaves the new one
        }
        EXPECT_NE(violation([&] { owned_ref_access<long>(handle); }), "");  // typed as the new referent

        OwnedRefMut exclusive = owned_ref_lend_mut(first).handle;  // ended with its guard at once
        OwnedRefGuard exclusive_guard = owned_ref_relend_mut(exclusive, second);
        owned_ref_access_mut<Clock>(exclusive)->block = 3;
        EXPECT_EQ(second.block, 3);

        again->end();
        exclusive_guard.end();
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(handle); }), kAccessAfterEnd);
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(exclusive); }), kAccessAfterEnd);
    }
}

TEST(OwnedRefLending, AccessesNestOnOneThreadOnlyWhereTheyCannotDeadlock) {
    Clock clock{1};
    auto [guard, handle] = owned_ref_lend_mut(clock);
    {
        auto outer = owned_ref_access<Clock>(handle);
        {
            auto inner = owned_ref_access<Clock>(handle.as_ref());
            EXPECT_EQ(inner->block, 1);
        }
        EXPECT_EQ(outer->block, 1);
        EXPECT_NE(violation([&] { owned_ref_access_mut<Clock>(handle); }), "");
    }
    {
        auto writer = owned_ref_access_mut<Clock>(handle);
        EXPECT_NE(violation([&] { owned_ref_access<Clock>(handle); }), "");
    }
    owned_ref_access_mut<Clock>(handle)->block = 2;  // every lock was released
    EXPECT_EQ(clock.block, 2);
}

// ---- ending while an access is in progress ----------------------------------------------------

TEST(OwnedRefEnd, TryEndFailsWhileAnyAccessIsInProgressAndLeavesTheLendingLive) {
    for (const bool same_thread : {true, false}) {
        SCOPED_TRACE(same_thread ? "access on this thread" : "access on another thread");
        Clock clock{4};
        auto [guard, handle] = owned_ref_lend_mut(clock);
        auto try_end_refused = [&guard = guard] {
            EXPECT_EQ(violation([&] { guard.try_end(); }), kEndWhileInUse);
            EXPECT_TRUE(guard.active());
        };
        if (same_thread) {
            auto access = owned_ref_access<Clock>(handle);
            try_end_refused();
        } else {
            std::latch held(1), done(1);
            std::jthread other([&, h = handle] {
                auto access = owned_ref_access_mut<Clock>(h);
                held.count_down();
                done.wait();
            });
            held.wait();
            try_end_refused();
            done.count_down();
        }
        EXPECT_EQ(owned_ref_access<Clock>(handle)->block, 4);  // still lent
        guard.try_end();
        EXPECT_FALSE(guard.active());
        EXPECT_EQ(violation([&] { owned_ref_access<Clock>(handle); }), kAccessAfterEnd);
    }
}

TEST(OwnedRefEnd, EndWaitsForAnAccessInProgressOnAnotherThread) {
    auto clock = std::make_unique<Clock>(Clock{9});
    auto [guard, handle] = owned_ref_lend_mut(*clock);
    std::latch holding(1);
    std::atomic<bool> ending{false}, ended{false}, released{false};
    long seen = 0;
    bool ended_while_reading = true;
    std::jthread reader([&, h = handle] {
        auto access = owned_ref_access<Clock>(h);
        holding.count_down();
        while (!ending.load()) std::this_thread::yield();
        seen = access->block;
        ended_while_reading = ended.load();
        released = true;
    });
    holding.wait();
    ending = true;
    owned_ref_guard_drop(std::move(guard));
    ended = true;
    EXPECT_TRUE(released.load());  // the end returned only after the access was released
    reader.join();
    clock.reset();
    EXPECT_EQ(seen, 9);
    EXPECT_FALSE(ended_while_reading);
    EXPECT_EQ(violation([&] { owned_ref_access<Clock>(handle); }), kAccessAfterEnd);
}

TEST(OwnedRefEnd, EndingInsideAnAccessOnTheSameThreadFailsInsteadOfDeadlocking) {
    Clock clock;
    auto [guard, handle] = owned_ref_lend(clock);
    {
        auto access = owned_ref_access<Clock>(handle);
        EXPECT_EQ(violation([&] { owned_ref_guard_drop(std::move(guard)); }), kEndWhileInUse);
    }
    EXPECT_EQ(violation([&] { owned_ref_access<Clock>(handle); }), kAccessAfterEnd);  // ended anyway
}

TEST(OwnedRefConcurrency, TwoSharedAccessesAtOnceWhileAnExclusiveOneWaits) {
    Clock clock{1};
    auto [guard, handle] = owned_ref_lend_mut(clock);
    std::latch both_reading(2), writer_started(1);
    std::atomic<int> readers_inside{0};
    std::atomic<int> readers_inside_at_write{-1};

    auto reader = [&](OwnedRef h) {
        auto access = owned_ref_access<Clock>(h);
        ++readers_inside;
        both_reading.arrive_and_wait();  // passes only while both shared accesses are held
        writer_started.wait();
        EXPECT_EQ(access->block, 1);
        --readers_inside;  // before the lock is released
    };
    std::jthread r1(reader, handle.as_ref());
    std::jthread r2(reader, handle.as_ref());
    std::jthread writer([&, h = handle] {
        both_reading.wait();
        writer_started.count_down();
        auto access = owned_ref_access_mut<Clock>(h);
        readers_inside_at_write = readers_inside.load();
        access->block = 2;
    });
    r1.join();
    r2.join();
    writer.join();
    EXPECT_EQ(readers_inside_at_write.load(), 0);
    EXPECT_EQ(clock.block, 2);
}

// Readers (some nesting a second access) and writers on several threads contend for one cell while
// the lender ends the lending part-way: a writer is alone with the value, a reader never sees a
// write half done, the end returns only after every access that got in has finished, and nothing
// reaches the value afterwards.
TEST(OwnedRefConcurrency, ReadersAndWritersContendingForOneCellUntilItsEnd) {
    struct Pair {
        long a = 0;
        long b = 0;
    };
    constexpr int kReaders = 3, kWriters = 2, kRounds = 2000;
    auto value = std::make_unique<Pair>();
    auto [guard, handle] = owned_ref_lend_mut(*value);
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<long> writes{0};
    std::atomic<bool> overlap{false}, torn{false};
    std::latch halfway(kReaders + kWriters);

    auto work = [&](OwnedRefMut h, bool writer, bool nest) {
        bool counted = false;
        for (int round = 0; round < kRounds; ++round) {
            if (round == kRounds / 2) {
                halfway.count_down();
                counted = true;
            }
            try {
                if (writer) {
                    auto w = owned_ref_access_mut<Pair>(h);
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlap = true;
                    ++w->a;
                    std::this_thread::yield();
                    w->b = w->a;
                    ++writes;
                    writers_in.fetch_sub(1);
                } else {
                    auto r = owned_ref_access<Pair>(h);
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0) overlap = true;
                    if (nest && owned_ref_access<Pair>(h.as_ref())->a != r->a) torn = true;
                    std::this_thread::yield();
                    if (r->a != r->b) torn = true;
                    readers_in.fetch_sub(1);
                }
            } catch (const LendingEnded&) {
                break;
            }
        }
        if (!counted) halfway.count_down();
    };
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kReaders; ++i) threads.emplace_back(work, handle, false, i == 0);
        for (int i = 0; i < kWriters; ++i) threads.emplace_back(work, handle, true, false);
        halfway.wait();
        owned_ref_guard_drop(std::move(guard));
        EXPECT_EQ(readers_in.load() + writers_in.load(), 0);  // every access in progress had finished
        const long writes_at_end = writes.load();
        EXPECT_EQ(value->a, writes_at_end);
        EXPECT_EQ(value->b, writes_at_end);
        threads.clear();  // joins
        EXPECT_EQ(writes.load(), writes_at_end);  // no write got in after the end
    }
    value.reset();
    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(violation([&] { owned_ref_access<Pair>(handle); }), kAccessAfterEnd);
}
