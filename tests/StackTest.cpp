// The socket-stack suite; instantiated per stack in StackPosixTest.cpp and
// StackWinsockTest.cpp.
#include "tests/StackTestSuite.h"
#include "tests/Wine.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/Exception.h"
#include "stack/IdException.h"

namespace {

using namespace std::chrono_literals;

// Waits for a flag a worker sets when it is done. A worker that never
// finishes is stuck in the stack for good: report it and stop the run
// rather than hang it.
void AwaitDone(const std::atomic<bool>& ADone, const char* AWhat)
{
    // The steady clock does not jump when the system time is changed, so the limit stays at 10 s.
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (!ADone.load()) {
        if (std::chrono::steady_clock::now() > Deadline) {
            std::fprintf(stderr, "FATAL: %s did not wake within 10 s\n", AWhat);
            // Returning would not help: joining the stuck worker would block, and destroying its
            // std::thread unjoined ends the process without naming the wait.
            std::abort();
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Gives 64 x 256 = 16384 bytes. Zero bytes, line ends and values above 127 are among them, so
// treating the data as text somewhere on the way would show.
std::string EveryByteValue()
{
    std::string Data;
    for (int Round = 0; Round < 64; ++Round) {
        for (int B = 0; B < 256; ++B) {
            Data += static_cast<char>(B);
        }
    }
    return Data;
}

} // namespace

TEST_P(StackTest, BindsPortZeroAndReadsBackWhatTheSystemChose)
{
    TIdStackSocketHandle S = NewSocket();
    ASSERT_EQ(0, Stack->SockBind(S, Id_PF_INET, "127.0.0.1", 0));
    int Family = 0;
    int Port = 0;
    std::string IP;
    Stack->SockGetSockName(S, Family, IP, Port);
    EXPECT_EQ(Id_PF_INET, Family);
    EXPECT_EQ("127.0.0.1", IP);
    EXPECT_GT(Port, 0);
    EXPECT_LE(Port, 65535);
}

TEST_P(StackTest, EmptyAddressBindsEveryLocalAddress)
{
    TIdStackSocketHandle S = NewSocket();
    // For a bind an empty address means no particular one, read back as 0.0.0.0. A connect to the
    // empty text raises instead, as a later test checks.
    ASSERT_EQ(0, Stack->SockBind(S, Id_PF_INET, "", 0));
    int Family = 0;
    int Port = 0;
    std::string IP;
    Stack->SockGetSockName(S, Family, IP, Port);
    EXPECT_EQ("0.0.0.0", IP);
    EXPECT_GT(Port, 0);
}

TEST_P(StackTest, ListenAcceptConnectReportBothEnds)
{
    int Port = 0;
    TIdStackSocketHandle L = NewListener(Port);
    TIdStackSocketHandle C = NewSocket();
    // The system completes the connection for a listening socket before it is accepted, so one
    // thread can connect first and accept afterwards.
    ASSERT_EQ(0, Stack->SockConnect(C, Id_PF_INET, "127.0.0.1", Port));

    std::string PeerIP;
    int PeerPort = 0;
    TIdStackSocketHandle A = Stack->SockAccept(L, PeerIP, PeerPort);
    ASSERT_NE(Id_INVALID_SOCKET, A);
    // The accepted socket comes straight from the stack, so the test adds it to Opened itself.
    Opened.push_back(A);
    EXPECT_EQ("127.0.0.1", PeerIP);
    EXPECT_EQ(LocalPort(C), PeerPort);

    int Family = 0;
    int RemotePort = 0;
    std::string RemoteIP;
    Stack->SockGetPeerName(C, Family, RemoteIP, RemotePort);
    EXPECT_EQ(Id_PF_INET, Family);
    EXPECT_EQ("127.0.0.1", RemoteIP);
    EXPECT_EQ(Port, RemotePort);
    // An accepted socket keeps its listener's port; the client's own port is the one SockAccept
    // reports as PeerPort.
    EXPECT_EQ(Port, LocalPort(A));
}

TEST_P(StackTest, EveryByteValueCrossesUnchangedBothWays)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    const std::string Data = EveryByteValue();
    // Sending from a second thread lets the main thread drain the other end meanwhile, so the
    // transfer does not rely on the buffers holding 16 KiB at once.
    std::thread Sender([&] { SendAll(C, Data); });
    EXPECT_EQ(Data, ReceiveExactly(S, Data.size()));
    Sender.join();
    std::thread Replier([&] { SendAll(S, Data); });
    EXPECT_EQ(Data, ReceiveExactly(C, Data.size()));
    Replier.join();
}

TEST_P(StackTest, OnlyTheLow16BitsOfAPortCount)
{
    int Port = 0;
    TIdStackSocketHandle L = NewListener(Port);
    TIdStackSocketHandle C = NewSocket();
    // Adding 65536 leaves the low 16 bits alone: for port 50000 the call gets 115536, whose low
    // half is 50000 again. The accept below confirms that the listener was reached.
    ASSERT_EQ(0, Stack->SockConnect(C, Id_PF_INET, "127.0.0.1", Port + 65536));
    std::string IP;
    int PeerPort = 0;
    TIdStackSocketHandle A = Stack->SockAccept(L, IP, PeerPort);
    ASSERT_NE(Id_INVALID_SOCKET, A);
    Opened.push_back(A);

    // 65536 is port 0: the system chooses.
    TIdStackSocketHandle B = NewSocket();
    ASSERT_EQ(0, Stack->SockBind(B, Id_PF_INET, "127.0.0.1", 65536));
    EXPECT_GT(LocalPort(B), 0);
}

TEST_P(StackTest, AddressTextTheConversionRejectsRaisesBeforeAnyCall)
{
    TIdStackSocketHandle S = NewSocket();
    // The text is converted before the system is asked, so bad text raises EConvertError rather
    // than returning Id_SOCKET_ERROR. The last check of the test relies on that: the socket can
    // still be bound.
    EXPECT_THROW(Stack->SockConnect(S, Id_PF_INET, "", 80), EConvertError);
    EXPECT_THROW(Stack->SockConnect(S, Id_PF_INET, "1.2.3", 80), EConvertError);
    EXPECT_THROW(Stack->SockBind(S, Id_PF_INET, "127.0.0.x", 0), EConvertError);
    // The socket is untouched and still usable.
    EXPECT_EQ(0, Stack->SockBind(S, Id_PF_INET, "127.0.0.1", 0));
}

TEST_P(StackTest, ConnectToAPortNobodyListensOnIsRefused)
{
    // Bound but not listening: the port is ours, and refuses connections.
    TIdStackSocketHandle Quiet = NewSocket();
    ASSERT_EQ(0, Stack->SockBind(Quiet, Id_PF_INET, "127.0.0.1", 0));
    const int Port = LocalPort(Quiet);

    TIdStackSocketHandle C = NewSocket();
    ASSERT_EQ(Id_SOCKET_ERROR, Stack->SockConnect(C, Id_PF_INET, "127.0.0.1", Port));
    try {
        // The failed result makes this call raise the stack's last error, so no other socket call
        // may come between the connect and it.
        Stack->CheckSockResult(Id_SOCKET_ERROR);
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(Id_WSAECONNREFUSED, E.SocketErrorCode());
        EXPECT_EQ("Socket Error # 10061\r\nConnection refused.", E.Message());
    }
}

TEST_P(StackTest, BindToAPortInUseFailsWithAddressInUse)
{
    int Port = 0;
    NewListener(Port);
    TIdStackSocketHandle S = NewSocket();
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockBind(S, Id_PF_INET, "127.0.0.1", Port));
    EXPECT_EQ(Id_WSAEADDRINUSE, Stack->SockGetLastError());
    // An error named in the second argument is reported by returning true instead of being raised,
    // so a caller can handle an expected failure without an exception.
    EXPECT_TRUE(Stack->CheckSockResult(Id_SOCKET_ERROR, {Id_WSAEADDRINUSE}));
}

TEST_P(StackTest, OperationsOnAClosedSocketFailAsNonSocket)
{
    // Taken from NewSocketChecked because the test closes the socket itself and uses the dead
    // handle afterwards.
    TIdStackSocketHandle S = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_EQ(0, Stack->SockCloseSocket(S));
    char Byte = 0;
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockRecv(S, &Byte, 1, 0));
    EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSend(S, &Byte, 1, 0));
    EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
    // A second close must fail too; if it succeeded, it could have closed a socket that belongs to
    // someone else.
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockCloseSocket(S));
    EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
    int Family = 0;
    int Port = 0;
    std::string IP;
    try {
        // This call returns its findings through its arguments and has no result to test, so it
        // reports the closed socket by raising.
        Stack->SockGetSockName(S, Family, IP, Port);
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(Id_WSAENOTSOCK, E.SocketErrorCode());
    }
}

TEST_P(StackTest, SelectWithZeroTimeoutPollsAndEmptiesTheList)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    TIdSocketList Read{C, S};
    EXPECT_EQ(0, Stack->SockSelect(&Read, nullptr, nullptr, 0));
    // The lists are both input and output: what is not ready is removed, so a time-out leaves them
    // empty and a caller has to fill them again before the next wait.
    EXPECT_TRUE(Read.empty());
}

TEST_P(StackTest, SelectWaitsForItsTimeoutThenGivesZero)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    TIdSocketList Read{S};
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Stack->SockSelect(&Read, nullptr, nullptr, 300));
    // It did wait (a lower bound only, with room for coarse clocks).
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 200ms);
    EXPECT_TRUE(Read.empty());
}

TEST_P(StackTest, SelectLeavesExactlyTheReadySocketsInOrder)
{
    TIdStackSocketHandle C1, S1, C2, S2, C3, S3;
    NewPair(C1, S1);
    NewPair(C2, S2);
    NewPair(C3, S3);
    // Sent to the third pair first and then to the first, so the expected order S1, S3 can come
    // from the list but not from the order of arrival.
    SendAll(C3, "x");
    SendAll(C1, "y");
    TIdSocketList Read{S1, S2, S3};
    // Data sent on loopback may take a moment to show up.
    int Ready = 0;
    for (int I = 0; I < 100 && Ready < 2; ++I) {
        // The wait strips the list, so each round refills it. One round may see just one of the
        // two sends, hence the repeat until both are ready.
        Read = {S1, S2, S3};
        Ready = Stack->SockSelect(&Read, nullptr, nullptr, 100);
    }
    EXPECT_EQ(2, Ready);
    EXPECT_EQ((TIdSocketList{S1, S3}), Read);

    // A connected socket is writable; readiness counts per list.
    TIdSocketList Read2{S2};
    TIdSocketList Write{C2, S2};
    // The result adds up the lists: none from Read2 and two from Write make 2. S2 has no data but
    // room to send, so it stays in one list and leaves the other.
    EXPECT_EQ(2, Stack->SockSelect(&Read2, &Write, nullptr, 1000));
    EXPECT_TRUE(Read2.empty());
    EXPECT_EQ((TIdSocketList{C2, S2}), Write);
}

TEST_P(StackTest, SelectWithoutLimitWakesWhenDataArrives)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    std::thread Sender([&] {
        std::this_thread::sleep_for(100ms);
        SendAll(C, "z");
    });
    TIdSocketList Read{S};
    // Without a time limit, the byte sent after 100 ms is what ends this wait.
    EXPECT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, IdTimeoutInfinite));
    EXPECT_EQ(TIdSocketList{S}, Read);
    Sender.join();
}

TEST_P(StackTest, SelectOnASocketWhosePeerClosedReturnsAtOnce)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    Stack->SockCloseSocket(C);
    TIdSocketList Read{S};
    // A closed peer counts as readable: the receive will not block, and its result 0 is the end of
    // data.
    EXPECT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
    char Byte;
    EXPECT_EQ(0, Stack->SockRecv(S, &Byte, 1, 0));
}

// What a relay that never blocks needs: in non-blocking mode a receive with
// nothing there and a send into full buffers fail with 10035 at once; the
// wait's write list reports the socket once the peer has read; a shut-down
// sending half gives the peer its end of data while the other way still
// carries bytes.
TEST_P(StackTest, NonBlockingModeTheWriteListAndAHalfShutdown)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    ASSERT_EQ(0, Stack->SockSetNonBlocking(C, true));
    char Byte;
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockRecv(C, &Byte, 1, 0));
    EXPECT_EQ(Id_WSAEWOULDBLOCK, Stack->SockGetLastError());

    const std::string Chunk(64 * 1024, 'f');
    long long Queued = 0;
    int Sent = 0;
    // A send may take less than the whole chunk, so the accepted bytes are summed in Queued. The
    // limit of 4096 rounds stops after at most 256 MiB should the buffers not fill.
    for (int I = 0; I < 4096 && (Sent = Stack->SockSend(C, Chunk.data(), static_cast<int>(Chunk.size()), 0)) > 0;
         ++I) {
        Queued += Sent;
    }
    ASSERT_EQ(Id_SOCKET_ERROR, Sent) << "the buffers never filled";
    EXPECT_EQ(Id_WSAEWOULDBLOCK, Stack->SockGetLastError());
    TIdSocketList Write{C};
    // With a time-out of 0 this asks for the state now: full buffers mean not writable.
    EXPECT_EQ(0, Stack->SockSelect(nullptr, &Write, nullptr, 0));

    // Read everything on the other side: the writer becomes writable.
    std::string Got = ReceiveExactly(S, static_cast<size_t>(Queued));
    EXPECT_EQ(static_cast<size_t>(Queued), Got.size());
    Write = {C};
    EXPECT_EQ(1, Stack->SockSelect(nullptr, &Write, nullptr, 10000));

    // Back to blocking mode, so that the later receive on C waits for "back" instead of failing
    // because it has not arrived yet.
    ASSERT_EQ(0, Stack->SockSetNonBlocking(C, false));
    EXPECT_EQ(0, Stack->SockShutdown(C, Id_SD_SEND));
    EXPECT_EQ(0, Stack->SockRecv(S, &Byte, 1, 0));
    SendAll(S, "back");
    EXPECT_EQ("back", ReceiveExactly(C, 4));

    Stack->SockCloseSocket(C);
    // Where old values are not guarded, the number in C may already name another socket, so the
    // no-socket value stands in for it.
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSetNonBlocking(GetParam().StaleValuesFail ? C : Id_INVALID_SOCKET, true));
    EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
}

TEST_P(StackTest, SelectTakes64SocketsAndRefuses65WithoutTouchingTheLists)
{
    TIdSocketList Sockets;
    // 33 pairs give 66 sockets, enough for lists of 64 and 65. They are stored in pairs, so what
    // is sent on index 0 arrives at index 1.
    for (int I = 0; I < 33; ++I) {
        TIdStackSocketHandle C;
        TIdStackSocketHandle S;
        NewPair(C, S);
        Sockets.push_back(C);
        Sockets.push_back(S);
    }
    SendAll(Sockets[0], "!");
    const TIdSocketList All65(Sockets.begin(), Sockets.begin() + 65);
    const TIdSocketList First64(Sockets.begin(), Sockets.begin() + 64);

    TIdSocketList Read = First64;
    EXPECT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
    EXPECT_EQ(TIdSocketList{Sockets[1]}, Read);

    TIdSocketList Big = All65;
    try {
        Stack->SockSelect(&Big, nullptr, nullptr, 0);
        FAIL() << "no exception";
    } catch (const EIdStackSetSizeExceeded& E) {
        EXPECT_EQ("Set Size Exceeded.", E.Message());
    }
    // The size must be checked before the list is altered, so a caller that catches the exception
    // still has its sockets.
    EXPECT_EQ(All65, Big);

    // A later list too long: the earlier lists stay as they were.
    TIdSocketList Small{Sockets[1]};
    Big = All65;
    // Sockets[1] still has its "!" unread and would be ready. The sizes of the lists must
    // therefore be checked before any of them is changed.
    EXPECT_THROW(Stack->SockSelect(&Small, nullptr, &Big, 0), EIdStackSetSizeExceeded);
    EXPECT_EQ(TIdSocketList{Sockets[1]}, Small);
    EXPECT_EQ(All65, Big);
}

TEST_P(StackTest, SelectOnTheNoSocketValueOrAClosedSocketFailsAtOnce)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    TIdStackSocketHandle Closed = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
    Stack->SockCloseSocket(Closed);

    // Should the wait sleep instead, data on S ends it after a while and
    // the result shows the fault.
    std::atomic<bool> Stop{false};
    // Sends after about 5 s unless stopped. That turns a wait that wrongly sleeps into a wrong
    // result instead of a hung run.
    std::thread Rescue([&] {
        for (int I = 0; I < 500 && !Stop.load(); ++I) {
            std::this_thread::sleep_for(10ms);
        }
        if (!Stop.load()) {
            SendAll(C, "r");
        }
    });
    for (TIdStackSocketHandle Bad : {Id_INVALID_SOCKET, Closed}) {
        TIdSocketList Read{S, Bad};
        // One bad entry fails the whole wait, although S beside it is valid and merely idle. It
        // has to fail at once, since the time limit is infinite.
        EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSelect(&Read, nullptr, nullptr, IdTimeoutInfinite)) << Bad;
        EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
    }
    // Set before the join, so that the helper leaves within one 10 ms step and sends nothing.
    Stop = true;
    Rescue.join();
}

TEST_P(StackTest, SelectOnNoSocketAtAllIsAnInvalidArgument)
{
    TIdSocketList Empty;
    // An empty list and no list at all count the same. Even a time-out of 0 gives an error here,
    // not the 0 of an ordinary poll.
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSelect(&Empty, nullptr, nullptr, 0));
    EXPECT_EQ(Id_WSAEINVAL, Stack->SockGetLastError());
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSelect(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(Id_WSAEINVAL, Stack->SockGetLastError());
}

// Stopping the server relies on this: a close from another thread ends every
// blocked wait at once. Many rounds, with sockets opened and closed
// meanwhile, so that a descriptor or socket value reused too early would
// make a waiter watch someone else's socket and sleep on.
TEST_P(StackTest, CloseFromAnotherThreadWakesEveryWaiter)
{
    // Churn only where stale values are guarded: raw Windows values are
    // reused by design, and wine's server trips over the churn itself.
    std::atomic<bool> StopChurn{!GetParam().StaleValuesFail};
    std::thread Churn([&] {
        std::vector<TIdStackSocketHandle> Held;
        while (!StopChurn.load()) {
            TIdStackSocketHandle S = Stack->SockCreateSocket(Id_PF_INET, Id_SOCK_STREAM, Id_IPPROTO_IP);
            if (S != Id_INVALID_SOCKET) {
                Held.push_back(S);
            }
            // Keeps the newest eight sockets and closes the oldest, so descriptors are constantly
            // freed and taken again while the waits below are being ended.
            if (Held.size() > 8) {
                Stack->SockCloseSocket(Held.front());
                Held.erase(Held.begin());
            }
        }
        for (TIdStackSocketHandle S : Held) {
            Stack->SockCloseSocket(S);
        }
    });

    for (int Round = 0; Round < 40; ++Round) {
        SCOPED_TRACE(Round);
        TIdStackSocketHandle C;
        TIdStackSocketHandle S;
        NewPair(C, S);
        int Port = 0;
        TIdStackSocketHandle L = NewListener(Port);

        std::atomic<bool> ConnDone{false};
        std::atomic<bool> ListenDone{false};
        int ConnResult = 0;
        int ListenResult = 0;
        TIdSocketList ConnList{C};
        TIdSocketList ListenList{L};
        int ConnAfter = 0;
        int ConnAfterError = 0;
        std::thread ConnWaiter([&] {
            ConnResult = Stack->SockSelect(&ConnList, nullptr, nullptr, IdTimeoutInfinite);
            char Byte;
            // Runs after the wait has ended, so C is closed by then. Its error is read in the same
            // thread right afterwards, because the last error belongs to the thread that made the
            // call.
            ConnAfter = Stack->SockRecv(C, &Byte, 1, 0);
            ConnAfterError = Stack->SockGetLastError();
            ConnDone = true;
        });
        std::thread ListenWaiter([&] {
            ListenResult = Stack->SockSelect(&ListenList, nullptr, nullptr, IdTimeoutInfinite);
            ListenDone = true;
        });
        // Mostly the waiters are asleep by now; a close that comes first must
        // make the wait fail at once instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(Round % 4 == 0 ? 0 : 20));
        EXPECT_EQ(0, Stack->SockCloseSocket(C));
        EXPECT_EQ(0, Stack->SockCloseSocket(L));
        // Awaited before the join, which would hang on a stuck waiter without saying which one it
        // was.
        AwaitDone(ConnDone, "a wait on a connected socket");
        AwaitDone(ListenDone, "a wait on a listening socket");
        ConnWaiter.join();
        ListenWaiter.join();

        // Both outcomes are right: 1 when the close woke a sleeping wait, which reports the socket
        // as ready, and an error when the socket was already closed as the wait began.
        EXPECT_TRUE(ConnResult == 1 || ConnResult == Id_SOCKET_ERROR) << ConnResult;
        EXPECT_TRUE(ListenResult == 1 || ListenResult == Id_SOCKET_ERROR) << ListenResult;
        if (ConnResult == 1) {
            EXPECT_EQ(TIdSocketList{C}, ConnList);
        }
        if (ListenResult == 1) {
            EXPECT_EQ(TIdSocketList{L}, ListenList);
        }
        EXPECT_EQ(Id_SOCKET_ERROR, ConnAfter);
        if (GetParam().StaleValuesFail) {
            EXPECT_EQ(Id_WSAENOTSOCK, ConnAfterError);
        }
    }
    StopChurn = true;
    Churn.join();
}

// The blocking calls themselves (not only the wait) end when another thread
// closes their socket.
struct TBlockedCall {
    const char* Name;
    // Blocks on one of the sockets it is given; returns its result.
    std::function<int(TIdStack&, TIdStackSocketHandle AConnected, TIdStackSocketHandle AListener)> Call;
    // Names the socket to close: the listener when true, the connected one otherwise. It must
    // match the socket that Call blocks on, or the close would not end the call.
    bool OnListener;
};

// Starts the call in its own thread, closes the socket under it and expects an error within
// AwaitDone's limit. Each of the five rounds uses new sockets, because the close uses one up.
void StackTest::ExpectCloseEndsBlockedCall(const TBlockedCall& ACase)
{
    for (int Round = 0; Round < 5; ++Round) {
        SCOPED_TRACE(ACase.Name);
        TIdStackSocketHandle C;
        TIdStackSocketHandle S;
        NewPair(C, S);
        int Port = 0;
        TIdStackSocketHandle L = NewListener(Port);
        std::atomic<bool> Done{false};
        int Result = 0;
        std::thread Caller([&] {
            Result = ACase.Call(*Stack, C, L);
            Done = true;
        });
        // Gives the call time to block. If the close comes first, the call fails on a closed
        // socket, so the expected result is the same.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(0, Stack->SockCloseSocket(ACase.OnListener ? L : C));
        AwaitDone(Done, ACase.Name);
        Caller.join();
        EXPECT_EQ(Id_SOCKET_ERROR, Result);
    }
}

TEST_P(StackTest, CloseFromAnotherThreadEndsBlockedReceiveAndAccept)
{
    const TBlockedCall Cases[] = {
        {"receive",
         [](TIdStack& AStack, TIdStackSocketHandle AConnected, TIdStackSocketHandle) {
             char Buffer[16];
             return AStack.SockRecv(AConnected, Buffer, sizeof(Buffer), 0);
         },
         false},
        {"accept",
         [](TIdStack& AStack, TIdStackSocketHandle, TIdStackSocketHandle AListener) {
             std::string IP;
             int Port = 0;
             // The handle is passed back as an int. The failed accept has to compare equal to
             // Id_SOCKET_ERROR in the shared check, and a handle for a real connection must not.
             return AStack.SockAccept(AListener, IP, Port);
         },
         true},
    };
    for (const TBlockedCall& Case : Cases) {
        ExpectCloseEndsBlockedCall(Case);
    }
}

TEST_P(StackTest, CloseFromAnotherThreadEndsBlockedSend)
{
    if (!GetParam().CloseEndsBlockedSend) {
        GTEST_SKIP() << "the system under test does not end a blocked send on close";
    }
    ExpectCloseEndsBlockedCall({"send with nobody reading",
                                [](TIdStack& AStack, TIdStackSocketHandle AConnected, TIdStackSocketHandle) {
                                    // 16 MiB per send is meant to exceed what the buffers take
                                    // while nobody reads. Being static, the text is built once and
                                    // shared by the rounds.
                                    static const std::string Big(16 << 20, 'b');
                                    int Result = 0;
                                    // Until the buffers are full and a send
                                    // blocks, then is cut short.
                                    while (Result >= 0) {
                                        Result = AStack.SockSend(AConnected, Big.data(),
                                                                 static_cast<int>(Big.size()), 0);
                                    }
                                    return Result;
                                },
                                false});
}

// A name that cannot exist gives a look-up code (no such host, try again,
// no recovery, no data) with its message. The "!" makes the resolver refuse
// the name before it asks a name server: no query leaves the machine.
TEST_P(StackTest, FailedLookUpRaisesALookUpCodeWithItsText)
{
    const std::string Host = "no!such-host.invalid";
    // Goes through both entry points, since ResolveToAddress and SockHostByName must fail with the
    // same kind of exception.
    for (bool ThroughResolve : {false, true}) {
        SCOPED_TRACE(ThroughResolve ? "ResolveToAddress" : "SockHostByName");
        try {
            const std::string Address = ThroughResolve ? Stack->ResolveToAddress(Host) : Stack->SockHostByName(Host);
            FAIL() << "resolved to " << Address;
        } catch (const EIdSocketError& E) {
            EXPECT_GE(E.SocketErrorCode(), Id_WSAHOST_NOT_FOUND);
            EXPECT_LE(E.SocketErrorCode(), Id_WSANO_DATA);
            EXPECT_EQ(Stack->SockErrorMessage(E.SocketErrorCode()), E.Message());
            // For look-up codes the message ends after the number and the line break. Compare
            // 10061 above, where "Connection refused." follows.
            EXPECT_EQ("Socket Error # " + std::to_string(E.SocketErrorCode()) + "\r\n", E.Message());
        }
    }
    // The stack stays usable.
    EXPECT_EQ("127.0.0.1", Stack->SockHostByName("localhost"));
}

TEST_P(StackTest, HostAndServiceLookUps)
{
    EXPECT_EQ("127.0.0.1", Stack->SockHostByName("localhost"));
    EXPECT_EQ("127.0.0.1", Stack->ResolveToAddress("LocalHost"));
    EXPECT_FALSE(Stack->SockHostByAddress("127.0.0.1").empty());
    EXPECT_FALSE(Stack->SockLocalHostName().empty());

    EXPECT_EQ(80, Stack->SockServiceToPort("http"));
    // Not a service: read as a number, not limited to a port's range.
    EXPECT_EQ(99999, Stack->SockServiceToPort("99999"));
    try {
        // Neither a service nor a number, so it raises; the text "99999" above was accepted
        // because it can be read as a number.
        Stack->SockServiceToPort("no-such-service");
        FAIL() << "no exception";
    } catch (const EIdInvalidServiceName& E) {
        EXPECT_EQ("no-such-service is not a valid service.", E.Message());
    }
    std::vector<std::string> Names = Stack->SockPortToServices(80);
    ASSERT_FALSE(Names.empty());
    EXPECT_EQ("http", Names[0]);
}

TEST_P(StackTest, ByteOrderIsNetworkOrder)
{
    const uint16_t Short = Stack->SockHToNs(0x1234);
    // Looks at the bytes as they lie in memory, which is what goes out on the wire. On a
    // little-endian machine Short itself then has the value 0x3412.
    const unsigned char* ShortBytes = reinterpret_cast<const unsigned char*>(&Short);
    EXPECT_EQ(0x12, ShortBytes[0]);
    EXPECT_EQ(0x34, ShortBytes[1]);
    EXPECT_EQ(0x1234, Stack->SockNToHs(Short));
    const uint32_t Long = Stack->SockHToNl(0x01020304u);
    const unsigned char* LongBytes = reinterpret_cast<const unsigned char*>(&Long);
    EXPECT_EQ(1, LongBytes[0]);
    EXPECT_EQ(4, LongBytes[3]);
    EXPECT_EQ(0x01020304u, Stack->SockNToHl(Long));
}

TEST_P(StackTest, AddressTextConversions)
{
    struct TCase {
        const char* Text;
        uint8_t B[4];
    };
    // This conversion is lenient: parts are cut to eight bits (300 - 256 = 44, and -1 becomes
    // 255), hexadecimal is read and a leading blank passes. TIdSourceFilter::ParseNetwork refuses
    // such texts, so the two cannot replace each other.
    const TCase ToBytes[] = {
        {"10.0.0.1", {10, 0, 0, 1}},
        {"1.2.3.4.5", {1, 2, 3, 4}},     // a fifth part is ignored
        {"300.1.1.1", {44, 1, 1, 1}},    // low eight bits
        {"-1.0.0.0", {255, 0, 0, 0}},
        {"$7F.0.0.1", {127, 0, 0, 1}},
        {"0x7f.0.0.1", {127, 0, 0, 1}},
        {" 1.2.3.4", {1, 2, 3, 4}},
    };
    for (const TCase& Case : ToBytes) {
        TIdInAddr Addr = Stack->SockTextToAddr(Case.Text);
        EXPECT_EQ(0, std::memcmp(Case.B, Addr.b, 4)) << Case.Text;
    }
    // Refused are too few parts, an empty part, a blank at the end and letters that are no number.
    // A blank in front was accepted above.
    for (const char* Bad : {"1.2.3", "", "1..2.3", "1.2.3.4 ", "a.b.c.d"}) {
        EXPECT_THROW(Stack->SockTextToAddr(Bad), EConvertError) << Bad;
    }

    const TCase ToText[] = {
        {"10.0.0.1", {10, 0, 0, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"127.0.100.9", {127, 0, 100, 9}},
    };
    for (const TCase& Case : ToText) {
        TIdInAddr Addr;
        std::memcpy(Addr.b, Case.B, 4);
        EXPECT_EQ(Case.Text, Stack->SockAddrToText(Addr));
    }

    // Ready for the address record: first byte at the lowest address.
    uint32_t Value = Stack->ParseAddress("192.168.1.2");
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(&Value);
    // The first part must lie at the lowest address whatever the machine's byte order, so the
    // bytes are checked rather than the number.
    EXPECT_EQ(192, Bytes[0]);
    EXPECT_EQ(2, Bytes[3]);
}

TEST_P(StackTest, TheOptionsTheEngineSetsAreAccepted)
{
    TIdStackSocketHandle S = NewSocket();
    const int32_t On = 1;
    // Set before the bind, because address reuse is considered when the address is bound.
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, Id_SO_REUSEADDR, &On, sizeof(On)));
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_IPPROTO_TCP, Id_TCP_NODELAY, &On, sizeof(On)));
    EXPECT_EQ(0, Stack->SockBind(S, Id_PF_INET, "127.0.0.1", 0));
    EXPECT_EQ(0, Stack->SockListen(S, 5));
}

// IPv6 on loopback, with the same calls: both ends' texts, every byte value
// both ways, the end of data after a half-close, and a reset.
TEST_P(StackTestIPv6, EveryByteValueBothWaysThenAHalfClose)
{
    TIdStackSocketHandle C = Id_INVALID_SOCKET;
    TIdStackSocketHandle S = Id_INVALID_SOCKET;
    // NewPair6 reports trouble by a fatal failure, which by itself ends just the helper. The macro
    // ends the test as well, before the invalid handles are used.
    ASSERT_NO_FATAL_FAILURE(NewPair6(C, S));
    std::string All;
    for (int I = 0; I < 256; ++I) {
        All += static_cast<char>(I);
    }
    // 256 bytes fit the socket buffers, so one thread can send and then receive; the 16 KiB test
    // above uses a second thread.
    SendAll(C, All);
    EXPECT_EQ(All, ReceiveExactly(S, All.size()));
    SendAll(S, All);
    EXPECT_EQ(All, ReceiveExactly(C, All.size()));
    // The peer reads the end of data and can still answer.
    ASSERT_EQ(0, Stack->SockShutdown(C, Id_SD_SEND));
    char Byte = 0;
    EXPECT_EQ(0, Stack->SockRecv(S, &Byte, 1, 0));
    SendAll(S, "late");
    EXPECT_EQ("late", ReceiveExactly(C, 4));
}

TEST_P(StackTestIPv6, ACloseWithLingerZeroResetsThePeer)
{
    if (RunningUnderWine()) {
        GTEST_SKIP() << "wine does not pass a peer's reset on to a receive as 10054";
    }
    TIdStackSocketHandle C = Id_INVALID_SOCKET;
    TIdStackSocketHandle S = Id_INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(NewPair6(C, S));
    SendAll(C, "never read");
    // Linger switched on with zero seconds makes the close drop the connection with a reset
    // instead of ending it in order.
    const uint16_t Abort[2] = {1, 0};
    ASSERT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, 0x0080, Abort, sizeof(Abort)));
    Stack->SockCloseSocket(S);
    TIdSocketList Read{C};
    // A reset also makes the socket readable. The receive below then has to fail, whereas after an
    // orderly close it would return 0.
    ASSERT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
    char Byte = 0;
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockRecv(C, &Byte, 1, 0));
    EXPECT_EQ(Id_WSAECONNRESET, Stack->SockGetLastError());
}

TEST_P(StackTestIPv6, AnIPv4ClientOfADualStackListenerIsSeenAsIPv4)
{
    TIdStackSocketHandle L = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET6);
    Opened.push_back(L);
    const int32_t Off = 0;
    // Must come before the bind, and the value is set explicitly because systems differ in their
    // default. Where it cannot be switched off, there is nothing to test.
    if (Stack->SockSetSockOpt(L, Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, &Off, sizeof(Off)) != 0) {
        GTEST_SKIP() << GetParam().Name << ": IPv6 sockets cannot take IPv4 here";
    }
    // With the IPv6 family the empty address stands for every local one, and with the option off
    // that takes in IPv4 clients too.
    ASSERT_EQ(0, Stack->SockBind(L, Id_PF_INET6, "", 0));
    ASSERT_EQ(0, Stack->SockListen(L, 5));
    const int Port = LocalPort(L);
    TIdStackSocketHandle C = NewSocket();
    ASSERT_EQ(0, Stack->SockConnect(C, Id_PF_INET, "127.0.0.1", Port));
    std::string PeerIP;
    int PeerPort = 0;
    TIdStackSocketHandle S = Stack->SockAccept(L, PeerIP, PeerPort);
    ASSERT_NE(Id_INVALID_SOCKET, S);
    Opened.push_back(S);
    // On such a listener the system gives the peer as ::ffff:127.0.0.1. The stack has to turn that
    // into plain IPv4 text, the form in which the client's address is known elsewhere.
    EXPECT_EQ("127.0.0.1", PeerIP);
    int Family = 0;
    std::string IP;
    int LocalPortRead = 0;
    Stack->SockGetSockName(S, Family, IP, LocalPortRead);
    // Family and text must agree: the socket was accepted from an IPv6 listener, yet both say IPv4
    // for this connection.
    EXPECT_EQ(Id_PF_INET, Family);
    EXPECT_EQ("127.0.0.1", IP);
}
