// The port mapper when its outgoing side fails: no socket or no connect for
// want of descriptors or buffers, a name that does not resolve, a remote
// that never answers the handshake while the mapper is stopped. Each time
// the client sees its connection closed, nothing is left behind, and the
// next connection is served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tests/ForwardingStack.h"
#include "tests/ServerTestSupport.h"

namespace {

// The fault stack, keeping the sockets it handed out and not yet closed.
class TTrackingFaultStack : public TFaultStack {
public:
    using TFaultStack::TFaultStack;

    int LiveSockets()
    {
        std::lock_guard<std::mutex> G(FLock);
        return static_cast<int>(FLive.size());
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
};

// A mapper onto an echo backend, every socket call through the fault stack.
// The stack is swapped in while no thread of either server runs.
class MappedPortFaults : public ::testing::Test {
protected:
    MappedPortFaults() : Faults(TheStack)
    {
        TheStack = &Faults;
        Backend.Start();
        Mapper = MakeLoopbackMapper("127.0.0.1", Backend.Port(), 5000);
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
    ~MappedPortFaults() override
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

class MappedPortOutgoingFaults : public MappedPortFaults, public ::testing::WithParamInterface<TOutgoingFault> {};

TEST_P(MappedPortOutgoingFaults, ClientIsClosedNothingLeaksAndTheNextConnectionIsServed)
{
    if (GetParam().Call == TFaultStack::HostByName) {
        // A name that is looked up. Should the fault miss, the "!" makes
        // the resolver refuse it before it asks a name server.
        Mapper->SetMappedHost("no!such-host.invalid");
    }
    const int LLiveBefore = Faults.LiveSockets();
    ArmOutgoing(GetParam().Call, GetParam().Code);
    auto LClient = Connect();
    ASSERT_TRUE(WaitUntil([&] { return Faults.Injected(GetParam().Call) == 1; })) << "the fault was not reached";
    ExpectClosedAndServedAgain(std::move(LClient), LLiveBefore);
    EXPECT_EQ(Backend.Connections(), 1) << "only the second connection reaches the remote";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MappedPortOutgoingFaults,
    ::testing::Values(TOutgoingFault{"NoDescriptorForTheSocket", TFaultStack::CreateSocket, Id_WSAEMFILE},
                      TOutgoingFault{"NoBufferForTheSocket", TFaultStack::CreateSocket, Id_WSAENOBUFS},
                      TOutgoingFault{"NoBufferForTheConnect", TFaultStack::Connect, Id_WSAENOBUFS},
                      TOutgoingFault{"NoPortForTheConnect", TFaultStack::Connect, Id_WSAEADDRNOTAVAIL},
                      TOutgoingFault{"NoSuchHost", TFaultStack::HostByName, Id_WSAHOST_NOT_FOUND},
                      TOutgoingFault{"LookUpTryAgain", TFaultStack::HostByName, Id_WSATRY_AGAIN},
                      TOutgoingFault{"LookUpNoRecovery", TFaultStack::HostByName, Id_WSANO_RECOVERY},
                      TOutgoingFault{"LookUpNoData", TFaultStack::HostByName, Id_WSANO_DATA}),
    [](const ::testing::TestParamInfo<TOutgoingFault>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(MappedPortFaults, ANameThatDoesNotResolveClosesTheClientAndTheNextConnectionIsServed)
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

// A remote that never answers the handshake: its accept queue is full and
// nobody takes from it, so a further connect waits without an answer. A stop
// must wake the mapper's thread in that connect, long before the stop would
// give up on it, whether or not the client's first bytes wait to be relayed.
struct TStopWhileConnecting {
    const char* Name;
    bool ClientSentData;
};

class MappedPortStopWhileConnecting : public ::testing::TestWithParam<TStopWhileConnecting> {};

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
    LMapper->OnBeforeClientConnect = [&](TComponent*, TIdPeerThread*, TIdTCPClient* AClient) {
        AClient->OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string&) {
            LConnecting = LConnecting || AStatus == stConnecting;
            LConnected = LConnected || AStatus == stConnected;
        };
    };
    LMapper->OnDisconnect = [&](TIdPeerThread*) { ++LDisconnects; };
    LMapper->SetActive(true);
    auto LClient = ConnectTo(ListeningPort(*LMapper));
    if (GetParam().ClientSentData) {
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
                         ::testing::Values(TStopWhileConnecting{"Quiet", false},
                                           TStopWhileConnecting{"WithTheClientsBytesWaiting", true}),
                         [](const ::testing::TestParamInfo<TStopWhileConnecting>& AInfo) {
                             return std::string(AInfo.param.Name);
                         });

} // namespace
