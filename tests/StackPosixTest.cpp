// The POSIX stack: the shared suite, plus what only this stack has to get
// right (error translation, the handle table, signals).
#include "tests/StackTestSuite.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "server/IdPipePool.h"
#include "stack/IdComponent.h"
#include "stack/IdException.h"
#include "stack/IdStackPosix.h"
#include "tests/ServerTestSupportPosix.h"

// Runs the tests that tests/StackTest.cpp defines on StackTest against this stack. The lambda
// makes a new stack object on each call, and the last argument tells GoogleTest how to name the
// parameter in the test names.
INSTANTIATE_TEST_SUITE_P(Posix, StackTest,
                         ::testing::Values(TStackFactory{"Posix", [] { return new TIdStackPosix(); }, true, true}),
                         StackFactoryName);
// GoogleTest instantiates per fixture, so the tests written on StackTestIPv6 need this line of
// their own; the one above does not run them.
INSTANTIATE_TEST_SUITE_P(Posix, StackTestIPv6,
                         ::testing::Values(TStackFactory{"Posix", [] { return new TIdStackPosix(); }, true, true}),
                         StackFactoryName);

namespace {

using namespace std::chrono_literals;

// Borrows the helpers of the shared fixture for tests run through TEST_F. Those have no parameter,
// so SetUp makes the stack directly, and a test or helper used here must not call GetParam().
class StackPosixTest : public StackTest {
protected:
    void SetUp() override { Stack.reset(new TIdStackPosix()); }
};

} // namespace

// Several errno values share one number, so the translation cannot be reversed: EPIPE and
// ESHUTDOWN both give 10058, EBADF and ENOTSOCK both 10038. Tests below that provoke a broken pipe
// therefore look for Id_WSAESHUTDOWN.
TEST(StackPosixErrors, ErrnoValuesBecomeWindowsSocketsNumbers)
{
    const struct {
        int Errno;
        int Code;
    } Cases[] = {
        {ECONNREFUSED, 10061}, {ECONNRESET, 10054},   {ECONNABORTED, 10053}, {EADDRINUSE, 10048},
        {EPIPE, 10058},        {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065}, {EMFILE, 10024},       {ENFILE, 10024},       {EBADF, 10038},
        {ENOTSOCK, 10038},     {EINVAL, 10022},       {ENOBUFS, 10055},      {ENOMEM, 10055},
        {EAGAIN, 10035},       {EINPROGRESS, 10036},  {EADDRNOTAVAIL, 10049}, {ENOTCONN, 10057},
        {EISCONN, 10056},      {EACCES, 10013},       {EAFNOSUPPORT, 10047}, {EALREADY, 10037},
        {EMSGSIZE, 10040},     {ENOPROTOOPT, 10042},  {EOPNOTSUPP, 10045},   {ENETDOWN, 10050},
        {EHOSTDOWN, 10064},    {EINTR, 10004},        {EFAULT, 10014},       {EPROTONOSUPPORT, 10043},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(Case.Code, TIdStackPosix::ErrorFromErrno(Case.Errno)) << Case.Errno;
    }
    // Nothing unknown passes as success or as a number from the table.
    EXPECT_EQ(Id_WSASYSCALLFAILURE, TIdStackPosix::ErrorFromErrno(EDOM));
}

TEST(StackPosixErrors, LookUpFailuresBecomeLookUpNumbers)
{
    EXPECT_EQ(11001, TIdStackPosix::ErrorFromAddrInfo(EAI_NONAME, 0));
    EXPECT_EQ(11002, TIdStackPosix::ErrorFromAddrInfo(EAI_AGAIN, 0));
    EXPECT_EQ(11003, TIdStackPosix::ErrorFromAddrInfo(EAI_FAIL, 0));
    EXPECT_EQ(11004, TIdStackPosix::ErrorFromAddrInfo(EAI_NODATA, 0));
    EXPECT_EQ(10055, TIdStackPosix::ErrorFromAddrInfo(EAI_MEMORY, 0));
    // EAI_SYSTEM means that the cause is in errno, so the second argument decides here: ETIMEDOUT
    // gives 10060, the same number as in the table above.
    EXPECT_EQ(10060, TIdStackPosix::ErrorFromAddrInfo(EAI_SYSTEM, ETIMEDOUT));
}

TEST(StackPosixSetUp, PlatformStackIsThePosixStackAndRaisesTheDescriptorLimit)
{
    std::unique_ptr<TIdStack> Stack(TIdStack::CreatePlatformStack());
    EXPECT_NE(nullptr, dynamic_cast<TIdStackPosix*>(Stack.get()));
    rlimit Limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &Limit));
    // The soft limit is the one that stops new descriptors, and a process may raise it up to the
    // hard limit without privileges. Equal values show that creating the stack left no room
    // unused.
    EXPECT_EQ(Limit.rlim_max, Limit.rlim_cur);
    ASSERT_NE(nullptr, Stack->StackVersion);
    EXPECT_GT(Stack->StackVersion->MaxSocketCount, 0);
}

TEST_F(StackPosixTest, SocketsAreNotInheritedByStartedPrograms)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    for (TIdStackSocketHandle H : {C, S}) {
        int Fd = TIdStackPosix::DescriptorOf(H);
        ASSERT_GE(Fd, 0);
        // Both ends are checked because a descriptor that accept returns does not take the
        // close-on-exec flag over from its listener.
        EXPECT_NE(0, fcntl(Fd, F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(StackPosixTest, AStaleValueNeverNamesALaterSocket)
{
    TIdStackSocketHandle Old = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_EQ(0, Stack->SockCloseSocket(Old));
    // Enough sockets that freed slots, the old one among them, come back.
    std::set<TIdStackSocketHandle> Live;
    for (int I = 0; I < 4000; ++I) {
        TIdStackSocketHandle S = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
        // The system hands out freed descriptor numbers again, so a handle that was just the
        // descriptor would soon equal Old. The handle has to differ even when its slot or
        // descriptor is the same.
        ASSERT_NE(Old, S);
        // One socket in three stays open, 1334 of the 4000, and the others free their slots at
        // once. That mixes reused and new slots, and it needs more descriptors than a soft limit
        // of 1024 allows.
        if (I % 3 == 0) {
            // Live holds handles of sockets still open, so a failed insert would mean that two
            // open sockets share one value.
            EXPECT_TRUE(Live.insert(S).second);
            Opened.push_back(S);
        } else {
            Stack->SockCloseSocket(S);
        }
    }
    char Byte;
    // The stale handle must fail as a non-socket although thousands of sockets came after it. Were
    // it to reach one of them, this would read a stranger's data or block.
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockRecv(Old, &Byte, 1, 0));
    EXPECT_EQ(Id_WSAENOTSOCK, Stack->SockGetLastError());
    for (TIdStackSocketHandle S : Live) {
        EXPECT_GE(TIdStackPosix::DescriptorOf(S), 0);
    }
}

// The next connection in a mapper's connect order looks at this while its
// predecessor's connect may hold the socket's lock: it must say "not yet"
// until the call has returned, whatever its outcome, and never block.
TEST_F(StackPosixTest, AConnectIsIssuedOnceItsCallHasReturned)
{
    int Port = 0;
    NewListener(Port);
    // A port with nothing listening: the connect is refused.
    TIdStackSocketHandle Bound = NewSocket();
    ASSERT_EQ(0, Stack->SockBind(Bound, Id_PF_INET, "127.0.0.1", 0));
    const int Refusing = LocalPort(Bound);

    const struct {
        const char* Case;
        int Port;
        int Result;
    } Cases[] = {{"answered", Port, 0}, {"refused", Refusing, Id_SOCKET_ERROR}};
    for (const auto& C : Cases) {
        TIdStackSocketHandle S = NewSocket();
        EXPECT_FALSE(Stack->SockConnectIssued(S)) << C.Case << ": before the connect";
        EXPECT_EQ(C.Result, Stack->SockConnect(S, Id_PF_INET, "127.0.0.1", C.Port)) << C.Case;
        EXPECT_TRUE(Stack->SockConnectIssued(S)) << C.Case << ": after the connect";
    }

    // A closed socket can no longer hold anyone up; and a later socket in
    // its slot starts afresh, however many sockets came and went.
    TIdStackSocketHandle Old = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_EQ(0, Stack->SockConnect(Old, Id_PF_INET, "127.0.0.1", Port));
    ASSERT_EQ(0, Stack->SockCloseSocket(Old));
    EXPECT_TRUE(Stack->SockConnectIssued(Old));
    for (int I = 0; I < 3000; ++I) {
        TIdStackSocketHandle S = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
        const bool Issued = Stack->SockConnectIssued(S);
        Stack->SockCloseSocket(S);
        ASSERT_FALSE(Issued) << "socket " << I;
    }
}

TEST_F(StackPosixTest, ClosingWithWaitersLeaksNoDescriptor)
{
    // Counted before the first pair exists, so a descriptor left behind in one of the 50 rounds
    // shows in the comparison at the end.
    const int Before = DescriptorCount();
    for (int Round = 0; Round < 50; ++Round) {
        TIdStackSocketHandle C;
        TIdStackSocketHandle S;
        NewPair(C, S);
        std::atomic<int> Left{2};
        std::thread Waiter([&] {
            TIdSocketList Read{C};
            Stack->SockSelect(&Read, nullptr, nullptr, 10000);
            --Left;
        });
        std::thread Reader([&] {
            char Byte;
            Stack->SockRecv(C, &Byte, 1, 0);
            --Left;
        });
        // Gives both threads time to block on C. Should the close come first after all, their
        // calls fail instead, which this test accepts: it checks that they end, not what they
        // return.
        std::this_thread::sleep_for(5ms);
        // C is closed while one thread waits on it and another receives from it. The handle must
        // stop resolving, and the descriptor must still be released once both are out; a close
        // that forgot it would raise the count.
        Stack->SockCloseSocket(C);
        Stack->SockCloseSocket(S);
        Waiter.join();
        Reader.join();
        EXPECT_EQ(0, Left.load());
        EXPECT_EQ(-1, TIdStackPosix::DescriptorOf(C));
    }
    // Sockets still listed must be closed before the count, or they would look like leaks.
    // Clearing the list afterwards leaves no closed handles in it.
    for (TIdStackSocketHandle H : Opened) {
        Stack->SockCloseSocket(H);
    }
    Opened.clear();
    EXPECT_EQ(Before, DescriptorCount());
}

TEST_F(StackPosixTest, ASendToAResetConnectionFailsWithoutKillingTheProcess)
{
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);
    SendAll(C, "unread");
    // Closing with unread data resets the connection.
    TIdSocketList Read{S};
    // Waits until the bytes have reached S. Closed earlier, S would have nothing unread, and the
    // close would not be sure to reset the connection.
    ASSERT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
    Stack->SockCloseSocket(S);
    const std::string Chunk(4096, 'p');
    int Result = 0;
    // The first sends may still succeed because the reset takes a moment to come back. The loop
    // retries with 1 ms pauses and gives up after 1000 rounds.
    for (int I = 0; I < 1000 && Result >= 0; ++I) {
        Result = Stack->SockSend(C, Chunk.data(), static_cast<int>(Chunk.size()), 0);
        if (Result >= 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(Id_SOCKET_ERROR, Result);
    const int Code = Stack->SockGetLastError();
    // The system reports the reset once and a broken pipe after that, so either code is right.
    // Reaching this line also shows that the SIGPIPE of a broken pipe did not end the process.
    EXPECT_TRUE(Code == Id_WSAECONNRESET || Code == Id_WSAESHUTDOWN) << Code;
}

namespace {

// The empty body is needed: SIGUSR1's default action would end the process, and an ignored signal
// would not interrupt a blocked call.
void IgnoreSignal(int) {}

// A handler without automatic restart, so that blocked calls see EINTR.
class TInterruptingSignal {
public:
    TInterruptingSignal()
    {
        struct sigaction Action {};
        Action.sa_handler = &IgnoreSignal;
        sigemptyset(&Action.sa_mask);
        // Leaving out SA_RESTART makes the system return EINTR from a blocked receive instead of
        // resuming it unseen, so the stack itself has to repeat the call.
        Action.sa_flags = 0;
        sigaction(SIGUSR1, &Action, &FOld);
    }
    ~TInterruptingSignal() { sigaction(SIGUSR1, &FOld, nullptr); }

private:
    struct sigaction FOld {};
};

} // namespace

TEST_F(StackPosixTest, SignalsDoNotEndWaitsOrReceives)
{
    // Declared first and so destroyed last: the handler stays in place until the threads below
    // have been joined.
    TInterruptingSignal Signal;
    TIdStackSocketHandle C;
    TIdStackSocketHandle S;
    NewPair(C, S);

    std::atomic<bool> Done{false};
    int SelectResult = 0;
    int RecvResult = 0;
    pthread_t Target{};
    std::atomic<bool> Started{false};
    std::thread Waiter([&] {
        // Target is a plain variable, so it must be set before Started. The main thread reads it
        // after seeing the atomic flag set, and that order makes the value visible to it.
        Target = pthread_self();
        Started = true;
        TIdSocketList Read{S};
        SelectResult = Stack->SockSelect(&Read, nullptr, nullptr, IdTimeoutInfinite);
        char Buffer[2];
        RecvResult = Stack->SockRecv(S, Buffer, 2, 0);
        Done = true;
    });
    while (!Started.load()) {
        std::this_thread::sleep_for(1ms);
    }
    auto Interrupt = [&] {
        for (int I = 0; I < 5; ++I) {
            std::this_thread::sleep_for(20ms);
            // Needs a thread that has not been joined, so each phase calls Interrupt before its
            // join. Five signals 20 ms apart cover about 100 ms of the blocked call.
            pthread_kill(Target, SIGUSR1);
        }
    };
    Interrupt(); // during the wait
    SendAll(C, "a");
    // The receive that follows asks for two bytes and gets what is there.
    for (int I = 0; I < 1000 && !Done.load(); ++I) {
        std::this_thread::sleep_for(10ms);
    }
    Waiter.join();
    EXPECT_EQ(1, SelectResult);
    EXPECT_EQ(1, RecvResult);

    // A blocked receive, interrupted, goes on waiting for data.
    Done = false;
    Started = false;
    std::thread Reader([&] {
        Target = pthread_self();
        Started = true;
        char Byte;
        RecvResult = Stack->SockRecv(S, &Byte, 1, 0);
        Done = true;
    });
    while (!Started.load()) {
        std::this_thread::sleep_for(1ms);
    }
    Interrupt();
    // Checked before the byte is sent: a receive that gave up on a signal would have set Done by
    // now.
    EXPECT_FALSE(Done.load());
    SendAll(C, "b");
    Reader.join();
    EXPECT_EQ(1, RecvResult);

    // A timed wait, interrupted, still runs its time out.
    Started = false;
    std::thread Timed([&] {
        Target = pthread_self();
        Started = true;
        TIdSocketList Read{S};
        SelectResult = Stack->SockSelect(&Read, nullptr, nullptr, 300);
    });
    while (!Started.load()) {
        std::this_thread::sleep_for(1ms);
    }
    Interrupt();
    Timed.join();
    // The signals arrive in roughly the first 100 ms of a 300 ms wait. Zero means that the wait
    // timed out; one ended by a signal would give an error instead.
    EXPECT_EQ(0, SelectResult);
}

TEST_F(StackPosixTest, ThousandsOfConnectionsFit)
{
    std::vector<std::pair<TIdStackSocketHandle, TIdStackSocketHandle>> Pairs;
    // 1500 pairs are 3000 open sockets, so descriptor numbers go well past 1024, the usual size of
    // an fd_set. A wait that put descriptors into one could not serve the last pairs.
    for (int I = 0; I < 1500; ++I) {
        TIdStackSocketHandle C;
        TIdStackSocketHandle S;
        NewPair(C, S);
        // A fatal assertion inside NewPair returns from NewPair alone, so without this check the
        // loop would go on with unusable handles.
        if (HasFatalFailure()) {
            return;
        }
        Pairs.emplace_back(C, S);
    }
    // The first and the last still carry data.
    for (auto [C, S] : {Pairs.front(), Pairs.back()}) {
        SendAll(C, "k");
        EXPECT_EQ("k", ReceiveExactly(S, 1));
    }
}

// The stack's connects to a loopback address and its accepts from one get a
// congestion control that does not pace; a plain socket keeps its own. Each
// socket is given another one first, so that the system's default being reno
// proves nothing.
TEST_F(StackPosixTest, ConnectionsOverLoopbackAreNotPaced)
{
    auto Congestion = [](int AFd) {
        char Name[32] = {};
        socklen_t Length = sizeof(Name);
        EXPECT_EQ(0, getsockopt(AFd, IPPROTO_TCP, TCP_CONGESTION, Name, &Length));
        return std::string(Name, strnlen(Name, sizeof(Name)));
    };
    auto NotReno = [](int AFd) {
        for (const char* Name : {"cubic", "bbr"}) {
            if (setsockopt(AFd, IPPROTO_TCP, TCP_CONGESTION, Name, strlen(Name)) == 0) {
                return true;
            }
        }
        return false;
    };
    // Over IPv4, both ends made by the stack.
    int Port = 0;
    TIdStackSocketHandle L4 = NewListener(Port);
    TIdStackSocketHandle C = NewSocket();
    if (!NotReno(TIdStackPosix::DescriptorOf(L4)) || !NotReno(TIdStackPosix::DescriptorOf(C))) {
        GTEST_SKIP() << "no congestion control but reno may be chosen here";
    }
    ASSERT_EQ(0, Stack->SockConnect(C, Id_PF_INET, "127.0.0.1", Port));
    std::string IP;
    int PeerPort = 0;
    const TIdStackSocketHandle S = Stack->SockAccept(L4, IP, PeerPort);
    ASSERT_NE(Id_INVALID_SOCKET, S);
    Opened.push_back(S);
    EXPECT_EQ("reno", Congestion(TIdStackPosix::DescriptorOf(C)));
    EXPECT_EQ("reno", Congestion(TIdStackPosix::DescriptorOf(S)));

    // Accepted on a socket of both families: an IPv4 client arrives mapped.
    TIdStackSocketHandle L = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET6);
    Opened.push_back(L);
    ASSERT_EQ(0, Stack->SockBind(L, Id_PF_INET6, "::", 0));
    ASSERT_EQ(0, Stack->SockListen(L, 5));
    ASSERT_TRUE(NotReno(TIdStackPosix::DescriptorOf(L)));
    Port = LocalPort(L);
    sockaddr_in V4 = LoopbackAddress(Port);
    sockaddr_in6 V6{};
    V6.sin6_family = AF_INET6;
    V6.sin6_addr = in6addr_loopback;
    V6.sin6_port = htons(static_cast<uint16_t>(Port));
    const std::pair<int, const sockaddr*> Clients[] = {{AF_INET, reinterpret_cast<const sockaddr*>(&V4)},
                                                       {AF_INET6, reinterpret_cast<const sockaddr*>(&V6)}};
    for (const auto& [Family, Address] : Clients) {
        const int Raw = socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(Raw, 0);
        ASSERT_TRUE(NotReno(Raw));
        const std::string OwnChoice = Congestion(Raw);
        ASSERT_EQ(0, connect(Raw, Address, Family == AF_INET ? sizeof(V4) : sizeof(V6)));
        const TIdStackSocketHandle A = Stack->SockAccept(L, IP, PeerPort);
        ASSERT_NE(Id_INVALID_SOCKET, A);
        Opened.push_back(A);
        EXPECT_EQ("reno", Congestion(TIdStackPosix::DescriptorOf(A))) << IP;
        EXPECT_EQ(OwnChoice, Congestion(Raw)) << "a socket the stack did not make changed";
        close(Raw);
    }
}

TEST_F(StackPosixTest, WindowsSocketsOptionsMapOntoTheSystemsOwn)
{
    TIdStackSocketHandle S = NewSocket();
    const int Fd = TIdStackPosix::DescriptorOf(S);
    // Asks the system directly through the descriptor, so the check does not depend on the stack's
    // own view of its options.
    auto IntOption = [&](int ALevel, int AName) {
        int Value = -1;
        socklen_t Length = sizeof(Value);
        getsockopt(Fd, ALevel, AName, &Value, &Length);
        return Value;
    };
    const int32_t On = 1;
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, Id_SO_REUSEADDR, &On, 4));
    EXPECT_NE(0, IntOption(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_IPPROTO_TCP, Id_TCP_NODELAY, &On, 4));
    EXPECT_NE(0, IntOption(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, 0x0008, &On, 4)); // keep-alive
    EXPECT_NE(0, IntOption(SOL_SOCKET, SO_KEEPALIVE));

    // Linger: two 16-bit fields on Windows, two ints here.
    const uint16_t Linger[2] = {1, 7};
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, 0x0080, Linger, 4));
    linger Got{};
    socklen_t Length = sizeof(Got);
    getsockopt(Fd, SOL_SOCKET, SO_LINGER, &Got, &Length);
    EXPECT_NE(0, Got.l_onoff);
    EXPECT_EQ(7, Got.l_linger);

    // Receive time-out: milliseconds on Windows, a time record here.
    const int32_t Ms = 1500;
    EXPECT_EQ(0, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, 0x1006, &Ms, 4));
    timeval Time{};
    Length = sizeof(Time);
    getsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Time, &Length);
    // 1500 ms has to be split into 1 s and 500000 microseconds, since tv_usec must stay below one
    // million.
    EXPECT_EQ(1, Time.tv_sec);
    EXPECT_EQ(500000, Time.tv_usec);

    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, 0x7777, &On, 4));
    EXPECT_EQ(Id_WSAENOPROTOOPT, Stack->SockGetLastError());
    // Two bytes are too few for a 32-bit option, and the call must report that as a bad buffer.
    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSetSockOpt(S, Id_SOL_SOCKET, Id_SO_REUSEADDR, &On, 2));
    EXPECT_EQ(Id_WSAEFAULT, Stack->SockGetLastError());
}

// Bytes go socket to pipe to socket untouched; an empty socket is "not
// ready", not a failure; and a move onto a connection whose peer is gone
// fails without the SIGPIPE that would end the process.
TEST_F(StackPosixTest, SpliceMovesBytesThroughAPipeAndAGonePeerRaisesNoSignal)
{
    ASSERT_TRUE(Stack->SockCanSplice());
    // Restores the default action, under which SIGPIPE ends the process, so that an ignored signal
    // cannot hide a failure here. The destructor puts the old handler back even when an ASSERT
    // leaves the test early.
    struct TDefaultPipeSignal {
        TDefaultPipeSignal() { Old = ::signal(SIGPIPE, SIG_DFL); }
        ~TDefaultPipeSignal() { ::signal(SIGPIPE, Old); }
        void (*Old)(int);
    } DefaultPipeSignal;
    // The bytes travel InC to InS, through the pipe, then OutC to OutS. The two sockets that touch
    // the pipe are set non-blocking, so a move with nothing to do returns an error instead of
    // waiting.
    TIdStackSocketHandle InC, InS, OutC, OutS;
    NewPair(InC, InS);
    NewPair(OutC, OutS);
    ASSERT_EQ(0, Stack->SockSetNonBlocking(InS, true));
    ASSERT_EQ(0, Stack->SockSetNonBlocking(OutC, true));
    TIdPipe Pipe;
    ASSERT_EQ(0, Stack->SockPipeCreate(64 * 1024, Pipe));
    ASSERT_TRUE(Pipe.IsOpen());

    EXPECT_EQ(Id_SOCKET_ERROR, Stack->SockSpliceIn(InS, Pipe, 4096));
    EXPECT_EQ(Id_WSAEWOULDBLOCK, Stack->SockGetLastError());

    std::string Sent(256 * 40, '\0');
    for (size_t I = 0; I < Sent.size(); ++I) {
        Sent[I] = static_cast<char>(I);
    }
    SendAll(InC, Sent);
    int Piped = 0;
    for (int Round = 0; Round < 1000 && Piped < static_cast<int>(Sent.size()); ++Round) {
        TIdSocketList Read{InS};
        ASSERT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
        // A move may bring part of the data, so each round asks for what is still to come. The
        // 10240 bytes fit the 64 KiB pipe, which lets it be filled completely before it is
        // emptied.
        const int N = Stack->SockSpliceIn(InS, Pipe, static_cast<int>(Sent.size()) - Piped);
        ASSERT_GT(N, 0) << "error " << Stack->SockGetLastError();
        Piped += N;
    }
    ASSERT_EQ(static_cast<int>(Sent.size()), Piped);
    for (int Out = 0, Round = 0; Out < Piped && Round < 1000; ++Round) {
        const int N = Stack->SockSpliceOut(Pipe, OutC, Piped - Out);
        ASSERT_GT(N, 0) << "error " << Stack->SockGetLastError();
        Out += N;
    }
    EXPECT_EQ(Sent, ReceiveExactly(OutS, Sent.size()));

    ASSERT_EQ(0, Stack->SockShutdown(InC, Id_SD_SEND));
    TIdSocketList Read{InS};
    ASSERT_EQ(1, Stack->SockSelect(&Read, nullptr, nullptr, 10000));
    // Zero is the end of data after the half-close, and must be told apart from the empty but open
    // socket above, which failed with Id_WSAEWOULDBLOCK.
    EXPECT_EQ(0, Stack->SockSpliceIn(InS, Pipe, 4096));

    // Unread bytes make the close a reset; the first move after it fails
    // with the reset, the later ones with a broken pipe (SIGPIPE).
    SendAll(OutC, "unread");
    TIdSocketList Unread{OutS};
    ASSERT_EQ(1, Stack->SockSelect(&Unread, nullptr, nullptr, 10000));
    Stack->SockCloseSocket(OutS);
    int Failures = 0;
    for (int Round = 0; Round < 1000 && Failures < 4; ++Round) {
        // Puts one byte straight into the pipe, so that the move out has something to carry and a
        // failure comes from the socket.
        ASSERT_EQ(1, ::write(Pipe.WriteEnd, "p", 1));
        const int N = Stack->SockSpliceOut(Pipe, OutC, 1);
        if (N == Id_SOCKET_ERROR) {
            const int Code = Stack->SockGetLastError();
            EXPECT_TRUE(Code == Id_WSAECONNRESET || Code == Id_WSAESHUTDOWN) << Code;
            ++Failures;
            char Byte;
            // A failed move leaves its byte in the pipe. Taking it out again starts the next round
            // with an empty pipe.
            ASSERT_EQ(1, ::read(Pipe.ReadEnd, &Byte, 1));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(4, Failures);
    // A signal that was blocked during the move would not have ended the process, but would stay
    // pending and strike once unblocked. Looking at the pending set catches that case.
    sigset_t Pending;
    sigpending(&Pending);
    EXPECT_FALSE(sigismember(&Pending, SIGPIPE)) << "a SIGPIPE was left pending";
    Stack->SockPipeClose(Pipe);
    EXPECT_FALSE(Pipe.IsOpen());
}

// A pipe that cannot have the size asked for is not made: one of the
// default size would move a few KiB per splice. The pool then lends none,
// so the relay copies. A size the system grants is there in full.
TEST(PipePool, APipeRefusedItsSizeIsNotMadeAndNothingIsLent)
{
    // TheStack is used directly below and needs a living component. It is made before the first
    // count, so descriptors it may hold are in both counts.
    TIdComponent KeepsTheStack(nullptr);
    const int Before = DescriptorCount();
    TIdPipe Pipe;
    ASSERT_EQ(0, TheStack->SockPipeCreate(256 * 1024, Pipe));
    EXPECT_GE(::fcntl(Pipe.WriteEnd, F_GETPIPE_SZ), 256 * 1024);
    TheStack->SockPipeClose(Pipe);

    // Past the system's largest pipe (and more than it could allocate).
    constexpr int Refused = 1 << 30;
    EXPECT_EQ(Id_SOCKET_ERROR, TheStack->SockPipeCreate(Refused, Pipe));
    EXPECT_FALSE(Pipe.IsOpen());
    {
        TIdPipePool Pool(4, Refused);
        EXPECT_FALSE(Pool.Borrow(Pipe));
        EXPECT_FALSE(Pipe.IsOpen());
        // A refused pipe is not counted as made.
        EXPECT_EQ(0, Pool.Made());
    }
    // A pipe has to exist before its size can be set, so a refused size must still close both
    // ends; otherwise the count would be higher here.
    EXPECT_EQ(Before, DescriptorCount());
}

TEST(PipePool, LendsUpToItsCapacityAndKeepsOnlyEmptyPipes)
{
    TIdComponent KeepsTheStack(nullptr);
    const int Before = DescriptorCount();
    {
        TIdPipePool Pool(2, 64 * 1024);
        TIdPipe A, B, C;
        ASSERT_TRUE(Pool.Borrow(A));
        ASSERT_TRUE(Pool.Borrow(B));
        EXPECT_FALSE(Pool.Borrow(C));
        EXPECT_FALSE(C.IsOpen());
        EXPECT_EQ(2, Pool.Made());

        // GiveBack resets the caller's pipe, so this copy keeps the descriptor numbers for the
        // comparison below.
        const TIdPipe WasA = A;
        Pool.GiveBack(A, true);
        EXPECT_FALSE(A.IsOpen());
        ASSERT_TRUE(Pool.Borrow(C));
        // The same descriptor shows that the empty pipe was lent again rather than replaced, and
        // Made stays at 2.
        EXPECT_EQ(WasA.ReadEnd, C.ReadEnd);
        EXPECT_EQ(2, Pool.Made());

        // Bytes left in a pipe belong to the pair that left them.
        ASSERT_EQ(1, ::write(B.WriteEnd, "x", 1));
        const TIdPipe WasB = B;
        Pool.GiveBack(B, false);
        EXPECT_FALSE(B.IsOpen());
        // fcntl fails on a closed descriptor, so these two checks show that both ends of the pipe
        // with leftover bytes are gone.
        EXPECT_EQ(-1, ::fcntl(WasB.ReadEnd, F_GETFD));
        EXPECT_EQ(-1, ::fcntl(WasB.WriteEnd, F_GETFD));
        ASSERT_TRUE(Pool.Borrow(B));
        // Made counts pipes created, not pipes alive: the closed one freed its place, so the pool
        // of two makes a third.
        EXPECT_EQ(3, Pool.Made());
        char Byte;
        // An empty pipe whose writer is open would block a blocking read. EAGAIN shows that the
        // new pipe holds no bytes and that its read end is non-blocking.
        EXPECT_EQ(-1, ::read(B.ReadEnd, &Byte, 1));
        EXPECT_EQ(EAGAIN, errno);
        // Both pipes go back before the pool leaves its scope, so its end must close them for the
        // count below to match.
        Pool.GiveBack(B, true);
        Pool.GiveBack(C, true);
    }
    EXPECT_EQ(Before, DescriptorCount());
}

// The last holder of the pool may be a peer thread that outlives its server
// and every other component: the pool alone keeps what closing its pipes
// needs.
TEST(PipePool, WorksAndClosesItsPipesWithNoOtherComponentAlive)
{
    ASSERT_EQ(LiveComponentCount(), 0);
    const int Before = DescriptorCount();
    {
        TIdPipePool Pool(1, 64 * 1024);
        TIdPipe Pipe;
        ASSERT_TRUE(Pool.Borrow(Pipe));
        Pool.GiveBack(Pipe, true);
    }
    EXPECT_EQ(LiveComponentCount(), 0);
    EXPECT_EQ(Before, DescriptorCount());
}
