// The port mapper against a real shortage of descriptors: the accept gets
// the last one, the outgoing socket finds none.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "server/IdMappedPortTCP.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

// Runs a loopback mapper in front of an echo backend, once per thread kind, and leaves the process
// a single free descriptor while one client connects. The accept uses that descriptor up, so the
// outgoing socket cannot be opened and the client has to be dropped before the backend sees a
// connection. With the limit lifted, a second client must get its echo, and after the stop the
// descriptor count must be back at its starting value.
class MappedPortDescriptors : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(MappedPortDescriptors, NoDescriptorForTheOutgoingSocketClosesTheClientAndTheNextIsServed)
{
    if (!CanRunOutOfDescriptors) {
        GTEST_SKIP() << "runs out of descriptors, which the address sanitizer's runtime cannot bear";
    }
    TBackend LBackend(TBackend::Echo);
    LBackend.Start();
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LBackend.Port(), 5000);
    LMapper->SetThreadKind(GetParam());
    std::atomic<int> LConnects{0};
    std::atomic<int> LDisconnects{0};
    LMapper->OnConnect = [&](TIdPeerThread*) { ++LConnects; };
    LMapper->OnDisconnect = [&](TIdPeerThread*) { ++LDisconnects; };
    WarmUpKind(GetParam());
    // Taken with the backend already running and the mapper not yet active, so the final
    // comparison covers what the mapper opened.
    const int LDescriptorsBefore = DescriptorCount();
    LMapper->SetActive(true);

    // Created before the limit applies, since it would otherwise take the one descriptor meant for
    // the accept.
    const int LClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(LClient, 0);
    timeval LTimeout{10, 0};
    setsockopt(LClient, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
    const sockaddr_in LAddress = LoopbackAddress(ListeningPort(*LMapper));
    {
        TDescriptorLimit LLimit;
        ASSERT_TRUE(LLimit.LeaveFree(1));
        ASSERT_EQ(connect(LClient, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress)), 0);
        // Accepted with the last descriptor; the outgoing socket fails.
        EXPECT_TRUE(WaitUntil([&] { return LDisconnects.load() == 1; })) << "the connection was not dropped";
        EXPECT_EQ(LConnects.load(), 1) << "the accept itself did not get the last descriptor";
    }
    char LByte;
    // Only an orderly close gives 0; a reset or the ten-second receive timeout gives -1.
    EXPECT_EQ(recv(LClient, &LByte, 1, 0), 0) << "the client was not closed";
    close(LClient);
    EXPECT_EQ(LBackend.Connections(), 0);

    {
        auto LNext = ConnectTo(ListeningPort(*LMapper));
        LNext->PutText("next");
        EXPECT_EQ(ReadUpTo(*LNext, 4), "next");
    }
    EXPECT_TRUE(WaitUntil([&] { return LDisconnects.load() == 2 && LMapper->PeerThreads().Count() == 0; }));
    // Stopped, the mapper also lets go of the pipes it keeps for relaying.
    LMapper->SetActive(false);
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() == LDescriptorsBefore; }))
        << DescriptorCount() - LDescriptorsBefore << " descriptor(s) leaked";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortDescriptors, ThreadKinds(), ThreadKindName);

} // namespace
