// Who may use a mapping, through a real mapper on loopback: listening on one
// address only, and accepting only the allowed sources. Clients bind to
// 127.0.0.2 to come from another source.
#include <gtest/gtest.h>

#include "tests/ServerTestSupport.h"

namespace {

// A client from ASource to 127.0.0.1:APort; raises when the connect fails.
std::unique_ptr<TIdTCPClient> ConnectFrom(const std::string& ASource, int APort)
{
    auto LClient = std::make_unique<TIdTCPClient>();
    LClient->BoundIP = ASource;
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(APort);
    LClient->OpenConnection();
    return LClient;
}

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The backend starts first because the mapper is built with its port.
        Backend.Start();
        Mapper = MakeLoopbackMapper("127.0.0.1", Backend.Port(), 2000);
        // The counter is atomic because this handler can run on a mapper thread while the test
        // reads it.
        Mapper->OnConnect = [this](TIdPeerThread*) { ++PeerThreads; };
    }
    // The handler above uses PeerThreads, which is declared after Mapper and so destroyed before
    // it. Dropping the mapper here ends it while the counter and the backend still exist.
    void TearDown() override { Mapper.reset(); }

    void Allow(std::initializer_list<const char*> ANets)
    {
        TIdSourceFilter LFilter;
        for (const char* LNet : ANets) {
            LFilter.Add(LNet);
        }
        Mapper->SetAllowedSources(LFilter);
    }

    // A client from ASource relays both ways; AIndex counts the backend's
    // connections.
    void ExpectRelays(const std::string& ASource, int AIndex)
    {
        auto LClient = ConnectFrom(ASource, ListeningPort(*Mapper));
        const std::string LData = AllByteValues(4);
        LClient->PutText(LData);
        // Waiting for at least the sent size, then comparing exactly, makes surplus bytes show up
        // as a difference and not as a time-out.
        EXPECT_TRUE(WaitUntil([&] { return Backend.Received(AIndex).size() >= LData.size(); }));
        EXPECT_EQ(Backend.Received(AIndex), LData);
        EXPECT_EQ(ReadUpTo(*LClient, LData.size()), LData);
    }

    // A client from ASource is refused.
    void ExpectRefused(const std::string& ASource)
    {
        ::ExpectRefused([&] { return ConnectFrom(ASource, ListeningPort(*Mapper)); });
    }

    TBackend Backend{TBackend::Echo};
    std::unique_ptr<TIdMappedPortTCP> Mapper;
    std::atomic<int> PeerThreads{0};
};

TEST_F(AccessTest, ListeningOnOneAddressRefusesConnectionsToAnother)
{
    Mapper->SetActive(true);
    // A connect that works comes first, so the refusal below is due to the address and not to a
    // mapper that isn't listening.
    ExpectRelays("127.0.0.1", 0);
    auto LClient = std::make_unique<TIdTCPClient>();
    LClient->SetHost("127.0.0.2");
    LClient->SetPort(ListeningPort(*Mapper));
    try {
        LClient->OpenConnection();
        ADD_FAILURE() << "connected to 127.0.0.2 while listening on 127.0.0.1 only";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), Id_WSAECONNREFUSED);
    }
    EXPECT_EQ(Backend.Connections(), 1);
}

TEST_F(AccessTest, OnlyAllowedSourcesAreRelayedAndTheOthersCostNoThread)
{
    Allow({"127.0.0.1"});
    Mapper->SetActive(true);
    ExpectRefused("127.0.0.2");
    ExpectRelays("127.0.0.1", 0);
    // With one peer thread per refused source, the count at the end would be 33 (31 refused and 2
    // relayed) and not 2.
    for (int I = 0; I < 30; ++I) {
        ExpectRefused("127.0.0.2");
    }
    ExpectRelays("127.0.0.1", 1);
    EXPECT_EQ(Backend.Connections(), 2) << "a refused source reached the backend";
    EXPECT_EQ(PeerThreads.load(), 2) << "a refused source got a peer thread";
}

TEST_F(AccessTest, ANetworkAllowsEveryAddressInItAndTheOtherWayRound)
{
    Allow({"127.0.0.2/31", "10.0.0.0/8"});
    Mapper->SetActive(true);
    ExpectRefused("127.0.0.1");
    ExpectRelays("127.0.0.2", 0);
    ExpectRelays("127.0.0.3", 1);
    ExpectRefused("127.0.0.4");
    EXPECT_EQ(Backend.Connections(), 2);
    EXPECT_EQ(PeerThreads.load(), 2);
}

TEST_F(AccessTest, TheFilterHoldsForEveryStartUntilItIsCleared)
{
    Allow({"127.0.0.1"});
    Mapper->SetActive(true);
    Mapper->SetActive(false);
    Mapper->SetActive(true);
    ExpectRefused("127.0.0.2");
    Mapper->SetActive(false);
    // An empty filter lets every source in, so the client refused a moment ago is now relayed.
    Mapper->SetAllowedSources(TIdSourceFilter());
    Mapper->SetActive(true);
    ExpectRelays("127.0.0.2", 0);
}

} // namespace
