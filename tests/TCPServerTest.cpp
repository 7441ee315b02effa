// The TCP server: activation and deactivation, the accepting thread, peer
// threads and their sorting of errors, and the late calls of peer threads
// that outlive a stop; the peer threads of each kind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/Wine.h"
#include "connection/IdIntercept.h"
#include "server/IdTCPServer.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tests/ForwardingStack.h"
#include "tests/ServerTestSupport.h"

namespace {

// Counts the events of a server and keeps every peer thread's connection
// reachable for the test.
struct TServerEvents {
    // Atomic because the handlers run on peer threads while the test polls the counts from its
    // own.
    std::atomic<int> Connects{0};
    std::atomic<int> Executes{0};
    std::atomic<int> Disconnects{0};

    void Watch(TIdTCPServer& AServer)
    {
        AServer.OnConnect = [this](TIdPeerThread*) { ++Connects; };
        AServer.OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
    }
};

// A server whose own thread manager makes threads of AKind.
class TCPServerFixture : public ::testing::Test {
protected:
    explicit TCPServerFixture(TThreadKind AKind)
    {
        // Done before activation, since an active server refuses a change of kind.
        Server.SetThreadKind(AKind);
        Server.SetTerminateWaitTime(StopWaitMs);
        Events.Watch(Server);
    }
    void Listen()
    {
        // The binding has to exist before activation; without one the server would add its own on
        // the default port.
        BindLoopback(Server);
        Server.SetActive(true);
    }
    int OwnedConnections()
    {
        int LCount = 0;
        // Works on a snapshot, as the server's threads may add or remove connections meanwhile.
        // The cast gives null for components of another class, which are not counted.
        for (TComponent* LComponent : Server.ComponentsSnapshot()) {
            LCount += dynamic_cast<TIdTCPServerConnection*>(LComponent) ? 1 : 0;
        }
        return LCount;
    }
    // A peer leaves traces in three places, and all must be empty: the server's list, the
    // manager's count of live threads and the components the server owns. After a stop the server
    // may have no manager, which counts as no live threads.
    bool AllPeersGone()
    {
        TIdThreadMgr* LManager = Server.ThreadMgr();
        return Server.PeerThreads().Count() == 0 && (!LManager || LManager->LiveThreadCount() == 0) &&
               OwnedConnections() == 0;
    }

    // Declared before Server and so destroyed after it: the handlers that Watch installs keep a
    // pointer to this object.
    TServerEvents Events;
    TIdTCPServer Server{nullptr};
};

class TCPServerTest : public TKindParam<TCPServerFixture> {};

TEST_P(TCPServerTest, NoBindingsListensOnDefaultPortAndKeepsThatBinding)
{
    const int LPort = UnusedLoopbackPort();
    Server.SetDefaultPort(LPort);
    Server.SetActive(true);
    // Activation has added this binding by itself and leaves it in the list. Its stored port, not
    // DefaultPort, is what the second activation below uses.
    ASSERT_EQ(Server.Bindings()->Count(), 1);
    EXPECT_EQ(Server.Bindings()->Items(0)->Port(), LPort);
    {
        auto LClient = ConnectTo(LPort);
        EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
    }

    // A later DefaultPort does not move the binding.
    Server.SetDefaultPort(UnusedLoopbackPort());
    Server.SetActive(false);
    Server.SetActive(true);
    ASSERT_EQ(Server.Bindings()->Count(), 1);
    EXPECT_EQ(Server.Bindings()->Items(0)->Port(), LPort);
    auto LClient = ConnectTo(LPort);
    // The count runs on across the restart, so this client is the second.
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 2; }));
}

TEST_P(TCPServerTest, SettingActiveToItsValueDoesNothing)
{
    Server.SetActive(false);
    // An activation would have added a default binding, so the empty list shows that nothing ran.
    EXPECT_EQ(Server.Bindings()->Count(), 0) << "an inactive server was activated";

    Listen();
    const int LPort = ListeningPort(Server);
    TIdThreadMgr* LManager = Server.ThreadMgr();
    // Activating again would bind the port a second time and fail.
    EXPECT_NO_THROW(Server.SetActive(true));
    EXPECT_EQ(Server.ThreadMgr(), LManager);
    auto LClient = ConnectTo(LPort);
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
}

TEST_P(TCPServerTest, ActiveSetWhileLoadingStartsWhenLoadingEnds)
{
    BindLoopback(Server);
    {
        // While LLoading lives, setting Active only records the wish: Active reads true, yet no
        // socket is opened. The end of the scope ends the loading and carries out the activation.
        TComponentLoading LLoading(Server);
        Server.SetActive(true);
        EXPECT_TRUE(Server.Active());
        EXPECT_FALSE(Server.Bindings()->Items(0)->HasSocket()) << "activated while loading";
    }
    EXPECT_TRUE(Server.Active());
    ASSERT_TRUE(Server.Bindings()->Items(0)->HasSocket());
    auto LClient = ConnectTo(ListeningPort(Server));
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
}

TEST_P(TCPServerTest, WithoutExecuteEachConnectionIsClosedAfterConnectAndDisconnect)
{
    Listen();
    for (int i = 1; i <= 3; ++i) {
        auto LClient = ConnectTo(ListeningPort(Server));
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
        EXPECT_EQ(LData, "");
        EXPECT_TRUE(WaitUntil([&] { return Events.Disconnects.load() == i; }));
        // The disconnect comes after the connect, so once the i-th disconnect has been seen this
        // count can be compared without waiting.
        EXPECT_EQ(Events.Connects.load(), i);
    }
    EXPECT_TRUE(WaitUntil([&] { return AllPeersGone(); }));
}

TEST_P(TCPServerTest, PeerCloseEndsThreadOnceAndLeavesEveryList)
{
    // Sends back whatever one drain returned. When the client has closed, the drain gives empty
    // text, and sending empty text does nothing even on a closed connection, so the last pass ends
    // without an error.
    Server.OnExecute = [](TIdPeerThread* AThread) {
        auto* LConnection = AThread->PeerConnection();
        LConnection->PutText(LConnection->DrainInputBuffer());
    };
    Listen();
    {
        auto LClient = ConnectTo(ListeningPort(Server));
        LClient->PutText("ping");
        EXPECT_EQ(ReadUpTo(*LClient, 4), "ping");
        EXPECT_TRUE(WaitUntil([&] { return Server.PeerThreads().Count() == 1; }));
        EXPECT_EQ(Server.ThreadMgr()->LiveThreadCount(), 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return AllPeersGone(); }));
    // Leaves time for a wrong second OnDisconnect to show itself before the count is checked.
    SleepMs(50);
    EXPECT_EQ(Events.Disconnects.load(), 1);
}

TEST_P(TCPServerTest, TwoPendingConnectionsAreBothServed)
{
    Listen();
    auto LFirst = ConnectTo(ListeningPort(Server));
    // Connected without waiting for the first to be served, so both can be pending at the
    // accepting thread together.
    auto LSecond = ConnectTo(ListeningPort(Server));
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 2; }));
}

// ---- sorting of errors in a pass ----

struct TPassError {
    const char* Name;
    // Called on the peer thread from inside OnExecute, so that what it throws passes through the
    // server's own sorting of errors.
    std::function<void()> Raise;
    bool ClosesConnection; // else the pass is repeated while connected
};

class TCPServerPassErrors : public TCaseKindParam<TCPServerFixture, TPassError> {};

TEST_P(TCPServerPassErrors, SortedByKind)
{
    const TPassError& LCase = Case();
    Server.OnExecute = [this, &LCase](TIdPeerThread* AThread) {
        // Only the first pass raises. As the count goes up before the raise, a final count of 1
        // means the error ended the connection, and 2 or more means the pass was repeated.
        if (++Events.Executes == 1) {
            LCase.Raise();
        }
        // Later passes wait for the client, which then closes.
        AThread->PeerConnection()->DrainInputBuffer();
    };
    Listen();
    auto LClient = ConnectTo(ListeningPort(Server));
    if (LCase.ClosesConnection) {
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
        EXPECT_TRUE(WaitUntil([&] { return Events.Disconnects.load() == 1; }));
        // Once the disconnect has been seen no further pass can follow, so the exact count is safe
        // to compare here.
        EXPECT_EQ(Events.Executes.load(), 1);
    } else {
        EXPECT_TRUE(WaitUntil([&] { return Events.Executes.load() >= 2; })) << "pass not repeated";
        // This check means something only after the second pass was seen: by then the error has
        // been dealt with and the connection was kept.
        EXPECT_EQ(Events.Disconnects.load(), 0);
        LClient->CloseConnection();
        EXPECT_TRUE(WaitUntil([&] { return Events.Disconnects.load() == 1; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return AllPeersGone(); }));
}

// An abort, a reset, a graceful close and a plain EIdException end the connection. A timeout and
// EIdClosedSocket end just the pass; the real socket is still open in these cases, so the next
// pass follows.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TCPServerPassErrors,
    ::testing::Combine(
        ::testing::Values(
            TPassError{"Aborted10053", [] { throw EIdSocketError::CreateWithCode(10053, "aborted"); }, true},
            TPassError{"Reset10054", [] { throw EIdSocketError::CreateWithCode(10054, "reset"); }, true},
            TPassError{"TimedOut10060", [] { throw EIdSocketError::CreateWithCode(10060, "timed out"); }, false},
            TPassError{"ClosedSocket", [] { throw EIdClosedSocket("closed"); }, false},
            TPassError{"ClosedGracefully", [] { throw EIdConnClosedGracefully("gone"); }, true},
            TPassError{"OtherError", [] { throw EIdException("other"); }, true}),
        ThreadKinds()),
    NamedWithKind<TPassError>([](const TPassError& ACase) { return ACase.Name; }));

// ---- intercepts ----

class TTestServerIntercept : public TIdServerIntercept {
public:
    using TIdServerIntercept::TIdServerIntercept;
    // How the factory answers an accept: by raising, with null, or with a new intercept. The first
    // two are the ways in which a connection ends up without a hook.
    enum TMode { Fail, ReturnNone, Give };
    // Atomic because a test changes it between connections while the accepting thread may read it.
    std::atomic<TMode> Mode{Fail};
    std::atomic<int> Made{0};
    std::atomic<bool> MadeOnLight{false};
    // Optional gate that stops the accepting thread inside the factory. It is not owned, and as a
    // plain pointer read on that thread it has to be set before activation.
    TGate* Hold = nullptr;
    TGate Entered;

    void Init() override {}
    // On the accepting thread.
    TIdConnectionIntercept* MakeConnectionIntercept(TIdSocketHandle*) override
    {
        ++Made;
        // Sticks at true once one call has run on a light thread.
        MadeOnLight = MadeOnLight || CurrentLightThread() != nullptr;
        // Opened before the wait on Hold. In the other order a test waiting for Entered would not
        // get to open Hold, and both sides would be stuck.
        Entered.Open();
        if (Hold) {
            Hold->Wait();
        }
        switch (Mode.load()) {
        case Fail:
            throw EIdException("no hook");
        case ReturnNone:
            return nullptr;
        case Give:
            break;
        }
        // Owned by the factory, so freed with it.
        return new TIdConnectionIntercept(this);
    }
};

struct TInterceptCase {
    const char* Name;
    TTestServerIntercept::TMode Mode;
};

class TCPServerIntercepts : public TCaseKindParam<TCPServerFixture, TInterceptCase> {};

TEST_P(TCPServerIntercepts, ConnectionWithoutHookIsClosedAndNeverServed)
{
    TTestServerIntercept LFactory(nullptr);
    LFactory.Mode = Case().Mode;
    Server.SetIntercept(&LFactory);
    Listen();
    {
        auto LClient = ConnectTo(ListeningPort(Server));
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
        // One call for one connection: a factory that failed is not asked again for the same one.
        EXPECT_EQ(LFactory.Made.load(), 1);
    }
    EXPECT_EQ(Events.Connects.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return AllPeersGone(); }));

    // Accepting went on: a working factory gets the next one served.
    LFactory.Mode = TTestServerIntercept::Give;
    auto LClient = ConnectTo(ListeningPort(Server));
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
    // LFactory is a local and goes before the fixture's server. Stopping here ends the accepting
    // thread that calls it and the connection that uses its intercept.
    Server.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Factories, TCPServerIntercepts,
                         ::testing::Combine(::testing::Values(TInterceptCase{"Raises", TTestServerIntercept::Fail},
                                                              TInterceptCase{"ReturnsNone",
                                                                             TTestServerIntercept::ReturnNone}),
                                            ThreadKinds()),
                         NamedWithKind<TInterceptCase>([](const TInterceptCase& ACase) { return ACase.Name; }));

TEST_P(TCPServerTest, ReferencesAreDroppedWhenTheirComponentsGo)
{
    auto* LManager = new TIdThreadMgrDefault(nullptr);
    auto* LFactory = new TTestServerIntercept(nullptr);
    Server.SetThreadMgr(LManager);
    Server.SetIntercept(LFactory);
    // Both components go while the server still refers to them. It has to drop the pointers
    // itself, or the next activation would use freed objects.
    delete LManager;
    delete LFactory;
    EXPECT_EQ(Server.ThreadMgr(), nullptr);
    EXPECT_EQ(Server.Intercept(), nullptr);
}

TEST_P(TCPServerTest, UserManagerIsUsedAndKeptWithItsOwnKind)
{
    // The server's kind (the parameter) is not the manager's.
    TIdThreadMgrDefault LManager(nullptr);
    Server.SetThreadMgr(&LManager);
    // The start value of -1 means that no connect has reported yet, which the wait below must tell
    // from 0, the answer of a system thread.
    std::atomic<int> LOnLight{-1};
    Server.OnConnect = [&LOnLight](TIdPeerThread*) { LOnLight = CurrentLightThread() != nullptr ? 1 : 0; };
    // Keeps the peer thread busy in drains until the client closes, so that the live count of 1
    // can be observed.
    Server.OnExecute = [](TIdPeerThread* AThread) { AThread->PeerConnection()->DrainInputBuffer(); };
    Listen();
    auto LClient = ConnectTo(ListeningPort(Server));
    EXPECT_TRUE(WaitUntil([&] { return LManager.LiveThreadCount() == 1 && LOnLight.load() >= 0; }));
    EXPECT_EQ(LOnLight.load(), 0) << "the server's kind overrode the given manager's";
    EXPECT_EQ(LManager.ThreadKind(), TThreadKind::System);
    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return LManager.LiveThreadCount() == 0; }));
    // Stopped while the local manager still exists. A manager that was handed in stays set after
    // the stop, whereas one the server made itself would leave null here.
    Server.SetActive(false);
    EXPECT_EQ(Server.ThreadMgr(), &LManager);
}

// ---- the kind of the peer threads ----

TEST_P(TCPServerTest, PeersAndTheAcceptingThreadRunOnThreadsOfTheServersKind)
{
    TTestServerIntercept LFactory(nullptr);
    LFactory.Mode = TTestServerIntercept::Give;
    Server.SetIntercept(&LFactory);
    std::atomic<int> LPeers{0};
    std::atomic<int> LLightPeers{0};
    Server.OnConnect = [&](TIdPeerThread* AThread) {
        // Two views have to agree: the kind the thread object states and what the running code
        // finds about itself.
        LLightPeers += AThread->Kind() == TThreadKind::Light && CurrentLightThread() != nullptr ? 1 : 0;
        // Counted last, because the test waits for LPeers and then reads LLightPeers.
        ++LPeers;
    };
    Listen();
    EXPECT_EQ(Server.ThreadMgr()->ThreadKind(), GetParam());
    for (int i = 1; i <= 3; ++i) {
        auto LClient = ConnectTo(ListeningPort(Server));
        // Waits before the client goes out of scope, so each peer has run OnConnect before the
        // next client is made.
        ASSERT_TRUE(WaitUntil([&] { return LPeers.load() == i; }));
    }
    EXPECT_EQ(LLightPeers.load(), GetParam() == TThreadKind::Light ? 3 : 0);
    EXPECT_EQ(LFactory.MadeOnLight.load(), GetParam() == TThreadKind::Light)
        << "the accepting thread is not of the server's kind";
    // The factory and the counters captured by the handler are locals that go before the fixture's
    // server, so it is stopped while they exist.
    Server.SetActive(false);
}

TEST_P(TCPServerTest, TheKindChangesOnlyWhileInactive)
{
    if (!LightThreadsAvailable()) {
        GTEST_SKIP() << "system threads are the only kind here";
    }
    const TThreadKind LOther = GetParam() == TThreadKind::Light ? TThreadKind::System : TThreadKind::Light;
    std::atomic<int> LLightPeers{0};
    Server.OnConnect = [&](TIdPeerThread*) {
        LLightPeers += CurrentLightThread() != nullptr ? 1 : 0;
        ++Events.Connects;
    };
    Listen();
    // The refusal must leave everything as it was; the next client below has to be served by a
    // thread of the old kind.
    EXPECT_THROW(Server.SetThreadKind(LOther), EIdException);
    EXPECT_NO_THROW(Server.SetThreadKind(GetParam())) << "the same kind is no change";
    EXPECT_EQ(Server.ThreadKind(), GetParam());
    {
        auto LClient = ConnectTo(ListeningPort(Server));
        ASSERT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
    }
    EXPECT_EQ(LLightPeers.load(), GetParam() == TThreadKind::Light ? 1 : 0) << "the refused change took effect";

    Server.SetActive(false);
    // Accepted now that the server is inactive. The manager made at the next activation takes the
    // new kind.
    Server.SetThreadKind(LOther);
    Server.SetActive(true);
    EXPECT_EQ(Server.ThreadMgr()->ThreadKind(), LOther);
    auto LClient = ConnectTo(ListeningPort(Server));
    ASSERT_TRUE(WaitUntil([&] { return Events.Connects.load() == 2; }));
    // Holds in both directions. Starting with light threads the first peer was counted and the
    // second is a system thread; starting with system threads only the second is counted.
    EXPECT_EQ(LLightPeers.load(), 1);
    Server.SetActive(false);
}

// ---- stopping ----

TEST_P(TCPServerTest, DeactivationClosesOpenConnectionsAndWaitsForTheirThreads)
{
    // Without a handler the server would close each connection right after OnConnect. Draining
    // keeps the five open until the stop.
    Server.OnExecute = [](TIdPeerThread* AThread) { AThread->PeerConnection()->DrainInputBuffer(); };
    Listen();
    std::vector<std::unique_ptr<TIdTCPClient>> LClients;
    for (int i = 0; i < 5; ++i) {
        LClients.push_back(ConnectTo(ListeningPort(Server)));
    }
    // All five peers must be listed before the stop. A connection not yet accepted by then would
    // not get its disconnect, and the count of 5 would be uncertain.
    ASSERT_TRUE(WaitUntil([&] { return Server.PeerThreads().Count() == 5; }));
    Server.SetActive(false);
    EXPECT_FALSE(Server.Active());
    EXPECT_EQ(Server.PeerThreads().Count(), 0);
    // Needs no polling, since the deactivation has already waited for the peer threads.
    EXPECT_EQ(Events.Disconnects.load(), 5);
    EXPECT_EQ(Server.ThreadMgr(), nullptr) << "the manager it made is freed";
    for (auto& LClient : LClients) {
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    }
    // And it listens again on the same port.
    Server.SetActive(true);
    auto LClient = ConnectTo(ListeningPort(Server));
    // Five connects from before the stop and this one make 6.
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 6; }));
}

// A peer thread that can be held at the start of each pass, outside any
// call into the server; it reports its own destruction.
class THeldPeerThread : public TIdPeerThread {
public:
    // AHolding tells the test that the thread has arrived, AHold keeps it there, and ADestroyed
    // reports the end of the object. None of them is owned, and they have to outlive the thread.
    THeldPeerThread(bool ACreateSuspended, TGate* AHold, std::atomic<bool>* ADestroyed, TGate* AHolding)
        : TIdPeerThread(ACreateSuspended), FHold(AHold), FHolding(AHolding), FDestroyed(ADestroyed)
    {
    }
    ~THeldPeerThread() override
    {
        // Called here because the body may still be running and uses RunOnce and the fields of
        // this class. Once this destructor is left, only the base part of the object would remain.
        EndBodyBeforeDestruction();
        *FDestroyed = true;
    }

protected:
    void RunOnce() override
    {
        // Opened before the wait, so the test can act in the knowledge that the thread is past its
        // start and outside the server's code.
        FHolding->Open();
        FHold->Wait();
        // By now the server may have been stopped or even destroyed, so the inherited pass has to
        // cope with either.
        TIdPeerThread::RunOnce();
    }

private:
    TGate* FHold;
    TGate* FHolding;
    std::atomic<bool>* FDestroyed;
};

class TCPServerLateCalls : public ::testing::TestWithParam<TThreadKind> {
protected:
    TCPServerLateCalls()
    {
        Server = std::make_unique<TIdTCPServer>(nullptr);
        Server->SetThreadKind(GetParam());
        Server->PeerThreadClass = [this](bool ACreateSuspended) -> TIdThread* {
            // Passes pointers to fixture members, which are declared ahead of Server and therefore
            // outlive it.
            return new THeldPeerThread(ACreateSuspended, &Hold, &Destroyed, &Holding);
        };
        Server->OnExecute = [](TIdPeerThread* AThread) { AThread->PeerConnection()->DrainInputBuffer(); };
        Server->OnDisconnect = [this](TIdPeerThread*) { ++Disconnects; };
        // Abandon at once.
        Server->SetTerminateWaitTime(0);
        BindLoopback(*Server);
        Server->SetActive(true);
        // The connection makes the server start the one peer thread of the test, which then stops
        // at Hold.
        Client = ConnectTo(ListeningPort(*Server));
    }
    // Lets a thread still held go on when a test has ended early at a failed assertion.
    ~TCPServerLateCalls() override { Hold.Open(); }

    TGate Hold;
    TGate Holding;
    std::atomic<bool> Destroyed{false};
    std::atomic<int> Disconnects{0};
    // Held by pointer so that a test can destroy the server while its peer thread is still at the
    // gate.
    std::unique_ptr<TIdTCPServer> Server;
    std::unique_ptr<TIdTCPClient> Client;
};

TEST_P(TCPServerLateCalls, AfterTheManagerWasFreedTheThreadStillEndsAndIsFreed)
{
    // Without this wait the stop could come before the thread has reached its gate, and the test
    // would not show what happens to a held one.
    ASSERT_TRUE(Holding.Wait());
    // Returns although the peer thread is still held, as the wait time is 0. The server's own
    // manager is freed while one of its threads lives on.
    Server->SetActive(false);
    ASSERT_EQ(Server->ThreadMgr(), nullptr);
    EXPECT_EQ(Server->PeerThreads().Count(), 1) << "the held thread was not abandoned";
    Hold.Open();
    EXPECT_TRUE(WaitUntil([&] { return Destroyed.load(); }));
    // The server still exists, so the late thread reports its disconnect as usual and takes itself
    // off the list.
    EXPECT_EQ(Disconnects.load(), 1);
    EXPECT_EQ(Server->PeerThreads().Count(), 0);
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*Client, LData));
}

TEST_P(TCPServerLateCalls, AfterTheServerWasDestroyedTheThreadStillEndsAndIsFreed)
{
    ASSERT_TRUE(Holding.Wait());
    Server.reset();
    // The thread is still at the gate and needs its object, so the server's destruction must not
    // have freed it.
    EXPECT_FALSE(Destroyed.load());
    Hold.Open();
    EXPECT_TRUE(WaitUntil([&] { return Destroyed.load(); }));
    EXPECT_EQ(Disconnects.load(), 0) << "an event of a destroyed server fired";
    std::string LData;
    // The client sees a close although no server is left: the connection goes with its thread.
    EXPECT_TRUE(ReadUntilClosed(*Client, LData));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TCPServerLateCalls, ThreadKinds(), ThreadKindName);

// The server's destructor cuts the link and then lets go of the connections
// it still owns; a peer whose call finds the link cut frees its connection
// itself. Refused before the letting go, it would free a connection that the
// server's destructor then frees again.
TEST(TCPServerLink, ACallThatFindsTheLinkBeingCutIsRefusedOnlyOnceTheCutIsDone)
{
    TIdTCPServer LServer(nullptr);
    TIdServerLink LLink(&LServer);
    TGate LInCall;
    TGate LEndCall;
    std::thread LRunning([&] {
        LLink.Call([&](TIdTCPServer*) {
            LInCall.Open();
            LEndCall.Wait();
        });
    });
    ASSERT_TRUE(LInCall.Wait());
    std::atomic<bool> LCutDone{false};
    std::thread LCutter([&] { LLink.Cut([&] { LCutDone = true; }); });
    std::atomic<bool> LRefused{false};
    std::atomic<bool> LRefusedAfterTheCut{false};
    std::thread LLate([&] {
        const auto LGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!LRefused && std::chrono::steady_clock::now() < LGiveUp) {
            if (!LLink.Call([](TIdTCPServer*) {})) {
                LRefusedAfterTheCut = LCutDone.load();
                LRefused = true;
            }
        }
    });
    // Time for the late caller to come upon the cut while the running call
    // still holds it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LEndCall.Open();
    LRunning.join();
    LCutter.join();
    LLate.join();
    EXPECT_TRUE(LRefused);
    EXPECT_TRUE(LRefusedAfterTheCut) << "a late call was refused while the cut was still waiting";
}

TEST_P(TCPServerTest, ConnectionAcceptedWhileDeactivatingIsClosedNotServed)
{
    // The factory runs on the accepting thread between its accept and the
    // hand-over: holding it there lets deactivation free the manager first.
    TTestServerIntercept LFactory(nullptr);
    TGate LHold;
    LFactory.Mode = TTestServerIntercept::Give;
    LFactory.Hold = &LHold;
    Server.SetIntercept(&LFactory);
    Listen();
    auto LClient = ConnectTo(ListeningPort(Server));
    ASSERT_TRUE(LFactory.Entered.Wait());

    // The stop gets a thread of its own, so that this one stays free to open the gate if the stop
    // waits for the held accepting thread.
    std::thread LStopper([this] { Server.SetActive(false); });
    // Kept in a variable and checked later. A failed assertion here would leave the function with
    // LStopper unjoined, and destroying a joinable std::thread terminates the program.
    const bool LManagerFreed = WaitUntil([&] { return Server.ThreadMgr() == nullptr; });
    LHold.Open();
    LStopper.join();
    EXPECT_TRUE(LManagerFreed);
    std::string LData;
    EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
    EXPECT_EQ(Events.Connects.load(), 0);
    EXPECT_TRUE(AllPeersGone());
}

// ---- activation failures and retries ----

TEST_P(TCPServerTest, FailedActivationClosesWhatItOpenedAndRetryUsesTheConfiguredPorts)
{
    // A listening socket holds the second port.
    TLoopbackListener LBlocker;
    const int LBusyPort = LBlocker.Port();
    const int LFreePort = UnusedLoopbackPort();

    // The order matters: the free port is opened first and the busy one fails after it, so the
    // activation has something to undo.
    TIdSocketHandle* LFirst = Server.Bindings()->Add();
    LFirst->SetIP("127.0.0.1");
    LFirst->SetPort(LFreePort);
    TIdSocketHandle* LSecond = Server.Bindings()->Add();
    LSecond->SetIP("127.0.0.1");
    LSecond->SetPort(LBusyPort);

    EXPECT_THROW(Server.SetActive(true), EIdCouldNotBindSocket);
    EXPECT_FALSE(Server.Active());
    EXPECT_EQ(Server.ThreadMgr(), nullptr);
    EXPECT_FALSE(LFirst->HasSocket()) << "left listening with nobody accepting";
    EXPECT_THROW(ConnectTo(LFreePort), EIdSocketError);

    // Frees the second port, so the same configuration can now succeed. The checks below show that
    // the failed attempt did not alter the configured ports.
    LBlocker.Handle().CloseOsSocket(true);
    Server.SetActive(true);
    EXPECT_EQ(LFirst->Port(), LFreePort);
    EXPECT_EQ(LSecond->Port(), LBusyPort);
    auto LClient = ConnectTo(LBusyPort);
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
}

// ---- a stack that fails accepts on request ----

// The fault stack, also counting how each listening socket was shut down
// and closed.
class TAcceptFaultStack : public TFaultStack {
public:
    using TFaultStack::TFaultStack;

    // Entering the socket in FListens is what later sets listening sockets apart from accepted
    // ones, whose shutdowns and closes are counted as well but not reported.
    int SockListen(TIdStackSocketHandle S, int B) override
    {
        Count(FListens, S);
        return TFaultStack::SockListen(S, B);
    }
    int SockShutdown(TIdStackSocketHandle S, int H) override
    {
        Count(FShutdowns, S);
        return TFaultStack::SockShutdown(S, H);
    }
    int SockCloseSocket(TIdStackSocketHandle S) override
    {
        // Counted before the call is passed on, because the system may give the same value to a
        // new socket as soon as the close is done.
        Count(FCloses, S);
        return TFaultStack::SockCloseSocket(S);
    }

    struct TCloseCount {
        int Shutdowns;
        int Closes;
    };
    std::vector<TCloseCount> ListeningCloses()
    {
        std::lock_guard<std::mutex> G(FCountLock);
        std::vector<TCloseCount> LResult;
        for (const auto& [LSocket, LListens] : FListens) {
            // The index operator adds a zero for a socket that has no entry, so a missing shutdown
            // or close shows up as 0 instead of being left out.
            LResult.push_back({FShutdowns[LSocket], FCloses[LSocket]});
        }
        return LResult;
    }

private:
    void Count(std::map<TIdStackSocketHandle, int>& AMap, TIdStackSocketHandle ASocket)
    {
        // The stack is called from the test's thread and from those of the server, so each count
        // is taken under the lock that ListeningCloses holds while reading.
        std::lock_guard<std::mutex> G(FCountLock);
        ++AMap[ASocket];
    }

    std::mutex FCountLock;
    std::map<TIdStackSocketHandle, int> FListens;
    std::map<TIdStackSocketHandle, int> FShutdowns;
    std::map<TIdStackSocketHandle, int> FCloses;
};

// Installs the faulty stack while the server (which keeps the real one
// alive) exists and no thread of it runs.
class TCPServerAcceptFaultsFixture : public TCPServerFixture {
protected:
    // The base is built first, so the server already exists when the stack is exchanged. Faults
    // wraps the stack installed at that moment and passes calls on to it.
    explicit TCPServerAcceptFaultsFixture(TThreadKind AKind) : TCPServerFixture(AKind), Faults(TheStack)
    {
        TheStack = &Faults;
        BindLoopback(Server);
    }
    ~TCPServerAcceptFaultsFixture() override
    {
        // The server's threads call through TheStack, so they have to end while the faulty stack
        // is still installed. The pointer then goes back before the member Faults is destroyed,
        // and the server, destroyed later with the base, finds the real stack.
        Server.SetActive(false);
        TheStack = Faults.Inner();
    }

    TAcceptFaultStack Faults;
};

class TCPServerAcceptFaults : public TKindParam<TCPServerAcceptFaultsFixture> {};

class TCPServerPassingAcceptErrors : public TCaseKindParam<TCPServerAcceptFaultsFixture, int> {};

// An error number's test name.
auto NamedByCode = NamedWithKind<int>([](int ACode) { return "Code" + std::to_string(ACode); });

TEST_P(TCPServerPassingAcceptErrors, AcceptingGoesOnAndHalfMadeConnectionsAreFreed)
{
    // Three accepts in a row fail with the code under test, and the single client must still be
    // served after them. FailuresLeft reaching 0 shows that the failures were really met.
    Faults.Fail(TFaultStack::Accept, Case(), 3);
    Server.SetActive(true);
    auto LClient = ConnectTo(ListeningPort(Server));
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; })) << "accepting ended";
    EXPECT_EQ(Faults.FailuresLeft(TFaultStack::Accept), 0);
    EXPECT_TRUE(Server.Bindings()->Items(0)->HasSocket());
    // With the served client gone, a connection the server still owns could only stem from one of
    // the failed accepts.
    LClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return AllPeersGone(); })) << "a failed accept left its connection behind";
}

// Errors of one connection: resets and aborts, a firewall's refusal (10013),
// protocol errors, network-down and unreachable variants, a connection gone
// between the wait and the accept; out of descriptors or buffers; and a
// number nobody names.
INSTANTIATE_TEST_SUITE_P(Codes, TCPServerPassingAcceptErrors,
                         ::testing::Combine(::testing::Values(10013, 10024, 10035, 10041, 10042, 10043, 10050, 10051,
                                                              10052, 10053, 10054, 10055, 10057, 10060, 10061, 10064,
                                                              10065, 10107),
                                            ThreadKinds()),
                         NamedByCode);

// Errors that mean the listening socket itself is gone end accepting.
class TCPServerEndingAcceptErrors : public TCaseKindParam<TCPServerAcceptFaultsFixture, int> {};

TEST_P(TCPServerEndingAcceptErrors, EndAcceptingAndRetryListensOnTheSamePort)
{
    Server.SetActive(true);
    // Read before the failure, because the closed bindings no longer tell where they listened.
    const int LPort = ListeningPort(Server);
    Faults.Fail(TFaultStack::Accept, Case());
    {
        std::unique_ptr<TIdTCPClient> LClient;
        try {
            // This connect wakes the accepting thread into the failing accept. Whether the client
            // itself gets through does not matter.
            LClient = ConnectTo(LPort);
        } catch (const EIdSocketError&) {
            // Reset by the listening socket's close before the connect had
            // read its addresses back.
        }
        // The accepting thread ends and closes its bindings, forgetting
        // where they listened.
        EXPECT_TRUE(WaitUntil([&] { return !Server.Bindings()->Items(0)->HasSocket(); }));
    }
    // The end of accepting does not deactivate the server. A retry therefore has to set Active to
    // false first, since setting it to true again would do nothing.
    EXPECT_TRUE(Server.Active());
    EXPECT_EQ(Events.Connects.load(), 0);
    EXPECT_EQ(OwnedConnections(), 0);

    Server.SetActive(false);
    Server.SetActive(true);
    EXPECT_EQ(ListeningPort(Server), LPort);
    auto LClient = ConnectTo(LPort);
    EXPECT_TRUE(WaitUntil([&] { return Events.Connects.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Codes, TCPServerEndingAcceptErrors,
                         ::testing::Combine(::testing::Values(10004, 10009, 10014, 10022, 10038, 10045), ThreadKinds()),
                         NamedByCode);

TEST_P(TCPServerAcceptFaults, ListeningSocketsAreShutDownAndClosedOnceAcrossQuickStops)
{
    if (SocketValuesReusedAtOnce) {
        GTEST_SKIP() << "Windows reuses socket values at once, so closes cannot be counted by value";
    }
    // A 1 ms accepting wait makes the accepting thread's own close of the
    // bindings race the deactivation's.
    Server.AcceptWait = 1;
    Server.SetTerminateWaitTime(0);
    // Adds a second binding to the one made by the fixture, so each activation opens two listening
    // sockets.
    BindLoopback(Server);
    for (int i = 0; i < 40; ++i) {
        Server.SetActive(true);
        Server.SetActive(false);
    }
    const auto LCounts = Faults.ListeningCloses();
    // 40 rounds with two bindings each give 80 listening sockets. The map is keyed by socket
    // value, so this also confirms that no value came up twice.
    EXPECT_EQ(LCounts.size(), 80u);
    for (const auto& LCount : LCounts) {
        // A count of 2 would mean that both closers reached the same socket, and 0 that neither
        // did.
        EXPECT_EQ(LCount.Shutdowns, 1);
        EXPECT_EQ(LCount.Closes, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TCPServerAcceptFaults, ThreadKinds(), ThreadKindName);
// Runs the tests of TCPServerTest once for each kind that ThreadKinds gives.
INSTANTIATE_TEST_SUITE_P(Kinds, TCPServerTest, ThreadKinds(), ThreadKindName);

} // namespace

namespace {

TEST(TCPServerThreadKind, LightThreadsWhereThePlatformHasNoneAreRefusedAtOnce)
{
    if (LightThreadsAvailable()) {
        GTEST_SKIP() << "this platform has light threads";
    }
    TIdTCPServer LServer(nullptr);
    TIdThreadMgrDefault LManager(nullptr);
    EXPECT_THROW(LServer.SetThreadKind(TThreadKind::Light), EThread);
    EXPECT_THROW(LManager.SetThreadKind(TThreadKind::Light), EThread);
    // The refusal comes when the kind is set, not at a later activation, and both objects keep the
    // kind they had.
    EXPECT_EQ(LServer.ThreadKind(), TThreadKind::System);
    EXPECT_EQ(LManager.ThreadKind(), TThreadKind::System);
}

TEST(TCPServerConnection, AnOwnerThatIsNoServerIsAnInvalidCast)
{
    TComponent LOwner(nullptr);
    // Owned, and freed, by LOwner.
    auto* LConnection = new TIdTCPServerConnection(&LOwner);
    try {
        // A connection may be created with an owner of any component class; the cast is checked
        // only when its server is asked for, and it raises instead of returning null.
        LConnection->Server();
        FAIL() << "no exception";
    } catch (const EInvalidCast& E) {
        EXPECT_EQ(E.Message(), "Invalid class typecast");
    }
}

} // namespace
