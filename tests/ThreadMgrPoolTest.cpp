// Threads that park instead of ending, and the thread manager that keeps them
// for reuse: what a reused thread carries over, the cap, the idle end, and
// that a stop leaves no thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "server/IdThread.h"
#include "server/IdThreadMgrPool.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "tests/ServerTestSupport.h"

namespace {

struct TRounds {
    std::atomic<int> BeforeLoops{0};
    std::atomic<int> AfterLoops{0};
    std::atomic<bool> Destroyed{false};
};

// Marks when it is freed, so that a test sees when a thread dropped it.
class TMarkedData : public TPersistent {
public:
    explicit TMarkedData(std::atomic<bool>& AFreed) : FFreed(AFreed) {}
    ~TMarkedData() override { FFreed = true; }

private:
    std::atomic<bool>& FFreed;
};

// Runs passes until stopped; each round can be made to fail, and the round's
// end can hand the thread back to a manager, as a peer thread does.
class TRoundThread : public TIdThread {
public:
    explicit TRoundThread(std::shared_ptr<TRounds> ARounds) : TIdThread(true), Rounds(std::move(ARounds)) {}
    ~TRoundThread() override
    {
        EndBodyBeforeDestruction();
        Rounds->Destroyed = true;
    }

    std::shared_ptr<TRounds> Rounds;
    std::atomic<bool> FailPass{false};
    TIdThreadMgr* ReturnTo = nullptr;

protected:
    void BeforeLoop() override { ++Rounds->BeforeLoops; }
    void RunOnce() override
    {
        if (FailPass.load()) {
            throw std::runtime_error("pass");
        }
        SleepMs(1);
    }
    void AfterLoop() override
    {
        ++Rounds->AfterLoops;
        if (ReturnTo) {
            ReturnTo->ReturnThread(this);
        }
    }
};

TEST(IdThreadParking, StopParksWithoutUserDataAndStartRunsAnotherRound)
{
    auto LRounds = std::make_shared<TRounds>();
    TRoundThread LThread(LRounds);
    LThread.SetStopMode(smSuspend);
    std::atomic<bool> LFreed{false};
    LThread.SetUserData(new TMarkedData(LFreed));
    LThread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LRounds->BeforeLoops.load() == 1; }));

    LThread.StopThread();
    ASSERT_TRUE(WaitUntil([&] { return LFreed.load(); })) << "a parked thread kept its user data";
    EXPECT_EQ(LRounds->AfterLoops.load(), 1);
    EXPECT_FALSE(LThread.Terminated());
    EXPECT_FALSE(LThread.Finished());
    EXPECT_TRUE(LThread.IsStopped());
    EXPECT_EQ(LThread.UserData(), nullptr);

    // An error ends only the round in this mode.
    LThread.FailPass = true;
    LThread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LRounds->AfterLoops.load() == 2; }));
    EXPECT_EQ(LRounds->BeforeLoops.load(), 2);
    EXPECT_FALSE(LThread.Finished());

    LThread.FailPass = false;
    LThread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LRounds->BeforeLoops.load() == 3; }));
    EXPECT_FALSE(LThread.IsStopped());
    LThread.StopThread();
    ASSERT_TRUE(WaitUntil([&] { return LRounds->AfterLoops.load() == 3; }));

    // The end reaches a parked thread too.
    LThread.FinishAndWait();
    EXPECT_TRUE(LThread.Finished());
    EXPECT_EQ(LRounds->AfterLoops.load(), 3);
}

TEST(IdThreadParking, StopRightAfterTheStartOfAParkedThreadStillRunsTheRound)
{
    // A stop from another thread may come before the parked thread wakes to
    // its start; the round must still run, or a peer thread would never
    // return itself (nor close its connection) in AfterLoop.
    auto LRounds = std::make_shared<TRounds>();
    TRoundThread LThread(LRounds);
    LThread.SetStopMode(smSuspend);
    LThread.StartThread();
    LThread.StopThread();
    ASSERT_TRUE(WaitUntil([&] { return LRounds->AfterLoops.load() == 1; }));
    for (int i = 2; i <= 50; ++i) {
        LThread.StartThread();
        LThread.StopThread();
        ASSERT_TRUE(WaitUntil([&] { return LRounds->AfterLoops.load() == i; })) << "start " << i << " was lost";
        EXPECT_EQ(LRounds->BeforeLoops.load(), i);
    }
    LThread.FinishAndWait();
    EXPECT_EQ(LRounds->AfterLoops.load(), 50);
}

class IdThreadMgrPoolTest : public ::testing::Test {
protected:
    IdThreadMgrPoolTest()
    {
        // No idle end unless a test asks for it: a slow machine must not
        // end a parked thread while the test still counts on it.
        Pool.SetIdleTime(0);
        Pool.SetWorkerClass([this](bool) -> TIdThread* {
            auto LRounds = std::make_shared<TRounds>();
            std::lock_guard<std::mutex> G(Lock);
            Made.push_back(LRounds);
            auto* LThread = new TRoundThread(LRounds);
            LThread->ReturnTo = &Pool;
            return LThread;
        });
    }
    int MadeCount()
    {
        std::lock_guard<std::mutex> G(Lock);
        return static_cast<int>(Made.size());
    }
    int DestroyedCount()
    {
        std::lock_guard<std::mutex> G(Lock);
        int LCount = 0;
        for (const auto& LRounds : Made) {
            LCount += LRounds->Destroyed.load() ? 1 : 0;
        }
        return LCount;
    }
    // Acquires and starts ACount threads, then stops them all: each returns
    // itself at the end of its round.
    std::vector<TIdThread*> RunAndReturn(int ACount)
    {
        std::vector<TIdThread*> LThreads;
        for (int i = 0; i < ACount; ++i) {
            LThreads.push_back(Pool.AcquireThread());
            LThreads.back()->StartThread();
        }
        EXPECT_EQ(Pool.LiveThreadCount(), ACount);
        for (TIdThread* LThread : LThreads) {
            LThread->StopThread();
        }
        EXPECT_TRUE(WaitUntil([&] { return Pool.LiveThreadCount() == 0; }));
        return LThreads;
    }

    std::mutex Lock;
    std::vector<std::shared_ptr<TRounds>> Made;
    // Last, so that it is destroyed first: its threads use the fields above.
    TIdThreadMgrPool Pool{nullptr};
};

TEST_F(IdThreadMgrPoolTest, ThreadReturnedByItselfIsHandedOutAgainOnlyOnceParked)
{
    const std::vector<TIdThread*> LFirst = RunAndReturn(1);
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 1; }));
    EXPECT_EQ(Made[0]->AfterLoops.load(), 1);

    TIdThread* LAgain = Pool.AcquireThread();
    EXPECT_EQ(LAgain, LFirst[0]);
    EXPECT_EQ(MadeCount(), 1);
    EXPECT_EQ(Pool.ParkedCount(), 0);
    EXPECT_EQ(Pool.LiveThreadsSnapshot(), std::vector<TIdThread*>{LAgain});
    LAgain->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Made[0]->BeforeLoops.load() == 2; }));
    LAgain->StopThread();
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 1; }));

    // Without a parked thread, a new one is made.
    TIdThread* LSecond = Pool.AcquireThread();
    TIdThread* LThird = Pool.AcquireThread();
    EXPECT_EQ(LSecond, LFirst[0]);
    EXPECT_NE(LThird, LFirst[0]);
    EXPECT_EQ(MadeCount(), 2);
    Pool.ReturnThread(LSecond);
    Pool.ReturnThread(LThird);
    EXPECT_EQ(DestroyedCount(), 2) << "a return from another thread must end and free the thread";
}

TEST_F(IdThreadMgrPoolTest, KeepsAtMostPoolSizeAndEndsTheRest)
{
    Pool.SetPoolSize(2);
    const std::vector<TIdThread*> LThreads = RunAndReturn(5);
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 2; }));
    // The three over the cap end on their own; they are freed by the next
    // acquire, so they can still be looked at here.
    auto LEnded = [&] {
        int LCount = 0;
        for (TIdThread* LThread : LThreads) {
            LCount += LThread->Finished() ? 1 : 0;
        }
        return LCount;
    };
    ASSERT_TRUE(WaitUntil([&] { return LEnded() == 3; }));
    SleepMs(50);
    EXPECT_EQ(LEnded(), 3);
    EXPECT_EQ(Pool.ParkedCount(), 2);

    TIdThread* LFirst = Pool.AcquireThread();
    TIdThread* LSecond = Pool.AcquireThread();
    EXPECT_EQ(MadeCount(), 5) << "a parked thread was not handed out";
    EXPECT_EQ(DestroyedCount(), 3);
    Pool.ReturnThread(LFirst);
    Pool.ReturnThread(LSecond);
    EXPECT_EQ(DestroyedCount(), 5);
}

TEST_F(IdThreadMgrPoolTest, ParkedThreadUnusedForIdleTimeEnds)
{
    Pool.SetIdleTime(50);
    const std::vector<TIdThread*> LThreads = RunAndReturn(2);
    // Each ends on its own; nobody acquires meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return LThreads[0]->Finished() && LThreads[1]->Finished(); }));
    TIdThread* LFresh = Pool.AcquireThread();
    EXPECT_EQ(MadeCount(), 3) << "an ended thread was handed out again";
    EXPECT_EQ(DestroyedCount(), 2);
    Pool.ReturnThread(LFresh);
}

TEST_F(IdThreadMgrPoolTest, EndParkedThreadsEndsEveryKeptThreadAndLeavesBusyOnesRunning)
{
    Pool.SetPoolSize(3);
    RunAndReturn(4);
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 3; }));
    TIdThread* LBusy = Pool.AcquireThread();
    LBusy->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 2; }));

    Pool.EndParkedThreads();
    EXPECT_EQ(Pool.ParkedCount(), 0);
    // The parked two and the one over the cap.
    EXPECT_EQ(DestroyedCount(), 3);
    EXPECT_FALSE(LBusy->IsStopped());
    EXPECT_EQ(Pool.LiveThreadsSnapshot(), std::vector<TIdThread*>{LBusy});

    // Until the next acquire, a returned thread ends instead of parking.
    LBusy->StopThread();
    ASSERT_TRUE(WaitUntil([&] { return Pool.LiveThreadCount() == 0; }));
    Pool.EndParkedThreads();
    EXPECT_EQ(DestroyedCount(), 4);
    EXPECT_EQ(MadeCount(), 4);
}

// ---- the server and the mapper with a pool ----

// Peer threads whose objects the test can count, and the server's view of
// each connection: which thread served it and what it found there.
struct TPeerSeen {
    TIdPeerThread* Thread = nullptr;
    TIdTCPServerConnection* Connection = nullptr;
    bool HadUserData = false;
    std::string Received;
};

std::atomic<int> GPeerObjects{0};

class TCountedPeer : public TIdPeerThread {
public:
    TCountedPeer() : TIdPeerThread(true) { ++GPeerObjects; }
    ~TCountedPeer() override
    {
        EndBodyBeforeDestruction();
        --GPeerObjects;
    }
};

class PooledServerTest : public ::testing::Test {
protected:
    PooledServerTest()
    {
        GPeerObjects = 0;
        Server.SetTerminateWaitTime(5000);
        Pool.SetIdleTime(0);
        Server.SetThreadMgr(&Pool);
        Server.PeerThreadClass = [](bool) -> TIdThread* { return new TCountedPeer(); };
        Server.OnConnect = [this](TIdPeerThread* AThread) {
            std::lock_guard<std::mutex> G(Lock);
            Seen.push_back({AThread, AThread->PeerConnection(), AThread->UserData() != nullptr, ""});
            AThread->SetUserData(new TMarkedData(UserDataFreed[Seen.size() - 1]));
        };
        // Answers with everything this connection has sent so far.
        Server.OnExecute = [this](TIdPeerThread* AThread) {
            const std::string LLine = AThread->PeerConnection()->DrainInputBuffer();
            if (LLine.empty()) {
                return;
            }
            std::string LReply;
            {
                std::lock_guard<std::mutex> G(Lock);
                // The latest with this connection: a freed connection's
                // address may come back.
                for (auto It = Seen.rbegin(); It != Seen.rend(); ++It) {
                    if (It->Connection == AThread->PeerConnection()) {
                        It->Received += LLine;
                        LReply = It->Received;
                        break;
                    }
                }
            }
            AThread->PeerConnection()->PutText(LReply);
        };
        BindLoopback(Server);
    }
    ~PooledServerTest() override { Server.SetActive(false); }

    std::mutex Lock;
    std::vector<TPeerSeen> Seen;
    std::atomic<bool> UserDataFreed[8] = {};
    TIdThreadMgrPool Pool{nullptr};
    TIdTCPServer Server{nullptr};
};

TEST_F(PooledServerTest, ReusedThreadCarriesNothingFromItsLastConnection)
{
    Server.SetActive(true);
    for (int i = 0; i < 3; ++i) {
        auto LClient = ConnectTo(ListeningPort(Server));
        const std::string LText = "conn" + std::to_string(i);
        LClient->PutText(LText);
        EXPECT_EQ(ReadUpTo(*LClient, LText.size()), LText) << "the reply holds another connection's data";
        LClient.reset();
        ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 1; }));
        EXPECT_TRUE(UserDataFreed[i].load()) << "parked with the last connection's user data";
    }
    std::lock_guard<std::mutex> G(Lock);
    ASSERT_EQ(Seen.size(), 3u);
    for (const TPeerSeen& LSeen : Seen) {
        EXPECT_EQ(LSeen.Thread, Seen[0].Thread) << "the thread was not reused";
        EXPECT_FALSE(LSeen.HadUserData);
    }
    EXPECT_EQ(GPeerObjects.load(), 1);
    EXPECT_EQ(Server.PeerThreads().Count(), 0);
}

TEST_F(PooledServerTest, StopWithParkedAndBusyThreadsLeavesNone)
{
    Pool.SetPoolSize(2);
    Server.SetActive(true);
    const int LPort = ListeningPort(Server);
    {
        // Three served at once and closed: two park, one ends over the cap.
        std::vector<std::unique_ptr<TIdTCPClient>> LClients;
        for (int i = 0; i < 3; ++i) {
            LClients.push_back(ConnectTo(LPort));
            LClients.back()->PutText("x");
            EXPECT_EQ(ReadUpTo(*LClients.back(), 1), "x");
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return Pool.ParkedCount() == 2 && Server.PeerThreads().Count() == 0; }));
    // One busy on a reused thread, blocked in a read; one still parked.
    auto LBusy = ConnectTo(LPort);
    LBusy->PutText("y");
    EXPECT_EQ(ReadUpTo(*LBusy, 1), "y");
    EXPECT_EQ(Pool.ParkedCount(), 1);
    EXPECT_EQ(Server.PeerThreads().Count(), 1);

    Server.SetActive(false);
    EXPECT_EQ(GPeerObjects.load(), 0) << "a thread outlived the stop";
    EXPECT_EQ(Pool.ParkedCount(), 0);
    EXPECT_EQ(Pool.LiveThreadCount(), 0);
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*LBusy, LData));

    // And it serves again after the stop, with fresh threads.
    Server.SetActive(true);
    auto LClient = ConnectTo(ListeningPort(Server));
    LClient->PutText("again");
    EXPECT_EQ(ReadUpTo(*LClient, 5), "again");
}

TEST(PooledMapper, EveryConnectionOnAReusedThreadGetsOnlyItsOwnBytes)
{
    TBackend LBackend(TBackend::Echo);
    LBackend.Start();
    TIdThreadMgrPool LPool(nullptr);
    LPool.SetIdleTime(0);
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LBackend.Port(), 5000);
    LMapper->SetThreadMgr(&LPool);
    std::atomic<int> LMade{0};
    TIdThreadClass LPeerClass = LMapper->PeerThreadClass;
    LMapper->PeerThreadClass = [&LMade, LPeerClass](bool ASuspended) {
        ++LMade;
        return LPeerClass(ASuspended);
    };
    LMapper->SetActive(true);
    for (int i = 0; i < 4; ++i) {
        auto LClient = ConnectTo(ListeningPort(*LMapper));
        std::string LPayload(1000 + i * 7919, static_cast<char>('a' + i));
        // Every other one leaves its echo unread: it must not reach the next.
        LClient->PutText(LPayload);
        if (i % 2 == 0) {
            EXPECT_EQ(ReadUpTo(*LClient, LPayload.size()), LPayload);
        }
        LClient.reset();
        // The backend sees the close only once the round is over.
        ASSERT_TRUE(WaitUntil([&] { return LBackend.Disconnects() == i + 1; }));
        ASSERT_TRUE(WaitUntil([&] { return LPool.ParkedCount() == 1 && LMapper->PeerThreads().Count() == 0; }));
    }
    EXPECT_EQ(LMade.load(), 1);
    EXPECT_EQ(LBackend.Connections(), 4);
    LMapper->SetActive(false);
    EXPECT_EQ(LPool.ParkedCount(), 0);
}

} // namespace
