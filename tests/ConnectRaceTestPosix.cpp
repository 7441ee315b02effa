// The outgoing connect over every address of a target: literals of both
// families, and names from a fake resolver whose addresses answer, refuse or
// stay silent. A silent address is a loopback listener whose queue is full:
// Linux drops further connection requests to it without an answer, as a
// dead host would. Loopback only (127.0.0.1, 127.0.0.2, ::1).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/IdTCPClient.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "tests/ConnectionFixture.h"
#include "tests/ForwardingStack.h"

namespace {

// Names resolve to the addresses the test gives; everything else is the real
// stack's.
class TFakeResolverStack : public TForwardingStack {
public:
    using TForwardingStack::TForwardingStack;
    std::map<std::string, std::vector<std::string>> Names;

    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override
    {
        auto LFound = Names.find(AHostName);
        if (LFound == Names.end()) {
            return TForwardingStack::SockHostByNameAll(AHostName);
        }
        return LFound->second;
    }
};

enum class TAnswer { Accepts, Refuses, Silent };

struct TEndpointRole {
    const char* Address;
    TAnswer Answer;
};

// Listeners on one port, one per address as the case says.
class TEndpoints {
public:
    // False when the port could not be had on every address.
    bool Open(const std::vector<TEndpointRole>& ARoles)
    {
        for (int LTry = 0; LTry < 20; ++LTry) {
            FHandles.clear();
            FFillers.clear();
            FPort = 0;
            if (TryOpen(ARoles)) {
                return true;
            }
        }
        return false;
    }
    int Port() const { return FPort; }

private:
    bool TryOpen(const std::vector<TEndpointRole>& ARoles)
    {
        try {
            // The refusing addresses keep no socket: the port is free there.
            for (const TEndpointRole& LRole : ARoles) {
                if (LRole.Answer == TAnswer::Refuses) {
                    continue;
                }
                auto LHandle = std::make_unique<TIdSocketHandle>(nullptr);
                LHandle->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, TIdStack::FamilyOfText(LRole.Address));
                LHandle->SetIP(LRole.Address);
                LHandle->SetPort(FPort);
                LHandle->BindToLocal();
                FPort = LHandle->Port();
                LHandle->StartListening(LRole.Answer == TAnswer::Silent ? 0 : 5);
                FHandles.push_back(std::move(LHandle));
            }
            if (FPort == 0) {
                FPort = UnusedLoopbackPort();
            }
            for (const TEndpointRole& LRole : ARoles) {
                if (LRole.Answer == TAnswer::Silent) {
                    // The one place in the queue is taken; later requests
                    // get no answer.
                    auto LFiller = std::make_unique<TIdSocketHandle>(nullptr);
                    LFiller->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, TIdStack::FamilyOfText(LRole.Address));
                    LFiller->SetRemote(LRole.Address, FPort);
                    TheStack->CheckSockResult(LFiller->ConnectToPeer(TIdStack::FamilyOfText(LRole.Address)));
                    FFillers.push_back(std::move(LFiller));
                }
            }
            return true;
        } catch (const EIdException&) {
            return false;
        }
    }

    int FPort = 0;
    std::vector<std::unique_ptr<TIdSocketHandle>> FHandles;
    std::vector<std::unique_ptr<TIdSocketHandle>> FFillers;
};

struct TRaceCase {
    const char* Title;
    // The client's host: a literal, or "svc.test" for the fake resolver.
    const char* Host;
    // What the name resolves to, in the resolver's order.
    std::vector<std::string> Resolved;
    std::vector<TEndpointRole> Endpoints;
    // The address connected to; null when the connect is to fail.
    const char* Winner;
};

class ConnectRaceTest : public ::testing::TestWithParam<TRaceCase> {
protected:
    ConnectRaceTest() : Resolver(TheStack)
    {
        Log.Watch(Client);
        TheStack = &Resolver;
    }
    ~ConnectRaceTest() override { TheStack = Resolver.Inner(); }

    TEventLog Log;
    TIdTCPClient Client; // also keeps the real stack up
    TFakeResolverStack Resolver;
};

TEST_P(ConnectRaceTest, TheFirstAddressToAnswerWinsWithinStaggersNotTimeouts)
{
    const TRaceCase& LCase = GetParam();
    if (!TheStack->SockHasIPv6()) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    Resolver.Names["svc.test"] = LCase.Resolved;
    TEndpoints LEndpoints;
    ASSERT_TRUE(LEndpoints.Open(LCase.Endpoints)) << "no common port";
    Client.SetHost(LCase.Host);
    Client.SetPort(LEndpoints.Port());
    const auto LStart = std::chrono::steady_clock::now();
    if (LCase.Winner == nullptr) {
        try {
            Client.OpenConnection();
            ADD_FAILURE() << "connected to " << Client.SocketBinding()->RemoteIP();
        } catch (const EIdSocketError& E) {
            EXPECT_EQ(E.SocketErrorCode(), Id_WSAECONNREFUSED);
        }
        EXPECT_FALSE(Client.IsConnected());
        EXPECT_FALSE(Client.SocketBinding()->HasSocket());
    } else {
        Client.OpenConnection();
        EXPECT_EQ(Client.SocketBinding()->RemoteIP(), LCase.Winner);
        EXPECT_EQ(Client.SocketBinding()->RemotePort(), LEndpoints.Port());
        EXPECT_EQ(Log.Entries().back(), "Connected.");
        Client.CloseConnection();
    }
    // A silent first address costs a stagger or two, never the system's
    // connect time-out (minutes).
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(20));
}

const std::vector<std::string> Both6First = {"::1", "127.0.0.1"};
const std::vector<std::string> Both4First = {"127.0.0.1", "::1"};

INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectRaceTest,
    ::testing::Values(
        TRaceCase{"IPv6Literal", "::1", {}, {{"::1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"IPv6LiteralInBrackets", "[::1]", {}, {{"::1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"IPv6LiteralUncompressed", "0:0:0:0:0:0:0:1", {}, {{"::1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"MappedLiteralIsIPv4", "::ffff:127.0.0.1", {}, {{"127.0.0.1", TAnswer::Accepts}}, "127.0.0.1"},
        TRaceCase{"LocalhostReachesAServiceOnIPv6Only", "localhost", {}, {{"::1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"NameIPv6First", "svc.test", Both6First,
                  {{"::1", TAnswer::Accepts}, {"127.0.0.1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"NameIPv4First", "svc.test", Both4First,
                  {{"::1", TAnswer::Accepts}, {"127.0.0.1", TAnswer::Accepts}}, "127.0.0.1"},
        TRaceCase{"NameIPv6Only", "svc.test", {"::1"}, {{"::1", TAnswer::Accepts}}, "::1"},
        TRaceCase{"FirstRefusesNextAtOnce", "svc.test", Both6First,
                  {{"::1", TAnswer::Refuses}, {"127.0.0.1", TAnswer::Accepts}}, "127.0.0.1"},
        TRaceCase{"SilentIPv6First", "svc.test", Both6First,
                  {{"::1", TAnswer::Silent}, {"127.0.0.1", TAnswer::Accepts}}, "127.0.0.1"},
        TRaceCase{"SilentIPv4First", "svc.test", Both4First,
                  {{"127.0.0.1", TAnswer::Silent}, {"::1", TAnswer::Accepts}}, "::1"},
        // Families by turns: 127.0.0.1, ::1, then 127.0.0.2.
        TRaceCase{"TwoSilentThenTheThird", "svc.test", {"127.0.0.1", "127.0.0.2", "::1"},
                  {{"127.0.0.1", TAnswer::Silent}, {"::1", TAnswer::Silent}, {"127.0.0.2", TAnswer::Accepts}},
                  "127.0.0.2"},
        TRaceCase{"AllRefuse", "svc.test", Both6First,
                  {{"::1", TAnswer::Refuses}, {"127.0.0.1", TAnswer::Refuses}}, nullptr},
        TRaceCase{"IPv6LiteralRefuses", "::1", {}, {{"::1", TAnswer::Refuses}}, nullptr}),
    [](const ::testing::TestParamInfo<TRaceCase>& AInfo) { return AInfo.param.Title; });

class ConnectRaceStop : public ConnectRaceTest {};

// A stop closes the client's socket from another thread while every address
// is silent: the connecting thread must give up at once, and leave nothing
// open.
TEST_F(ConnectRaceStop, ACloseFromAnotherThreadEndsTheWait)
{
    if (!TheStack->SockHasIPv6()) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    Resolver.Names["svc.test"] = {"::1", "127.0.0.1", "127.0.0.2"};
    TEndpoints LEndpoints;
    ASSERT_TRUE(LEndpoints.Open(
        {{"::1", TAnswer::Silent}, {"127.0.0.1", TAnswer::Silent}, {"127.0.0.2", TAnswer::Silent}}));
    Client.SetHost("svc.test");
    Client.SetPort(LEndpoints.Port());
    Client.ConnectStagger = 50;
    std::thread LStopper([this] {
        // After every attempt has started.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Client.SocketBinding()->CloseOsSocket(false);
    });
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_THROW(Client.OpenConnection(), EIdSocketError);
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(20));
    LStopper.join();
    EXPECT_FALSE(Client.SocketBinding()->HasSocket());
}

TEST_F(ConnectRaceStop, StatusesNameTheFirstAddressAndTheWinner)
{
    if (!TheStack->SockHasIPv6()) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    Resolver.Names["svc.test"] = Both6First;
    TEndpoints LEndpoints;
    ASSERT_TRUE(LEndpoints.Open({{"::1", TAnswer::Refuses}, {"127.0.0.1", TAnswer::Accepts}}));
    Client.SetHost("svc.test");
    Client.SetPort(LEndpoints.Port());
    Client.OpenConnection();
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"Resolving hostname svc.test.", "Connecting to ::1.",
                                                        "Connected."}));
}

} // namespace
