// A burst of clients far larger than a queue of 5, arriving while the
// accepting thread is held up: every handshake completes at once and every
// client is served, none reset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "server/IdThreadMgrDefault.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

// Holds the accepting thread inside its first hand-over until opened.
class THeldManager : public TIdThreadMgrDefault {
public:
    THeldManager() : TIdThreadMgrDefault(nullptr) {}
    TIdThread* AcquireThread() override
    {
        Entered.Open();
        Release.Wait();
        return TIdThreadMgrDefault::AcquireThread();
    }
    TGate Entered;
    TGate Release;
};

// Non-blocking loopback connects; the handshake completes (or not) in the
// kernel, without the server's accepting thread.
int StartConnect(int APort)
{
    const int LFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (LFd < 0) {
        return -1;
    }
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_port = htons(static_cast<uint16_t>(APort));
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0 && errno != EINPROGRESS) {
        close(LFd);
        return -1;
    }
    return LFd;
}

bool HandshakeDone(int AFd)
{
    pollfd LPoll{AFd, POLLOUT, 0};
    if (poll(&LPoll, 1, 0) != 1) {
        return false;
    }
    int LError = 0;
    socklen_t LLength = sizeof(LError);
    return getsockopt(AFd, SOL_SOCKET, SO_ERROR, &LError, &LLength) == 0 && LError == 0;
}

// Reads until ACount bytes, end of file or an error; the error number of a
// failed read (ECONNRESET for a reset), else 0.
int ReadExactly(int AFd, std::size_t ACount, std::string& AData)
{
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (AData.size() < ACount && std::chrono::steady_clock::now() < LEnd) {
        pollfd LPoll{AFd, POLLIN, 0};
        if (poll(&LPoll, 1, 200) <= 0) {
            continue;
        }
        char LBuffer[256];
        const ssize_t LCount = read(AFd, LBuffer, sizeof(LBuffer));
        if (LCount < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (LCount == 0) {
            break;
        }
        AData.append(LBuffer, static_cast<std::size_t>(LCount));
    }
    return 0;
}

class AcceptBurst : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(AcceptBurst, SixtyFourClientsAtOnceAreQueuedAndServedWithoutReset)
{
    constexpr int LClients = 64;
    THeldManager LManager;
    LManager.SetThreadKind(GetParam());
    TIdTCPServer LServer(nullptr);
    LServer.SetTerminateWaitTime(2000);
    LServer.SetThreadMgr(&LManager);
    LServer.OnExecute = [](TIdPeerThread* AThread) {
        TIdTCPConnection* LConnection = AThread->PeerConnection();
        LConnection->PutText(LConnection->DrainInputBuffer());
    };
    BindLoopback(LServer);
    LServer.SetActive(true);
    const int LPort = ListeningPort(LServer);
    std::vector<int> LFds;
    // Also on a failed assertion: the stop needs the accepting thread, and
    // the descriptors must not outlive the test.
    struct TCleanUp {
        THeldManager& Manager;
        std::vector<int>& Fds;
        ~TCleanUp()
        {
            Manager.Release.Open();
            for (int LFd : Fds) {
                close(LFd);
            }
        }
    } LCleanUp{LManager, LFds};

    // The first client takes the accepting thread into the held hand-over.
    LFds.push_back(StartConnect(LPort));
    ASSERT_GE(LFds[0], 0);
    ASSERT_TRUE(LManager.Entered.Wait());
    for (int i = 1; i < LClients; ++i) {
        LFds.push_back(StartConnect(LPort));
        ASSERT_GE(LFds.back(), 0);
    }
    // Nobody accepts now: only the listening queue can take them. A short
    // queue drops the extra handshakes, which the clients would retry only
    // seconds later.
    int LDone = 0;
    WaitUntil([&] {
        LDone = 0;
        for (int LFd : LFds) {
            LDone += HandshakeDone(LFd) ? 1 : 0;
        }
        return LDone == LClients;
    }, 5000);
    EXPECT_EQ(LDone, LClients) << "handshakes left waiting for the accepting thread";

    // Each sends at once, before it is accepted.
    for (int i = 0; i < LClients; ++i) {
        const std::string LText = "client " + std::to_string(i) + ";";
        ASSERT_EQ(send(LFds[static_cast<std::size_t>(i)], LText.data(), LText.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(LText.size()));
    }
    LManager.Release.Open();
    for (int i = 0; i < LClients; ++i) {
        const std::string LText = "client " + std::to_string(i) + ";";
        std::string LEcho;
        EXPECT_EQ(ReadExactly(LFds[static_cast<std::size_t>(i)], LText.size(), LEcho), 0) << "client " << i;
        EXPECT_EQ(LEcho, LText);
    }
    LServer.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AcceptBurst, ThreadKinds(), ThreadKindName);

} // namespace
