// The port mapper end to end: a client, a real TIdMappedPortTCP and a real
// backend, all on loopback; the mapper's connections on system threads and
// on light threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tests/ServerTestSupport.h"

namespace {

// Fills a string from a 32-bit generator whose state wraps modulo 2^32. The same size and seed
// give the same bytes again, so a lost, doubled or reordered block shows in a comparison. The top
// byte of the state is used because the low bits of such a generator repeat after short periods.
std::string Pattern(std::size_t ASize, unsigned ASeed)
{
    std::string LData(ASize, '\0');
    uint32_t LState = ASeed;
    for (char& LByte : LData) {
        LState = LState * 1664525u + 1013904223u;
        LByte = static_cast<char>(LState >> 24);
    }
    return LData;
}

// Puts the mapper between a client and one backend, with the thread kind taken from the test
// parameter. The mapper stays inactive until a test calls Start, which leaves room to install
// handlers and change the mapping first.
class MappedPortTest : public ::testing::TestWithParam<TThreadKind> {
protected:
    explicit MappedPortTest(TBackend::TMode AMode = TBackend::Echo) : Backend(AMode)
    {
        // The backend starts first because the mapper is built with its port.
        Backend.Start();
        Manager.SetThreadKind(GetParam());
        Mapper = MakeLoopbackMapper("127.0.0.1", Backend.Port(), 5000);
        Mapper->SetThreadMgr(&Manager);
        Mapper->OnConnect = [this](TIdPeerThread*) { ++Connects; };
        Mapper->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
    }
    // The mapper goes before the members that its handlers and its threads use: the counters, the
    // thread manager and the backend.
    ~MappedPortTest() override { Mapper.reset(); }

    void Start() { Mapper->SetActive(true); }
    // The port is asked of the mapper itself, so the tests call Start before this.
    std::unique_ptr<TIdTCPClient> Connect() { return ConnectTo(ListeningPort(*Mapper)); }

    TBackend Backend;
    // Atomic because the handlers count while the test's own thread polls the values.
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    TIdThreadMgrDefault Manager;
    // Declared last, so it would also be destroyed first by member order.
    std::unique_ptr<TIdMappedPortTCP> Mapper;
};

// A suite for traffic that the client does not expect back. The mode goes through the base
// constructor because the backend is already started there.
class MappedPortSinkTest : public MappedPortTest {
protected:
    MappedPortSinkTest() : MappedPortTest(TBackend::Sink) {}
};

TEST_P(MappedPortTest, EveryByteValueTravelsBothWaysUnchanged)
{
    Start();
    auto LClient = Connect();
    const std::string LData = AllByteValues(2);
    LClient->PutText(LData);
    EXPECT_EQ(ReadUpTo(*LClient, LData.size()), LData);
    // No wait is needed: the echo has come back in full, so the backend has already received every
    // byte.
    EXPECT_EQ(Backend.Received(0), LData);
}

TEST_P(MappedPortSinkTest, MegabytesUpstreamArriveWholeAndInOrder)
{
    Start();
    const std::string LData = Pattern(4 * 1024 * 1024, 7);
    {
        auto LClient = Connect();
        // The 4194304 bytes go out as 41 pieces of 100000 and a last one of 94304, which substr
        // cuts short by itself.
        for (std::size_t LAt = 0; LAt < LData.size(); LAt += 100000) {
            LClient->PutText(LData.substr(LAt, 100000));
        }
    }
    // The client closed right after its last send: everything still arrives.
    ASSERT_TRUE(WaitUntil([&] { return Backend.Disconnects() == 1; }, 20000));
    // Read only after the backend has seen the close, when nothing more can be added to it.
    const std::string LGot = Backend.Received(0);
    EXPECT_EQ(LGot.size(), LData.size());
    // Comparing hashes keeps a failure message to two numbers instead of megabytes of text.
    EXPECT_EQ(Fnv1a(LGot), Fnv1a(LData));
}

TEST_P(MappedPortSinkTest, RemoteClosingAfterSendingDeliversEverythingThenTheClose)
{
    // The odd 17 bytes make the total, 3145745, no multiple of a round block size, so the relay
    // must also deliver a partly filled last block.
    const std::string LData = Pattern(3 * 1024 * 1024 + 17, 11);
    // The backend is already running, but no connection reaches it before the mapper starts, so
    // the handler is in place in time.
    Backend.OnConnect = [&LData](TIdPeerThread* AThread) {
        AThread->PeerConnection()->PutText(LData);
        // Closing straight after the send leaves data still under way. The mapper must pass all of
        // it on before it closes the client's side.
        AThread->PeerConnection()->CloseConnection();
    };
    Start();
    auto LClient = Connect();
    std::string LGot;
    EXPECT_TRUE(ReadUntilClosed(*LClient, LGot, 20000));
    EXPECT_EQ(LGot.size(), LData.size());
    EXPECT_EQ(Fnv1a(LGot), Fnv1a(LData));
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1 && Mapper->PeerThreads().Count() == 0; }));
}

TEST_P(MappedPortTest, DataSentBeforeTheOutgoingConnectionIsUpArrives)
{
    TGate LSent;
    // Holds the mapper just before its outgoing connection until the client has sent, so the bytes
    // must wait on the accepted side and be relayed afterwards.
    Mapper->OnBeforeClientConnect = [&LSent](TComponent*, TIdPeerThread*, TIdTCPClient*) { LSent.Wait(); };
    Start();
    auto LClient = Connect();
    LClient->PutText("early bytes");
    LSent.Open();
    EXPECT_EQ(ReadUpTo(*LClient, 11), "early bytes");
}

TEST_P(MappedPortSinkTest, BothSidesSendingAtOnceAreBothRelayed)
{
    TGate LSent;
    // Different seeds and lengths for the two directions, so mixed or swapped streams cannot
    // compare equal.
    const std::string LUp = Pattern(50000, 1);
    const std::string LDown = Pattern(60000, 2);
    Backend.OnConnect = [&LDown](TIdPeerThread* AThread) { AThread->PeerConnection()->PutText(LDown); };
    // The remote's greeting and the client's data are both waiting when the
    // first pass runs.
    Mapper->OnBeforeClientConnect = [&LSent](TComponent*, TIdPeerThread*, TIdTCPClient*) { LSent.Wait(); };
    Start();
    auto LClient = Connect();
    LClient->PutText(LUp);
    LSent.Open();
    EXPECT_EQ(ReadUpTo(*LClient, LDown.size()), LDown);
    // Having read the downstream data says nothing about the upstream, so the length is awaited
    // first and the content compared after it.
    EXPECT_TRUE(WaitUntil([&] { return Backend.Received(0).size() == LUp.size(); }));
    EXPECT_EQ(Backend.Received(0), LUp);
}

TEST_P(MappedPortTest, RemoteRefusingClosesTheClientAndTheNextConnectionIsServed)
{
    // Plain variables, written in the handler and read here only after the atomic Disconnects has
    // been seen to change, which orders the writes before the reads.
    TIdTCPClient* LSeenClient = nullptr;
    TComponent* LSeenSender = nullptr;
    Mapper->OnBeforeClientConnect = [&](TComponent* ASender, TIdPeerThread*, TIdTCPClient* AClient) {
        LSeenSender = ASender;
        LSeenClient = AClient;
    };
    // Nothing listens on this port, so the outgoing connection is refused.
    Mapper->SetMappedPort(UnusedLoopbackPort());
    Start();
    {
        auto LClient = Connect();
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
        EXPECT_EQ(LData, "");
    }
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
    // The accepted connection counts as connected, and later as disconnected, although its remote
    // was never reached.
    EXPECT_EQ(Connects.load(), 1);
    EXPECT_EQ(LSeenSender, Mapper.get());
    EXPECT_NE(LSeenClient, nullptr);

    Mapper->SetMappedPort(Backend.Port());
    auto LClient = Connect();
    LClient->PutText("again");
    EXPECT_EQ(ReadUpTo(*LClient, 5), "again");
}

TEST_P(MappedPortSinkTest, ClientClosingAfterSendingDeliversItAllAndClosesTheRemote)
{
    Start();
    {
        auto LClient = Connect();
        LClient->PutText("last words");
    }
    EXPECT_TRUE(WaitUntil([&] { return Backend.Disconnects() == 1; }));
    EXPECT_EQ(Backend.Received(0), "last words");
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1 && Mapper->PeerThreads().Count() == 0; }));
}

TEST_P(MappedPortTest, ChangingTheMappingWhileActiveAffectsOnlyLaterConnections)
{
    TBackend LOther(TBackend::Echo);
    LOther.Start();
    Start();
    auto LFirst = Connect();
    LFirst->PutText("one");
    ASSERT_EQ(ReadUpTo(*LFirst, 3), "one");

    Mapper->SetMappedPort(LOther.Port());
    // A name instead of an address, so the second connection also has to resolve its new host.
    Mapper->SetMappedHost("localhost");
    auto LSecond = Connect();
    LSecond->PutText("two");
    EXPECT_EQ(ReadUpTo(*LSecond, 3), "two");
    // The first connection was made under the old mapping and must stay with its backend, which
    // therefore ends up with "one" and "three" joined.
    LFirst->PutText("three");
    EXPECT_EQ(ReadUpTo(*LFirst, 5), "three");

    EXPECT_EQ(Backend.Received(0), "onethree");
    EXPECT_EQ(LOther.Received(0), "two");
    // LOther is a local and would be destroyed before the fixture's mapper. Ending the clients and
    // the mapper here keeps the mapper from outliving a backend it relays to.
    LFirst.reset();
    LSecond.reset();
    Mapper.reset();
}

TEST_P(MappedPortTest, DeactivationWithManyOpenConnectionsClosesThemAll)
{
    Start();
    std::vector<std::unique_ptr<TIdTCPClient>> LClients;
    for (int i = 0; i < 50; ++i) {
        LClients.push_back(Connect());
        LClients.back()->PutText("x");
        // One at a time, so that every connection is being served before
        // the stop.
        ASSERT_TRUE(WaitUntil([&] { return Connects.load() == i + 1; }));
    }
    // An echo shows that the outgoing connection is up too, so the backend has 50 connections to
    // lose when the mapper stops.
    for (auto& LClient : LClients) {
        ASSERT_EQ(ReadUpTo(*LClient, 1), "x");
    }
    Mapper->SetActive(false);
    // Checked without waiting: once SetActive(false) returns, the peer threads must be gone and
    // their disconnect handlers must have run.
    EXPECT_EQ(Mapper->PeerThreads().Count(), 0);
    EXPECT_EQ(Disconnects.load(), 50);
    for (auto& LClient : LClients) {
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    }
    // The backend notices the closed connections on its own threads, so this count has to be
    // awaited.
    EXPECT_TRUE(WaitUntil([&] { return Backend.Disconnects() == 50; }));
}

TEST_P(MappedPortTest, DestroyingAnActiveMapperClosesEverything)
{
    Start();
    std::vector<std::unique_ptr<TIdTCPClient>> LClients;
    for (int i = 0; i < 10; ++i) {
        LClients.push_back(Connect());
        LClients.back()->PutText("y");
        ASSERT_EQ(ReadUpTo(*LClients.back(), 1), "y");
    }
    // Destroyed without SetActive(false), so the destructor has to do the stopping. The reset in
    // the fixture's destructor then finds nothing left.
    Mapper.reset();
    for (auto& LClient : LClients) {
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    }
    EXPECT_TRUE(WaitUntil([&] { return Backend.Disconnects() == 10; }));
}

// A peer thread abandoned by a stop checks its mapping against the mapper's
// own endpoints while the controlling thread sets the bindings up anew for
// the next activation: the check must not read the bindings.
TEST_P(MappedPortTest, AbandonedPeerChecksItsMappingWhileTheBindingsAreReplaced)
{
    TGate LEntered;
    TGate LRelease;
    Mapper->OnBeforeClientConnect = [&](TComponent*, TIdPeerThread*, TIdTCPClient*) {
        LEntered.Open();
        LRelease.Wait();
    };
    // With no time to wait, the stop gives up at once on the thread held in the handler.
    Mapper->SetTerminateWaitTime(0);
    Start();
    auto LClient = Connect();
    ASSERT_TRUE(LEntered.Wait());
    Mapper->SetActive(false);
    EXPECT_EQ(Mapper->PeerThreads().Count(), 1) << "the held peer thread was not abandoned";

    LRelease.Open();
    Mapper->Bindings()->Clear();
    BindLoopback(*Mapper);
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    EXPECT_TRUE(WaitUntil([&] { return Mapper->PeerThreads().Count() == 0 && Disconnects.load() == 1; }));

    // Taken away only after the abandoned thread is gone, since that thread was running inside
    // this handler.
    Mapper->OnBeforeClientConnect = nullptr;
    Start();
    auto LNext = Connect();
    LNext->PutText("served");
    EXPECT_EQ(ReadUpTo(*LNext, 6), "served");
}

// A backend that takes connections but never reads: once every buffer on the
// way is full the mapper's relay can send nothing more and the client's own
// send blocks. Stopping must still end the mapper's thread, and with it the
// client's send.
TEST(MappedPortStop, PeerWithEveryBufferFullToARemoteThatDoesNotReadIsStopped)
{
    TGate LRelease;
    TIdTCPServer LStuck(nullptr);
    BindLoopback(LStuck);
    LStuck.SetTerminateWaitTime(5000);
    LStuck.OnExecute = [&LRelease](TIdPeerThread* AThread) {
        LRelease.Wait(30000);
        AThread->PeerConnection()->CloseConnection();
    };
    LStuck.SetActive(true);

    auto LMapper = MakeLoopbackMapper("127.0.0.1", ListeningPort(LStuck), 20000);
    LMapper->SetActive(true);

    auto LClient = ConnectTo(ListeningPort(*LMapper));
    std::atomic<bool> LSenderDone{false};
    // Sends on a thread of its own, because this one must stop the mapper while the send is
    // blocked. The checks that follow use EXPECT: an ASSERT would return before the join, and
    // destroying a joinable std::thread terminates the program.
    std::thread LSender([&] {
        const std::string LChunk(1 << 20, 'z');
        try {
            for (int i = 0; i < 64; ++i) {
                LClient->PutText(LChunk);
            }
        } catch (const EIdException&) {
            // The mapper closed the accepted side under the blocked send.
        }
        // Set after a failed send as well, so it tells that the sender got out, not that
        // everything was sent.
        LSenderDone = true;
    });
    // 64 MiB are far more than the buffers hold: a sender still busy after a
    // second is blocked on full buffers.
    EXPECT_FALSE(WaitUntil([&] { return LSenderDone.load(); }, 1000))
        << "the client's sends all went through: the buffers never filled";

    LMapper->SetActive(false);
    EXPECT_EQ(LMapper->PeerThreads().Count(), 0) << "a peer thread was abandoned";
    EXPECT_TRUE(WaitUntil([&] { return LSenderDone.load(); })) << "the client's send was not ended by the stop";
    // Opened only after the checks, so the backend closing its side cannot be what ended the
    // mapper's thread or the client's send.
    LRelease.Open();
    LSender.join();
}

// Each fixture class is a suite of its own, so the derived one needs its own instantiation for its
// tests to run.
INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortTest, ThreadKinds(), ThreadKindName);
INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortSinkTest, ThreadKinds(), ThreadKindName);

} // namespace
