// The port mapper when its outgoing side fails: no socket or no connect for
// want of descriptors or buffers, a name that does not resolve, a remote
// that never answers the handshake while the mapper is stopped. Each time
// the client sees its connection closed, nothing is left behind, and the
// next connection is served. Then failures while relaying (a receive, a
// send or a splice of either side), and no pipe to be had at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tests/ForwardingStack.h"
#include "tests/ServerTestSupport.h"
#include "tests/Wine.h"

namespace {

// The fault stack, keeping the sockets and pipes it handed out and not yet
// closed.
class TTrackingFaultStack : public TFaultStack {
public:
    using TFaultStack::TFaultStack;

    int LiveSockets()
    {
        std::lock_guard<std::mutex> G(FLock);
        return static_cast<int>(FLive.size());
    }
    int LivePipes()
    {
        std::lock_guard<std::mutex> G(FLock);
        return static_cast<int>(FLivePipes.size());
    }

    int SockPipeCreate(int ASize, TIdPipe& APipe) override
    {
        const int LResult = TFaultStack::SockPipeCreate(ASize, APipe);
        if (LResult == 0) {
            std::lock_guard<std::mutex> G(FLock);
            FLivePipes.insert(APipe.ReadEnd);
        }
        return LResult;
    }
    void SockPipeClose(TIdPipe& APipe) override
    {
        {
            std::lock_guard<std::mutex> G(FLock);
            FLivePipes.erase(APipe.ReadEnd);
        }
        TFaultStack::SockPipeClose(APipe);
    }

    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override
    {
        return Note(TFaultStack::SockCreateSocket(AFamily, AStruct, AProtocol));
    }
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override
    {
        return Note(TFaultStack::SockAccept(ASocket, AIP, APort));
    }
    int SockCloseSocket(TIdStackSocketHandle ASocket) override
    {
        const int LResult = TFaultStack::SockCloseSocket(ASocket);
        if (LResult == 0) {
            std::lock_guard<std::mutex> G(FLock);
            FLive.erase(ASocket);
        }
        return LResult;
    }

private:
    TIdStackSocketHandle Note(TIdStackSocketHandle ASocket)
    {
        if (ASocket != Id_INVALID_SOCKET) {
            std::lock_guard<std::mutex> G(FLock);
            FLive.insert(ASocket);
        }
        return ASocket;
    }

    std::mutex FLock;
    std::set<TIdStackSocketHandle> FLive;
    std::set<int> FLivePipes;
};

// A mapper onto an echo backend, every socket call through the fault stack,
// its connections on threads of AKind. The stack is swapped in while no
// thread of either server runs.
class MappedPortFaultsFixture : public ::testing::Test {
protected:
    explicit MappedPortFaultsFixture(TThreadKind AKind) : Faults(TheStack)
    {
        TheStack = &Faults;
        Backend.Start();
        Mapper = MakeLoopbackMapper("127.0.0.1", Backend.Port(), 5000);
        Mapper->SetThreadKind(AKind);
        Mapper->OnConnect = [this](TIdPeerThread*) { ++Connects; };
        Mapper->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
        // The outgoing side's calls come after this, on the peer thread; the
        // test's own client is connected by then.
        Mapper->OnBeforeClientConnect = [this](TComponent*, TIdPeerThread*, TIdTCPClient*) {
            if (ArmedCall >= 0) {
                Faults.Fail(static_cast<TFaultStack::TCall>(ArmedCall.exchange(-1)), ArmedCode.load());
            }
        };
        Mapper->SetActive(true);
    }
    ~MappedPortFaultsFixture() override
    {
        Mapper.reset();
        Backend.Server().SetActive(false);
        TheStack = Faults.Inner();
    }

    // The next outgoing connection fails its ACall with ACode.
    void ArmOutgoing(TFaultStack::TCall ACall, int ACode)
    {
        ArmedCode = ACode;
        ArmedCall = ACall;
    }
    std::unique_ptr<TIdTCPClient> Connect() { return ConnectTo(ListeningPort(*Mapper)); }
    bool Idle() { return Mapper->PeerThreads().Count() == 0 && Connects.load() == Disconnects.load(); }

    // Declared first: it keeps the real stack alive and is made before the
    // fault stack wraps it.
    TBackend Backend{TBackend::Echo};
    TTrackingFaultStack Faults;
    std::unique_ptr<TIdMappedPortTCP> Mapper;
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    std::atomic<int> ArmedCall{-1};
    std::atomic<int> ArmedCode{0};

    // Closes a client that the mapper must have closed, then checks that
    // the mapper is idle with no socket left over, and that it serves the
    // next connection.
    void ExpectClosedAndServedAgain(std::unique_ptr<TIdTCPClient> AClient, int ALiveBefore)
    {
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*AClient, LData)) << "the client was left open";
        EXPECT_EQ(LData, "");
        AClient.reset();
        EXPECT_TRUE(WaitUntil([&] { return Idle(); })) << "the failed connection's thread did not end";
        EXPECT_TRUE(WaitUntil([&] { return Faults.LiveSockets() == ALiveBefore; }))
            << Faults.LiveSockets() - ALiveBefore << " socket(s) leaked";

        Mapper->SetMappedHost("127.0.0.1");
        auto LNext = Connect();
        LNext->PutText("next");
        EXPECT_EQ(ReadUpTo(*LNext, 4), "next");
        LNext.reset();
        EXPECT_TRUE(WaitUntil([&] { return Idle() && Faults.LiveSockets() == ALiveBefore; }));
    }
};

struct TOutgoingFault {
    const char* Name;
    TFaultStack::TCall Call;
    int Code;
};

class MappedPortFaults : public TKindParam<MappedPortFaultsFixture> {};

class MappedPortOutgoingFaults : public TCaseKindParam<MappedPortFaultsFixture, TOutgoingFault> {};

TEST_P(MappedPortOutgoingFaults, ClientIsClosedNothingLeaksAndTheNextConnectionIsServed)
{
    if (Case().Call == TFaultStack::HostByName) {
        // A name that is looked up. Should the fault miss, the "!" makes
        // the resolver refuse it before it asks a name server.
        Mapper->SetMappedHost("no!such-host.invalid");
    }
    const int LLiveBefore = Faults.LiveSockets();
    ArmOutgoing(Case().Call, Case().Code);
    auto LClient = Connect();
    ASSERT_TRUE(WaitUntil([&] { return Faults.Injected(Case().Call) == 1; })) << "the fault was not reached";
    ExpectClosedAndServedAgain(std::move(LClient), LLiveBefore);
    EXPECT_EQ(Backend.Connections(), 1) << "only the second connection reaches the remote";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MappedPortOutgoingFaults,
    ::testing::Combine(
        ::testing::Values(TOutgoingFault{"NoDescriptorForTheSocket", TFaultStack::CreateSocket, Id_WSAEMFILE},
                          TOutgoingFault{"NoBufferForTheSocket", TFaultStack::CreateSocket, Id_WSAENOBUFS},
                          TOutgoingFault{"NoBufferForTheConnect", TFaultStack::Connect, Id_WSAENOBUFS},
                          TOutgoingFault{"NoPortForTheConnect", TFaultStack::Connect, Id_WSAEADDRNOTAVAIL},
                          TOutgoingFault{"NoSuchHost", TFaultStack::HostByName, Id_WSAHOST_NOT_FOUND},
                          TOutgoingFault{"LookUpTryAgain", TFaultStack::HostByName, Id_WSATRY_AGAIN},
                          TOutgoingFault{"LookUpNoRecovery", TFaultStack::HostByName, Id_WSANO_RECOVERY},
                          TOutgoingFault{"LookUpNoData", TFaultStack::HostByName, Id_WSANO_DATA}),
        ThreadKinds()),
    NamedWithKind<TOutgoingFault>([](const TOutgoingFault& ACase) { return ACase.Name; }));

TEST_P(MappedPortFaults, ANameThatDoesNotResolveClosesTheClientAndTheNextConnectionIsServed)
{
    // The "!" makes the resolver refuse the name before it asks a name
    // server: no query leaves the machine.
    Mapper->SetMappedHost("no!such-host.invalid");
    std::atomic<bool> LResolving{false};
    std::atomic<bool> LConnecting{false};
    Mapper->OnBeforeClientConnect = [&](TComponent*, TIdPeerThread*, TIdTCPClient* AClient) {
        AClient->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string&) {
            LResolving = LResolving || AStatus == stResolving;
            LConnecting = LConnecting || AStatus == stConnecting;
        };
    };
    const int LLiveBefore = Faults.LiveSockets();
    auto LClient = Connect();
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*LClient, LData)) << "the client was left open";
    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return Idle() && Faults.LiveSockets() == LLiveBefore; }));
    EXPECT_TRUE(LResolving.load());
    EXPECT_FALSE(LConnecting.load()) << "connected despite the failed look-up";
    EXPECT_EQ(Backend.Connections(), 0);

    Mapper->OnBeforeClientConnect = nullptr;
    Mapper->SetMappedHost("127.0.0.1");
    auto LNext = Connect();
    LNext->PutText("next");
    EXPECT_EQ(ReadUpTo(*LNext, 4), "next");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortFaults, ThreadKinds(), ThreadKindName);

// A remote that never answers the handshake: its accept queue is full and
// nobody takes from it, so a further connect waits without an answer. A stop
// must wake the mapper's thread in that connect, long before the stop would
// give up on it, whether or not the client's first bytes wait to be relayed.
struct TStopWhileConnecting {
    const char* Name;
    bool ClientSentData;
};

class MappedPortStopWhileConnecting
    : public ::testing::TestWithParam<std::tuple<TStopWhileConnecting, TThreadKind>> {
protected:
    static const TStopWhileConnecting& Case() { return std::get<0>(GetParam()); }
};

TEST_P(MappedPortStopWhileConnecting, TheStopWakesTheConnectingThread)
{
    TBackend LKeepsTheStack(TBackend::Sink);
    // A queue of one (the system keeps one or two) and never an accept.
    TLoopbackListener LRemote(1);
    std::vector<std::unique_ptr<TIdTCPClient>> LFillers;
    for (int i = 0; i < 2; ++i) {
        auto LFiller = std::make_unique<TIdTCPClient>();
        LFiller->SetHost("127.0.0.1");
        LFiller->SetPort(LRemote.Port());
        LFiller->OpenConnection();
        LFillers.push_back(std::move(LFiller));
    }

    std::atomic<bool> LConnecting{false};
    std::atomic<bool> LConnected{false};
    std::atomic<int> LDisconnects{0};
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LRemote.Port(), 60000);
    LMapper->SetThreadKind(std::get<1>(GetParam()));
    LMapper->OnBeforeClientConnect = [&](TComponent*, TIdPeerThread*, TIdTCPClient* AClient) {
        AClient->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string&) {
            LConnecting = LConnecting || AStatus == stConnecting;
            LConnected = LConnected || AStatus == stConnected;
        };
    };
    LMapper->OnDisconnect = [&](TIdPeerThread*) { ++LDisconnects; };
    LMapper->SetActive(true);
    auto LClient = ConnectTo(ListeningPort(*LMapper));
    if (Case().ClientSentData) {
        LClient->PutText("early");
    }
    ASSERT_TRUE(WaitUntil([&] { return LConnecting.load(); }));
    // Into the connect, which gets no answer.
    SleepMs(500);
    ASSERT_FALSE(LConnected.load()) << "the connect did not hang: the remote's queue was not full";
    ASSERT_EQ(LDisconnects.load(), 0) << "the connect failed instead of hanging";

    const auto LStart = std::chrono::steady_clock::now();
    LMapper->SetActive(false);
    const auto LSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - LStart).count();
    EXPECT_LT(LSeconds, 20) << "the stop waited for the connect to give up by itself";
    EXPECT_EQ(LMapper->PeerThreads().Count(), 0) << "the connecting thread was abandoned";
    EXPECT_EQ(LDisconnects.load(), 1);
    EXPECT_FALSE(LConnected.load()) << "the outgoing connect succeeded: nothing was stopped while connecting";
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    EXPECT_EQ(LData, "");
}

INSTANTIATE_TEST_SUITE_P(Stop, MappedPortStopWhileConnecting,
                         ::testing::Combine(::testing::Values(TStopWhileConnecting{"Quiet", false},
                                                              TStopWhileConnecting{"WithTheClientsBytesWaiting", true}),
                                            ThreadKinds()),
                         NamedWithKind<TStopWhileConnecting>([](const TStopWhileConnecting& ACase) {
                             return ACase.Name;
                         }));

// Sends all of AText on ASocket; false when a send failed.
bool SendAll(TIdStackSocketHandle ASocket, const std::string& AText)
{
    for (std::size_t LDone = 0; LDone < AText.size();) {
        const int LSent = TheStack->SockSend(ASocket, AText.data() + LDone, static_cast<int>(AText.size() - LDone), 0);
        if (LSent <= 0) {
            return false;
        }
        LDone += static_cast<std::size_t>(LSent);
    }
    return true;
}

// How a receive loop on a socket ended.
enum class TEnding { Open, EndOfData, Reset, OtherFailure };

std::ostream& operator<<(std::ostream& AStream, TEnding AEnding)
{
    static const char* const Names[] = {"open", "end of data", "reset", "other failure"};
    return AStream << Names[static_cast<int>(AEnding)];
}

// How a reset shows at a reader. Wine passes a peer's reset on as an end of
// data at times, even with no mapper in between: there the end is all that
// can be told.
bool ShowsAReset(TEnding AEnding)
{
    return AEnding == TEnding::Reset || (RunningUnderWine() && AEnding == TEnding::EndOfData);
}

// A receive waits at most ten seconds on ASocket.
void BoundReceives(TIdStackSocketHandle ASocket)
{
    constexpr int LReceiveTimeout = 0x1006; // the receive time-out option
    const int32_t LMilliseconds = 10000;
    TheStack->SockSetSockOpt(ASocket, Id_SOL_SOCKET, LReceiveTimeout, &LMilliseconds, sizeof(LMilliseconds));
}

// One receive of at most ACount bytes appended to AData.
TEnding ReceiveOnce(TIdStackSocketHandle ASocket, std::size_t ACount, std::string& AData)
{
    // Not on the stack: the engine's threads have small ones.
    std::vector<char> LBuffer(64 * 1024);
    const int LGot =
        TheStack->SockRecv(ASocket, LBuffer.data(), static_cast<int>(std::min(LBuffer.size(), ACount)), 0);
    if (LGot == 0) {
        return TEnding::EndOfData;
    }
    if (LGot < 0) {
        return TheStack->SockGetLastError() == Id_WSAECONNRESET ? TEnding::Reset : TEnding::OtherFailure;
    }
    AData.append(LBuffer.data(), static_cast<std::size_t>(LGot));
    return TEnding::Open;
}

// Receives into AData until ACount bytes came (TEnding::Open), the end of
// data or a failure.
TEnding ReceiveUpTo(TIdStackSocketHandle ASocket, std::size_t ACount, std::string& AData)
{
    BoundReceives(ASocket);
    TEnding LEnding = TEnding::Open;
    while (AData.size() < ACount && LEnding == TEnding::Open) {
        LEnding = ReceiveOnce(ASocket, ACount - AData.size(), AData);
    }
    return LEnding;
}

// A remote that echoes on one thread with the stack's own calls, passes the
// end of data back, and keeps how each of its connections ended.
class TEchoRemote {
public:
    TEchoRemote()
    {
        BindLoopback(FServer);
        FServer.SetTerminateWaitTime(StopWaitMs);
        FServer.OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPConnection* LConnection = AThread->PeerConnection();
            const TIdStackSocketHandle LSocket = LConnection->SocketBinding()->OsSocket();
            BoundReceives(LSocket);
            TEnding LEnding = TEnding::Open;
            while (LEnding == TEnding::Open) {
                std::string LData;
                LEnding = ReceiveOnce(LSocket, 64 * 1024, LData);
                if (LEnding == TEnding::Open && !SendAll(LSocket, LData)) {
                    LEnding = TEnding::OtherFailure;
                }
            }
            if (LEnding == TEnding::EndOfData) {
                TheStack->SockShutdown(LSocket, Id_SD_SEND);
            }
            {
                std::lock_guard<std::mutex> G(FLock);
                FEndings.push_back(LEnding);
            }
            LConnection->CloseConnection();
        };
        FServer.SetActive(true);
    }
    int Port() { return ListeningPort(FServer); }
    // How the first connection ended; Open while it lasts.
    TEnding FirstEnding()
    {
        std::lock_guard<std::mutex> G(FLock);
        return FEndings.empty() ? TEnding::Open : FEndings.front();
    }

private:
    std::mutex FLock;
    std::vector<TEnding> FEndings;
    TIdTCPServer FServer{nullptr};
};

// The mapper of MappedPortFaults started again onto an echo remote that
// tells how it was left, copying or moving bytes through pipes (where the
// stack has them).
class MappedPortRelayFaultsFixture : public MappedPortFaultsFixture {
protected:
    using MappedPortFaultsFixture::MappedPortFaultsFixture;

    // False (skipped) when pipes are asked for and the stack has none.
    bool Restart(bool ASpliced)
    {
        Mapper->SetActive(false);
        Faults.PassSplice(ASpliced);
        if (ASpliced && !TheStack->SockCanSplice()) {
            return false;
        }
        Mapper->SetSplicePipes(ASpliced ? 64 : 0);
        // Even the short messages of these cases go through pipes.
        Mapper->SetSpliceFrom(0);
        Mapper->SetMappedPort(Remote.Port());
        Mapper->OnBeforeClientConnect = [this](TComponent*, TIdPeerThread*, TIdTCPClient* AClient) {
            Outgoing = AClient;
        };
        // The one pair's pipes are back by the time it is reported gone, not
        // only once its thread is freed.
        Mapper->OnDisconnect = [this](TIdPeerThread*) {
            LentAtDisconnect = Mapper->PipesLent();
            ++Disconnects;
        };
        // A fresh port: the one just given up may have been taken meanwhile
        // by any connect on the machine.
        Mapper->Bindings()->Items(0)->SetPort(0);
        Mapper->SetActive(true);
        return true;
    }
    // The mapper's socket of the one pair: the accepted one, or the outgoing
    // one.
    TIdStackSocketHandle PairSocket(bool AClientSide)
    {
        if (!AClientSide) {
            return Outgoing.load()->SocketBinding()->OsSocket();
        }
        auto LThreads = Mapper->PeerThreads().Lock();
        return LThreads->size() == 1 ? LThreads->front()->PeerConnection()->SocketBinding()->OsSocket()
                                     : Id_INVALID_SOCKET;
    }

    TEchoRemote Remote;
    std::atomic<TIdTCPClient*> Outgoing{nullptr};
    std::atomic<int> LentAtDisconnect{-1};
};

// A receive or a send of one side of a live pair fails, copying or through
// a pipe: the relay ends the pair and resets both ends, as for a side that
// failed on its own, and leaves no socket, thread or pipe behind.
struct TRelayFault {
    const char* Name;
    bool Send;       // the send to that side, else the receive from it
    bool ClientSide; // the accepted side, else the outgoing one
    bool Spliced;
    int Code;
};

class MappedPortRelayFaults : public TKindParam<MappedPortRelayFaultsFixture> {};

class MappedPortRelayFault : public TCaseKindParam<MappedPortRelayFaultsFixture, TRelayFault> {};

TEST_P(MappedPortRelayFault, BothEndsAreResetAndNothingIsLeftBehind)
{
    const TRelayFault& LCase = Case();
    if (!Restart(LCase.Spliced)) {
        GTEST_SKIP() << "no zero-copy path on this platform";
    }
    const TFaultStack::TCall LCall = LCase.Spliced ? (LCase.Send ? TFaultStack::SpliceOut : TFaultStack::SpliceIn)
                                                   : (LCase.Send ? TFaultStack::Send : TFaultStack::Receive);
    const int LLiveBefore = Faults.LiveSockets();
    auto LClient = Connect();
    const TIdStackSocketHandle LSocket = LClient->SocketBinding()->OsSocket();
    std::string LEcho;
    ASSERT_TRUE(SendAll(LSocket, "hello"));
    ASSERT_EQ(ReceiveUpTo(LSocket, 5, LEcho), TEnding::Open);
    ASSERT_EQ(LEcho, "hello");
    if (LCase.Spliced) {
        ASSERT_GE(Mapper->PipeLoans(), 1) << "the pair did not move its bytes through a pipe";
    }

    const TIdStackSocketHandle LFailing = PairSocket(LCase.ClientSide);
    ASSERT_NE(LFailing, Id_INVALID_SOCKET);
    Faults.Fail(LCall, LCase.Code, 1, LFailing);
    ASSERT_TRUE(SendAll(LSocket, "more"));
    std::string LRest;
    const TEnding LClientEnding = ReceiveUpTo(LSocket, 4, LRest);
    EXPECT_TRUE(ShowsAReset(LClientEnding)) << "the client was not reset: " << LClientEnding;
    EXPECT_EQ(LRest, "");
    EXPECT_EQ(Faults.Injected(LCall), 1) << "the fault was not reached";
    EXPECT_TRUE(WaitUntil([&] { return Remote.FirstEnding() != TEnding::Open; }));
    EXPECT_TRUE(ShowsAReset(Remote.FirstEnding())) << "the remote was not reset: " << Remote.FirstEnding();

    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return Idle(); })) << "the pair's thread did not end";
    EXPECT_TRUE(WaitUntil([&] { return Faults.LiveSockets() == LLiveBefore; }))
        << Faults.LiveSockets() - LLiveBefore << " socket(s) left open";
    EXPECT_EQ(LentAtDisconnect.load(), 0) << "the pair still held a pipe as it ended";
    EXPECT_EQ(Mapper->PipesLent(), 0) << "a pipe is still lent";
    Mapper->SetActive(false);
    EXPECT_EQ(Faults.LivePipes(), 0) << "a pipe was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MappedPortRelayFault,
    ::testing::Combine(
        ::testing::Values(TRelayFault{"ClientReceiveResetCopying", false, true, false, Id_WSAECONNRESET},
                          TRelayFault{"ClientReceiveResetSpliced", false, true, true, Id_WSAECONNRESET},
                          TRelayFault{"ClientSendAbortedCopying", true, true, false, Id_WSAECONNABORTED},
                          TRelayFault{"ClientSendAbortedSpliced", true, true, true, Id_WSAECONNABORTED},
                          TRelayFault{"RemoteReceiveTimedOutCopying", false, false, false, Id_WSAETIMEDOUT},
                          TRelayFault{"RemoteReceiveTimedOutSpliced", false, false, true, Id_WSAETIMEDOUT},
                          TRelayFault{"RemoteSendNoBuffersCopying", true, false, false, Id_WSAENOBUFS},
                          TRelayFault{"RemoteSendNoBuffersSpliced", true, false, true, Id_WSAENOBUFS}),
        ThreadKinds()),
    NamedWithKind<TRelayFault>([](const TRelayFault& ACase) { return ACase.Name; }));

// The remote takes the connection and resets it before the mapper is done
// connecting: the reset shows in the connect's outcome, or in the address
// read back after it. The client is reset too, never closed in order as if
// the remote had had nothing to say, and the pair ends as the remote's
// reset.
struct TResetWhileConnecting {
    const char* Name;
    TFaultStack::TCall Call;
    int Code;
    bool Reached; // the remote got the connection (in the test, it did not reset it)
};

class MappedPortResetWhileConnecting : public TCaseKindParam<MappedPortRelayFaultsFixture, TResetWhileConnecting> {};

TEST_P(MappedPortResetWhileConnecting, TheClientIsResetAndTheNextConnectionIsServed)
{
    ASSERT_TRUE(Restart(false));
    // Outlives the test's body: the next pair closes in the fixture's end.
    auto LEnd = std::make_shared<std::atomic<int>>(-1);
    Mapper->OnPairClosed = [LEnd](const TIdPairReport& AReport) {
        int LNone = -1;
        LEnd->compare_exchange_strong(LNone, static_cast<int>(AReport.End));
    };
    // On the peer thread, once the test's own client is connected.
    Mapper->OnBeforeClientConnect = [this](TComponent*, TIdPeerThread*, TIdTCPClient*) {
        Faults.Fail(Case().Call, Case().Code);
    };
    const int LLiveBefore = Faults.LiveSockets();
    auto LClient = Connect();
    std::string LData;
    const TEnding LClientEnding = ReceiveUpTo(LClient->SocketBinding()->OsSocket(), 1, LData);
    EXPECT_TRUE(ShowsAReset(LClientEnding)) << "the client was not reset: " << LClientEnding;
    EXPECT_EQ(Faults.Injected(Case().Call), 1) << "the fault was not reached";
    EXPECT_TRUE(WaitUntil([&] { return LEnd->load() >= 0; }));
    EXPECT_EQ(LEnd->load(), static_cast<int>(TIdPairEnd::RemoteReset));
    if (Case().Reached) {
        // Here it is still there: it is not left open.
        EXPECT_TRUE(WaitUntil([&] { return Remote.FirstEnding() != TEnding::Open; })) << "the remote was left open";
    }
    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return Idle() && Faults.LiveSockets() == LLiveBefore; }));

    Mapper->OnBeforeClientConnect = nullptr;
    auto LNext = Connect();
    const TIdStackSocketHandle LNextSocket = LNext->SocketBinding()->OsSocket();
    ASSERT_TRUE(SendAll(LNextSocket, "next"));
    std::string LEcho;
    EXPECT_EQ(ReceiveUpTo(LNextSocket, 4, LEcho), TEnding::Open);
    EXPECT_EQ(LEcho, "next");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MappedPortResetWhileConnecting,
    ::testing::Combine(
        ::testing::Values(TResetWhileConnecting{"InTheConnectsOutcome", TFaultStack::Connect, Id_WSAECONNRESET, false},
                          TResetWhileConnecting{"InTheAddressReadBack", TFaultStack::PeerName, Id_WSAENOTCONN, true}),
        ThreadKinds()),
    NamedWithKind<TResetWhileConnecting>([](const TResetWhileConnecting& ACase) { return ACase.Name; }));

// Pipes are to be used, but the system makes none: every direction copies
// instead, and every byte and both ends still get through.
TEST_P(MappedPortRelayFaults, NoPipeToBeMadeCopiesEveryByteAndTheEndBothWays)
{
    if (!Restart(true)) {
        GTEST_SKIP() << "no zero-copy path on this platform";
    }
    Faults.Fail(TFaultStack::PipeCreate, Id_WSAEMFILE, -1);
    auto LClient = Connect();
    const TIdStackSocketHandle LSocket = LClient->SocketBinding()->OsSocket();
    std::string LSent(2u << 20, '\0');
    for (std::size_t i = 0; i < LSent.size(); ++i) {
        LSent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    bool LSendOk = false;
    std::thread LWriter([&] {
        LSendOk = SendAll(LSocket, LSent) && TheStack->SockShutdown(LSocket, Id_SD_SEND) == 0;
    });
    std::string LBack;
    const TEnding LBackEnding = ReceiveUpTo(LSocket, LSent.size() + 1, LBack);
    LWriter.join();
    EXPECT_TRUE(LSendOk);
    EXPECT_EQ(LBackEnding, TEnding::EndOfData) << "the remote's end did not come back";
    EXPECT_EQ(LBack.size(), LSent.size());
    EXPECT_TRUE(LBack == LSent) << "bytes changed on the way";
    EXPECT_TRUE(WaitUntil([&] { return Remote.FirstEnding() != TEnding::Open; }));
    EXPECT_EQ(Remote.FirstEnding(), TEnding::EndOfData) << "the client's end did not reach the remote";
    EXPECT_GE(Faults.Injected(TFaultStack::PipeCreate), 1) << "no pipe was asked for";
    EXPECT_EQ(Mapper->PipesMade(), 0);
    Faults.Heal(TFaultStack::PipeCreate);
    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return Idle(); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortRelayFaults, ThreadKinds(), ThreadKindName);

} // namespace
