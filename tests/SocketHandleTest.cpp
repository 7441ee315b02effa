// Socket handles on loopback: binding, accepting and connecting with their
// addresses read back, closing (also from another thread, also twice at
// once), waiting, and the copy rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack/IdAntiFreezeBase.h"
#include "stack/IdComponent.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tests/CountingStack.h"

namespace {

using namespace std::chrono_literals;

const char* const Loopback = "127.0.0.1";

// Keeps a counting stack alive as TheStack for the test and offers a
// listening handle on 127.0.0.1 at a port the system chose.
class SocketHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LiveComponentCount(), 0);
        FPrevious = SetStackFactory(&TCountingStack::Make);
        Keeper = std::make_unique<TIdComponent>(nullptr);
    }
    void TearDown() override {
        Listener.reset();
        Keeper.reset();
        SetStackFactory(FPrevious);
    }

    TCountingStack& Stack() { return TCountingStack::Current(); }

    TIdSocketHandle& Listen() {
        Listener = std::make_unique<TIdSocketHandle>(nullptr);
        Listener->OpenSocket();
        Listener->SetIP(Loopback);
        Listener->BindToLocal();
        Listener->StartListening(5);
        return *Listener;
    }

    // A connected pair over the listener: Client connected, Server accepted.
    void Connect(TIdSocketHandle& AClient, TIdSocketHandle& AServer) {
        AClient.OpenSocket();
        AClient.SetRemote(Loopback, Listener->Port());
        ASSERT_EQ(AClient.ConnectToPeer(Id_PF_INET), 0);
        AServer.AcceptInto(Listener->OsSocket());
    }

    std::unique_ptr<TIdComponent> Keeper;
    std::unique_ptr<TIdSocketHandle> Listener;

private:
    TIdStackFactory FPrevious = nullptr;
};

TEST_F(SocketHandleTest, BindingToAnyPortReadsBackWhatTheSystemChose) {
    TIdSocketHandle H(nullptr);
    EXPECT_FALSE(H.HasSocket());
    EXPECT_EQ(H.OsSocket(), Id_INVALID_SOCKET);
    H.OpenSocket();
    EXPECT_TRUE(H.HasSocket());
    EXPECT_NE(H.OsSocket(), Id_INVALID_SOCKET);
    H.BindToLocal(); // empty IP, port 0
    EXPECT_EQ(H.IP(), "0.0.0.0");
    EXPECT_GT(H.Port(), 0);
}

TEST_F(SocketHandleTest, BindingAPortInUseRaisesCouldNotBind) {
    TIdSocketHandle& L = Listen();
    // Asking for address reuse must not let a second socket onto a
    // listening port either (on Windows the stack asks for exclusive use).
    for (bool WithReuse : {false, true}) {
        TIdSocketHandle Second(nullptr);
        Second.OpenSocket();
        int One = 1;
        if (WithReuse)
            Second.SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, &One, sizeof(One));
        Second.SetIP(Loopback);
        Second.SetPort(L.Port());
        try {
            Second.BindToLocal();
            ADD_FAILURE() << "no exception, reuse " << WithReuse;
        } catch (const EIdSocketError&) {
            ADD_FAILURE() << "raised as a plain socket error, reuse " << WithReuse;
        } catch (const EIdCouldNotBindSocket& E) {
            EXPECT_EQ(E.Message(), "Could not bind socket. Address and port are already in use.");
        }
        EXPECT_TRUE(Second.HasSocket()); // left for the caller to close
    }
}

TEST_F(SocketHandleTest, OtherBindFailuresRaiseTheSocketError) {
    TIdSocketHandle H(nullptr);
    H.OpenSocket();
    H.SetIP(Loopback);
    H.BindToLocal();
    try {
        H.BindToLocal(); // a socket binds once
        FAIL() << "no exception";
    } catch (const EIdCouldNotBindSocket&) {
        FAIL() << "raised as address in use";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), Id_WSAEINVAL);
    }
}

TEST_F(SocketHandleTest, AcceptAndConnectReadBothEndsBack) {
    TIdSocketHandle& L = Listen();
    EXPECT_EQ(L.IP(), Loopback);
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);

    EXPECT_EQ(Client.IP(), Loopback);
    EXPECT_GT(Client.Port(), 0);
    EXPECT_EQ(Client.RemoteIP(), Loopback);
    EXPECT_EQ(Client.RemotePort(), L.Port());

    EXPECT_TRUE(Server.HasSocket());
    EXPECT_EQ(Server.IP(), Loopback);
    EXPECT_EQ(Server.Port(), L.Port());
    EXPECT_EQ(Server.RemoteIP(), Loopback);
    EXPECT_EQ(Server.RemotePort(), Client.Port());

    const char Out[] = "ping";
    EXPECT_EQ(Client.SendRaw(Out, 4, 0), 4);
    ASSERT_TRUE(Server.WaitReadable(5000));
    char In[8] = {};
    EXPECT_EQ(Server.RecvRaw(In, sizeof(In), 0), 4);
    EXPECT_EQ(std::string(In, 4), "ping");
}

TEST_F(SocketHandleTest, FailedConnectReturnsTheRawResult) {
    TIdSocketHandle& L = Listen();
    int Port = L.Port();
    Listener.reset(); // nobody listens there any more
    TIdSocketHandle Client(nullptr);
    Client.OpenSocket();
    Client.SetRemote(Loopback, Port);
    EXPECT_EQ(Client.ConnectToPeer(Id_PF_INET), Id_SOCKET_ERROR);
    EXPECT_EQ(Stack().SockGetLastError(), Id_WSAECONNREFUSED);
    EXPECT_EQ(Client.RemoteIP(), Loopback); // the remote end stays as set
}

TEST_F(SocketHandleTest, ClosingKeepsOrForgetsTheLocalAddress) {
    Listen();
    for (bool ResetLocal : {false, true}) {
        TIdSocketHandle Client(nullptr), Server(nullptr);
        Connect(Client, Server);
        std::string IP = Server.IP();
        int Port = Server.Port();
        Server.CloseOsSocket(ResetLocal);
        EXPECT_FALSE(Server.HasSocket());
        EXPECT_EQ(Server.OsSocket(), Id_INVALID_SOCKET);
        EXPECT_EQ(Server.IP(), ResetLocal ? "" : IP);
        EXPECT_EQ(Server.Port(), ResetLocal ? 0 : Port);
        EXPECT_EQ(Server.RemoteIP(), "");
        EXPECT_EQ(Server.RemotePort(), 0);
    }
}

TEST_F(SocketHandleTest, ClosingTwiceClosesOnce) {
    TIdSocketHandle H(nullptr);
    H.CloseOsSocket(true); // never opened: nothing
    H.OpenSocket();
    H.CloseOsSocket(true);
    H.CloseOsSocket(true);
    EXPECT_EQ(Stack().Closes.load(), 1);
    EXPECT_EQ(Stack().Shutdowns.load(), 1);
}

// Each socket costs one end of its sending side: the close skips it only for
// the socket whose end was already sent, whichever way the handle took that
// socket (accepted or opened), and the next socket of the same handle is
// closed gracefully again.
TEST_F(SocketHandleTest, ASendingSideEndedEarlierIsNotEndedAgainAtTheClose) {
    Listen();
    TIdSocketHandle Server(nullptr);
    TIdSocketHandle Client(nullptr);
    struct Round {
        const char* Name;
        TIdSocketHandle* EndsFirst;
    };
    const Round Rounds[] = {{"accepted end ended before the close", &Server},
                            {"closed only", nullptr},
                            {"opened end ended before the close", &Client},
                            {"closed only", nullptr}};
    for (const Round& R : Rounds) {
        SCOPED_TRACE(R.Name);
        Connect(Client, Server);
        const int Before = Stack().Shutdowns.load();
        char In[8] = {};
        if (R.EndsFirst) {
            TIdSocketHandle& Ender = *R.EndsFirst;
            TIdSocketHandle& Other = R.EndsFirst == &Server ? Client : Server;
            ASSERT_EQ(Ender.ShutdownSending(), 0);
            ASSERT_TRUE(Other.WaitReadable(5000));
            EXPECT_EQ(Other.RecvRaw(In, sizeof(In), 0), 0);
            // Receiving still works after the sending side ended.
            ASSERT_EQ(Other.SendRaw("x", 1, 0), 1);
            ASSERT_TRUE(Ender.WaitReadable(5000));
            EXPECT_EQ(Ender.RecvRaw(In, sizeof(In), 0), 1);
        }
        Server.CloseOsSocket(true);
        ASSERT_TRUE(Client.WaitReadable(5000));
        EXPECT_EQ(Client.RecvRaw(In, sizeof(In), 0), 0);
        Client.CloseOsSocket(true);
        EXPECT_EQ(Stack().Shutdowns.load() - Before, 2);
    }
}

TEST_F(SocketHandleTest, OpeningAgainClosesTheOldSocketFirst) {
    TIdSocketHandle H(nullptr);
    H.OpenSocket();
    H.SetIP(Loopback);
    H.BindToLocal();
    H.OpenSocket();
    EXPECT_EQ(Stack().Closes.load(), 1);
    EXPECT_EQ(H.IP(), ""); // the old local address is forgotten
    EXPECT_EQ(H.Port(), 0);
    EXPECT_TRUE(H.HasSocket());
}

TEST_F(SocketHandleTest, WaitingOnAClosedHandleRaisesWithoutAskingTheSystem) {
    TIdSocketHandle H(nullptr);
    H.OpenSocket();
    H.CloseOsSocket(true);
    int SelectsBefore = Stack().Selects.load();
    try {
        H.WaitReadable(0);
        FAIL() << "no exception";
    } catch (const EIdConnClosedGracefully& E) {
        EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
    }
    EXPECT_EQ(Stack().Selects.load(), SelectsBefore);
}

TEST_F(SocketHandleTest, WaitReadableSeesDataAndThePeersClose) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    EXPECT_FALSE(Server.WaitReadable(0)); // nothing yet: a poll
    Client.CloseOsSocket(true);
    EXPECT_TRUE(Server.WaitReadable(IdTimeoutInfinite)); // the close is readable
    char In[4];
    EXPECT_EQ(Server.RecvRaw(In, sizeof(In), 0), 0);
}

TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesAnEndlessWait) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    std::promise<void> Waiting;
    auto Woken = std::async(std::launch::async, [&Server, &Waiting] {
        Waiting.set_value();
        Server.WaitReadable(IdTimeoutInfinite);
        // The next wait learns that its connection was closed.
        try {
            Server.WaitReadable(IdTimeoutInfinite);
        } catch (const EIdConnClosedGracefully& E) {
            return E.Message();
        }
        return std::string("no exception");
    });
    Waiting.get_future().wait();
    // Close while the waiter is (almost certainly) inside its wait; a close
    // just before the wait must end it too.
    std::this_thread::sleep_for(20ms);
    Server.CloseOsSocket(true);
    ASSERT_EQ(Woken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Woken.get(), "Connection Closed Gracefully.");
}

TEST_F(SocketHandleTest, TwoThreadsClosingOneHandleCloseItOnce) {
    constexpr int Rounds = 200;
    for (int I = 0; I < Rounds; ++I) {
        TIdSocketHandle H(nullptr);
        H.OpenSocket();
        H.SetIP(Loopback);
        H.BindToLocal();
        std::atomic<int> Ready{0};
        auto Close = [&H, &Ready](bool AResetLocal) {
            Ready.fetch_add(1);
            while (Ready.load() < 2) {
            }
            H.CloseOsSocket(AResetLocal);
        };
        std::thread A(Close, true);
        std::thread B(Close, false);
        // A reader of the address texts meanwhile, as a worker thread does.
        std::string Seen = H.RemoteIP() + H.IP();
        A.join();
        B.join();
        EXPECT_FALSE(H.HasSocket());
        EXPECT_EQ(H.OsSocket(), Id_INVALID_SOCKET);
        (void)Seen;
    }
    EXPECT_EQ(Stack().Closes.load(), Rounds);
    EXPECT_EQ(Stack().Shutdowns.load(), Rounds);
}

TEST_F(SocketHandleTest, AddressReadsRaceAClosingThreadSafely) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    std::atomic<bool> Stop{false};
    std::thread Reader([&] {
        while (!Stop.load()) {
            std::string Remote = Server.RemoteIP();
            // Either the peer's address or, once closed, nothing.
            if (!Remote.empty() && Remote != Loopback)
                ADD_FAILURE() << "torn address text: " << Remote;
        }
    });
    std::this_thread::sleep_for(5ms);
    Server.CloseOsSocket(true);
    Stop.store(true);
    Reader.join();
    EXPECT_EQ(Server.RemoteIP(), "");
}

TEST_F(SocketHandleTest, CopyingTakesTheAddressesNeverTheSocket) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    TIdSocketHandle Target(nullptr);
    Target.OpenSocket();
    TIdStackSocketHandle Own = Target.OsSocket();
    Target.Assign(&Server);
    EXPECT_EQ(Target.IP(), Server.IP());
    EXPECT_EQ(Target.Port(), Server.Port());
    EXPECT_EQ(Target.RemoteIP(), Server.RemoteIP());
    EXPECT_EQ(Target.RemotePort(), Server.RemotePort());
    EXPECT_EQ(Target.OsSocket(), Own);
    EXPECT_TRUE(Target.HasSocket());

    TIdSocketHandles Unrelated(nullptr);
    EXPECT_THROW(Target.Assign(&Unrelated), EConvertError);
}

TEST_F(SocketHandleTest, HandlesStartOnTheCollectionsDefaultPort) {
    TIdSocketHandle Alone(nullptr);
    EXPECT_EQ(Alone.Port(), 0);
    TIdSocketHandles Bindings(Keeper.get());
    EXPECT_EQ(Bindings.Owner(), Keeper.get());
    EXPECT_EQ(Bindings.DefaultPort(), 0);
    Bindings.SetDefaultPort(8080);
    TIdSocketHandle* First = Bindings.Add();
    EXPECT_EQ(First->Port(), 8080);
    EXPECT_EQ(First->IP(), "");
    Bindings.SetDefaultPort(9090); // existing handles stay
    EXPECT_EQ(Bindings.Items(0)->Port(), 8080);
    EXPECT_EQ(Bindings.Add()->Port(), 9090);
    EXPECT_THROW(Bindings.Items(2), EListError);

    // The collection's copy goes through the handles' copy.
    First->SetIP(Loopback);
    TIdSocketHandles Copy(nullptr);
    Copy.Assign(&Bindings);
    ASSERT_EQ(Copy.Count(), 2);
    EXPECT_EQ(Copy.Items(0)->IP(), Loopback);
    EXPECT_EQ(Copy.Items(0)->Port(), 8080);
    EXPECT_FALSE(Copy.Items(0)->HasSocket());
}

TEST_F(SocketHandleTest, DestroyingAHandleClosesItsSocket) {
    {
        TIdSocketHandles Bindings(nullptr);
        Bindings.Add()->OpenSocket();
        Bindings.Add()->OpenSocket();
    }
    EXPECT_EQ(Stack().Closes.load(), 2);
}

// ---- waits cut into slices while an anti-freeze is registered ----

class TCountingAntiFreeze : public TIdAntiFreezeBase {
public:
    TCountingAntiFreeze() : TIdAntiFreezeBase(nullptr) {}
    void PumpMessages() override { Pumps.fetch_add(1); }
    std::atomic<int> Pumps{0};
};

TEST_F(SocketHandleTest, ARegisteredAntiFreezeSlicesTheWait) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    TCountingAntiFreeze AntiFreeze;
    AntiFreeze.SetIdleTimeOut(20);
    int Before = Stack().Selects.load();
    EXPECT_FALSE(Server.WaitReadable(50)); // 10 + 20 + 20 ms, nothing found
    EXPECT_EQ(Stack().Selects.load() - Before, 3);
    EXPECT_EQ(AntiFreeze.Pumps.load(), 3); // once after each idle slice

    Client.SendRaw("x", 1, 0);
    Before = Stack().Selects.load();
    EXPECT_TRUE(Server.WaitReadable(IdTimeoutInfinite));
    EXPECT_EQ(Stack().Selects.load() - Before, 1);
    EXPECT_EQ(AntiFreeze.Pumps.load(), 3); // data found: not idle

    AntiFreeze.SetActive(false); // an inactive one cuts nothing
    char In[1];
    Server.RecvRaw(In, 1, 0);
    Before = Stack().Selects.load();
    EXPECT_FALSE(Server.WaitReadable(50));
    EXPECT_EQ(Stack().Selects.load() - Before, 1);
}

TEST_F(SocketHandleTest, ASlicedEndlessWaitEndsWhenAnotherThreadCloses) {
    Listen();
    TIdSocketHandle Client(nullptr), Server(nullptr);
    Connect(Client, Server);
    TCountingAntiFreeze AntiFreeze;
    AntiFreeze.SetIdleTimeOut(10);
    auto Waiter = std::async(std::launch::async, [&Server] {
        // Either the slice that the close cuts short reports the socket
        // readable, or the next slice finds it gone; a second wait must then
        // raise.
        try {
            Server.WaitReadable(IdTimeoutInfinite);
            Server.WaitReadable(IdTimeoutInfinite);
        } catch (const EIdConnClosedGracefully&) {
            return true;
        }
        return false;
    });
    std::this_thread::sleep_for(30ms);
    Server.CloseOsSocket(true);
    ASSERT_EQ(Waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Waiter.get());
    EXPECT_EQ(AntiFreeze.Pumps.load(), 0); // the waiter is not the main thread
}

} // namespace
