// The condition that parks light threads and puts system threads to sleep on
// a word of its own: limits, one and all woken, no wake-up lost between the
// check and the sleep, light and system waiters on one condition. Each case
// runs with waiters of every kind this platform has, over a std::mutex and
// over a TWordLock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Condition.h"
#include "platform/LightThread.h"
#include "platform/WordLock.h"
#include "tests/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;

class ConditionTest : public ::testing::TestWithParam<TThreadKind> {
public:
    std::unique_ptr<TBodyThread> Start(std::function<void()> ABody)
    {
        auto LThread = std::make_unique<TBodyThread>(GetParam(), std::move(ABody));
        LThread->Resume();
        return LThread;
    }
};

template <class TLock>
void ALimitedWaitTimesOutAfterItsLimit(ConditionTest& ATest)
{
    TLock LLock;
    TCondition LSignal;
    std::atomic<int> LTimedOut{0}, LEarly{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    for (int I = 0; I < 3; ++I) {
        LThreads.push_back(ATest.Start([&] {
            const auto LStart = std::chrono::steady_clock::now();
            std::unique_lock<TLock> L(LLock);
            const bool LMet = LSignal.wait_until(L, LStart + 80ms, [] { return false; });
            (!LMet && std::chrono::steady_clock::now() - LStart >= 80ms ? LTimedOut : LEarly).fetch_add(1);
        }));
    }
    // Notifies that change nothing must not end the waits early.
    for (int I = 0; I < 20; ++I) {
        LSignal.notify_all();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WaitUntil([&] { return LTimedOut.load() + LEarly.load() == 3; }));
    EXPECT_EQ(LTimedOut.load(), 3);
    EXPECT_EQ(LEarly.load(), 0);
}

// Each waiter counts its looks at the ticket: a notify_one that woke every
// waiter would show as more than one look while only one ticket is out.
template <class TLock>
void OneWakesOneAndAllWakeAll(ConditionTest& ATest)
{
    TLock LLock;
    TCondition LSignal;
    int LTickets = 0;
    int LLooks = 0; // under LLock
    std::atomic<int> LWaiting{0}, LWoken{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    for (int I = 0; I < 4; ++I) {
        LThreads.push_back(ATest.Start([&] {
            std::unique_lock<TLock> L(LLock);
            LWaiting.fetch_add(1);
            LSignal.wait(L, [&] {
                ++LLooks;
                return LTickets > 0;
            });
            --LTickets;
            LWoken.fetch_add(1);
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return LWaiting.load() == 4; }));
    // A system waiter counted but not yet asleep would see the notify's
    // change of the word and look again: give each time to fall asleep.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<TLock> G(LLock);
        EXPECT_EQ(LLooks, 4);
        LTickets = 1;
    }
    LSignal.notify_one();
    EXPECT_TRUE(WaitUntil([&] { return LWoken.load() == 1; }));
    // The others, had they been woken too, would look within this time.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<TLock> G(LLock);
        EXPECT_EQ(LLooks, 5) << "a notify_one woke " << LLooks - 4 << " waiters";
        LTickets += 3;
    }
    LSignal.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return LWoken.load() == 4; })) << LWoken.load() << " of 4 woken";
}

// Two threads hand a turn back and forth; a notify lost between a waiter's
// check and its sleep stops the exchange for good.
template <class TLock>
void NoWakeUpIsLostInManyHandOvers(ConditionTest& ATest)
{
    TLock LLock;
    TCondition LSignal;
    int LTurn = 0;
    constexpr int KRounds = 5000;
    auto LPlayer = [&](int AMe) {
        for (int I = 0; I < KRounds; ++I) {
            std::unique_lock<TLock> L(LLock);
            LSignal.wait(L, [&] { return LTurn % 2 == AMe; });
            ++LTurn;
            L.unlock();
            LSignal.notify_one();
        }
    };
    auto LFirst = ATest.Start([&] { LPlayer(0); });
    auto LSecond = std::make_unique<TBodyThread>(TThreadKind::System, [&] { LPlayer(1); });
    LSecond->Resume();
    EXPECT_TRUE(WaitUntil([&] { return LFirst->Done.load() && LSecond->Done.load(); }, 30000));
    std::lock_guard<TLock> G(LLock);
    EXPECT_EQ(LTurn, 2 * KRounds);
}

TEST_P(ConditionTest, ALimitedWaitTimesOutAfterItsLimitNotBefore)
{
    ALimitedWaitTimesOutAfterItsLimit<std::mutex>(*this);
    ALimitedWaitTimesOutAfterItsLimit<TWordLock>(*this);
}

TEST_P(ConditionTest, NotifyOneWakesOneWaiterAndNotifyAllTheRest)
{
    OneWakesOneAndAllWakeAll<std::mutex>(*this);
    OneWakesOneAndAllWakeAll<TWordLock>(*this);
}

TEST_P(ConditionTest, NoWakeUpIsLostBetweenTheCheckAndTheSleep)
{
    NoWakeUpIsLostInManyHandOvers<std::mutex>(*this);
    NoWakeUpIsLostInManyHandOvers<TWordLock>(*this);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConditionTest, ThreadKinds(), ThreadKindName);

// Light and system threads may wait on one condition together: one notify
// reaches both kinds.
TEST(ConditionMixedTest, OneNotifyAllWakesLightAndSystemWaitersAlike)
{
    if (!LightThreadsAvailable()) {
        GTEST_SKIP() << "no light threads on this platform";
    }
    TWordLock LLock;
    TCondition LSignal;
    bool LReleased = false;
    std::atomic<int> LWaiting{0}, LWoken{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    for (TThreadKind LKind : {TThreadKind::Light, TThreadKind::System, TThreadKind::Light, TThreadKind::System}) {
        LThreads.push_back(std::make_unique<TBodyThread>(LKind, [&] {
            std::unique_lock<TWordLock> L(LLock);
            LWaiting.fetch_add(1);
            LSignal.wait(L, [&] { return LReleased; });
            LWoken.fetch_add(1);
        }));
        LThreads.back()->Resume();
    }
    ASSERT_TRUE(WaitUntil([&] { return LWaiting.load() == 4; }));
    {
        std::lock_guard<TWordLock> G(LLock);
        LReleased = true;
    }
    LSignal.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return LWoken.load() == 4; })) << LWoken.load() << " of 4 woken";
}

} // namespace
