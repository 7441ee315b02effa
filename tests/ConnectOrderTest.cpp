// The connect order on its own: connections that wait for their turn go in
// the order of their numbers, whichever thread asks first; a turn, a skip
// ahead or a stop lets go exactly those it should; a turn that never comes
// is given up after the bound. On both kinds of thread: a light thread
// parks in the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/IdConnectOrder.h"
#include "tests/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;

class ConnectOrderTest : public ::testing::TestWithParam<TThreadKind> {
protected:
    // A thread that waits for AOrder's turn, keeps the result, then runs
    // AAfter (given the result).
    void Wait(uint64_t AOrder, std::function<void(bool)> AAfter)
    {
        FThreads.push_back(std::make_unique<TBodyThread>(GetParam(), [this, AOrder, AAfter = std::move(AAfter)] {
            AAfter(FOrder->WaitTurn(AOrder));
        }));
        FThreads.back()->Resume();
    }
    bool AllDone()
    {
        for (auto& LThread : FThreads) {
            if (!LThread->Done.load()) {
                return false;
            }
        }
        return true;
    }
    // Ends every wait and joins the threads, before the test's own
    // variables that they use go: declared after them.
    struct TEndAll {
        ConnectOrderTest* Test;
        ~TEndAll()
        {
            Test->FOrder->Stop();
            Test->FThreads.clear();
        }
    };

    std::unique_ptr<TIdConnectOrder> FOrder = std::make_unique<TIdConnectOrder>(1, 30000);
    std::vector<std::unique_ptr<TBodyThread>> FThreads;
};

TEST_P(ConnectOrderTest, WaitersAskingInReverseGoInTheOrderOfTheirNumbers)
{
    constexpr int KCount = 12;
    std::mutex LLock;
    std::vector<uint64_t> LWent;
    int LRefused = 0;
    const TEndAll LEnd{this};
    for (uint64_t LOrder = KCount; LOrder >= 1; --LOrder) {
        Wait(LOrder, [&, LOrder](bool ACame) {
            {
                std::lock_guard<std::mutex> G(LLock);
                LWent.push_back(LOrder);
                LRefused += ACame ? 0 : 1;
            }
            FOrder->Started(LOrder);
        });
        if (LOrder > 1) {
            // Every later one is parked before the first may go.
            std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return AllDone(); }, 20000));
    std::vector<uint64_t> LExpected;
    for (uint64_t LOrder = 1; LOrder <= KCount; ++LOrder) {
        LExpected.push_back(LOrder);
    }
    EXPECT_EQ(LWent, LExpected);
    EXPECT_EQ(LRefused, 0);
}

TEST_P(ConnectOrderTest, ATurnLetsGoTheNextOneOnlyAndASkipAheadLetsGoEveryOneBelowIt)
{
    std::atomic<int> LWent{0};
    const TEndAll LEnd{this};
    for (uint64_t LOrder : {2, 3, 4, 6}) {
        Wait(LOrder, [&](bool ACame) { LWent.fetch_add(ACame ? 1 : 100); });
    }
    FOrder->Started(1);
    ASSERT_TRUE(WaitUntil([&] { return LWent.load() == 1; }));
    // Those still waiting stay parked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(LWent.load(), 1);
    // One that gave up its turn early goes ahead of 3 and 4.
    FOrder->Started(5);
    EXPECT_TRUE(WaitUntil([&] { return AllDone(); }));
    EXPECT_EQ(LWent.load(), 4);
}

TEST_P(ConnectOrderTest, AStopLetsEveryWaiterGoAndLaterOnesDoNotWait)
{
    std::atomic<int> LCame{0};
    const TEndAll LEnd{this};
    for (uint64_t LOrder = 2; LOrder <= 9; ++LOrder) {
        Wait(LOrder, [&](bool ACame) { LCame.fetch_add(ACame ? 1 : 0); });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(LCame.load(), 0);
    FOrder->Stop();
    // Far inside the 30 s bound.
    EXPECT_TRUE(WaitUntil([&] { return AllDone(); }));
    EXPECT_EQ(LCame.load(), 8);
    EXPECT_TRUE(FOrder->WaitTurn(100));
}

TEST_P(ConnectOrderTest, ATurnThatNeverComesIsGivenUpAfterTheBound)
{
    FOrder = std::make_unique<TIdConnectOrder>(1, 100);
    std::atomic<int> LResult{-1};
    const auto LStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration LTook{};
    const TEndAll LEnd{this};
    Wait(3, [&](bool ACame) {
        LTook = std::chrono::steady_clock::now() - LStart;
        LResult.store(ACame ? 1 : 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return LResult.load() >= 0; }));
    EXPECT_EQ(LResult.load(), 0);
    EXPECT_GE(LTook, 100ms);
}

TEST_P(ConnectOrderTest, TheNextOneWaitsUntilItsPredecessorsConnectIsUnderway)
{
    std::atomic<bool> LUnderway{false};
    std::atomic<int> LSeen{-1};
    const TEndAll LEnd{this};
    Wait(2, [&](bool ACame) { LSeen.store(ACame && LUnderway.load() ? 1 : 0); });
    FOrder->Started(1, [&] { return LUnderway.load(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(LSeen.load(), -1) << "went before the connect was underway";
    LUnderway.store(true);
    ASSERT_TRUE(WaitUntil([&] { return LSeen.load() >= 0; }));
    EXPECT_EQ(LSeen.load(), 1);
}

TEST_P(ConnectOrderTest, APredecessorDoneWithItsConnectNeedsNoCheck)
{
    std::atomic<int> LCame{-1};
    const TEndAll LEnd{this};
    Wait(2, [&](bool ACame) { LCame.store(ACame ? 1 : 0); });
    FOrder->Started(1, [] { return false; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(LCame.load(), -1);
    // Its turn's end: the connect returned or failed.
    FOrder->Started(1);
    ASSERT_TRUE(WaitUntil([&] { return LCame.load() >= 0; }));
    EXPECT_EQ(LCame.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectOrderTest, ThreadKinds(), ThreadKindName);

} // namespace
