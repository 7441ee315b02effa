// The lock in one word and the wait on a word beneath it: exclusion under
// contention, try_lock, and the wait's deadline and wake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Futex.h"
#include "platform/WordLock.h"
#include "tests/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;

// A counter that is read and written back in two steps: without exclusion,
// increments of the four threads overwrite each other.
TEST(WordLockTest, FourThreadsNeverHoldItAtOnce)
{
    TWordLock LLock;
    long LCount = 0;
    std::atomic<int> LInside{0}, LOverlaps{0};
    constexpr int KEach = 50000;
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&] {
            for (int I = 0; I < KEach; ++I) {
                std::lock_guard<TWordLock> G(LLock);
                if (LInside.fetch_add(1) != 0) {
                    LOverlaps.fetch_add(1);
                }
                const long LRead = LCount;
                if (I % 1000 == 0) {
                    std::this_thread::yield();
                }
                LCount = LRead + 1;
                LInside.fetch_sub(1);
            }
        });
    }
    for (std::thread& LThread : LThreads) {
        LThread.join();
    }
    EXPECT_EQ(LCount, 4L * KEach);
    EXPECT_EQ(LOverlaps.load(), 0);
}

TEST(WordLockTest, TryLockFailsWhileAnotherThreadHoldsIt)
{
    TWordLock LLock;
    std::atomic<bool> LHeld{false}, LRelease{false};
    std::thread LHolder([&] {
        std::lock_guard<TWordLock> G(LLock);
        LHeld.store(true);
        while (!LRelease.load()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return LHeld.load(); }));
    EXPECT_FALSE(LLock.try_lock());
    LRelease.store(true);
    LHolder.join();
    ASSERT_TRUE(LLock.try_lock());
    EXPECT_FALSE(LLock.try_lock()) << "not recursive";
    LLock.unlock();
}

TEST(FutexTest, AWaitEndsAtItsDeadlineOrAtOnceWhenTheWordDiffers)
{
    std::atomic<uint32_t> LWord{7};
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(FutexWait(LWord, 7, LStart + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, 50ms);
    EXPECT_FALSE(FutexWait(LWord, 7, LStart - 1ms)) << "a deadline already past";
    // Another value: no sleep at all, whatever the limit.
    EXPECT_TRUE(FutexWait(LWord, 8, std::chrono::steady_clock::time_point::max()));
}

TEST(FutexTest, AWakeAfterAChangeEndsEverySleeper)
{
    std::atomic<uint32_t> LWord{0};
    std::atomic<int> LDone{0};
    std::vector<std::thread> LSleepers;
    for (int I = 0; I < 3; ++I) {
        LSleepers.emplace_back([&] {
            while (LWord.load() == 0) {
                FutexWait(LWord, 0, std::chrono::steady_clock::time_point::max());
            }
            LDone.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(20ms);
    LWord.store(1);
    FutexWakeAll(LWord);
    EXPECT_TRUE(WaitUntil([&] { return LDone.load() == 3; }));
    for (std::thread& LSleeper : LSleepers) {
        LSleeper.join();
    }
}

} // namespace
