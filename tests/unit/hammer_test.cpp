/*
 * Exercises TQLFHammerList, which counts connection attempts per address, refuses attempts over a
 * maximum, blocks the address for a number of minutes, and ages entries on each tick. The list
 * reads time only through the clock it is given. A test moves that clock by hand, then calls
 * RemoveIPsFromTheTimeoutCorner, which reports whether a block ended. A table of scenarios drives
 * attempts, ticks, lookups and logins. The other tests check that a late tick matches one-second
 * ticks, that eviction keeps the list within kMaxEntries, and how Add and Clear behave.
 */
#include "accounts/QLFTypesHammerIP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kA = "10.0.0.1";
constexpr const char* kB = "10.0.0.2";

// A list on a clock the test moves by hand.
struct Fixture {
    // Starts at a nonzero time. The clock lambda captures this, so the list always reads this
    // Fixture's now; a Fixture has to stay where it was built.
    int64_t now = 1000;
    TQLFHammerList list{[this] { return now; }};
};

std::string Address(int i) { return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255); }

// One step of a scenario, repeated `count` times; each repetition must give `expect`.
struct Step {
    enum Op {
        Connect,  // expect: refused
        Tick,     // one second, then the tick; expect: a block ended
        Late,     // count seconds pass, then one tick; expect: a block ended
        Listed,   // expect: the address has an entry
        Login,    // the address's entry is removed
    } op;
    // For Late this is a number of seconds and the step runs once; for every other op it is a
    // repetition count.
    int count;
    bool expect;
    // Defaults to kA, so only the steps about a second address name one.
    const char* ip = kA;
};

TEST(TQLFHammerList, Scenarios) {
    using S = Step;
    // The maximum and block minutes go to every Connect, and the window goes to every tick.
    struct Case {
        const char* name;
        int32_t maxConnections, blockMinutes, windowSeconds;
        std::vector<Step> steps;
    } cases[] = {
        {"the attempt after the maximum is refused", 5, 5, 30, {{S::Connect, 5, false}, {S::Connect, 2, true}}},
        {"29 seconds later is the same window", 5, 5, 30, {{S::Connect, 5, false}, {S::Tick, 29, false}, {S::Connect, 1, true}}},
        {"after 30 seconds the count starts over",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Tick, 30, false}, {S::Connect, 5, false}, {S::Connect, 1, true}}},
        {"a block lasts its minutes, then the address is admitted",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Connect, 1, true}, {S::Tick, 299, false}, {S::Listed, 1, true}, {S::Tick, 1, true},
          {S::Listed, 1, false}, {S::Connect, 1, false}}},
        {"an attempt over the maximum restarts the block",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Connect, 1, true}, {S::Tick, 10, false}, {S::Connect, 1, true}, {S::Tick, 299, false}, {S::Tick, 1, true}}},
        {"in a new window a blocked address stays refused and the block runs on",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Connect, 1, true}, {S::Tick, 31, false}, {S::Connect, 1, true}, {S::Tick, 268, false},
          {S::Tick, 1, true}}},
        {"a late tick counts every second that passed",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Connect, 1, true}, {S::Late, 300, true}, {S::Listed, 1, false}}},
        {"ticks within one second age nothing",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Tick, 29, false}, {S::Late, 0, false}, {S::Late, 0, false}, {S::Connect, 1, true}}},
        {"addresses are counted apart",
         5, 5, 30,
         {{S::Connect, 5, false}, {S::Connect, 5, false, kB}, {S::Connect, 1, true}, {S::Listed, 1, true, kB}}},
        {"a login starts the count over", 5, 5, 30,
         {{S::Connect, 5, false}, {S::Login, 1, false}, {S::Listed, 1, false}, {S::Connect, 5, false}, {S::Connect, 1, true}}},
        {"zero minutes refuses over the maximum but blocks nothing",
         5, 0, 30,
         {{S::Connect, 5, false}, {S::Connect, 1, true}, {S::Tick, 30, false}, {S::Connect, 1, false}, {S::Listed, 1, true}}},
        {"an address never blocked keeps its entry", 5, 5, 30, {{S::Connect, 1, false}, {S::Tick, 1000, false}, {S::Listed, 1, true}}},
    };
    // Each case gets a fresh Fixture, so no entry or clock time leaks from one case into the next.
    for (const Case& c : cases) {
        Fixture f;
        int stepNo = 0;
        for (const Step& s : c.steps) {
            ++stepNo;
            // A Late step runs once, because its count was already spent as seconds.
            for (int i = 0; i < (s.op == Step::Late ? 1 : s.count); ++i) {
                bool got = false;
                switch (s.op) {
                    case Step::Connect: got = f.list.Process_IsIPInTheTimeoutCornerNow(s.ip, c.maxConnections, c.blockMinutes); break;
                    // A 5-minute block is 300 one-second ticks. After the refused attempt, 299
                    // ticks report nothing, and the 300th reports the end and drops the entry.
                    case Step::Tick: ++f.now; got = f.list.RemoveIPsFromTheTimeoutCorner(c.windowSeconds); break;
                    case Step::Late: f.now += s.count; got = f.list.RemoveIPsFromTheTimeoutCorner(c.windowSeconds); break;
                    case Step::Listed: got = f.list.IsIPInList(s.ip); break;
                    // A login has no result of its own, so the step takes its expectation as the
                    // result; the Listed step after it does the checking.
                    case Step::Login: f.list.RemoveIP(s.ip); got = s.expect; break;
                }
                // Stops the test at the first mismatch and names the case, step and repetition.
                ASSERT_EQ(got, s.expect) << c.name << ", step " << stepNo << ", repetition " << i + 1;
            }
        }
    }
}

// Catching up after a late tick must equal the one-second ticks it replaces.
TEST(TQLFHammerList, LateTickEqualsSingleTicks) {
    // Includes a negative window and a zero window as edge values.
    for (int32_t window : {-1, 0, 1, 7, 30}) {
        for (int seconds = 0; seconds <= 70; ++seconds) {
            Fixture late, single;
            for (Fixture* f : {&late, &single})
                for (int i = 0; i < 4; ++i) f->list.Process_IsIPInTheTimeoutCornerNow(kA, 2, 1);
            late.now += seconds;
            late.list.RemoveIPsFromTheTimeoutCorner(window);
            for (int i = 0; i < seconds; ++i) {
                ++single.now;
                single.list.RemoveIPsFromTheTimeoutCorner(window);
            }
            const TQLFHammer *a = late.list.Find(kA), *b = single.list.Find(kA);
            // Both lists must have dropped the entry, or both must still hold it, before their
            // fields are compared.
            ASSERT_EQ(a == nullptr, b == nullptr) << window << "/" << seconds;
            if (!a) continue;
            EXPECT_EQ(a->FTimeElapsed, b->FTimeElapsed) << window << "/" << seconds;
            EXPECT_EQ(a->FConnections, b->FConnections) << window << "/" << seconds;
            EXPECT_EQ(a->FTimeOut, b->FTimeOut) << window << "/" << seconds;
        }
    }
}

TEST(TQLFHammerList, FloodOfAddressesEvictsOldestFirst) {
    Fixture f;
    // Overfills the list by 1000 distinct addresses, so exactly the first 1000 must have been
    // evicted.
    const int total = int(TQLFHammerList::kMaxEntries) + 1000;
    bool bounded = true;
    for (int i = 0; i < total; ++i) {
        f.list.Process_IsIPInTheTimeoutCornerNow(Address(i), 5, 5);
        // Checked after every attempt, so the bound can never be exceeded even for a moment.
        bounded = bounded && f.list.Count() <= TQLFHammerList::kMaxEntries;
    }
    EXPECT_TRUE(bounded);
    EXPECT_EQ(f.list.Count(), TQLFHammerList::kMaxEntries);
    // Address 999 is the last of the evicted 1000, and address 1000 is the oldest one kept.
    EXPECT_FALSE(f.list.IsIPInList(Address(999)));
    EXPECT_TRUE(f.list.IsIPInList(Address(1000)));
    EXPECT_TRUE(f.list.IsIPInList(Address(total - 1)));
}

TEST(TQLFHammerList, FloodDoesNotLiftABlock) {
    Fixture f;
    // Six attempts against a maximum of 5 block kA.
    for (int i = 0; i < 6; ++i) f.list.Process_IsIPInTheTimeoutCornerNow(kA, 5, 5);
    // Twice the capacity in new addresses, enough to evict every unblocked entry twice over.
    for (int i = 0; i < int(TQLFHammerList::kMaxEntries) * 2; ++i) f.list.Process_IsIPInTheTimeoutCornerNow(Address(i + 100), 5, 5);
    EXPECT_TRUE(f.list.IsIPInList(kA));
    EXPECT_TRUE(f.list.Process_IsIPInTheTimeoutCornerNow(kA, 5, 5));
    ++f.now;
    // The block of kA still has minutes left, so this tick ends nothing.
    EXPECT_FALSE(f.list.RemoveIPsFromTheTimeoutCorner(30));
}

// With every entry blocked, the oldest block goes and the next tick says so.
TEST(TQLFHammerList, AllBlockedEvictsOldestBlock) {
    int64_t now = 0;
    // The second argument caps this list at three entries.
    TQLFHammerList list([&now] { return now; }, 3);
    for (const char* ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"})
        for (int i = 0; i < 2; ++i) list.Process_IsIPInTheTimeoutCornerNow(ip, 1, 5);
    EXPECT_FALSE(list.Process_IsIPInTheTimeoutCornerNow("4.4.4.4", 1, 5));
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_FALSE(list.IsIPInList("1.1.1.1"));
    EXPECT_TRUE(list.IsIPInList("2.2.2.2"));
    // The evicted block is reported by the next tick, and only by that one.
    EXPECT_TRUE(list.RemoveIPsFromTheTimeoutCorner(30));
    EXPECT_FALSE(list.RemoveIPsFromTheTimeoutCorner(30));
}

TEST(TQLFHammerList, AddAndClear) {
    Fixture f;
    EXPECT_TRUE(f.list.Add(kA));
    // Adding an address already listed returns false and changes nothing.
    EXPECT_FALSE(f.list.Add(kA));
    const TQLFHammer* h = f.list.Find(kA);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->FConnections, 1);
    EXPECT_EQ(h->FTimeElapsed, 1);
    EXPECT_EQ(h->FTimeOut, 0);
    f.list.Clear();
    EXPECT_EQ(f.list.Count(), 0u);
    EXPECT_EQ(f.list.Find(kA), nullptr);
}

}  // namespace
