// The mapper's idle timeout and keep-alive, on loopback: an idle pair is
// reset on both sides and leaves nothing behind, a pair that moves a byte now
// and then is never cut, and keep-alive is set on both sockets of a pair.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <thread>

#include "server/IdMappedPortTCP.h"
#include "stack/IdStackPosix.h"
#include "tests/RawSocketPosix.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

// Puts a mapper between a raw client socket and a raw listener, so that the tests can see how each
// side's connection ends and which options its sockets carry. A test sets its option first, then
// activates the mapper, connects a client and accepts the matching connection at the remote. The
// idle tests tell a reset from an orderly end of data; the keep-alive test reads the options from
// the mapper's own two sockets while the pair is alive.
class MappedPortIdleFixture : public ::testing::Test {
protected:
    // The member initializers below have run by the time this body does, so Mapper already exists
    // here.
    explicit MappedPortIdleFixture(TThreadKind AKind) : Kind(AKind) { Mapper->SetThreadKind(AKind); }

    const TThreadKind Kind;
    // Must stay declared before Mapper, whose initializer asks for this listener's port.
    // Destruction runs the other way round, so the mapper goes before its remote.
    TRawListener Remote;
    std::unique_ptr<TIdMappedPortTCP> Mapper = MakeLoopbackMapper("127.0.0.1", Remote.Port(), 5000);
};

class MappedPortIdle : public TKindParam<MappedPortIdleFixture> {};

TEST_P(MappedPortIdle, AnIdlePairIsResetOnBothSidesAndLeavesNothingBehind)
{
    WarmUpKind(Kind);
    const int LThreadsBefore = ThreadCount();
    const int LDescriptorsBefore = DescriptorCount();
    Mapper->SetIdleTimeout(1);
    std::atomic<int> LEnds{0};
    std::atomic<int> LEnd{-1};
    Mapper->OnPairClosed = [&](const TIdPairReport& AReport) {
        // Stored before the count goes up, so a wait that sees LEnds at 1 also finds the reason in
        // place.
        LEnd = static_cast<int>(AReport.End);
        ++LEnds;
    };
    Mapper->SetActive(true);
    const int LClient = RawConnect(ListeningPort(*Mapper));
    ASSERT_GE(LClient, 0);
    const int LFar = Remote.Accept();
    ASSERT_GE(LFar, 0);
    // A byte exchange first shows that the pair relays, so the silence that follows is that of a
    // working connection.
    ASSERT_TRUE(RawSend(LClient, "ping"));
    EXPECT_EQ(RawReceive(LFar, 4), "ping");

    // Both see a reset, not an end of data: neither takes the silence for a
    // finished exchange.
    EXPECT_EQ(RawEnding(LClient), ECONNRESET);
    EXPECT_EQ(RawEnding(LFar), ECONNRESET);
    close(LClient);
    close(LFar);
    // Waiting before the mapper is stopped ensures that the pair was ended by the timeout and not
    // by the shutdown.
    ASSERT_TRUE(WaitUntil([&] { return LEnds.load() == 1 && Mapper->PeerThreads().Count() == 0; }));
    EXPECT_EQ(LEnd.load(), static_cast<int>(TIdPairEnd::IdleTimeout));
    Mapper->SetActive(false);
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == LDescriptorsBefore; }))
        << DescriptorCount() - LDescriptorsBefore << " descriptor(s) left";
    // Unlike the descriptors, which must match exactly, one thread more than before is accepted.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= LThreadsBefore + 1; }))
        << ThreadCount() - LThreadsBefore << " thread(s) left";
}

TEST_P(MappedPortIdle, APairThatMovesAByteNowAndThenInEitherDirectionIsNeverCut)
{
    Mapper->SetIdleTimeout(1);
    Mapper->SetActive(true);
    const int LClient = RawConnect(ListeningPort(*Mapper));
    ASSERT_GE(LClient, 0);
    const int LFar = Remote.Accept();
    ASSERT_GE(LFar, 0);
    // Three timeouts' worth, a byte every 400 ms, taking turns: each
    // direction alone is silent longer than the timeout.
    for (int I = 0; I < 8; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Even rounds send from the client to the remote, odd ones back. The digit is the round
        // number: with I = 3, LFar sends "3" and LClient must receive it.
        const bool LUp = I % 2 == 0;
        ASSERT_TRUE(RawSend(LUp ? LClient : LFar, std::string(1, static_cast<char>('0' + I)))) << I;
        ASSERT_EQ(RawReceive(LUp ? LFar : LClient, 1), std::string(1, static_cast<char>('0' + I))) << I;
    }
    // Each side closes only its sending half, so the end of data has to travel through the mapper
    // in one direction and then the other; 0 means it arrived as such and not as a reset.
    shutdown(LClient, SHUT_WR);
    EXPECT_EQ(RawEnding(LFar), 0);
    shutdown(LFar, SHUT_WR);
    EXPECT_EQ(RawEnding(LClient), 0) << "cut although bytes moved";
    close(LClient);
    close(LFar);
}

// The keep-alive options of a socket, as the system reads them back.
struct TKeepAlive {
    // A value that cannot be read stays at -1. As -1 counts as on, a failed read cannot pass for
    // keep-alive being off.
    int On = -1;
    int Idle = -1;
    int Interval = -1;
    int Count = -1;
};

TKeepAlive ReadKeepAlive(TIdStackSocketHandle ASocket)
{
    const int LFd = TIdStackPosix::DescriptorOf(ASocket);
    TKeepAlive LResult;
    // Each call writes the length back; all four options are ints, so it still fits the next call.
    socklen_t LLength = sizeof(int);
    getsockopt(LFd, SOL_SOCKET, SO_KEEPALIVE, &LResult.On, &LLength);
    getsockopt(LFd, IPPROTO_TCP, TCP_KEEPIDLE, &LResult.Idle, &LLength);
    getsockopt(LFd, IPPROTO_TCP, TCP_KEEPINTVL, &LResult.Interval, &LLength);
    getsockopt(LFd, IPPROTO_TCP, TCP_KEEPCNT, &LResult.Count, &LLength);
    return LResult;
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortIdle, ThreadKinds(), ThreadKindName);

class MappedPortKeepAlive : public TCaseKindParam<MappedPortIdleFixture, bool> {};

TEST_P(MappedPortKeepAlive, BothSocketsOfThePairCarryTheSetting)
{
    Mapper->SetKeepAlive(Case());
    std::atomic<bool> LConnected{false};
    Mapper->OnPairConnected = [&](const TIdPairReport&) { LConnected = true; };
    Mapper->SetActive(true);
    const int LClient = RawConnect(ListeningPort(*Mapper));
    ASSERT_GE(LClient, 0);
    const int LFar = Remote.Accept();
    ASSERT_GE(LFar, 0);
    // The remote's accept only shows that the TCP connection stands; the mapper may still be
    // setting up its side. The options are read once it has reported the pair as connected.
    ASSERT_TRUE(WaitUntil([&] { return LConnected.load(); }));

    TKeepAlive LAccepted;
    TKeepAlive LOutgoing;
    {
        // Held while the thread and its sockets are in use; the values are copied out, so the
        // checks below run without a lock.
        auto LThreads = Mapper->PeerThreads().Lock();
        ASSERT_EQ(LThreads->size(), 1u);
        TIdPeerThread* LThread = (*LThreads)[0];
        LAccepted = ReadKeepAlive(LThread->PeerConnection()->SocketBinding()->OsSocket());
        // Taken inside the list's lock and needed for as long as LPair is used.
        TIdThread::TUserDataLock LData(*LThread);
        auto* LPair = dynamic_cast<TIdMappedPortTCPData*>(LData.Get());
        ASSERT_NE(LPair, nullptr);
        LOutgoing = ReadKeepAlive(LPair->OutboundClient->SocketBinding()->OsSocket());
    }
    for (const TKeepAlive& LSocket : {LAccepted, LOutgoing}) {
        EXPECT_EQ(LSocket.On != 0, Case());
        // The timings matter only with keep-alive on. The test sets no numbers itself: after 60
        // seconds of silence come probes 10 seconds apart, and 6 without an answer end the
        // connection, about 60 + 6 * 10 = 120 seconds in all.
        if (Case()) {
            EXPECT_EQ(LSocket.Idle, 60);
            EXPECT_EQ(LSocket.Interval, 10);
            EXPECT_EQ(LSocket.Count, 6);
        }
    }
    close(LClient);
    close(LFar);
}

// Combines both settings with each thread kind, so the off case is checked as well as the on case.
INSTANTIATE_TEST_SUITE_P(OnAndOff, MappedPortKeepAlive, ::testing::Combine(::testing::Bool(), ThreadKinds()),
                         NamedWithKind<bool>([](bool AOn) { return AOn ? "On" : "Off"; }));

} // namespace
