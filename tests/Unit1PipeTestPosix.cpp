// The window's mapper moves bytes through the pool of pipes that the README
// describes, of the size it gives and no more of them at once: the numbers
// are read from the README, the pipes from the process's descriptors while
// more pairs are busy than the pool has pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/CommandLine.h"
#include "platform/ToolkitHeadless.h"
#include "stack/IdGlobal.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

// Every open pipe of the process: its identity (the link text), and one of
// its descriptors.
std::vector<std::pair<std::string, int>> OpenPipes()
{
    std::vector<std::pair<std::string, int>> LPipes;
    std::set<std::string> LSeen;
    for (int LFd = 0; LFd < 65536; ++LFd) {
        if (fcntl(LFd, F_GETFD) < 0) {
            continue;
        }
        char LTarget[64] = {};
        const std::string LPath = "/proc/self/fd/" + std::to_string(LFd);
        if (readlink(LPath.c_str(), LTarget, sizeof(LTarget) - 1) > 0 && std::string(LTarget).rfind("pipe:", 0) == 0 &&
            LSeen.insert(LTarget).second) {
            LPipes.emplace_back(LTarget, LFd);
        }
    }
    return LPipes;
}

// Raw loopback sockets, closed at the end however the test ends.
struct TSockets {
    std::vector<int> Fds;
    ~TSockets()
    {
        for (int LFd : Fds) {
            close(LFd);
        }
    }
};

TEST(MainWindowPipes, TheWindowsMapperLendsAtMostTheReadmesNumberOfPipesOfItsSize)
{
    std::ifstream LFile(VADRO_SOURCE_DIR "/README.md");
    ASSERT_TRUE(LFile) << "README.md not found";
    std::stringstream LText;
    LText << LFile.rdbuf();
    std::smatch LMatch;
    const std::string LReadme = LText.str();
    ASSERT_TRUE(std::regex_search(LReadme, LMatch,
                                  std::regex(R"(a pipe of\s+(\d+)\s+KiB[^)]*?stock\s+of\s+(\d+))")))
        << "the README no longer tells the pipes' size and number";
    const int LPipeBytes = std::stoi(LMatch[1]) * 1024;
    const int LStock = std::stoi(LMatch[2]);

    // A remote that never takes its connections: what the mapper sends
    // fills its small queues, then the pipes.
    TBackend LKeepsTheStack(TBackend::Sink);
    TSockets LSockets;
    const int LRemote = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(LRemote, 0);
    LSockets.Fds.push_back(LRemote);
    const int LSmall = 4096;
    setsockopt(LRemote, SOL_SOCKET, SO_RCVBUF, &LSmall, sizeof(LSmall));
    sockaddr_in LAddress = LoopbackAddress(0);
    socklen_t LLength = sizeof(LAddress);
    ASSERT_EQ(bind(LRemote, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)), 0);
    ASSERT_EQ(listen(LRemote, 1024), 0);
    ASSERT_EQ(getsockname(LRemote, reinterpret_cast<sockaddr*>(&LAddress), &LLength), 0);
    const int LRemotePort = ntohs(LAddress.sin_port);

    std::set<std::string> LBefore;
    for (const auto& LPipe : OpenPipes()) {
        LBefore.insert(LPipe.first);
    }
    const int LLocalPort = UnusedLoopbackPort();
    SetCommandLine({"vadro", "127.0.0.1", std::to_string(LRemotePort), std::to_string(LLocalPort)});
    auto LApp = std::make_unique<TApplication>(std::make_unique<THeadlessToolkit>());
    LApp->CreateForm(Form1);
    ASSERT_NE(Form1, nullptr);
    Form1->Show();
    ASSERT_TRUE(Form1->IdMappedPortTCP1->Active()) << "the command line did not start the mapping";

    // More busy directions than the stock has pipes.
    const int LPairs = LStock + 4;
    for (int i = 0; i < LPairs; ++i) {
        const int LClient = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(LClient, 0);
        LSockets.Fds.push_back(LClient);
        setsockopt(LClient, SOL_SOCKET, SO_SNDBUF, &LSmall, sizeof(LSmall));
        const sockaddr_in LMapper = LoopbackAddress(LLocalPort);
        const int LResult = connect(LClient, reinterpret_cast<const sockaddr*>(&LMapper), sizeof(LMapper));
        ASSERT_TRUE(LResult == 0 || errno == EINPROGRESS);
    }
    // Every client writes until nothing more goes anywhere, three rounds in
    // a row: every pipe on the way is full.
    const std::string LChunk(64 * 1024, 'u');
    int LStillRounds = 0;
    for (int LRound = 0; LRound < 600 && LStillRounds < 3; ++LRound) {
        bool LMoved = false;
        for (std::size_t i = 1; i < LSockets.Fds.size(); ++i) {
            while (send(LSockets.Fds[i], LChunk.data(), LChunk.size(), MSG_NOSIGNAL) > 0) {
                LMoved = true;
            }
        }
        LStillRounds = LMoved ? 0 : LStillRounds + 1;
        SleepMs(100);
    }
    EXPECT_EQ(LStillRounds, 3) << "the clients never stopped sending";

    int LNew = 0;
    for (const auto& LPipe : OpenPipes()) {
        if (LBefore.count(LPipe.first) == 0) {
            ++LNew;
            EXPECT_EQ(fcntl(LPipe.second, F_GETPIPE_SZ), LPipeBytes) << LPipe.first;
        }
    }
    EXPECT_EQ(LNew, LStock) << "pipes made while " << LPairs << " pairs were busy";
    EXPECT_EQ(Form1->IdMappedPortTCP1->PipesLent(), LStock);

    LApp.reset();
    SetCommandLine(std::vector<std::string>{});
    int LLeft = 0;
    for (const auto& LPipe : OpenPipes()) {
        LLeft += LBefore.count(LPipe.first) == 0 ? 1 : 0;
    }
    EXPECT_EQ(LLeft, 0) << "pipes left open after the window closed";
}

} // namespace
