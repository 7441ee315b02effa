// Both sockets of a mapped pair send small messages at once: a source that
// writes twice and then reads must not wait for a delayed acknowledgement
// at the mapper. The option is read back from the live sockets, found by
// their addresses among the process's descriptors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "server/IdMappedPortTCP.h"
#include "stack/IdSocketHandle.h"
#include "tests/ServerTestSupport.h"

namespace {

int PortOf(const sockaddr_in& AAddress)
{
    return ntohs(AAddress.sin_port);
}

// The descriptor of the TCP socket with these local and peer ports (0: any
// port), or -1.
int FindSocket(int ALocalPort, int APeerPort)
{
    for (int LFd = 0; LFd < 4096; ++LFd) {
        sockaddr_in LLocal{};
        sockaddr_in LPeer{};
        socklen_t LLocalSize = sizeof(LLocal);
        socklen_t LPeerSize = sizeof(LPeer);
        if (getsockname(LFd, reinterpret_cast<sockaddr*>(&LLocal), &LLocalSize) != 0 ||
            getpeername(LFd, reinterpret_cast<sockaddr*>(&LPeer), &LPeerSize) != 0 || LLocal.sin_family != AF_INET) {
            continue;
        }
        if ((ALocalPort == 0 || PortOf(LLocal) == ALocalPort) && (APeerPort == 0 || PortOf(LPeer) == APeerPort)) {
            return LFd;
        }
    }
    return -1;
}

int NoDelayOf(int AFd)
{
    int LValue = -1;
    socklen_t LSize = sizeof(LValue);
    return getsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &LValue, &LSize) == 0 ? LValue : -1;
}

class MappedPortNoDelayTest : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(MappedPortNoDelayTest, BothSocketsOfALivePairSendWithoutDelay)
{
    TBackend LBackend(TBackend::Echo);
    LBackend.Start();
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LBackend.Port(), 30000);
    LMapper->SetThreadKind(GetParam());
    LMapper->SetActive(true);
    auto LClient = ConnectTo(ListeningPort(*LMapper));
    LClient->PutText("ping");
    ASSERT_EQ(ReadUpTo(*LClient, 4), "ping") << "the pair is not up";

    const int LAccepted = FindSocket(ListeningPort(*LMapper), LClient->SocketBinding()->Port());
    const int LOutgoing = FindSocket(0, LBackend.Port());
    ASSERT_GE(LAccepted, 0);
    ASSERT_GE(LOutgoing, 0);
    EXPECT_NE(NoDelayOf(LAccepted), 0) << "accepted socket";
    EXPECT_NE(NoDelayOf(LOutgoing), 0) << "outgoing socket";
    // The client class keeps its own default for everyone else.
    EXPECT_EQ(NoDelayOf(FindSocket(0, ListeningPort(*LMapper))), 0) << "the test's own client";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedPortNoDelayTest, ThreadKinds(), ThreadKindName);

} // namespace
