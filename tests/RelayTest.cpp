// The mapper's relay with traffic that real protocols make: both ends writing
// a lot at once, a side that shuts down its sending half and waits for the
// answer, a reset in the middle of a transfer, a stop in the middle of one.
// Clients and remotes use the stack's calls directly, so that two threads can
// read and write one socket at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connection/IdIntercept.h"
#include "server/IdMappedPortTCP.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tests/ServerTestSupport.h"
#include "tests/Wine.h"

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool SlowBuild = true;
#else
constexpr bool SlowBuild = false;
#endif

TIdStackSocketHandle SocketOf(TIdTCPConnection& AConnection)
{
    return AConnection.SocketBinding()->OsSocket();
}

// A deterministic byte stream and a running hash of it, so that neither side
// keeps what it sent or received.
class TStream {
public:
    explicit TStream(uint32_t ASeed) : FState(ASeed) {}
    void Next(char* AOut, std::size_t ACount)
    {
        for (std::size_t i = 0; i < ACount; ++i) {
            FState = FState * 1664525u + 1013904223u;
            AOut[i] = static_cast<char>(FState >> 24);
        }
    }

private:
    uint32_t FState;
};

class THash {
public:
    void Add(const char* AData, std::size_t ACount)
    {
        for (std::size_t i = 0; i < ACount; ++i) {
            FValue ^= static_cast<unsigned char>(AData[i]);
            FValue *= 1099511628211ULL;
        }
        FCount += ACount;
    }
    uint64_t Value() const { return FValue; }
    uint64_t Count() const { return FCount; }

private:
    uint64_t FValue = 1469598103934665603ULL;
    uint64_t FCount = 0;
};

// Sends all ACount bytes of AData; false when a send failed. AProgress
// counts bytes sent.
bool SendAll(TIdStackSocketHandle ASocket, const char* AData, int ACount,
             std::atomic<uint64_t>* AProgress = nullptr)
{
    for (int LDone = 0; LDone < ACount;) {
        const int LSent = TheStack->SockSend(ASocket, AData + LDone, ACount - LDone, 0);
        if (LSent <= 0) {
            return false;
        }
        LDone += LSent;
        if (AProgress) {
            *AProgress += static_cast<uint64_t>(LSent);
        }
    }
    return true;
}

// Sends ACount bytes of AStream in pieces, hashing what went; false when a
// send failed. AProgress counts bytes sent; AStop ends it between pieces.
bool SendStream(TIdStackSocketHandle ASocket, TStream& AStream, uint64_t ACount, THash& AHash,
                std::atomic<uint64_t>* AProgress = nullptr, const std::atomic<bool>* AStop = nullptr)
{
    std::vector<char> LChunk(64 * 1024);
    uint64_t LLeft = ACount;
    while (LLeft > 0 && !(AStop && AStop->load())) {
        const int LSize = static_cast<int>(std::min<uint64_t>(LLeft, LChunk.size()));
        AStream.Next(LChunk.data(), static_cast<std::size_t>(LSize));
        AHash.Add(LChunk.data(), static_cast<std::size_t>(LSize));
        if (!SendAll(ASocket, LChunk.data(), LSize, AProgress)) {
            return false;
        }
        LLeft -= static_cast<uint64_t>(LSize);
    }
    return true;
}

enum class TEnd { Eof, Failed, Limit };

// Receives into AHash until the end of data, a failure, ALimit bytes or
// AStop (checked between receives).
TEnd ReceiveStream(TIdStackSocketHandle ASocket, THash& AHash, uint64_t ALimit = UINT64_MAX,
                   std::atomic<uint64_t>* AProgress = nullptr, const std::atomic<bool>* AStop = nullptr)
{
    std::vector<char> LChunk(64 * 1024);
    while (AHash.Count() < ALimit && !(AStop && AStop->load())) {
        const int LWant = static_cast<int>(std::min<uint64_t>(ALimit - AHash.Count(), LChunk.size()));
        const int LGot = TheStack->SockRecv(ASocket, LChunk.data(), LWant, 0);
        if (LGot == 0) {
            return TEnd::Eof;
        }
        if (LGot < 0) {
            return TEnd::Failed;
        }
        AHash.Add(LChunk.data(), static_cast<std::size_t>(LGot));
        if (AProgress) {
            *AProgress += static_cast<uint64_t>(LGot);
        }
    }
    return TEnd::Limit;
}

void SleepMs(int AMilliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

// Resets the connection at once: a linger of zero, then a close that no
// other thread's call holds up, so that no end of data goes before it.
void ResetNow(TIdTCPConnection& AConnection)
{
    const TIdStackSocketHandle LSocket = SocketOf(AConnection);
    const uint16_t LLinger[2] = {1, 0};
    TheStack->SockSetSockOpt(LSocket, Id_SOL_SOCKET, 0x0080, LLinger, sizeof(LLinger));
    TheStack->SockCloseSocket(LSocket);
    // Forgotten, not closed again: the value may name another socket now.
    AConnection.SocketBinding()->ResetState(false);
}

// True once ASocket has been not writable on three samples in a row, a
// tenth of a second apart (within 30 s): every buffer on its way is full.
bool StaysUnwritable(TIdStackSocketHandle ASocket)
{
    int LInARow = 0;
    for (int i = 0; i < 300 && LInARow < 3; ++i) {
        TIdSocketList LWrite{ASocket};
        const int LReady = TheStack->SockSelect(nullptr, &LWrite, nullptr, 0);
        LInARow = (LReady == 0) ? LInARow + 1 : 0;
        SleepMs(100);
    }
    return LInARow >= 3;
}

// The remote end: an engine server whose every connection runs AScript on
// its raw socket once, then closes.
class TScriptedRemote {
public:
    using TScript = std::function<void(TIdTCPConnection&)>;

    explicit TScriptedRemote(TScript AScript) : FScript(std::move(AScript))
    {
        BindLoopback(FServer);
        FServer.SetTerminateWaitTime(5000);
        FServer.OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPConnection* LConnection = AThread->PeerConnection();
            FScript(*LConnection);
            LConnection->CloseConnection();
            ++FFinished;
        };
        FServer.SetActive(true);
    }
    int Port() { return ListeningPort(FServer); }
    int Finished() const { return FFinished.load(); }

private:
    TScript FScript;
    std::atomic<int> FFinished{0};
    TIdTCPServer FServer{nullptr};
};

// Reads and writes on one thread, as many simple servers do: whatever came
// is written back whole before the next read.
void EchoOnOneThread(TIdTCPConnection& AConnection)
{
    const TIdStackSocketHandle ASocket = SocketOf(AConnection);
    std::vector<char> LChunk(64 * 1024);
    for (;;) {
        const int LGot = TheStack->SockRecv(ASocket, LChunk.data(), static_cast<int>(LChunk.size()), 0);
        if (LGot <= 0 || !SendAll(ASocket, LChunk.data(), LGot)) {
            return;
        }
    }
}

class RelayTest : public ::testing::Test {
protected:
    // APipes: pipes of the zero-copy path (where the stack has one); 0
    // copies every byte. PipeEveryBurst sends even small messages through
    // them.
    // AOnConnect, when given, runs on each peer thread as it starts.
    void MapOnto(TScriptedRemote& ARemote, int APipes = 64, TIdServerThreadEvent AOnConnect = nullptr)
    {
        Mapper = MakeLoopbackMapper("127.0.0.1", ARemote.Port(), 5000);
        UseKind();
        Mapper->SetSplicePipes(APipes);
        if (PipeEveryBurst) {
            Mapper->SetSpliceFrom(0);
        }
        Mapper->OnConnect = std::move(AOnConnect);
        Mapper->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
        Mapper->SetActive(true);
    }
    std::unique_ptr<TIdTCPClient> Connect() { return ConnectTo(ListeningPort(*Mapper)); }
    bool AllPairsEnded(int ACount)
    {
        return WaitUntil([&] { return Disconnects.load() == ACount && Mapper->PeerThreads().Count() == 0; }, 20000);
    }
    // The mapper's connections get threads of Kind.
    void UseKind()
    {
        Manager.SetThreadKind(Kind);
        Mapper->SetThreadMgr(&Manager);
    }
    void TearDown() override { Mapper.reset(); }

    TThreadKind Kind = TThreadKind::System;
    bool PipeEveryBurst = false;
    std::atomic<int> Disconnects{0};
    TIdThreadMgrDefault Manager;
    std::unique_ptr<TIdMappedPortTCP> Mapper;
};

// The cases that run on both kinds of thread.
class RelayKindTest : public RelayTest, public ::testing::WithParamInterface<TThreadKind> {
protected:
    RelayKindTest() { Kind = GetParam(); }
};

// A table of cases, each run on both kinds of thread: the parameter is the
// case and the kind.
template <class TCase>
class RelayCaseTest : public RelayTest, public ::testing::WithParamInterface<std::tuple<TCase, TThreadKind>> {
protected:
    RelayCaseTest() { Kind = std::get<1>(this->GetParam()); }
    const TCase& Case() const { return std::get<0>(this->GetParam()); }
};

// One client streams far more than every socket buffer on the way holds
// while another of its threads reads what comes back. The remote reads and
// writes on one thread: an echo, or a server that writes its whole answer
// before it reads (a bulk load with results flowing back). A relay that
// blocks in a send while it does not read the other way ends up waiting on
// the remote, which waits on it.
struct TDuplexCase {
    const char* Name;
    bool Echo;
    int Runs;
    int Pipes;
};

class RelayDuplexTest : public RelayCaseTest<TDuplexCase> {};

// A direction without pipes copies through a buffer of the source's receive
// size, held only while bytes wait in it: a source that resets leaves none
// behind (thousands of clients may reset at once).
TEST(RelayDirectionBuffer, HeldOnlyWhileBytesWait)
{
    TConnectedPair LIn;
    TConnectedPair LOut;
    TIdRelayDirection LUp(LIn.Server.get(), LOut.Client.get());
    EXPECT_FALSE(LUp.HoldsBuffer());
    LIn.Client->PutText("abc");
    ASSERT_TRUE(LIn.Server->SocketBinding()->WaitReadable(10000));
    EXPECT_TRUE(LUp.Receive());
    EXPECT_TRUE(LUp.HoldsBuffer());
    LUp.Send();
    EXPECT_FALSE(LUp.HoldsBuffer()) << "an emptied buffer was kept";
    EXPECT_EQ(ReadAtLeast(*LOut.Server, 3), "abc");

    LIn.Client->AbortConnection();
    ASSERT_TRUE(LIn.Server->SocketBinding()->WaitReadable(10000));
#ifdef _WIN32
    // Under Wine the first receive after a reset may find the end of data.
    try {
        LUp.Receive();
    } catch (const EIdSocketError&) {
    }
#else
    EXPECT_THROW(LUp.Receive(), EIdSocketError);
#endif
    EXPECT_FALSE(LUp.HoldsBuffer()) << "the source reset and its empty buffer was kept";
}

TEST_P(RelayDuplexTest, FarMoreThanTheBuffersHoldBothWaysAtOnceNeverStalls)
{
    const TDuplexCase& LCase = Case();
    const bool LSmall = SlowBuild || RunningUnderWine();
    const uint64_t LBytes = (LSmall ? 16ull : 64ull) << 20;
    const int LRuns = LSmall ? 1 : LCase.Runs;
    // What the remote that answers first got and sent, per run.
    THash LRemoteGot;
    THash LRemoteSent;
    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        if (LCase.Echo) {
            EchoOnOneThread(AConnection);
            return;
        }
        LRemoteGot = THash();
        LRemoteSent = THash();
        TStream LStream(77);
        if (SendStream(SocketOf(AConnection), LStream, LBytes, LRemoteSent)) {
            ReceiveStream(SocketOf(AConnection), LRemoteGot, LBytes);
        }
    });
    MapOnto(LRemote, LCase.Pipes);

    for (int LRun = 0; LRun < LRuns; ++LRun) {
        auto LClient = Connect();
        const TIdStackSocketHandle LSocket = SocketOf(*LClient);
        std::atomic<uint64_t> LMoved{0};
        std::atomic<int> LDone{0};
        THash LSent;
        THash LBack;
        bool LSendOk = false;
        TEnd LEnd = TEnd::Failed;
        std::thread LWriter([&] {
            TStream LStream(static_cast<uint32_t>(LRun + 1));
            LSendOk = SendStream(LSocket, LStream, LBytes, LSent, &LMoved);
            ++LDone;
        });
        std::thread LReader([&] {
            LEnd = ReceiveStream(LSocket, LBack, LBytes, &LMoved);
            ++LDone;
        });

        // Stalled: nothing moved either way for a long while.
        bool LStalled = false;
        uint64_t LSeen = 0;
        auto LLastMove = std::chrono::steady_clock::now();
        while (LDone.load() < 2) {
            SleepMs(20);
            if (LMoved.load() != LSeen) {
                LSeen = LMoved.load();
                LLastMove = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - LLastMove > std::chrono::seconds(5)) {
                LStalled = true;
                break;
            }
        }
        if (LStalled) {
            // Closing everything wakes the client's threads and the remote.
            Mapper->SetActive(false);
        }
        LWriter.join();
        LReader.join();
        ASSERT_FALSE(LStalled) << "run " << LRun + 1 << " of " << LRuns << " stalled after " << LSeen << " of "
                               << 2 * LBytes << " bytes";
        ASSERT_TRUE(LSendOk) << "run " << LRun + 1;
        ASSERT_EQ(LEnd, TEnd::Limit) << "run " << LRun + 1;
        ASSERT_EQ(LBack.Count(), LBytes);
        if (LCase.Echo) {
            ASSERT_EQ(LBack.Value(), LSent.Value()) << "run " << LRun + 1;
        } else {
            ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == LRun + 1; }, 20000));
            ASSERT_EQ(LBack.Value(), LRemoteSent.Value()) << "run " << LRun + 1;
            ASSERT_EQ(LRemoteGot.Count(), LBytes);
            ASSERT_EQ(LRemoteGot.Value(), LSent.Value()) << "run " << LRun + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Remotes, RelayDuplexTest,
                         ::testing::Combine(::testing::Values(TDuplexCase{"EchoOnOneThread", true, 12, 64},
                                           TDuplexCase{"AnswerWrittenWholeBeforeReading", false, 2, 64},
                                           TDuplexCase{"EchoOnOneThreadCopying", true, 4, 0},
                                           TDuplexCase{"AnswerWrittenWholeBeforeReadingCopying", false, 2, 0}),
                                           ThreadKinds()),
                         NamedWithKind<TDuplexCase>([](const TDuplexCase& ACase) { return ACase.Name; }));

// Hooks on the accepted side, fed by a relay that sends in pieces whatever
// the socket takes: each byte is seen once, in order, both ways.
class THashingIntercept : public TIdConnectionIntercept {
public:
    using TIdConnectionIntercept::TIdConnectionIntercept;
    void AfterReceive(void* ABuffer, int ACount) override
    {
        Received.Add(static_cast<char*>(ABuffer), static_cast<std::size_t>(ACount));
        // Scribbling on the hook's copy must not reach the remote.
        std::memset(ABuffer, 'X', static_cast<std::size_t>(ACount));
    }
    void AfterSend(const void* ABuffer, int ACount) override
    {
        Sent.Add(static_cast<const char*>(ABuffer), static_cast<std::size_t>(ACount));
    }
    THash Received;
    THash Sent;
};

class THashingServerIntercept : public TIdServerIntercept {
public:
    using TIdServerIntercept::TIdServerIntercept;
    void Init() override {}
    TIdConnectionIntercept* MakeConnectionIntercept(TIdSocketHandle*) override
    {
        // Owned by the factory, so freed with it.
        Made = new THashingIntercept(this);
        return Made;
    }
    std::atomic<THashingIntercept*> Made{nullptr};
};

TEST_P(RelayKindTest, HooksSeeEveryByteOnceAndInOrderBothWays)
{
    const uint64_t LBytes = (SlowBuild || RunningUnderWine() ? 4ull : 32ull) << 20;
    TScriptedRemote LRemote(EchoOnOneThread);
    THashingServerIntercept LHooks(nullptr);
    Mapper = MakeLoopbackMapper("127.0.0.1", LRemote.Port(), 5000);
    UseKind();
    Mapper->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
    Mapper->SetIntercept(&LHooks);
    Mapper->SetActive(true);

    auto LClient = Connect();
    const TIdStackSocketHandle LSocket = SocketOf(*LClient);
    THash LSent;
    THash LEchoed;
    bool LSendOk = false;
    std::thread LWriter([&] {
        TStream LStream(9);
        LSendOk = SendStream(LSocket, LStream, LBytes, LSent);
    });
    const TEnd LEnd = ReceiveStream(LSocket, LEchoed, LBytes);
    LWriter.join();
    ASSERT_TRUE(LSendOk);
    ASSERT_EQ(LEnd, TEnd::Limit);
    EXPECT_EQ(LEchoed.Value(), LSent.Value());
    LClient.reset();
    ASSERT_TRUE(AllPairsEnded(1));
    THashingIntercept* LHook = LHooks.Made.load();
    ASSERT_NE(LHook, nullptr);
    EXPECT_EQ(LHook->Received.Count(), LBytes);
    EXPECT_EQ(LHook->Received.Value(), LSent.Value());
    EXPECT_EQ(LHook->Sent.Count(), LBytes);
    EXPECT_EQ(LHook->Sent.Value(), LEchoed.Value());
    Mapper.reset();
}

// Who shuts down the sending half first, how much goes before it, and how
// long the other side takes to answer. Every byte arrives both ways, the
// end of data follows it on each side, and the pair then ends.
struct THalfCloseCase {
    const char* Name;
    bool ClientFirst;
    uint64_t Request;
    uint64_t Answer;
    int AnswerDelayMs;
};

// The case, and whether the relay copies instead of moving through pipes.
// A case and whether the relay copies instead of splicing.
using THalfCloseParam = std::tuple<THalfCloseCase, bool>;

class RelayHalfCloseTest : public RelayCaseTest<THalfCloseParam> {};

TEST_P(RelayHalfCloseTest, EveryByteThenTheEndOfDataReachesEachSide)
{
    const THalfCloseCase& LCase = std::get<0>(Case());
    // What each side got: the first speaker's bytes at the other end, and
    // the answer back at the first speaker.
    THash LRequestSent, LRequestGot, LAnswerSent, LAnswerGot;
    std::atomic<int> LRemoteEnd{-1};
    std::atomic<bool> LRemoteSendOk{false};

    // The first speaker sends, shuts down its sending half and reads the
    // answer to its end; the other reads to the end, waits, answers and
    // shuts down.
    auto LFirst = [&LCase, &LRequestSent, &LAnswerGot](TIdStackSocketHandle ASocket, TEnd& AEnd, bool& ASendOk) {
        TStream LStream(7);
        ASendOk = SendStream(ASocket, LStream, LCase.Request, LRequestSent) &&
                  TheStack->SockShutdown(ASocket, Id_SD_SEND) == 0;
        AEnd = ReceiveStream(ASocket, LAnswerGot);
    };
    auto LSecond = [&LCase, &LRequestGot, &LAnswerSent](TIdStackSocketHandle ASocket, TEnd& AEnd, bool& ASendOk) {
        AEnd = ReceiveStream(ASocket, LRequestGot);
        if (AEnd != TEnd::Eof) {
            return;
        }
        SleepMs(LCase.AnswerDelayMs);
        TStream LStream(8);
        ASendOk = SendStream(ASocket, LStream, LCase.Answer, LAnswerSent) &&
                  TheStack->SockShutdown(ASocket, Id_SD_SEND) == 0;
    };

    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        TEnd LEnd = TEnd::Failed;
        bool LSendOk = false;
        if (LCase.ClientFirst) {
            LSecond(SocketOf(AConnection), LEnd, LSendOk);
        } else {
            LFirst(SocketOf(AConnection), LEnd, LSendOk);
        }
        LRemoteEnd = static_cast<int>(LEnd);
        LRemoteSendOk = LSendOk;
    });
    MapOnto(LRemote, std::get<1>(Case()) ? 0 : 64);

    auto LClient = Connect();
    TEnd LClientEnd = TEnd::Failed;
    bool LClientSendOk = false;
    if (LCase.ClientFirst) {
        LFirst(SocketOf(*LClient), LClientEnd, LClientSendOk);
    } else {
        LSecond(SocketOf(*LClient), LClientEnd, LClientSendOk);
    }

    ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000)) << "the remote never finished";
    EXPECT_TRUE(LClientSendOk);
    EXPECT_TRUE(LRemoteSendOk.load());
    EXPECT_EQ(LClientEnd, TEnd::Eof);
    EXPECT_EQ(LRemoteEnd.load(), static_cast<int>(TEnd::Eof));
    EXPECT_EQ(LRequestGot.Count(), LCase.Request);
    EXPECT_EQ(LRequestGot.Value(), LRequestSent.Value());
    EXPECT_EQ(LAnswerGot.Count(), LCase.Answer);
    EXPECT_EQ(LAnswerGot.Value(), LAnswerSent.Value());
    LClient.reset();
    EXPECT_TRUE(AllPairsEnded(1));
}

constexpr uint64_t Small = 100;
constexpr uint64_t Large = 4u << 20;

INSTANTIATE_TEST_SUITE_P(Cases, RelayHalfCloseTest,
                         ::testing::Combine(::testing::Combine(::testing::Values(
                                           THalfCloseCase{"ClientSmallImmediate", true, Small, Small, 0},
                                           THalfCloseCase{"ClientLargeImmediate", true, Large, Large, 0},
                                           THalfCloseCase{"ClientSmallDelayed", true, Small, Small, 500},
                                           THalfCloseCase{"ClientLargeDelayed", true, Large, Small, 500},
                                           THalfCloseCase{"RemoteSmallImmediate", false, Small, Small, 0},
                                           THalfCloseCase{"RemoteLargeImmediate", false, Large, Large, 0},
                                           THalfCloseCase{"RemoteSmallDelayed", false, Small, Small, 500},
                                           THalfCloseCase{"RemoteLargeDelayed", false, Small, Large, 500}),
                                            ::testing::Bool()),
                                            ThreadKinds()),
                         NamedWithKind<THalfCloseParam>(
                             [](const THalfCloseParam& ACase) {
                                 return std::string(std::get<0>(ACase).Name) + (std::get<1>(ACase) ? "Copying" : "");
                             }));

// A reset by either end in the middle of full-duplex traffic: the other end
// sees its connection end, and the pair is gone.
class RelayResetTest : public RelayCaseTest<bool> {};

// Writes and reads at once until its connection ends or AStop; then resets
// it when told to.
struct TBusyEnd {
    std::atomic<uint64_t> Moved{0};
    std::atomic<bool> Stop{false};
    std::atomic<bool> SawEnd{false};

    void Run(TIdTCPConnection& AConnection, bool AReset)
    {
        const TIdStackSocketHandle LSocket = SocketOf(AConnection);
        std::thread LWriter([this, LSocket] {
            TStream LStream(3);
            THash LSent;
            SendStream(LSocket, LStream, UINT64_MAX, LSent, &Moved, &Stop);
        });
        THash LGot;
        if (ReceiveStream(LSocket, LGot, UINT64_MAX, &Moved, &Stop) != TEnd::Limit) {
            SawEnd = true;
        }
        if (SawEnd) {
            // The writer's next send fails, once the other side is closed.
            LWriter.join();
            return;
        }
        LWriter.join();
        if (AReset) {
            ResetNow(AConnection);
        }
    }
};

TEST_P(RelayResetTest, AResetOnEitherSideDuringFullDuplexTrafficClosesBoth)
{
    const bool LClientResets = Case();
    TBusyEnd LRemoteEnd;
    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) { LRemoteEnd.Run(AConnection, !LClientResets); });
    MapOnto(LRemote);

    auto LClient = Connect();
    TBusyEnd LClientEnd;
    std::thread LClientThread([&] { LClientEnd.Run(*LClient, LClientResets); });
    ASSERT_TRUE(WaitUntil([&] { return LClientEnd.Moved.load() > (4u << 20) && LRemoteEnd.Moved.load() > (4u << 20); },
                          20000))
        << "no traffic";

    TBusyEnd& LResetting = LClientResets ? LClientEnd : LRemoteEnd;
    TBusyEnd& LOther = LClientResets ? LRemoteEnd : LClientEnd;
    LResetting.Stop = true;
    EXPECT_TRUE(WaitUntil([&] { return LOther.SawEnd.load(); }, 20000)) << "the other side was not closed";
    LOther.Stop = true;
    LClientThread.join();
    EXPECT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000));
    EXPECT_TRUE(AllPairsEnded(1));
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayResetTest, ::testing::Combine(::testing::Bool(), ThreadKinds()),
                         NamedWithKind<bool>([](bool AClient) { return AClient ? "Client" : "Remote"; }));

// A stop while several pairs move data both ways as fast as they can ends
// every pair within the server's usual bound and closes both ends of each.
TEST_P(RelayKindTest, AStopDuringFullDuplexTrafficEndsEveryPairPromptly)
{
    TScriptedRemote LRemote(EchoOnOneThread);
    MapOnto(LRemote);
    constexpr int LPairs = 4;
    std::vector<std::unique_ptr<TIdTCPClient>> LClients;
    std::vector<std::thread> LThreads;
    std::atomic<uint64_t> LMoved{0};
    std::atomic<int> LEnded{0};
    for (int i = 0; i < LPairs; ++i) {
        LClients.push_back(Connect());
        const TIdStackSocketHandle LSocket = SocketOf(*LClients.back());
        LThreads.emplace_back([LSocket, &LMoved] {
            TStream LStream(5);
            THash LSent;
            SendStream(LSocket, LStream, 1ull << 40, LSent, &LMoved);
        });
        LThreads.emplace_back([LSocket, &LMoved, &LEnded] {
            THash LGot;
            ReceiveStream(LSocket, LGot, UINT64_MAX, &LMoved);
            ++LEnded;
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return LMoved.load() > (16u << 20); }, 20000)) << "no traffic";

    const auto LStart = std::chrono::steady_clock::now();
    Mapper->SetActive(false);
    const auto LTook = std::chrono::steady_clock::now() - LStart;
    EXPECT_LT(LTook, std::chrono::seconds(5));
    EXPECT_EQ(Mapper->PeerThreads().Count(), 0) << "a peer thread was abandoned";
    EXPECT_TRUE(WaitUntil([&] { return LEnded.load() == LPairs; }, 20000)) << "a client was not closed";
    for (auto& LClient : LClients) {
        LClient->CloseConnection();
    }
    for (auto& LThread : LThreads) {
        LThread.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return LRemote.Finished() == LPairs; }, 20000)) << "a remote was not closed";
}

// Every byte value, 256 times over.
std::string EveryByteValue()
{
    std::string LBytes(256 * 256, '\0');
    for (std::size_t i = 0; i < LBytes.size(); ++i) {
        LBytes[i] = static_cast<char>(i);
    }
    return LBytes;
}

bool SendText(TIdStackSocketHandle ASocket, const std::string& AText, THash& AHash)
{
    AHash.Add(AText.data(), AText.size());
    return SendAll(ASocket, AText.data(), static_cast<int>(AText.size()));
}

// Several pairs at once carry every byte value and then a long stream each
// way, checked by hash: through pipes; with a pool of one pipe, so that the
// pairs that find it lent copy; and copying only. Parameter: the pool.
class SplicedRelayTest : public RelayCaseTest<int> {};

TEST_P(SplicedRelayTest, EveryByteValueBothWaysThroughPipesOrCopies)
{
    const int LPipes = Case();
    TScriptedRemote LRemote(EchoOnOneThread);
    MapOnto(LRemote, LPipes);
    constexpr int LPairs = 4;
    const uint64_t LStreamBytes = (SlowBuild || RunningUnderWine() ? 2ull : 16ull) << 20;
    const std::string LValues = EveryByteValue();
    const uint64_t LTotal = LValues.size() + LStreamBytes;

    std::vector<std::unique_ptr<TIdTCPClient>> LClients;
    std::vector<THash> LSent(LPairs);
    std::vector<THash> LGot(LPairs);
    std::vector<int> LSendOk(LPairs, 0);
    std::vector<TEnd> LEnds(LPairs, TEnd::Failed);
    std::vector<std::thread> LThreads;
    for (int i = 0; i < LPairs; ++i) {
        LClients.push_back(Connect());
        const TIdStackSocketHandle LSocket = SocketOf(*LClients.back());
        LThreads.emplace_back([&, i, LSocket] {
            TStream LStream(static_cast<uint32_t>(100 + i));
            LSendOk[static_cast<std::size_t>(i)] =
                SendText(LSocket, LValues, LSent[static_cast<std::size_t>(i)]) &&
                SendStream(LSocket, LStream, LStreamBytes, LSent[static_cast<std::size_t>(i)]);
        });
        LThreads.emplace_back([&, i, LSocket] {
            LEnds[static_cast<std::size_t>(i)] = ReceiveStream(LSocket, LGot[static_cast<std::size_t>(i)], LTotal);
        });
    }
    for (auto& LThread : LThreads) {
        LThread.join();
    }
    for (std::size_t i = 0; i < LPairs; ++i) {
        EXPECT_TRUE(LSendOk[i]) << "pair " << i;
        EXPECT_EQ(LEnds[i], TEnd::Limit) << "pair " << i;
        EXPECT_EQ(LGot[i].Count(), LTotal) << "pair " << i;
        EXPECT_EQ(LGot[i].Value(), LSent[i].Value()) << "pair " << i;
    }
    if (!TheStack->SockCanSplice() || LPipes == 0) {
        EXPECT_EQ(Mapper->PipesMade(), 0);
    } else {
        // Pipes come back empty and are lent again: never more than the pool.
        EXPECT_GE(Mapper->PipesMade(), 1);
        EXPECT_LE(Mapper->PipesMade(), std::min(LPipes, 2 * LPairs));
    }
    LClients.clear();
    EXPECT_TRUE(AllPairsEnded(LPairs));
}

INSTANTIATE_TEST_SUITE_P(Pipes, SplicedRelayTest, ::testing::Combine(::testing::Values(0, 1, 64), ThreadKinds()),
                         NamedWithKind<int>([](int APipes) {
                             return APipes == 0 ? std::string("NoneCopying") : std::to_string(APipes) + "Pipes";
                         }));

// A pair that ends while its pipe still holds bytes (its remote resets
// without having read them) must not pass those bytes to the next pair:
// that pipe is closed and a new one made.
TEST_P(RelayKindTest, APipeLeftHoldingBytesIsNeverLentToTheNextPair)
{
    std::atomic<bool> LReset{false};
    std::atomic<int> LConnections{0};
    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        if (LConnections++ > 0) {
            EchoOnOneThread(AConnection);
            return;
        }
        // Reads nothing, then resets with everything unread.
        WaitUntil([&] { return LReset.load(); }, 30000);
        ResetNow(AConnection);
    });
    // The next pair's few bytes would take the pipe that was left over.
    PipeEveryBurst = true;
    MapOnto(LRemote, 1);
    if (!TheStack->SockCanSplice()) {
        LReset = true;
        GTEST_SKIP() << "no zero-copy path on this platform";
    }

    auto LStuck = Connect();
    const TIdStackSocketHandle LStuckSocket = SocketOf(*LStuck);
    std::atomic<uint64_t> LMoved{0};
    std::atomic<bool> LStop{false};
    std::thread LWriter([&] {
        TStream LStream(3);
        THash LHash;
        SendStream(LStuckSocket, LStream, 1ull << 36, LHash, &LMoved, &LStop);
    });
    // Once the client's socket takes nothing more, every buffer on the way
    // is full, the pipe too (a writer that is merely slow would still find
    // room).
    ASSERT_TRUE(StaysUnwritable(LStuckSocket)) << "the client never stopped sending";
    EXPECT_GT(LMoved.load(), 0u);
    EXPECT_EQ(Mapper->PipesMade(), 1);
    LReset = true;
    const bool LEnded = WaitUntil([&] { return Disconnects.load() == 1; }, 20000);
    LStop = true;
    LStuck->CloseConnection();
    LWriter.join();
    ASSERT_TRUE(LEnded) << "the pair did not end after the remote's reset";

    auto LNext = Connect();
    const TIdStackSocketHandle LSocket = SocketOf(*LNext);
    // Bounded: a relay stuck on the old pipe fails the test instead of
    // hanging it.
    const int32_t LReceiveTimeoutMs = 10000;
    TheStack->SockSetSockOpt(LSocket, Id_SOL_SOCKET, 0x1006, &LReceiveTimeoutMs, sizeof(LReceiveTimeoutMs));
    const std::string LValues = EveryByteValue();
    THash LSent;
    THash LGot;
    ASSERT_TRUE(SendText(LSocket, LValues, LSent));
    EXPECT_EQ(ReceiveStream(LSocket, LGot, LValues.size()), TEnd::Limit);
    EXPECT_EQ(LGot.Value(), LSent.Value()) << "the next pair got bytes that were not its own";
    EXPECT_EQ(Mapper->PipesMade(), 2) << "the pipe that held bytes was lent again";
    LNext.reset();
    EXPECT_TRUE(AllPairsEnded(2));
}

// Processor time of one thread of this process so far, in clock ticks; -1
// where it cannot be read.
long ThreadTicks(long AThreadId)
{
#ifdef __linux__
    std::ifstream LStat("/proc/self/task/" + std::to_string(AThreadId) + "/stat");
    std::string LLine;
    if (AThreadId <= 0 || !std::getline(LStat, LLine) || LLine.rfind(')') == std::string::npos) {
        return -1;
    }
    // After the name: state, then ten fields before user and system time.
    std::istringstream LFields(LLine.substr(LLine.rfind(')') + 1));
    std::string LSkip;
    for (int i = 0; i < 11; ++i) {
        LFields >> LSkip;
    }
    long LUser = 0;
    long LSystem = 0;
    LFields >> LUser >> LSystem;
    return LFields ? LUser + LSystem : -1;
#else
    (void)AThreadId;
    return -1;
#endif
}

// The calling thread's id for ThreadTicks; 1 where it has none.
long CurrentThreadId()
{
#ifdef __linux__
    return static_cast<long>(::syscall(SYS_gettid));
#else
    return 1;
#endif
}

// A side that sends one urgent byte (a protocol's interrupt) among its
// data: every other byte reaches the other side in order, then the end of
// data, and the pair does not spin while it waits after the mark. Cases:
// which side sends; copying or through pipes; more data after the mark, or
// the urgent byte last before the end.
struct TUrgentCase {
    const char* Name;
    bool ClientSends;
    bool Copying;
    bool DataAfterMark;
};

class RelayUrgentTest : public RelayCaseTest<TUrgentCase> {};

TEST_P(RelayUrgentTest, EveryOtherByteArrivesInOrderThenTheEndWithoutSpinning)
{
    const TUrgentCase& LCase = Case();
    const std::string LBefore = "hello";
    const std::string LAfter = LCase.DataAfterMark ? std::string(5000, 'x') + "end" : std::string();
    std::atomic<long> LPeerThread{0};
    std::atomic<long> LIdleTicks{-1};
    std::atomic<bool> LSendOk{false};
    THash LGot;
    std::atomic<int> LEnd{-1};

    // Sends the bytes before the mark, the urgent byte and the rest, idles
    // (a relay stuck at the mark spins now), then sends its end of data.
    auto LSend = [&](TIdStackSocketHandle ASocket) {
        THash LIgnored;
        const bool LOk = SendText(ASocket, LBefore, LIgnored) &&
                         TheStack->SockSend(ASocket, "!", 1, 1 /* MSG_OOB */) == 1 &&
                         (LAfter.empty() || SendText(ASocket, LAfter, LIgnored));
        const long LStart = ThreadTicks(LPeerThread.load());
        SleepMs(500);
        const long LStop = ThreadTicks(LPeerThread.load());
        LIdleTicks = (LStart >= 0 && LStop >= 0) ? LStop - LStart : -1;
        LSendOk = LOk && TheStack->SockShutdown(ASocket, Id_SD_SEND) == 0;
    };
    auto LReceive = [&](TIdStackSocketHandle ASocket) { LEnd = static_cast<int>(ReceiveStream(ASocket, LGot)); };

    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        if (LCase.ClientSends) {
            LReceive(SocketOf(AConnection));
        } else {
            LSend(SocketOf(AConnection));
            // Until the client has all of it: a close now could reset.
            THash LNothing;
            ReceiveStream(SocketOf(AConnection), LNothing);
        }
    });
    // Spliced: the bytes at the mark come in a pipe, however few.
    PipeEveryBurst = !LCase.Copying;
    MapOnto(LRemote, LCase.Copying ? 0 : 64, [&](TIdPeerThread*) { LPeerThread = CurrentThreadId(); });
    auto LClient = Connect();
    const TIdStackSocketHandle LSocket = SocketOf(*LClient);
    ASSERT_TRUE(WaitUntil([&] { return LPeerThread.load() != 0; }, 20000));
    if (LCase.ClientSends) {
        LSend(LSocket);
        ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000)) << "the remote never got the end";
    } else {
        LReceive(LSocket);
        TheStack->SockShutdown(LSocket, Id_SD_SEND);
        ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000));
    }

    THash LExpected;
    LExpected.Add(LBefore.data(), LBefore.size());
    LExpected.Add(LAfter.data(), LAfter.size());
    EXPECT_TRUE(LSendOk.load());
    EXPECT_EQ(LEnd.load(), static_cast<int>(TEnd::Eof));
    EXPECT_EQ(LGot.Count(), LExpected.Count());
    EXPECT_EQ(LGot.Value(), LExpected.Value());
    if (LIdleTicks.load() >= 0) {
        // Half a second idle; a pass that spins at the mark takes about all
        // of it (ticks are hundredths of a second here).
        EXPECT_LT(LIdleTicks.load(), 20) << "the relay kept working while the pair idled at the mark";
    }
    LClient.reset();
    EXPECT_TRUE(AllPairsEnded(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayUrgentTest,
                         ::testing::Combine(::testing::Values(TUrgentCase{"ClientMidStreamSpliced", true, false, true},
                                           TUrgentCase{"ClientMidStreamCopying", true, true, true},
                                           TUrgentCase{"ClientLastSpliced", true, false, false},
                                           TUrgentCase{"ClientLastCopying", true, true, false},
                                           TUrgentCase{"RemoteMidStreamSpliced", false, false, true},
                                           TUrgentCase{"RemoteMidStreamCopying", false, true, true},
                                           TUrgentCase{"RemoteLastSpliced", false, false, false},
                                           TUrgentCase{"RemoteLastCopying", false, true, false}),
                                            ThreadKinds()),
                         NamedWithKind<TUrgentCase>([](const TUrgentCase& ACase) { return ACase.Name; }));

// A side that aborts its connection (a crash, a close with bytes unread):
// the other side sees a reset too, never an end of data that would make a
// cut transfer look complete. Cases: who aborts; in the middle of a
// transfer to the other side, or after the other side half-closed; copying
// or through pipes.
struct TAbortCase {
    const char* Name;
    bool ClientAborts;
    bool AfterHalfClose;
    bool Copying;
};

class RelayAbortTest : public RelayCaseTest<TAbortCase> {};

TEST_P(RelayAbortTest, TheOtherSideSeesAResetNotAnEndOfData)
{
    const TAbortCase& LCase = Case();
    if (RunningUnderWine()) {
        // Seen here: a reset by a peer with no mapper in between reached
        // the reader as a plain end of data in six runs of eight.
        GTEST_SKIP() << "wine passes a peer's reset on as an end of data at times, even directly";
    }
    constexpr uint64_t LBytes = 1u << 20;
    std::atomic<int> LOtherEnd{-1};
    std::atomic<bool> LAbortDone{false};

    // Sends a megabyte and aborts; after a half-close of the other side it
    // first reads that side's request to its end.
    auto LAbort = [&](TIdTCPConnection& AConnection) {
        const TIdStackSocketHandle LSocket = SocketOf(AConnection);
        if (LCase.AfterHalfClose) {
            THash LRequest;
            ReceiveStream(LSocket, LRequest);
        }
        TStream LStream(11);
        THash LSent;
        SendStream(LSocket, LStream, LBytes, LSent);
        ResetNow(AConnection);
        LAbortDone = true;
    };
    // Reads everything to its end: a reset ends it as a failure.
    auto LOther = [&](TIdTCPConnection& AConnection) {
        const TIdStackSocketHandle LSocket = SocketOf(AConnection);
        if (LCase.AfterHalfClose) {
            THash LRequest;
            SendText(LSocket, "request", LRequest);
            TheStack->SockShutdown(LSocket, Id_SD_SEND);
        }
        THash LGot;
        LOtherEnd = static_cast<int>(ReceiveStream(LSocket, LGot));
    };

    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        if (LCase.ClientAborts) {
            LOther(AConnection);
        } else {
            LAbort(AConnection);
        }
    });
    MapOnto(LRemote, LCase.Copying ? 0 : 64);
    auto LClient = Connect();
    if (LCase.ClientAborts) {
        LAbort(*LClient);
        ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000)) << "the remote was not closed";
    } else {
        LOther(*LClient);
        ASSERT_TRUE(WaitUntil([&] { return LRemote.Finished() == 1; }, 20000));
    }
    EXPECT_TRUE(LAbortDone.load());
    EXPECT_EQ(LOtherEnd.load(), static_cast<int>(TEnd::Failed)) << "the abort reached the other side as an end of data";
    LClient.reset();
    EXPECT_TRUE(AllPairsEnded(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayAbortTest,
                         ::testing::Combine(::testing::Values(TAbortCase{"ClientMidTransferSpliced", true, false, false},
                                           TAbortCase{"ClientMidTransferCopying", true, false, true},
                                           TAbortCase{"ClientAfterHalfCloseSpliced", true, true, false},
                                           TAbortCase{"ClientAfterHalfCloseCopying", true, true, true},
                                           TAbortCase{"RemoteMidTransferSpliced", false, false, false},
                                           TAbortCase{"RemoteMidTransferCopying", false, false, true},
                                           TAbortCase{"RemoteAfterHalfCloseSpliced", false, true, false},
                                           TAbortCase{"RemoteAfterHalfCloseCopying", false, true, true}),
                                            ThreadKinds()),
                         NamedWithKind<TAbortCase>([](const TAbortCase& ACase) { return ACase.Name; }));

// A side watched only for writing (it ended its own sending, and its peer
// fills every buffer towards it) that then resets: the pair still ends,
// and the uploading client's connection with it.
TEST_P(RelayKindTest, AResetOfASideWatchedOnlyForWritingEndsThePair)
{
    TGate LResetNow;
    TScriptedRemote LRemote([&](TIdTCPConnection& AConnection) {
        TheStack->SockShutdown(SocketOf(AConnection), Id_SD_SEND);
        LResetNow.Wait(30000);
        ResetNow(AConnection);
    });
    MapOnto(LRemote);
    auto LClient = Connect();
    const TIdStackSocketHandle LSocket = SocketOf(*LClient);
    THash LNothing;
    ASSERT_EQ(ReceiveStream(LSocket, LNothing), TEnd::Eof) << "the remote's end of data did not come";
    std::atomic<bool> LUploadEnded{false};
    std::thread LUpload([&] {
        TStream LStream(9);
        THash LSent;
        SendStream(LSocket, LStream, 1ull << 36, LSent);
        LUploadEnded = true;
    });
    const bool LFull = StaysUnwritable(LSocket);
    LResetNow.Open();
    const bool LEnded = WaitUntil([&] { return LUploadEnded.load(); }, 20000);
    if (!LEnded) {
        // Unblocks the upload so that the test ends.
        LClient->CloseConnection();
    }
    LUpload.join();
    EXPECT_TRUE(LFull) << "the upload never filled the buffers";
    EXPECT_TRUE(LEnded) << "the pair did not end after the remote's reset";
    EXPECT_TRUE(AllPairsEnded(1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayKindTest, ThreadKinds(), ThreadKindName);

} // namespace
