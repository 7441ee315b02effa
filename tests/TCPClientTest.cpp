/*
 * Drives a TCP client against a real listener on the loopback address and compares the logged
 * statuses and events, in order, with the expected list. A test sets host and port, opens the
 * connection, and calls Accept only when it needs the other end to check addresses or exchange
 * data. The remaining tests cover the proxy settings: how they are copied into the client, and
 * that opening with a proxy selected raises an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/IdSocks.h"
#include "connection/IdTCPClient.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "tests/ConnectionFixture.h"

namespace {

// A client with every status and event logged, and a listener to reach.
class TCPClientTest : public ::testing::Test {
protected:
    // The connected event is logged by a handler set here, so it shows up in the log as an entry
    // of its own after the status texts.
    TCPClientTest()
    {
        Log.Watch(Client);
        Client.OnConnected = [this](TComponent* ASender) {
            EXPECT_EQ(ASender, &Client);
            Log.Add("OnConnected");
        };
    }
    // A destructor's body runs before the members are destroyed, so the listener goes while the
    // client, the accepted connection and the log still exist.
    ~TCPClientTest() override { Listener.reset(); }

    // Accepts the client's connection into Accepted.
    void Accept() { Listener->AcceptInto(Accepted); }

    // Members are destroyed in reverse order of declaration, so this one has to stay first.
    TEventLog Log; // outlives the components that report to it
    TIdTCPClient Client;
    TIdTCPConnection Accepted;
    std::unique_ptr<TLoopbackListener> Listener = std::make_unique<TLoopbackListener>();
};

TEST_F(TCPClientTest, StartsClosedWithDefaults)
{
    EXPECT_EQ(Client.Host(), "");
    EXPECT_EQ(Client.Port(), 0);
    EXPECT_EQ(Client.BoundIP, "");
    EXPECT_TRUE(Client.UseNagle);
    ASSERT_NE(Client.SocksInfo(), nullptr);
    EXPECT_EQ(Client.SocksInfo()->Version, svNoSocks);
    EXPECT_FALSE(Client.IsConnected());
}

struct HostCase {
    const char* Host;
    std::vector<std::string> Statuses;
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ClientHostStatuses : public TCPClientTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(ClientHostStatuses, ReportsResolvingOnlyForNames)
{
    Client.SetHost(GetParam().Host);
    Client.SetPort(Listener->Port());
    Client.OpenConnection();
    EXPECT_EQ(Log.Entries(), GetParam().Statuses);
    EXPECT_EQ(Client.SocketBinding()->RemoteIP(), "127.0.0.1");
    EXPECT_TRUE(Client.IsConnected());
}

const std::vector<std::string> ByAddress = {"Connecting to 127.0.0.1.", "Connected.", "OnConnected"};

// Resolving adds one status in front of those for a plain address: ByName("LocalHost") gives
// "Resolving hostname LocalHost." followed by the three entries of ByAddress. The name keeps the
// spelling it was given.
std::vector<std::string> ByName(const std::string& AName)
{
    std::vector<std::string> LStatuses = {"Resolving hostname " + AName + "."};
    LStatuses.insert(LStatuses.end(), ByAddress.begin(), ByAddress.end());
    return LStatuses;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientHostStatuses,
                         ::testing::Values(HostCase{"127.0.0.1", ByAddress},
                                           HostCase{"localhost", ByName("localhost")},
                                           HostCase{"LocalHost", ByName("LocalHost")},
                                           HostCase{"LOCALHOST", ByName("LOCALHOST")}));

TEST_F(TCPClientTest, OpenFillsBothEndsAddresses)
{
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener->Port());
    Client.OpenConnection();
    Accept();
    const TIdSocketHandle& LBinding = *Client.SocketBinding();
    EXPECT_EQ(LBinding.IP(), "127.0.0.1");
    // The test asks for no local port, so the system picks one and only its being positive can be
    // checked.
    EXPECT_GT(LBinding.Port(), 0);
    EXPECT_EQ(LBinding.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(LBinding.RemotePort(), Listener->Port());
    // The two ends must mirror each other: what the accepted side sees as remote port is the
    // client's local port.
    EXPECT_EQ(Accepted.SocketBinding()->RemotePort(), LBinding.Port());
}

TEST_F(TCPClientTest, BoundIPIsTheLocalAddress)
{
    Client.BoundIP = "127.0.0.1";
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener->Port());
    Client.OpenConnection();
    EXPECT_EQ(Client.SocketBinding()->IP(), "127.0.0.1");
    EXPECT_GT(Client.SocketBinding()->Port(), 0);
}

TEST_F(TCPClientTest, RefusedConnectClosesReportsAndAllowsAnotherOpen)
{
    Client.SetHost("127.0.0.1");
    Client.SetPort(UnusedLoopbackPort());
    try {
        Client.OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        // 10061 is the Winsock number for a refused connection, expected here whatever the
        // platform's own number is.
        EXPECT_EQ(E.SocketErrorCode(), 10061);
    }
    // A failed connect runs through the disconnect statuses and event, yet never reports
    // "Connected." or OnConnected.
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"Connecting to 127.0.0.1.", "Disconnecting from 127.0.0.1.",
                                                        "Not connected.", "OnDisconnected"}));
    EXPECT_FALSE(Client.SocketBinding()->HasSocket());

    Log.Clear();
    Client.SetPort(Listener->Port());
    Client.OpenConnection();
    EXPECT_EQ(Log.Entries(), ByAddress);
    // Nothing of the failed attempt may stick to the client once it is open again.
    EXPECT_FALSE(Client.PeerClosed());
    Accept();
    Client.PutText("second time");
    EXPECT_EQ(ReadAtLeast(Accepted, 11), "second time");
    // The new socket gets its own teardown.
    Log.Clear();
    Client.CloseConnection();
    EXPECT_EQ(Log.Entries(),
              (std::vector<std::string>{"Disconnecting from 127.0.0.1.", "Not connected.", "OnDisconnected"}));
}

TEST_F(TCPClientTest, SecondOpenRaisesAlreadyConnectedAndKeepsTheFirst)
{
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener->Port());
    Client.OpenConnection();
    Accept();
    Log.Clear();
    try {
        Client.OpenConnection();
        FAIL() << "no exception";
    } catch (const EIdAlreadyConnected& E) {
        EXPECT_EQ(E.Message(), "Already connected.");
    }
    // The log was cleared after the first open, so an empty log shows that the refused call raised
    // its error before reporting any status or touching the live connection.
    EXPECT_TRUE(Log.Entries().empty());
    EXPECT_TRUE(Client.IsConnected());
    Client.PutText("ping");
    EXPECT_EQ(ReadAtLeast(Accepted, 4), "ping");
    Accepted.PutText("pong");
    EXPECT_EQ(ReadAtLeast(Client, 4), "pong");
}

TEST_F(TCPClientTest, ProxySettingsAreRefusedRatherThanIgnored)
{
    TSocksInfo LProxy;
    LProxy.Version = svSocks5;
    LProxy.Host = "127.0.0.1";
    // Proxy and target both point at the live listener, so a client that ignored the proxy
    // settings would connect and fail the test.
    LProxy.Port = Listener->Port();
    Client.SetSocksInfo(&LProxy);
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener->Port());
    EXPECT_THROW(Client.OpenConnection(), EIdSocksError);
    EXPECT_FALSE(Client.SocketBinding()->HasSocket());
    EXPECT_EQ(Log.Count("OnConnected"), 0);
}

TEST_F(TCPClientTest, ConnectAndReadAllKeepsEverythingUntilThePeerCloses)
{
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener->Port());
    // The listener's backlog takes the connection before anyone accepts.
    std::string LExpected = AllByteValues(200);
    // ConnectAndReadAll returns only after the peer has closed, so accepting, sending and closing
    // must happen on another thread. The thread uses LExpected and Accepted by reference, and both
    // are read or destroyed only after the join.
    std::thread LPeer([&] {
        Accept();
        Accepted.PutText(LExpected);
        Accepted.CloseConnection();
    });
    Client.ConnectAndReadAll();
    LPeer.join();
    EXPECT_FALSE(Client.IsConnected());
    // Taking as many bytes as the buffer holds compares the whole content, so lost as well as
    // surplus bytes would show.
    EXPECT_EQ(Client.TakeFromInBuffer(Client.InBufferSize()), LExpected);
}

// ------------------------------------------------------------------ TSocksInfo

TEST(SocksInfo, AssigningToTheClientCopiesTheValues)
{
    TIdTCPClient LClient;
    TSocksInfo LGiven;
    LGiven.Authentication = saUsernamePassword;
    LGiven.Host = "proxy";
    LGiven.Password = "secret";
    LGiven.Port = 1080;
    LGiven.UserID = "user";
    LGiven.Version = svSocks4A;

    LClient.SetSocksInfo(&LGiven);
    TSocksInfo* LOwn = LClient.SocksInfo();
    EXPECT_NE(LOwn, &LGiven);
    // Every field of the source is changed after the assignment, so a client that kept a reference
    // to it would show the new values below.
    LGiven.Host = "changed";
    LGiven.Port = 1;
    LGiven.Version = svSocks5;
    LGiven.Authentication = saNoAuthentication;
    LGiven.Password.clear();
    LGiven.UserID.clear();

    // The client keeps handing out the same object, so a pointer obtained earlier stays usable.
    EXPECT_EQ(LClient.SocksInfo(), LOwn);
    EXPECT_EQ(LOwn->Authentication, saUsernamePassword);
    EXPECT_EQ(LOwn->Host, "proxy");
    EXPECT_EQ(LOwn->Password, "secret");
    EXPECT_EQ(LOwn->Port, 1080);
    EXPECT_EQ(LOwn->UserID, "user");
    EXPECT_EQ(LOwn->Version, svSocks4A);
}

TEST(SocksInfo, StartsWithNoProxyAndRefusesUnrelatedSources)
{
    TSocksInfo LInfo;
    EXPECT_EQ(LInfo.Authentication, saNoAuthentication);
    EXPECT_EQ(LInfo.Host, "");
    EXPECT_EQ(LInfo.Password, "");
    EXPECT_EQ(LInfo.Port, 0);
    EXPECT_EQ(LInfo.UserID, "");
    EXPECT_EQ(LInfo.Version, svNoSocks);

    TIdSocketHandle LUnrelated(nullptr);
    // A source of another class raises the conversion error, and the version checked afterwards
    // must still be the default.
    EXPECT_THROW(LInfo.Assign(&LUnrelated), EConvertError);
    EXPECT_EQ(LInfo.Version, svNoSocks);
}

} // namespace
