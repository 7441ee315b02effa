// The mapper inside this process under the situations a long-running
// mapper meets: destroyed (as when the window closes) while its threads are
// blocked in sends both ways, and mapped onto its own port. Afterwards no
// thread and no descriptor may be left. Also a long run of refused sources.
// Every case runs on system and on light peer threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"
#include "tests/soak/SoakSupport.h"

using namespace soak;

namespace {

std::unique_ptr<TIdMappedPortTCP> MakeMapper(const std::string& host, int remotePort, int waitMs, TThreadKind kind)
{
    auto m = MakeLoopbackMapper(host, remotePort, waitMs);
    m->SetThreadKind(kind);
    m->SetActive(true);
    return m;
}


// Pushes `bytes` into `fd` without blocking; gives how much went.
size_t Flood(int fd, size_t bytes)
{
    std::string chunk(1 << 16, 'x');
    size_t sent = 0;
    while (sent < bytes) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// Counts the process's threads and descriptors before and after a test on
// peer threads of the kind Kind() gives.
class TLeavesNothing : public ::testing::Test {
protected:
    virtual TThreadKind Kind() const = 0;
    void SetUp() override
    {
        // Some sanitizer runtimes start a helper thread with the first thread
        // the process makes, and the light threads' schedulers live as long
        // as the process: let both start before counting.
        std::thread([] {}).join();
        WarmUpKind(Kind());
        FThreads = CountThreads();
        FFds = ListDescriptors();
    }
    void TearDown() override
    {
        // Fewer is fine: a look-up helper of an earlier test may end meanwhile.
        int threads = 0;
        WaitUntil([&] { return (threads = CountThreads()) <= FThreads; }, 20000);
        EXPECT_LE(threads, FThreads) << "threads left";
        std::vector<int> fds;
        WaitUntil([&] { return (fds = ListDescriptors()) == FFds; }, 5000);
        EXPECT_EQ(fds, FFds) << "descriptors left";
    }

private:
    int FThreads = 0;
    std::vector<int> FFds;
};

class MapperLifetime : public TLeavesNothing, public ::testing::WithParamInterface<TThreadKind> {
protected:
    TThreadKind Kind() const override { return GetParam(); }
};

// Half the connections have a remote that never reads, so their threads
// block sending to it; the other half have a client that never reads, so
// their threads block sending to the client. The window closes now.
TEST_P(MapperLifetime, DestroyedWhileEveryThreadIsBlockedInASendReturnsAndLeavesNothing)
{
    const int kPairs = 16;
    int remoteListen = ListenLoopback(0, 64);
    ASSERT_GE(remoteListen, 0);
    std::vector<int> clients, remotes;
    {
        auto mapper = MakeMapper("127.0.0.1", LocalPort(remoteListen), 2000, Kind());
        for (int i = 0; i < kPairs; ++i) {
            int c = ConnectLoopbackBlocking(ListeningPort(*mapper), 5000);
            ASSERT_GE(c, 0);
            clients.push_back(c);
            SetRecvTimeout(remoteListen, 5000);
            int r = accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(r, 0) << "the mapper did not connect to the remote";
            remotes.push_back(r);
            // Far more than all the socket buffers on the way hold.
            if (i % 2 == 0)
                Flood(c, 64u << 20);
            else
                Flood(r, 64u << 20);
        }
        // Let the relays fill the buffers and block.
        SleepFor(500);
        const uint64_t t0 = NowMs();
        mapper.reset();
        // Bounded by TerminateWaitTime (twice: deactivation, then the
        // destructor's own wait) and the accept wait, with room to spare.
        EXPECT_LT(NowMs() - t0, 2 * 2000 + 1000 + 10000u);
    }
    // Every mapped connection was closed towards the client and the remote.
    for (int fd : clients) {
        bool closed = false;
        ReadUntilClosed(fd, 10000, &closed, SIZE_MAX);
        EXPECT_TRUE(closed) << "a client connection outlived the mapper";
        close(fd);
    }
    for (int fd : remotes) {
        bool closed = false;
        ReadUntilClosed(fd, 10000, &closed, SIZE_MAX);
        EXPECT_TRUE(closed) << "a remote connection outlived the mapper";
        close(fd);
    }
    close(remoteListen);
}

// Deactivation with blocked sends, then a new activation on the same port
// serves again, and the destruction right after leaves nothing.
TEST_P(MapperLifetime, RestartAfterAStopWithBlockedSendsServesAgain)
{
    int remoteListen = ListenLoopback(0, 64);
    ASSERT_GE(remoteListen, 0);
    auto mapper = MakeMapper("127.0.0.1", LocalPort(remoteListen), 1000, Kind());
    const int port = ListeningPort(*mapper);
    int c = ConnectLoopbackBlocking(port, 5000);
    ASSERT_GE(c, 0);
    SetRecvTimeout(remoteListen, 5000);
    int r = accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(r, 0);
    Flood(c, 64u << 20);
    SleepFor(300);
    mapper->SetActive(false);
    mapper->SetActive(true);
    EXPECT_EQ(ListeningPort(*mapper), port);

    int c2 = ConnectLoopbackBlocking(port, 5000);
    ASSERT_GE(c2, 0);
    int r2 = accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(r2, 0) << "the mapper does not connect out after the restart";
    ASSERT_TRUE(SendAll(c2, "abc", 3));
    char buf[3] = {};
    SetRecvTimeout(r2, 5000);
    EXPECT_EQ(recv(r2, buf, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    mapper.reset();
    for (int fd : {c, r, c2, r2, remoteListen})
        close(fd);
}

// Pairs in every state the relay has: one whose half-close ran its course
// (request, the client's end, answer, the remote's end), one left with only
// one direction ended, and two with data stuck both ways. The mapper is
// destroyed with them open; every end is closed and nothing is left.
TEST_P(MapperLifetime, HalfClosedAndFullDuplexPairsLeaveNothingBehind)
{
    int remoteListen = ListenLoopback(0, 64);
    ASSERT_GE(remoteListen, 0);
    SetRecvTimeout(remoteListen, 5000);
    std::vector<int> clients, remotes;
    {
        auto mapper = MakeMapper("127.0.0.1", LocalPort(remoteListen), 2000, Kind());
        auto pair = [&] {
            int c = ConnectLoopbackBlocking(ListeningPort(*mapper), 5000);
            int r = c >= 0 ? accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            clients.push_back(c);
            remotes.push_back(r);
            return c >= 0 && r >= 0;
        };
        ASSERT_TRUE(pair());
        ASSERT_TRUE(SendAll(clients[0], "request", 7));
        ASSERT_EQ(shutdown(clients[0], SHUT_WR), 0);
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(remotes[0], 5000, &closed), "request");
        EXPECT_TRUE(closed) << "the client's end was not passed on";
        ASSERT_TRUE(SendAll(remotes[0], "answer", 6));
        ASSERT_EQ(shutdown(remotes[0], SHUT_WR), 0);
        EXPECT_EQ(ReadUntilClosed(clients[0], 5000, &closed), "answer");
        EXPECT_TRUE(closed) << "the remote's end was not passed on";

        ASSERT_TRUE(pair());
        ASSERT_EQ(shutdown(clients[1], SHUT_WR), 0);
        EXPECT_EQ(ReadUntilClosed(remotes[1], 5000, &closed), "");
        EXPECT_TRUE(closed);

        for (int i = 2; i < 4; ++i) {
            ASSERT_TRUE(pair());
            Flood(clients[i], 64u << 20);
            Flood(remotes[i], 64u << 20);
        }
        SleepFor(300);
    }
    for (size_t i = 1; i < clients.size(); ++i) {
        bool closed = false;
        ReadUntilClosed(clients[i], 10000, &closed, SIZE_MAX);
        EXPECT_TRUE(closed) << "client " << i << " outlived the mapper";
        ReadUntilClosed(remotes[i], 10000, &closed, SIZE_MAX);
        EXPECT_TRUE(closed) << "remote " << i << " outlived the mapper";
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        close(clients[i]);
        close(remotes[i]);
    }
    close(remoteListen);
}

// A client that connects and resets at once, before its connection is
// taken from the listen queue. The accept still succeeds, but the socket
// has no peer any more: asking for the peer's address fails (ENOTCONN). That
// is the client's business; accepting must go on. Running out of
// descriptors holds the accept back until the reset has happened, which
// makes the order certain.
TEST_P(MapperLifetime, AClientResettingBeforeItIsAcceptedDoesNotStopAccepting)
{
    if (!CanRunOutOfDescriptors) {
        GTEST_SKIP() << "runs out of descriptors, which the sanitizer's runtime cannot bear";
    }
    int remoteListen = ListenLoopback(0, 64);
    ASSERT_GE(remoteListen, 0);
    auto mapper = MakeMapper("127.0.0.1", LocalPort(remoteListen), 2000, Kind());
    const int port = ListeningPort(*mapper);
    int quitter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(quitter, 0);

    TDescriptorLimit limit;
    ASSERT_TRUE(limit.Exhaust());
    const sockaddr_in to = LoopbackAddress(port);
    const int connected = connect(quitter, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    SetLingerZero(quitter);
    close(quitter);
    SleepFor(300);  // accepting fails for want of descriptors meanwhile
    ASSERT_TRUE(limit.Restore());
    ASSERT_EQ(connected, 0);

    // The next client is mapped and relayed.
    int c = ConnectLoopbackBlocking(port, 5000);
    EXPECT_GE(c, 0) << "the mapper no longer listens after the reset";
    SetRecvTimeout(remoteListen, 5000);
    int r = c >= 0 ? accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_TRUE(c < 0 || r >= 0) << "the mapper stopped accepting after the reset";
    if (r >= 0) {
        ASSERT_TRUE(SendAll(c, "abc", 3));
        char buf[3] = {};
        SetRecvTimeout(r, 5000);
        EXPECT_EQ(recv(r, buf, 3, MSG_WAITALL), 3);
        close(r);
    }
    if (c >= 0)
        close(c);
    mapper.reset();
    close(remoteListen);
}

// Host and port name the mapper itself. Each accepted connection would be
// mapped onto a new connection to the mapper, again and again; the mapper
// must refuse it at once, whatever form of its own address the host takes.
// The lowered descriptor limit only bounds the loop while the mapper does not
// detect it.
struct TSelfCase {
    const char* Title;
    const char* Host;
    // Listening on every address instead of 127.0.0.1 only.
    bool EveryAddress;
};

class MappedOntoItselfInProcess : public TLeavesNothing,
                                  public ::testing::WithParamInterface<std::tuple<TSelfCase, TThreadKind>> {
protected:
    TThreadKind Kind() const override { return std::get<1>(GetParam()); }
    const TSelfCase& Case() const { return std::get<0>(GetParam()); }
};

TEST_P(MappedOntoItselfInProcess, TheConnectionIsClosedAtOnceWithoutALoop)
{
    if (!CanRunOutOfDescriptors) {
        GTEST_SKIP() << "runs out of descriptors, which the sanitizer's runtime cannot bear";
    }
    auto mapper = MakeLoopbackMapper(Case().Host, 0, 2000);
    mapper->SetThreadKind(Kind());
    if (Case().EveryAddress)
        mapper->Bindings()->Items(0)->SetIP("");
    mapper->SetActive(true);
    mapper->SetMappedPort(ListeningPort(*mapper));
    const int threadsIdle = CountThreads();

    TDescriptorLimit limit;
    ASSERT_TRUE(limit.Lower(static_cast<rlim_t>(ListDescriptors().back() + 200)));

    std::atomic<bool> sampling{true};
    std::atomic<int> peak{threadsIdle};
    std::thread sampler([&] {
        while (sampling) {
            int n = CountThreads();
            if (n > peak)
                peak = n;
            SleepFor(2);
        }
    });
    int fd = ConnectLoopbackBlocking(ListeningPort(*mapper), 5000);
    bool closed = false;
    std::string got = fd >= 0 ? ReadUntilClosed(fd, 10000, &closed) : "";
    SleepFor(300);
    sampling = false;
    sampler.join();
    if (fd >= 0)
        close(fd);
    limit.Restore();

    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    // The sampler and one peer thread at most.
    EXPECT_LE(peak.load(), threadsIdle + 2) << "the mapping fed on itself";
    mapper.reset();
}

INSTANTIATE_TEST_SUITE_P(Hosts, MappedOntoItselfInProcess,
                         ::testing::Combine(::testing::Values(TSelfCase{"Loopback", "127.0.0.1", false},
                                           TSelfCase{"Localhost", "localhost", false},
                                           TSelfCase{"LocalhostCapitals", "LOCALHOST", false},
                                           TSelfCase{"ShortLoopback", "127.1", false},
                                           TSelfCase{"ThreePartLoopback", "127.0.1", false},
                                           TSelfCase{"HexLoopback", "0x7f000001", false},
                                           TSelfCase{"ShortUnspecified", "0", false},
                                           TSelfCase{"OtherLoopbackEveryAddress", "127.0.0.9", true},
                                           TSelfCase{"ShortOtherLoopbackEveryAddress", "127.9", true},
                                           TSelfCase{"UnspecifiedEveryAddress", "0.0.0.0", true}),
                                            ThreadKinds()),
                         NamedWithKind<TSelfCase>([](const TSelfCase& c) { return c.Title; }));

// A connection from 127.0.0.2 to 127.0.0.1:port; -1 when it fails.
int ConnectFrom127_0_0_2(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    const sockaddr_in to = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Hundreds of refused sources in a row: each is closed without data before
// the remote hears of it, none gets a thread, and nothing is left behind
// (the fixture counts threads and descriptors). Accepting goes on.
TEST_P(MapperLifetime, ManyRefusedSourcesInARowLeaveNothingBehind)
{
    int remoteListen = ListenLoopback(0, 64);
    ASSERT_GE(remoteListen, 0);
    auto mapper = MakeLoopbackMapper("127.0.0.1", LocalPort(remoteListen), 2000);
    mapper->SetThreadKind(Kind());
    TIdSourceFilter allowed;
    allowed.Add("127.0.0.1");
    mapper->SetAllowedSources(allowed);
    mapper->SetActive(true);
    const int port = ListeningPort(*mapper);
    const int threadsIdle = CountThreads();

    std::atomic<bool> sampling{true};
    std::atomic<int> peak{threadsIdle};
    std::thread sampler([&] {
        while (sampling) {
            int n = CountThreads();
            if (n > peak)
                peak = n;
            SleepFor(2);
        }
    });
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        int c = ConnectFrom127_0_0_2(port);
        ASSERT_GE(c, 0) << "connection " << i;
        bool closed = false;
        const std::string got = ReadUntilClosed(c, 5000, &closed);
        close(c);
        EXPECT_EQ(got, "") << "connection " << i;
        refused += closed ? 1 : 0;
    }
    sampling = false;
    sampler.join();
    EXPECT_EQ(refused, 300);
    EXPECT_LE(peak.load(), threadsIdle + 1) << "a refused source got a thread";
    SetNonBlocking(remoteListen, true);
    EXPECT_LT(accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a refused source reached the remote";
    SetNonBlocking(remoteListen, false);

    // An allowed source is still relayed.
    int c = ConnectLoopbackBlocking(port, 5000);
    ASSERT_GE(c, 0);
    SetRecvTimeout(remoteListen, 5000);
    int r = accept4(remoteListen, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(r, 0) << "accepting stopped after the refusals";
    if (r >= 0) {
        ASSERT_TRUE(SendAll(c, "abc", 3));
        char buf[3] = {};
        SetRecvTimeout(r, 5000);
        EXPECT_EQ(recv(r, buf, 3, MSG_WAITALL), 3);
        close(r);
    }
    close(c);
    mapper.reset();
    close(remoteListen);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MapperLifetime, ThreadKinds(), ThreadKindName);

} // namespace
