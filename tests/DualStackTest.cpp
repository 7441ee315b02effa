// The mapper over both address families: where it listens by default and
// with chosen addresses, IPv4 clients on a dual-stack socket seen as IPv4,
// a machine without IPv6, and relaying over IPv6. Loopback only (::1,
// 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/ForwardingStack.h"
#include "tests/ServerTestSupport.h"

namespace {

// Sends AData through a client to APort at AHost and reads as much back.
std::string EchoThrough(const std::string& AHost, int APort, const std::string& AData)
{
    TIdTCPClient LClient;
    LClient.SetHost(AHost);
    LClient.SetPort(APort);
    LClient.OpenConnection();
    LClient.PutText(AData);
    return ReadUpTo(LClient, AData.size());
}

// Every byte value, several times over.
std::string EveryByte()
{
    std::string LData;
    for (int LRound = 0; LRound < 64; ++LRound) {
        for (int LByte = 0; LByte < 256; ++LByte) {
            LData += static_cast<char>((LByte + LRound) & 0xFF);
        }
    }
    return LData;
}

class DualStackTest : public ::testing::TestWithParam<TThreadKind> {
protected:
    void SetUp() override
    {
        if (!TheStack->SockHasIPv6()) {
            GTEST_SKIP() << "this stack has no IPv6 here";
        }
        Backend.Server().Bindings()->Items(0)->SetIP("::1");
        Backend.Start();
    }
    void TearDown() override
    {
        if (Mapper) {
            Mapper->SetActive(false);
        }
        Mapper.reset();
        Backend.Server().SetActive(false);
    }
    // A mapper onto the IPv6 backend, listening on AListen (none: its
    // default).
    void StartMapper(const std::vector<std::string>& AListen, int APort = 0)
    {
        Mapper = std::make_unique<TIdMappedPortTCP>(nullptr);
        Mapper->SetMappedHost("[::1]");
        Mapper->SetMappedPort(Backend.Port());
        Mapper->SetTerminateWaitTime(5000);
        Mapper->SetThreadKind(GetParam());
        Mapper->SetDefaultPort(APort);
        for (const std::string& LAddress : AListen) {
            Mapper->Bindings()->Add()->SetIP(LAddress);
        }
        Mapper->OnConnect = [this](TIdPeerThread* AThread) {
            std::lock_guard<std::mutex> G(Lock);
            Peers.push_back(AThread->PeerConnection()->SocketBinding()->RemoteIP());
        };
        Mapper->SetActive(true);
    }
    std::vector<std::string> PeersSeen()
    {
        std::lock_guard<std::mutex> G(Lock);
        return Peers;
    }

    TBackend Backend{TBackend::Echo};
    std::unique_ptr<TIdMappedPortTCP> Mapper;
    std::mutex Lock;
    std::vector<std::string> Peers;
};

TEST_P(DualStackTest, ByDefaultClientsOfBothFamiliesAreRelayedAndIPv4OnesSeenAsIPv4)
{
    StartMapper({});
    const int LPort = ListeningPort(*Mapper);
    EXPECT_EQ(EchoThrough("::1", LPort, "over six"), "over six");
    EXPECT_EQ(EchoThrough("127.0.0.1", LPort, "over four"), "over four");
    ASSERT_TRUE(WaitUntil([&] { return PeersSeen().size() == 2; }));
    EXPECT_EQ(PeersSeen(), (std::vector<std::string>{"::1", "127.0.0.1"}));
}

TEST_P(DualStackTest, ListeningOnIPv6LoopbackOnlyRefusesIPv4)
{
    StartMapper({"::1"});
    const int LPort = ListeningPort(*Mapper);
    EXPECT_EQ(EchoThrough("[::1]", LPort, "six"), "six");
    try {
        EchoThrough("127.0.0.1", LPort, "four");
        ADD_FAILURE() << "an IPv4 client was taken";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), Id_WSAECONNREFUSED);
    }
}

TEST_P(DualStackTest, OneBindingPerListenAddressOnTheSamePort)
{
    // A port found free on one address may be taken on the other by another
    // program before the mapper binds both: a few ports are tried.
    for (int LTry = 1;; ++LTry) {
        try {
            StartMapper({"127.0.0.1", "::1"}, UnusedLoopbackPort());
            break;
        } catch (const EIdCouldNotBindSocket&) {
            if (LTry == 5) {
                throw;
            }
        }
    }
    ASSERT_EQ(Mapper->Bindings()->Count(), 2);
    const int LPort = Mapper->Bindings()->Items(0)->Port();
    EXPECT_EQ(Mapper->Bindings()->Items(1)->Port(), LPort);
    EXPECT_EQ(EchoThrough("127.0.0.1", LPort, "four"), "four");
    EXPECT_EQ(EchoThrough("::1", LPort, "six"), "six");
}

TEST_P(DualStackTest, EveryByteValueBothWaysAndTheEndOfDataOverIPv6)
{
    StartMapper({"::1"});
    TIdTCPClient LClient;
    LClient.SetHost("::1");
    LClient.SetPort(ListeningPort(*Mapper));
    LClient.OpenConnection();
    const std::string LData = EveryByte();
    LClient.PutText(LData);
    EXPECT_EQ(ReadUpTo(LClient, LData.size()), LData);
    // The half-close goes through: the echo backend sees the end of data
    // and closes, and that end comes back.
    LClient.ShutdownSending();
    std::string LRest;
    EXPECT_TRUE(ReadUntilClosed(LClient, LRest));
    EXPECT_EQ(LRest, "");
}

// A system without IPv6: every IPv6 socket is refused.
class TNoIPv6Stack : public TForwardingStack {
public:
    using TForwardingStack::TForwardingStack;
    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override
    {
        if (AFamily == Id_PF_INET6) {
            ++Refused;
            return Id_INVALID_SOCKET;
        }
        return TForwardingStack::SockCreateSocket(AFamily, AStruct, AProtocol);
    }
    bool SockHasIPv6() override { return false; }
    std::atomic<int> Refused{0};
};

INSTANTIATE_TEST_SUITE_P(Kinds, DualStackTest, ThreadKinds(), ThreadKindName);

class DualStackFallback : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(DualStackFallback, WithoutIPv6TheDefaultListensOnIPv4AloneWithoutAnError)
{
    // Keeps the real stack up; the fake one is swapped in while no server
    // thread runs, and back after they end.
    const TIdTCPClient LStackKeeper;
    TNoIPv6Stack LStack(TheStack);
    TheStack = &LStack;
    TBackend LBackend(TBackend::Echo);
    LBackend.Start();
    {
        TIdMappedPortTCP LMapper(nullptr);
        LMapper.SetMappedHost("127.0.0.1");
        LMapper.SetMappedPort(LBackend.Port());
        LMapper.SetTerminateWaitTime(5000);
        LMapper.SetThreadKind(GetParam());
        EXPECT_NO_THROW(LMapper.SetActive(true));
        EXPECT_GT(LStack.Refused.load(), 0);
        ASSERT_EQ(LMapper.Bindings()->Count(), 1);
        EXPECT_EQ(LMapper.Bindings()->Items(0)->IP(), "0.0.0.0");
        EXPECT_EQ(EchoThrough("127.0.0.1", ListeningPort(LMapper), "four"), "four");
        LMapper.SetActive(false);
    }
    LBackend.Server().SetActive(false);
    TheStack = LStack.Inner();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DualStackFallback, ThreadKinds(), ThreadKindName);

} // namespace
