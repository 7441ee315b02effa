// Small platform pieces: the thread-safe list, the critical section and the
// memory stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/MemoryStream.h"
#include "platform/ThreadList.h"

namespace {

TEST(ThreadListTest, AddIgnoresDuplicatesAndRemoveTakesOne) {
    TThreadList<int> List;
    List.Add(1);
    List.Add(2);
    List.Add(1);
    List.Remove(3); // not listed: nothing
    {
        auto Locked = List.Lock();
        // The second Add(1) changed nothing, and the order of adding is kept.
        EXPECT_EQ(*Locked, (std::vector<int>{1, 2}));
    }
    List.Remove(1);
    // The reference may be used only until UnlockList, which must be called by hand here, unlike
    // with the guard above.
    std::vector<int>& Raw = List.LockList();
    EXPECT_EQ(Raw, (std::vector<int>{2}));
    List.UnlockList();
}

TEST(ThreadListTest, ConcurrentAddsAndRemovesKeepTheListConsistent) {
    TThreadList<int> List;
    std::vector<std::thread> Workers;
    for (int T = 0; T < 4; ++T)
        Workers.emplace_back([&List, T] {
            for (int I = 0; I < 1000; ++I) {
                // Each thread has its own range of values, so none is dropped as another thread's
                // duplicate.
                int Value = T * 100000 + I;
                List.Add(Value);
                if (I % 2 == 0)
                    List.Remove(Value);
                auto Locked = List.Lock(); // readers walk it meanwhile
                // volatile keeps the compiler from dropping the read.
                volatile size_t Seen = Locked->size();
                (void)Seen;
            }
        });
    for (auto& W : Workers)
        W.join();
    // Each thread removes its 500 even values and leaves the 500 odd ones, 2000 in all.
    EXPECT_EQ(List.Count(), 4 * 500);
}

TEST(CriticalSectionTest, TheHolderMayEnterAgainOthersWait) {
    TCriticalSection Section;
    int Shared = 0;
    {
        TCriticalSectionLock Outer(Section);
        // With a lock that its holder could not take again, the test would hang here.
        TCriticalSectionLock Inner(Section); // nested on the same thread
        Shared = 1;
    }
    std::vector<std::thread> Workers;
    for (int T = 0; T < 4; ++T)
        Workers.emplace_back([&] {
            for (int I = 0; I < 10000; ++I) {
                Section.Enter();
                ++Shared;
                Section.Leave();
            }
        });
    for (auto& W : Workers)
        W.join();
    // An increment made outside the lock could be lost, which would leave less than 40001.
    EXPECT_EQ(Shared, 1 + 4 * 10000);
}

TEST(MemoryStreamTest, WritesGrowInStepsAndReadBack) {
    TMemoryStream S;
    EXPECT_EQ(S.Memory(), nullptr);
    const std::string Data("a\0b", 3); // any byte, zero included
    EXPECT_EQ(S.Write(Data.data(), 3), 3);
    EXPECT_EQ(S.Size(), 3);
    EXPECT_EQ(S.Position(), 3);
    // Capacity is rounded up to whole steps: 3 bytes take one step, and a further full step of
    // data makes it two.
    EXPECT_EQ(S.Capacity(), TMemoryStream::MemoryDelta);

    std::string Big(TMemoryStream::MemoryDelta, 'x');
    S.Write(Big.data(), static_cast<int>(Big.size()));
    EXPECT_EQ(S.Size(), 3 + TMemoryStream::MemoryDelta);
    EXPECT_EQ(S.Capacity(), 2 * TMemoryStream::MemoryDelta);

    S.SetPosition(0);
    char Back[4] = {};
    EXPECT_EQ(S.Read(Back, 3), 3);
    EXPECT_EQ(std::string(Back, 3), Data);
    // One byte before the end, so the next read gets 1 of the 4 bytes asked for and the one after
    // it gets 0.
    EXPECT_EQ(S.Seek(-1, soFromEnd), S.Size() - 1);
    EXPECT_EQ(S.Read(Back, 4), 1); // only what is left
    EXPECT_EQ(S.Read(Back, 4), 0);
}

TEST(MemoryStreamTest, SetSizeClampsThePositionAndZeroReleases) {
    TMemoryStream S;
    S.SetSize(32768); // a receive buffer
    EXPECT_EQ(S.Size(), 32768);
    EXPECT_NE(S.Memory(), nullptr);
    std::memset(S.Memory(), 7, 32768); // all of it is usable
    S.SetPosition(30000);
    S.SetSize(100);
    // The old position, 30000, lies beyond the new end and is pulled back to it.
    EXPECT_EQ(S.Position(), 100);
    EXPECT_EQ(S.Capacity(), TMemoryStream::MemoryDelta);
    EXPECT_EQ(S.Memory()[99], 7); // kept on shrinking
    S.SetSize(0);
    EXPECT_EQ(S.Memory(), nullptr);
    EXPECT_EQ(S.Capacity(), 0);

    // Clear must leave the same state as SetSize(0).
    S.SetSize(10);
    S.Clear();
    EXPECT_EQ(S.Size(), 0);
    EXPECT_EQ(S.Position(), 0);
    EXPECT_EQ(S.Memory(), nullptr);
}

TEST(MemoryStreamTest, ImpossibleSizesAndPositionsRaise) {
    TMemoryStream S;
    S.SetSize(5);
    EXPECT_THROW(S.SetSize(-1), EStreamError);
    EXPECT_THROW(S.SetPosition(-1), EStreamError);
    // Six back from the end of 5 bytes would be position -1.
    EXPECT_THROW(S.Seek(-6, soFromEnd), EStreamError);
    EXPECT_EQ(S.Size(), 5); // unchanged by the failures
    EXPECT_EQ(S.Position(), 0);
}

} // namespace
