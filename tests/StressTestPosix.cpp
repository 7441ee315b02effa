// Linux-only checks of the server and mapper against the operating system:
// running out of descriptors while accepting, and many short connections
// while the mapper is switched on and off, leaving no thread and no
// descriptor behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/IdMappedPortTCP.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "tests/ForwardingStack.h"
#include "tests/ServerTestSupport.h"
#include "tests/ServerTestSupportPosix.h"

namespace {

// Passes every call on and counts the accepts that failed.
class TFailedAcceptCounter : public TForwardingStack {
public:
    using TForwardingStack::TForwardingStack;

    std::atomic<int> FailedAccepts{0};

    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override
    {
        const TIdStackSocketHandle LResult = TForwardingStack::SockAccept(ASocket, AIP, APort);
        if (LResult == Id_INVALID_SOCKET) {
            FailedAccepts.fetch_add(1);
        }
        return LResult;
    }
};

class ServerDescriptors : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(ServerDescriptors, AcceptingSurvivesRunningOutOfDescriptors)
{
    if (!CanRunOutOfDescriptors) {
        GTEST_SKIP() << "runs out of descriptors, which the sanitizer's runtime cannot bear";
    }
    // Keeps the real stack alive while the counter wraps it.
    TBackend LKeepsTheStack(TBackend::Sink);
    TFailedAcceptCounter LStack(TheStack);
    TheStack = &LStack;
    // Put back after the server is gone, however the test ends.
    struct TRestore {
        TFailedAcceptCounter& Stack;
        ~TRestore() { TheStack = Stack.Inner(); }
    } LRestore{LStack};
    std::atomic<int> LConnects{0};
    {
        TIdTCPServer LServer(nullptr);
        BindLoopback(LServer);
        LServer.SetThreadKind(GetParam());
        LServer.SetTerminateWaitTime(StopWaitMs);
        LServer.OnConnect = [&LConnects](TIdPeerThread*) { ++LConnects; };
        LServer.SetActive(true);

        const int LSocket = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(LSocket, 0);
        // The next accept has no descriptor.
        TDescriptorLimit LLimit;
        ASSERT_TRUE(LLimit.Exhaust());

        const sockaddr_in LAddress = LoopbackAddress(ListeningPort(LServer));
        const int LConnected = connect(LSocket, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress));
        const bool LAcceptFailed = WaitUntil([&] { return LStack.FailedAccepts.load() > 0; });
        const int LConnectsWhileLow = LConnects.load();
        ASSERT_TRUE(LLimit.Restore());

        EXPECT_EQ(LConnected, 0);
        EXPECT_TRUE(LAcceptFailed) << "the accept did not run out of descriptors";
        EXPECT_EQ(LConnectsWhileLow, 0) << "accepted without a descriptor to spare";
        EXPECT_TRUE(WaitUntil([&] { return LConnects.load() == 1; })) << "accepting ended for good";
        close(LSocket);
        LServer.SetActive(false);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerDescriptors, ThreadKinds(), ThreadKindName);

// Hundreds of short mapped connections while the mapper is switched on and
// off, and now and then destroyed, with the window's writes of MappedHost
// going on; afterwards nothing is left.
class MapperStress : public ::testing::TestWithParam<TThreadKind> {};

TEST_P(MapperStress, ShortConnectionsAcrossActivationsLeaveNoThreadOrDescriptor)
{
    // Runtimes that start a helper thread with the first thread (the thread
    // sanitizer's) have it by now; so have the light threads' schedulers,
    // which live as long as the process.
    std::thread([] {}).join();
    if (GetParam() == TThreadKind::Light) {
        LightStart([] {}, TThread::StackSize());
    }
    const int LThreadsBefore = ThreadCount();
    const int LDescriptorsBefore = DescriptorCount();
    std::atomic<int> LServed{0};
    std::atomic<int> LAttempts{0};
    {
        TBackend LBackend(TBackend::Echo);
        LBackend.Start();
        TIdThreadMgrDefault LManager;
        LManager.SetThreadKind(GetParam());
        std::unique_ptr<TIdMappedPortTCP> LMapper;
        std::atomic<int> LPort{0};
        auto LMake = [&] {
            LMapper = MakeLoopbackMapper("127.0.0.1", LBackend.Port(), 300);
            LMapper->SetThreadMgr(&LManager);
        };
        LMake();
        LMapper->SetActive(true);
        LPort = ListeningPort(*LMapper);

        std::atomic<bool> LStop{false};
        std::vector<std::thread> LClients;
        for (int t = 0; t < 4; ++t) {
            LClients.emplace_back([&, t] {
                unsigned LRound = 0;
                while (!LStop.load()) {
                    ++LAttempts;
                    try {
                        auto LClient = ConnectTo(LPort.load());
                        const std::string LText = "c" + std::to_string(t) + "-" + std::to_string(LRound++);
                        LClient->PutText(LText);
                        if (ReadUpTo(*LClient, LText.size(), 2000) == LText) {
                            ++LServed;
                        }
                        // Every third connection is left for the stop to close.
                        if (LRound % 3 == 0) {
                            std::string LRest;
                            ReadUntilClosed(*LClient, LRest, 3000);
                        }
                    } catch (const std::exception&) {
                        // Refused or closed while the mapper is off.
                        SleepMs(5);
                    }
                }
            });
        }

        // The client threads are joined however the loop below ends.
        struct TJoin {
            std::atomic<bool>& Stop;
            std::vector<std::thread>& Threads;
            ~TJoin()
            {
                Stop = true;
                for (std::thread& LThread : Threads) {
                    LThread.join();
                }
            }
        } LJoin{LStop, LClients};

        // Until enough connections went through several activations; the
        // time bound only keeps a broken build from running for ever.
        const auto LEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int LCycle = 0;
        while ((LServed.load() < 300 || LCycle < 8) && std::chrono::steady_clock::now() < LEnd) {
            for (int i = 0; i < 40; ++i) {
                LMapper->SetMappedHost(i % 2 ? "127.0.0.1" : "localhost");
                SleepMs(5);
            }
            if (++LCycle % 4 == 0) {
                // Destroyed while active, then made anew.
                LMapper.reset();
                LMake();
            } else {
                LMapper->SetActive(false);
            }
            LMapper->SetActive(true);
            LPort = ListeningPort(*LMapper);
        }
        LMapper.reset();
    }
    EXPECT_GE(LServed.load(), 300) << "of " << LAttempts.load() << " attempts";
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= LThreadsBefore; }))
        << ThreadCount() << " threads, " << LThreadsBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() <= LDescriptorsBefore; }))
        << DescriptorCount() << " descriptors, " << LDescriptorsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MapperStress, ThreadKinds(), ThreadKindName);

} // namespace
