// Light threads park instead of blocking: waits with and without a limit, a
// close from another thread while parked in each blocking call of the
// stack, a thousand parked connections ended by one stop, and a slow name
// look-up that holds up no other connection. The close and stop cases run
// on system threads too: both kinds must give the same results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Condition.h"
#include "platform/LightThread.h"
#include "platform/Thread.h"
#include "server/IdThreadMgrPool.h"
#include "stack/IdStackPosix.h"
#include "tests/ForwardingStack.h"
#include "tests/RawSocketPosix.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

using namespace std::chrono_literals;

int Schedulers()
{
    return static_cast<int>(LightSchedulerCount());
}

// Several parked light threads per scheduler: if a wait blocked its
// scheduler, the light threads started after them would never run.
TEST(LightParkTest, WaitsParkAndLetTheOthersRun)
{
    std::mutex LLock;
    TCondition LSignal;
    bool LReleased = false;
    std::atomic<int> LTimedOut{0}, LWoken{0}, LRan{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    const int LEach = 3 * Schedulers();
    for (int I = 0; I < LEach; ++I) {
        // Without a limit: only the release ends it.
        LThreads.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&] {
            std::unique_lock<std::mutex> L(LLock);
            LSignal.wait(L, [&] { return LReleased; });
            LWoken.fetch_add(1);
        }));
        // With a limit that passes first: times out, after its limit.
        LThreads.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&] {
            const auto LStart = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> L(LLock);
            if (!LSignal.wait_until(L, LStart + 100ms, [] { return false; }) &&
                std::chrono::steady_clock::now() - LStart >= 100ms) {
                LTimedOut.fetch_add(1);
            }
        }));
        LThreads.back()->Resume();
        LThreads[LThreads.size() - 2]->Resume();
    }
    std::vector<std::unique_ptr<TBodyThread>> LLater;
    for (int I = 0; I < LEach; ++I) {
        LLater.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&] {
            ThreadSleep(1ms);
            LRan.fetch_add(1);
        }));
        LLater.back()->Resume();
    }
    EXPECT_TRUE(WaitUntil([&] { return LRan.load() == LEach; })) << LRan.load() << " of " << LEach << " ran";
    EXPECT_TRUE(WaitUntil([&] { return LTimedOut.load() == LEach; })) << LTimedOut.load() << " timed out";
    EXPECT_EQ(LWoken.load(), 0);
    {
        std::lock_guard<std::mutex> G(LLock);
        LReleased = true;
    }
    LSignal.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return LWoken.load() == LEach; })) << LWoken.load() << " woken";
}

TEST(LightParkTest, ALightThreadHasItsOwnIdAndLastError)
{
    TIdStackPosix LStack;
    std::atomic<TThreadID> LId{0};
    std::atomic<int> LError{0};
    TBodyThread LThread(TThreadKind::Light, [&] {
        LId.store(CurrentThreadId());
        LStack.SockRecv(-1, nullptr, 0, 0);
        // Another light thread fails otherwise on this scheduler meanwhile.
        ThreadSleep(20ms);
        LError.store(LStack.SockGetLastError());
    });
    std::vector<std::unique_ptr<TBodyThread>> LOthers;
    for (int I = 0; I < 2 * Schedulers(); ++I) {
        LOthers.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&] {
            const TIdStackSocketHandle LSocket = LStack.SockCreateSocket(Id_PF_INET, 1, 0);
            LStack.SockRecv(LSocket, nullptr, -1, 0); // fails with another error
            LStack.SockCloseSocket(LSocket);
        }));
    }
    LThread.Resume();
    for (auto& T : LOthers) {
        T->Resume();
    }
    LThread.WaitFor();
    EXPECT_EQ(LThread.ThreadID(), LId.load());
    EXPECT_NE(LId.load(), MainThreadId());
    EXPECT_EQ(LError.load(), Id_WSAENOTSOCK);
}

// Light threads that keep a scheduler busy move to others with time to
// spare. A moved light thread goes on as before: its errno is its own, and
// a wake sent to the scheduler it left still reaches it (two light threads
// take turns by park and unpark meanwhile, and a lost wake would leave one
// waiting until its limit).
TEST(LightParkTest, BusyLightThreadsMoveToIdleSchedulersAndKeepTheirErrnoAndWakes)
{
    if (Schedulers() < 2) {
        GTEST_SKIP() << "one scheduler: nowhere to move to";
    }
    std::atomic<bool> LStop{false};
    std::atomic<int> LMoved{0}, LErrnoLost{0};
    std::vector<std::unique_ptr<TBodyThread>> LBusy;
    for (int I = 0; I < 2 * Schedulers(); ++I) {
        LBusy.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&, I] {
            const long LFirst = ::syscall(SYS_gettid);
            bool LCounted = false;
            while (!LStop.load()) {
                ThreadErrno() = 1000 + I;
                LightYieldIfLong();
                if (ThreadErrno() != 1000 + I) {
                    LErrnoLost.fetch_add(1);
                }
                if (!LCounted && ::syscall(SYS_gettid) != LFirst) {
                    LCounted = true;
                    LMoved.fetch_add(1);
                }
            }
        }));
    }
    constexpr int KTurns = 500;
    std::atomic<TLightThread*> LPlayers[2] = {};
    std::atomic<int> LTurn{0}, LLate{0}, LFinished{0};
    std::vector<std::unique_ptr<TBodyThread>> LPair;
    for (int Side = 0; Side < 2; ++Side) {
        LPair.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&, Side] {
            LPlayers[Side].store(CurrentLightThread());
            while (LPlayers[1 - Side].load() == nullptr) {
                ThreadSleep(1ms);
            }
            for (int I = Side; I < 2 * KTurns; I += 2) {
                while (LTurn.load() != I) {
                    if (!LightPark(std::chrono::steady_clock::now() + 2s)) {
                        LLate.fetch_add(1);
                    }
                }
                // Some work between turns, so that these two move too.
                const auto LUntil = std::chrono::steady_clock::now() + 20us;
                while (std::chrono::steady_clock::now() < LUntil) {
                }
                LTurn.store(I + 1);
                LightUnpark(LPlayers[1 - Side].load());
            }
            // Neither ends while the other may still unpark it.
            LFinished.fetch_add(1);
            while (LFinished.load() < 2) {
                ThreadSleep(1ms);
            }
        }));
    }
    for (auto& T : LBusy) {
        T->Resume();
    }
    for (auto& T : LPair) {
        T->Resume();
    }
    EXPECT_TRUE(WaitUntil([&] { return LMoved.load() > 0; })) << "no busy light thread moved";
    EXPECT_TRUE(WaitUntil([&] { return LTurn.load() == 2 * KTurns; }, 60000)) << LTurn.load() << " turns";
    LStop.store(true);
    for (auto& T : LBusy) {
        T->WaitFor();
    }
    for (auto& T : LPair) {
        T->WaitFor();
    }
    EXPECT_EQ(LErrnoLost.load(), 0);
    EXPECT_EQ(LLate.load(), 0) << "a wake was lost";
}

// A light thread that parks inside a handler still handles its own
// exception when it goes on, though others on its system thread threw and
// caught theirs meanwhile, and it may go on on another one.
TEST(LightParkTest, ALightThreadParkedInAHandlerKeepsItsOwnException)
{
    constexpr int KThreads = 8;
    std::atomic<int> LRight{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&, I] {
            const std::string LMine = "light thread " + std::to_string(I);
            try {
                throw std::runtime_error(LMine);
            } catch (...) {
                ThreadSleep(20ms);
                try {
                    throw;
                } catch (const std::runtime_error& E) {
                    if (E.what() == LMine && std::uncaught_exceptions() == 0) {
                        LRight.fetch_add(1);
                    }
                }
            }
        }));
    }
    for (auto& T : LThreads) {
        T->Resume();
    }
    for (auto& T : LThreads) {
        T->WaitFor();
    }
    EXPECT_EQ(LRight.load(), KThreads);
}

// A light thread whose stack cannot be had (here: larger than the address
// space) fails its start with EThread, as a system thread would; the
// scheduler it was meant for goes on with the next ones.
TEST(LightParkTest, AStackThatCannotBeHadFailsTheStartAndNothingElse)
{
    std::atomic<int> LRan{0};
    for (int I = 0; I < Schedulers(); ++I) {
        EXPECT_THROW(LightStart([&] { LRan.fetch_add(100); }, std::size_t{1} << 52), EThread);
    }
    std::vector<std::unique_ptr<TBodyThread>> LLater;
    for (int I = 0; I < 2 * Schedulers(); ++I) {
        LLater.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&] { LRan.fetch_add(1); }));
        LLater.back()->Resume();
    }
    EXPECT_TRUE(WaitUntil([&] { return LRan.load() >= 2 * Schedulers(); }));
    LLater.clear();
    EXPECT_EQ(LRan.load(), 2 * Schedulers());
}

// A socket made on a light thread is non-blocking underneath, yet blocking
// for its user until the user says otherwise; a wait learns from the wake
// which of its sockets became ready, and for what.
TEST(LightParkTest, ASocketKeepsTheModeItsUserChoseAndAWaitSeesWhatWokeIt)
{
    TIdStackPosix LStack;
    TRawListener LListener;
    std::atomic<int> LStep{0};
    std::atomic<long long> LSent{-1};
    std::atomic<TIdStackSocketHandle> LHandedOver{Id_INVALID_SOCKET};
    std::vector<std::string> LSeen;
    TBodyThread LThread(TThreadKind::Light, [&] {
        auto LNote = [&](const std::string& AWhat) { LSeen.push_back(AWhat); };
        const TIdStackSocketHandle LSocket = LStack.SockCreateSocket(Id_PF_INET, 1, 0);
        if (LStack.SockConnect(LSocket, Id_PF_INET, "127.0.0.1", LListener.Port()) != 0) {
            LNote("connect failed");
            return;
        }
        char LBuffer[16];
        // Full: the wait below parks until the far end reads.
        LStack.SockSetNonBlocking(LSocket, true);
        const std::string LChunk(65536, 'f');
        long long LFilled = 0;
        for (int I = 0; I < 10000; ++I) {
            const int LSent = LStack.SockSend(LSocket, LChunk.data(), static_cast<int>(LChunk.size()), 0);
            if (LSent <= 0) {
                break;
            }
            LFilled += LSent;
        }
        LStack.SockSetNonBlocking(LSocket, false);
        LSent.store(LFilled);
        // Becomes writable, never readable: the read list empties, the write
        // list keeps it.
        TIdSocketList LRead{LSocket}, LWrite{LSocket};
        const int LReady = LStack.SockSelect(&LRead, &LWrite, nullptr, 5000);
        LNote("select " + std::to_string(LReady) + " read " + std::to_string(LRead.size()) + " write " +
              std::to_string(LWrite.size()));
        LStep.store(1);
        // Blocking: waits for the bytes the test sends later.
        int R = LStack.SockRecv(LSocket, LBuffer, sizeof(LBuffer), 0);
        LNote("blocking " + (R > 0 ? std::string(LBuffer, static_cast<size_t>(R)) : std::to_string(LStack.SockGetLastError())));
        LStack.SockSetNonBlocking(LSocket, true);
        R = LStack.SockRecv(LSocket, LBuffer, sizeof(LBuffer), 0);
        LNote("non-blocking " + std::to_string(R == Id_SOCKET_ERROR ? LStack.SockGetLastError() : R));
        LStack.SockSetNonBlocking(LSocket, false);
        LStep.store(2);
        R = LStack.SockRecv(LSocket, LBuffer, sizeof(LBuffer), 0);
        LNote("blocking again " + (R > 0 ? std::string(LBuffer, static_cast<size_t>(R)) : std::to_string(LStack.SockGetLastError())));
        // Readable now, through a wait with a limit.
        LStep.store(3);
        TIdSocketList LOnly{LSocket};
        const int LLater = LStack.SockSelect(&LOnly, nullptr, nullptr, 5000);
        LNote("select " + std::to_string(LLater) + " read " + std::to_string(LOnly.size()));
        LStack.SockRecv(LSocket, LBuffer, sizeof(LBuffer), 0);
        LHandedOver.store(LSocket);
    });
    LThread.Resume();
    const int LAccepted = LListener.Accept();
    ASSERT_GE(LAccepted, 0);
    ASSERT_TRUE(WaitUntil([&] { return LSent.load() > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(LStep.load(), 0) << "the wait for room did not wait";
    EXPECT_EQ(static_cast<long long>(RawReceive(LAccepted, static_cast<std::size_t>(LSent.load())).size()),
              LSent.load());
    ASSERT_TRUE(WaitUntil([&] { return LStep.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    RawSend(LAccepted, "first");
    ASSERT_TRUE(WaitUntil([&] { return LStep.load() == 2; }));
    std::this_thread::sleep_for(100ms);
    RawSend(LAccepted, "second");
    ASSERT_TRUE(WaitUntil([&] { return LStep.load() == 3; }));
    std::this_thread::sleep_for(100ms);
    RawSend(LAccepted, "third");
    LThread.WaitFor();
    // Handed to a system thread, the socket still blocks for its user.
    std::thread LLate([&] {
        std::this_thread::sleep_for(100ms);
        RawSend(LAccepted, "fourth");
    });
    char LBuffer[16];
    const int R = LStack.SockRecv(LHandedOver.load(), LBuffer, sizeof(LBuffer), 0);
    LLate.join();
    LSeen.push_back("system thread " +
                    (R > 0 ? std::string(LBuffer, static_cast<size_t>(R)) : std::to_string(LStack.SockGetLastError())));
    LStack.SockCloseSocket(LHandedOver.load());
    close(LAccepted);
    const std::vector<std::string> LExpected{"select 1 read 0 write 1", "blocking first",
                                             "non-blocking " + std::to_string(Id_WSAEWOULDBLOCK),
                                             "blocking again second", "select 1 read 1",
                                             "system thread fourth"};
    EXPECT_EQ(LSeen, LExpected);
}

// Many light threads wait on one socket, several on each scheduler. Those
// with a limit leave the socket's list of waiters (from its head, middle and
// end) before a byte comes; every one still waiting must be woken by it.
TEST(LightParkTest, WaitersThatLeaveASocketLeaveTheOthersWaitingOnIt)
{
    int LPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, LPair), 0);
    // A key no socket of the stack ever has.
    const uint64_t LKey = 0x7e57000000000001ull;
    const int LEach = 5;
    const int LCount = LEach * Schedulers();
    std::atomic<int> LTimedOut{0}, LReadable{0}, LWrong{0};
    std::vector<std::unique_ptr<TBodyThread>> LThreads;
    int LLimitedCount = 0;
    for (int I = 0; I < LCount; ++I) {
        // Started in turn on each scheduler: the limited ones are the first,
        // third and fifth on theirs.
        const bool LLimited = (I / Schedulers()) % 2 == 0;
        LLimitedCount += LLimited ? 1 : 0;
        LThreads.push_back(std::make_unique<TBodyThread>(TThreadKind::Light, [&, LLimited] {
            pollfd LSlot{LPair[0], POLLIN, 0};
            // The long limit only ends a waiter that the byte failed to wake.
            const int LResult = LightPoll(&LSlot, &LKey, 1, LLimited ? 200 : 60000);
            if (LLimited && LResult == 0) {
                LTimedOut.fetch_add(1);
            } else if (!LLimited && LResult == 1 && (LSlot.revents & POLLIN) != 0) {
                LReadable.fetch_add(1);
            } else {
                LWrong.fetch_add(1);
            }
        }));
        LThreads.back()->Resume();
    }
    ASSERT_TRUE(WaitUntil([&] { return LTimedOut.load() + LWrong.load() == LLimitedCount; }));
    EXPECT_EQ(LReadable.load(), 0);
    ASSERT_EQ(send(LPair[1], "x", 1, 0), 1);
    EXPECT_TRUE(WaitUntil([&] { return LReadable.load() + LWrong.load() == LCount - LLimitedCount; }, 20000))
        << LReadable.load() << " of " << LCount - LLimitedCount << " woken";
    EXPECT_EQ(LTimedOut.load(), LLimitedCount);
    EXPECT_EQ(LWrong.load(), 0);
    for (auto& LThread : LThreads) {
        LThread->WaitFor();
    }
    close(LPair[0]);
    close(LPair[1]);
}

// Two slots on one socket, one for reading and one for writing, parked
// without a first look: each slot learns from the wake what poll would have
// told it, and no more.
struct TSlotCase {
    const char* Name;
    bool FillFirst;                          // no room to write while parked
    std::function<void(int& APeer)> ThenPeer; // done while parked; -1 once closed
    // The peer's close wakes the wait before it has freed the room it held:
    // the writing slot may learn of the hang-up before the room comes.
    bool StillChanging;
};

TEST(LightParkTest, EachSlotOfAWaitGetsWhatPollWouldGiveIt)
{
    const TSlotCase LCases[] = {
        {"writable at once", false, [](int&) {}, false},
        {"peer writes", true, [](int& APeer) { EXPECT_EQ(::write(APeer, "x", 1), 1); }, false},
        {"peer closes", true, [](int& APeer) { ::close(std::exchange(APeer, -1)); }, true},
    };
    // Keys far from the stack's serials: these sockets are not its own.
    uint64_t LKey = 1ull << 62;
    for (const TSlotCase& LCase : LCases) {
        SCOPED_TRACE(LCase.Name);
        int LPair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, LPair), 0);
        if (LCase.FillFirst) {
            const std::string LChunk(4096, 'f');
            while (::write(LPair[0], LChunk.data(), LChunk.size()) > 0) {
            }
        }
        pollfd LSlots[2] = {{LPair[0], POLLIN, 0}, {LPair[0], POLLOUT, 0}};
        const uint64_t LKeys[2] = {LKey, LKey};
        ++LKey;
        std::atomic<int> LResult{-2};
        TBodyThread LThread(TThreadKind::Light, [&] { LResult.store(LightPoll(LSlots, LKeys, 2, 5000, false)); });
        LThread.Resume();
        std::this_thread::sleep_for(100ms);
        LCase.ThenPeer(LPair[1]);
        LThread.WaitFor();
        pollfd LExpected[2] = {{LPair[0], POLLIN, 0}, {LPair[0], POLLOUT, 0}};
        const int LPolled = ::poll(LExpected, 2, 0);
        EXPECT_GT(LResult.load(), 0) << "the wait ended without a ready slot";
        EXPECT_EQ(LResult.load(), LPolled);
        if (LCase.StillChanging) {
            // Nothing that poll does not give now, and the hang-up itself.
            for (int I = 0; I < 2; ++I) {
                EXPECT_EQ(LSlots[I].revents & ~LExpected[I].revents, 0) << "slot " << I;
                EXPECT_NE(LSlots[I].revents & POLLHUP, 0) << "slot " << I;
            }
        } else {
            EXPECT_EQ(LSlots[0].revents, LExpected[0].revents) << "reading slot";
            EXPECT_EQ(LSlots[1].revents, LExpected[1].revents) << "writing slot";
        }
        ::close(LPair[0]);
        if (LPair[1] >= 0) {
            ::close(LPair[1]);
        }
    }
}

// A socket that a scheduler watched, and that became ready while its light
// thread waited on another one, leaves the set without a wake; the next wait
// on it must still be woken (a relay waiting to send while its source keeps
// sending does this all the time).
TEST(LightParkTest, ASocketReadyWhileItsThreadWaitedElsewhereWakesTheNextWaitOnIt)
{
    int LFirst[2], LSecond[2], LRelease[2];
    for (int* LPair : {LFirst, LSecond, LRelease}) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, LPair), 0);
    }
    // Keys small enough to be noted as in a set, far from the stack's; the
    // release socket's is too large to be, so that it is added at each wait.
    const uint64_t LKeys[3] = {0x7e5700000001ull, 0x7e5700000002ull, 1ull << 62};
    std::atomic<int> LPhase{0};
    std::vector<std::string> LSeen;
    auto Drain = [](int AFd) {
        char LBuffer[16];
        while (::read(AFd, LBuffer, sizeof(LBuffer)) > 0) {
        }
    };
    TBodyThread LThread(TThreadKind::Light, [&] {
        // Without a first look, as after a call that found nothing; the
        // release socket ends a wait that a lost wake would leave for good.
        auto Wait = [&](int AIndex, int AFd) {
            pollfd LSlots[2] = {{AFd, POLLIN, 0}, {LRelease[0], POLLIN, 0}};
            const uint64_t LWaitKeys[2] = {LKeys[AIndex], LKeys[2]};
            LightPoll(LSlots, LWaitKeys, 2, 60000, false);
            LSeen.push_back(std::string((LSlots[0].revents & POLLIN) != 0 ? "woken" : "not woken") +
                            ((LSlots[1].revents & POLLIN) != 0 ? ", released" : ""));
            LPhase.fetch_add(1);
        };
        Wait(1, LSecond[0]); // the second socket joins the set
        Drain(LSecond[0]);
        Wait(0, LFirst[0]); // meanwhile the second gets a byte
        Drain(LFirst[0]);
        Drain(LSecond[0]);
        Wait(1, LSecond[0]);
    });
    LThread.Resume();
    // Each write comes once the light thread has parked again.
    auto Parked = [&](int APhase) {
        EXPECT_TRUE(WaitUntil([&] { return LPhase.load() == APhase; }));
        std::this_thread::sleep_for(100ms);
    };
    Parked(0);
    ASSERT_EQ(::write(LSecond[1], "x", 1), 1);
    Parked(1);
    ASSERT_EQ(::write(LSecond[1], "y", 1), 1);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(LFirst[1], "z", 1), 1);
    Parked(2);
    ASSERT_EQ(::write(LSecond[1], "w", 1), 1);
    if (!WaitUntil([&] { return LPhase.load() == 3; })) {
        ASSERT_EQ(::write(LRelease[1], "r", 1), 1);
    }
    LThread.WaitFor();
    const std::vector<std::string> LExpected{"woken", "woken", "woken"};
    EXPECT_EQ(LSeen, LExpected);
    for (int* LPair : {LFirst, LSecond, LRelease}) {
        ::close(LPair[0]);
        ::close(LPair[1]);
    }
}

// ---------------------------------------------------------------------------
// A close from another thread while parked (or blocked) in each call.

struct TCloseCase {
    const char* Name;
    // What the call returns and, for a failure, the error it leaves.
    int Result;
    int Error;
};

class CloseWhileParkedTest : public ::testing::TestWithParam<std::tuple<TCloseCase, TThreadKind>> {
protected:
    // A socket of the stack connected to FListener, which never reads.
    TIdStackSocketHandle Connected()
    {
        TIdStackSocketHandle LSocket = Stack.SockCreateSocket(Id_PF_INET, 1, 0);
        EXPECT_EQ(Stack.SockConnect(LSocket, Id_PF_INET, "127.0.0.1", Listener.Port()), 0);
        FAccepted = Listener.Accept();
        return LSocket;
    }
    // Sends on ASocket until neither its buffer nor APeer's (never read)
    // takes a byte more for a while. The peer's receive buffer was small
    // from the handshake on, so its window never promised more than it
    // holds: once shut it stays shut, and the send side stays full. (A
    // buffer made small later still owes the wider window it announced,
    // and may open again when the kernel compacts what it queued.)
    static void Fill(TIdStackSocketHandle ASocket, int APeer)
    {
        const int LFd = TIdStackPosix::DescriptorOf(ASocket);
        std::vector<char> LChunk(65536, 'f');
        int LQueued = -1;
        for (int LQuiet = 0, LRounds = 0; LQuiet < 10 && LRounds < 10000; ++LRounds) {
            const bool LSent = send(LFd, LChunk.data(), LChunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
            int LNow = 0;
            ioctl(APeer, FIONREAD, &LNow);
            LQuiet = LSent || LNow != LQueued ? 0 : LQuiet + 1;
            LQueued = LNow;
            if (!LSent) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    // A target whose accept queue is full: a connect to it stays unanswered.
    int SilentPort()
    {
        FSilent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in LAddress = LoopbackAddress(0);
        bind(FSilent, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress));
        listen(FSilent, 0);
        const int LPort = RawLocalPort(FSilent);
        for (int I = 0; I < 8; ++I) {
            const int LFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in LTarget = LoopbackAddress(LPort);
            connect(LFiller, reinterpret_cast<const sockaddr*>(&LTarget), sizeof(LTarget));
            FFillers.push_back(LFiller);
            pollfd LWait{LFiller, POLLOUT, 0};
            if (poll(&LWait, 1, 300) == 0) {
                break; // this one was not answered: the queue is full
            }
        }
        return LPort;
    }
    void TearDown() override
    {
        for (int LFd : FFillers) {
            close(LFd);
        }
        if (FSilent >= 0) {
            close(FSilent);
        }
        if (FAccepted >= 0) {
            close(FAccepted);
        }
    }

    TIdStackPosix Stack;
    TRawListener Listener{4096};
    int FAccepted = -1;
    int FSilent = -1;
    std::vector<int> FFillers;
};

TEST_P(CloseWhileParkedTest, TheCallEndsAtOnceWithTheResultOfACutCall)
{
    const auto& [LCase, LKind] = GetParam();
    const std::string LName = LCase.Name;
    TIdStackSocketHandle LSocket = Id_INVALID_SOCKET;
    TIdPipe LPipe;
    std::string LBig(32 << 20, 'x');
    int LSilentPort = 0;
    if (LName == "Accept") {
        LSocket = Stack.SockCreateSocket(Id_PF_INET, 1, 0);
        ASSERT_EQ(Stack.SockBind(LSocket, Id_PF_INET, "127.0.0.1", 0), 0);
        ASSERT_EQ(Stack.SockListen(LSocket, 5), 0);
    } else if (LName == "Connect") {
        LSilentPort = SilentPort();
        LSocket = Stack.SockCreateSocket(Id_PF_INET, 1, 0);
    } else {
        LSocket = Connected();
        ASSERT_GE(FAccepted, 0);
    }
    if (LName == "SpliceIn" || LName == "SpliceOut") {
        ASSERT_EQ(Stack.SockPipeCreate(0, LPipe), 0);
    }
    if (LName == "SpliceOut") {
        // Bytes in the pipe, no room on the way out.
        const std::string LBytes(4096, 'p');
        ASSERT_EQ(write(LPipe.WriteEnd, LBytes.data(), LBytes.size()), static_cast<ssize_t>(LBytes.size()));
        Fill(LSocket, FAccepted);
    }
    std::atomic<bool> LCalling{false};
    std::atomic<int> LResult{-2}, LError{0};
    TBodyThread LThread(LKind, [&] {
        LCalling.store(true);
        int R = -2;
        if (LName == "Wait") {
            TIdSocketList LList{LSocket};
            R = Stack.SockSelect(&LList, nullptr, nullptr, IdTimeoutInfinite);
        } else if (LName == "Receive") {
            char LBuffer[64];
            R = Stack.SockRecv(LSocket, LBuffer, sizeof(LBuffer), 0);
        } else if (LName == "Send") {
            // Far more than the buffers hold: a part goes, then it waits.
            R = Stack.SockSend(LSocket, LBig.data(), static_cast<int>(LBig.size()), 0);
            R = R > 0 && R < static_cast<int>(LBig.size()) ? 1 : R;
        } else if (LName == "SpliceIn") {
            R = Stack.SockSpliceIn(LSocket, LPipe, 65536);
        } else if (LName == "SpliceOut") {
            R = Stack.SockSpliceOut(LPipe, LSocket, 4096);
        } else if (LName == "Accept") {
            std::string LIP;
            int LPort = 0;
            R = Stack.SockAccept(LSocket, LIP, LPort);
        } else if (LName == "Connect") {
            R = Stack.SockConnect(LSocket, Id_PF_INET, "127.0.0.1", LSilentPort);
        }
        LResult.store(R);
        LError.store(R == Id_SOCKET_ERROR ? Stack.SockGetLastError() : 0);
    });
    LThread.Resume();
    ASSERT_TRUE(WaitUntil([&] { return LCalling.load(); }));
    // Long enough to be inside the call; the result tells if it was not.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(LThread.Done.load()) << "the call did not wait";
    ASSERT_EQ(Stack.SockCloseSocket(LSocket), 0);
    EXPECT_TRUE(WaitUntil([&] { return LThread.Done.load(); })) << "the close did not end the call";
    LThread.WaitFor();
    EXPECT_EQ(LResult.load(), LCase.Result);
    EXPECT_EQ(LError.load(), LCase.Error);
    if (LPipe.IsOpen()) {
        Stack.SockPipeClose(LPipe);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CloseWhileParkedTest,
    ::testing::Combine(::testing::Values(TCloseCase{"Wait", 1, 0}, TCloseCase{"Receive", Id_SOCKET_ERROR, Id_WSAEINTR},
                                         // 1: a part went, then the cut.
                                         TCloseCase{"Send", 1, 0},
                                         TCloseCase{"SpliceIn", Id_SOCKET_ERROR, Id_WSAEINTR},
                                         TCloseCase{"SpliceOut", Id_SOCKET_ERROR, Id_WSAEINTR},
                                         TCloseCase{"Accept", Id_SOCKET_ERROR, Id_WSAEINTR},
                                         TCloseCase{"Connect", Id_SOCKET_ERROR, Id_WSAEINTR}),
                       ::testing::Values(TThreadKind::System, TThreadKind::Light)),
    [](const ::testing::TestParamInfo<std::tuple<TCloseCase, TThreadKind>>& AInfo) {
        return std::string(std::get<0>(AInfo.param).Name) +
               (std::get<1>(AInfo.param) == TThreadKind::Light ? "Light" : "System");
    });

// ---------------------------------------------------------------------------
// A mapper whose connections run on threads of the kind given.

class KindMapperTest : public ::testing::TestWithParam<TThreadKind> {
protected:
    std::unique_ptr<TIdMappedPortTCP> Map(const std::string& AHost, int APort, TIdThreadMgrPool& APool)
    {
        APool.SetThreadKind(GetParam());
        auto LMapper = MakeLoopbackMapper(AHost, APort, StopWaitMs);
        LMapper->SetThreadMgr(&APool);
        LMapper->SetActive(true);
        return LMapper;
    }
};

// Every pair waits for its remote, which never answers; one stop ends them
// all and closes every client.
TEST_P(KindMapperTest, AThousandWaitingConnectionsEndAtOneStop)
{
    constexpr int KCount = 1000;
    const int LRemote = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddress = LoopbackAddress(0);
    ASSERT_EQ(bind(LRemote, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress)), 0);
    // Connections complete in its queue; nobody accepts them.
    ASSERT_EQ(listen(LRemote, KCount + 64), 0);
    TIdThreadMgrPool LPool;
    auto LMapper = Map("127.0.0.1", RawLocalPort(LRemote), LPool);
    std::vector<int> LClients;
    for (int I = 0; I < KCount; ++I) {
        const int LClient = RawConnect(ListeningPort(*LMapper));
        ASSERT_GE(LClient, 0) << "client " << I;
        LClients.push_back(LClient);
    }
    EXPECT_TRUE(WaitUntil([&] { return LMapper->PeerThreads().Count() == KCount; }, 60000))
        << LMapper->PeerThreads().Count() << " pairs";
    LMapper->SetActive(false);
    EXPECT_EQ(LMapper->PeerThreads().Count(), 0);
    int LOpen = 0;
    for (int LClient : LClients) {
        if (RawEnding(LClient) == EAGAIN) {
            ++LOpen;
        }
        close(LClient);
    }
    EXPECT_EQ(LOpen, 0) << "clients left open by the stop";
    LMapper.reset();
    close(LRemote);
}

// Names resolve only when the test lets them: the look-up waits off the
// light threads' schedulers, as the stack's own does.
class TSlowResolverStack : public TForwardingStack {
public:
    using TForwardingStack::TForwardingStack;
    TGate Gate;
    std::atomic<int> Waiting{0};

    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override
    {
        if (AHostName != "slow.test") {
            return TForwardingStack::SockHostByNameAll(AHostName);
        }
        RunBlocking([this] {
            Waiting.fetch_add(1);
            Gate.Wait(30000);
        });
        return {"127.0.0.1"};
    }
};

TEST_P(KindMapperTest, ASlowLookUpHoldsUpNoOtherConnection)
{
    TIdTCPClient LKeepsTheStack;
    TSlowResolverStack LResolver(TheStack);
    TheStack = &LResolver;
    {
        TBackend LEcho(TBackend::Echo);
        LEcho.Start();
        TIdThreadMgrPool LSlowPool, LQuickPool;
        auto LSlow = Map("slow.test", LEcho.Port(), LSlowPool);
        auto LQuick = Map("127.0.0.1", LEcho.Port(), LQuickPool);
        const int LWaiting = RawConnect(ListeningPort(*LSlow));
        ASSERT_GE(LWaiting, 0);
        ASSERT_TRUE(WaitUntil([&] { return LResolver.Waiting.load() == 1; }));
        // At least one of them shares the waiting connection's scheduler.
        for (int I = 0; I < 2 * Schedulers() + 1; ++I) {
            const int LClient = RawConnect(ListeningPort(*LQuick));
            ASSERT_GE(LClient, 0);
            const std::string LText = "ping " + std::to_string(I);
            ASSERT_TRUE(RawSend(LClient, LText));
            EXPECT_EQ(RawReceive(LClient, LText.size()), LText) << "connection " << I;
            close(LClient);
        }
        LResolver.Gate.Open();
        ASSERT_TRUE(RawSend(LWaiting, "late"));
        EXPECT_EQ(RawReceive(LWaiting, 4), "late");
        close(LWaiting);
        LQuick->SetActive(false);
        LSlow->SetActive(false);
    }
    TheStack = LResolver.Inner();
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindMapperTest, ::testing::Values(TThreadKind::System, TThreadKind::Light),
                         ThreadKindName);

} // namespace
