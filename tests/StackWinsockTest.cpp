// The Windows Sockets stack: the shared suite, plus loading, starting, the
// socket-set conversions and the exclusive use of listening addresses.
#include "tests/StackTestSuite.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stack/IdException.h"
#include "stack/IdStackWinsock.h"
#include "stack/IdWinsock.h"
#include "tests/Wine.h"

// wine, unlike Windows, leaves a send blocked when another thread closes
// its socket (select, recv and accept do end).
INSTANTIATE_TEST_SUITE_P(Winsock, StackTest,
                         ::testing::Values(TStackFactory{"Winsock", [] { return TIdStack::CreatePlatformStack(); },
                                                         false, !RunningUnderWine()}),
                         StackFactoryName);
INSTANTIATE_TEST_SUITE_P(Winsock, StackTestIPv6,
                         ::testing::Values(TStackFactory{"Winsock", [] { return TIdStack::CreatePlatformStack(); },
                                                         false, !RunningUnderWine()}),
                         StackFactoryName);

namespace {

// Reaches the constructor that names another library or version.
class TStackWinsockProbe : public TIdStackWinsock {
public:
    TStackWinsockProbe(const char* ALibraryName, uint16_t AVersion) : TIdStackWinsock(ALibraryName, AVersion) {}
};

class StackWinsockLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These tests watch the library come and go; no other stack may
        // hold it meanwhile.
        ASSERT_EQ(nullptr, TheStack);
        ASSERT_EQ(nullptr, SocketLibraryHandle());
        WasLoaded = GetModuleHandleA("wsock32.dll") != nullptr;
    }

    // The stack let go of everything it loaded.
    void ExpectNothingLeftLoaded()
    {
        EXPECT_EQ(nullptr, SocketLibraryHandle());
        for (int I = 0; I < weEntryCount; ++I) {
            EXPECT_EQ(nullptr, WinsockEntry(static_cast<TWinsockEntry>(I))) << WinsockEntryNames[I];
        }
        if (!WasLoaded) {
            EXPECT_EQ(nullptr, GetModuleHandleA("wsock32.dll"));
        }
    }

    bool WasLoaded = false;
};

} // namespace

TEST_F(StackWinsockLoading, AMissingLibraryCannotBeLoaded)
{
    try {
        TStackWinsockProbe Stack("vadro-no-such-sockets.dll", 0x0101);
        FAIL() << "no exception";
    } catch (const EIdStackCanNotLoadWinsock& E) {
        EXPECT_EQ("vadro-no-such-sockets.dll could not be loaded.", E.Message());
    }
    ExpectNothingLeftLoaded();
}

TEST_F(StackWinsockLoading, ALibraryWithoutTheEntryPointsDoesNotStart)
{
    // Loads, but exports none of the names: nothing may be called.
    try {
        TStackWinsockProbe Stack("kernel32.dll", 0x0101);
        FAIL() << "no exception";
    } catch (const EIdStackInitializationFailed& E) {
        EXPECT_EQ("Winsock Initialization Error.", E.Message());
    }
    ExpectNothingLeftLoaded();
}

TEST_F(StackWinsockLoading, AStartUpTheLibraryRefusesLeavesNothingLoaded)
{
    // Version 0.0 is one no implementation agrees to.
    EXPECT_THROW(TStackWinsockProbe("wsock32.dll", 0x0000), EIdStackInitializationFailed);
    ExpectNothingLeftLoaded();
}

TEST_F(StackWinsockLoading, EveryEntryPointTheStackCallsResolves)
{
    {
        TIdStackWinsock Stack;
        EXPECT_NE(nullptr, SocketLibraryHandle());
        const TWinsockEntry Called[] = {
            weAccept,       weBind,          weCloseSocket,     weConnect,       weGetPeerName,   weGetSockName,
            weHToNl,        weHToNs,         weInetAddr,        weListen,        weNToHl,         weNToHs,
            weRecv,         weRecvFrom,      weSelect,          weSend,          weSendTo,        weSetSockOpt,
            weShutdown,     weSocket,        weGetHostByAddr,   weGetHostByName, weGetServByName, weGetServByPort,
            weGetHostName,  weWSAGetLastError, weWSAStartup,    weWSACleanup,    weWSACancelBlockingCall,
            weIoctlSocket,
        };
        for (TWinsockEntry Entry : Called) {
            EXPECT_NE(nullptr, WinsockEntry(Entry)) << WinsockEntryNames[Entry];
        }
        ASSERT_NE(nullptr, Stack.StackVersion);
        EXPECT_EQ("Winsock stack", Stack.StackVersion->StackTitle);
        EXPECT_EQ(0x0101, Stack.StackVersion->UsedVersion);
        EXPECT_GE(Stack.StackVersion->HighestVersion, 0x0101);
        EXPECT_FALSE(Stack.StackVersion->ImplDescription.empty());
    }
    ExpectNothingLeftLoaded();
}

TEST_F(StackWinsockLoading, LoadsAndUnloadsPairUp)
{
    auto First = std::make_unique<TIdStackWinsock>();
    auto Second = std::make_unique<TIdStackWinsock>();
    First.reset();
    // The library stays for the stack that is left.
    TIdStackSocketHandle S = Second->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
    EXPECT_EQ(0, Second->SockBind(S, Id_PF_INET, "127.0.0.1", 0));
    EXPECT_EQ(0, Second->SockCloseSocket(S));
    Second.reset();
    ExpectNothingLeftLoaded();
}

TEST(StackWinsockSets, ListsBecomeSetsOf64AtMost)
{
    fd_set Set;
    std::memset(&Set, 0, sizeof(Set));
    TIdSocketList List;
    for (int I = 0; I < 64; ++I) {
        List.push_back(100 + 4 * I);
    }
    FdSetFromList(&List, Set);
    ASSERT_EQ(64u, Set.fd_count);
    EXPECT_EQ(ToWinsockSocket(100), Set.fd_array[0]);
    EXPECT_EQ(ToWinsockSocket(100 + 4 * 63), Set.fd_array[63]);

    fd_set Untouched;
    std::memset(&Untouched, 0, sizeof(Untouched));
    FdSetFromList(nullptr, Untouched);
    EXPECT_EQ(0u, Untouched.fd_count);

    List.push_back(999);
    fd_set Other;
    std::memset(&Other, 0, sizeof(Other));
    try {
        FdSetFromList(&List, Other);
        FAIL() << "no exception";
    } catch (const EIdStackSetSizeExceeded& E) {
        EXPECT_EQ("Set Size Exceeded.", E.Message());
    }
}

TEST(StackWinsockSets, SetsRefillListsInTheirOrder)
{
    fd_set Set;
    std::memset(&Set, 0, sizeof(Set));
    Set.fd_count = 3;
    Set.fd_array[0] = ToWinsockSocket(12);
    Set.fd_array[1] = ToWinsockSocket(8);
    Set.fd_array[2] = ToWinsockSocket(-1);
    TIdSocketList List{1, 2, 3, 4, 5};
    ListFromFdSet(&List, Set);
    EXPECT_EQ((TIdSocketList{12, 8, -1}), List);
    ListFromFdSet(nullptr, Set); // an absent list is skipped
}

TEST(StackWinsockSets, TimeoutsBecomeTimeRecords)
{
    const struct {
        int Timeout;
        long Seconds;
        long Microseconds;
    } Cases[] = {
        {0, 0, 0}, {1, 0, 1000}, {999, 0, 999000}, {1000, 1, 0}, {1500, 1, 500000}, {2147483647, 2147483, 647000},
    };
    for (const auto& Case : Cases) {
        timeval Record{};
        const timeval* Result = SelectTimeout(Case.Timeout, Record);
        ASSERT_EQ(&Record, Result) << Case.Timeout;
        EXPECT_EQ(Case.Seconds, Record.tv_sec) << Case.Timeout;
        EXPECT_EQ(Case.Microseconds, Record.tv_usec) << Case.Timeout;
    }
    timeval Record{};
    EXPECT_EQ(nullptr, SelectTimeout(IdTimeoutInfinite, Record));
}

namespace {

// A stack of its own with the sockets it made, closed at the end.
class StackWinsockAddressUse : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (TIdStackSocketHandle S : Opened) {
            Stack.SockCloseSocket(S);
        }
    }

    TIdStackSocketHandle NewSocket()
    {
        TIdStackSocketHandle S = Stack.NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
        Opened.push_back(S);
        return S;
    }

    // Windows hands a closed socket's value to the next socket at once: a
    // socket closed here must not be closed again at the end.
    int Close(TIdStackSocketHandle S)
    {
        std::erase(Opened, S);
        return Stack.SockCloseSocket(S);
    }

    // What the server does with a binding: reuse, bind, listen. An empty
    // address is every local address, as the tool listens by default.
    TIdStackSocketHandle ServerListener(int APort, int& AResult, const std::string& AIP = "127.0.0.1")
    {
        TIdStackSocketHandle S = NewSocket();
        const int32_t On = 1;
        EXPECT_EQ(0, Stack.SockSetSockOpt(S, Id_SOL_SOCKET, Id_SO_REUSEADDR, &On, sizeof(On)));
        AResult = Stack.SockBind(S, Id_PF_INET, AIP, APort);
        if (AResult == 0) {
            AResult = Stack.SockListen(S, 5);
        }
        return S;
    }

    int PortOf(TIdStackSocketHandle S)
    {
        int Family = 0;
        int Port = 0;
        std::string IP;
        Stack.SockGetSockName(S, Family, IP, Port);
        return Port;
    }

    // The library's own reading of a Boolean socket-level option.
    bool OptionIsOn(TIdStackSocketHandle S, int AOption)
    {
        using TGetSockOptProc = int(WINAPI*)(SOCKET, int, int, char*, int*);
        auto GetSockOpt = WinsockProc<TGetSockOptProc>(weGetSockOpt);
        int Value = 0;
        int Length = sizeof(Value);
        EXPECT_EQ(0, GetSockOpt(ToWinsockSocket(S), Id_SOL_SOCKET, AOption, reinterpret_cast<char*>(&Value),
                                &Length))
            << "option " << AOption << ", error " << Stack.SockGetLastError();
        return Value != 0;
    }

    TIdStackWinsock Stack;
    std::vector<TIdStackSocketHandle> Opened;
};

} // namespace

TEST_F(StackWinsockAddressUse, ReuseSwitchedOnIsAskedAsExclusiveUse)
{
    const struct {
        const char* Name;
        unsigned char Value[4];
        int Length;
        bool Exclusive;
    } Cases[] = {
        {"32-bit 1", {1, 0, 0, 0}, 4, true},
        {"32-bit 256", {0, 1, 0, 0}, 4, true},
        {"one byte 1", {1, 0, 0, 0}, 1, true},
        {"32-bit 0", {0, 0, 0, 0}, 4, false},
    };
    for (const auto& Case : Cases) {
        TIdStackSocketHandle S = NewSocket();
        EXPECT_EQ(0, Stack.SockSetSockOpt(S, Id_SOL_SOCKET, Id_SO_REUSEADDR, Case.Value, Case.Length)) << Case.Name;
        EXPECT_EQ(Case.Exclusive, OptionIsOn(S, SO_EXCLUSIVEADDRUSE)) << Case.Name;
        EXPECT_FALSE(OptionIsOn(S, SO_REUSEADDR)) << Case.Name;
    }
}

TEST_F(StackWinsockAddressUse, ABindWithReuseOntoAListeningPortFailsWithAddressInUse)
{
    // The port's holder: another server (reuse asked for) or a socket that
    // asked for nothing, on loopback or on every address (empty text); the
    // second socket binds where the tool listens (every address) or on
    // loopback. Under wine a holder with exclusive use of every address
    // makes the second bind fail with 10013 instead, so it is left out.
    const struct {
        const char* HolderIP;
        bool HolderReuses;
        const char* IP;
    } Cases[] = {
        {"127.0.0.1", false, ""}, {"127.0.0.1", true, ""}, {"", false, ""},
        {"127.0.0.1", false, "127.0.0.1"}, {"127.0.0.1", true, "127.0.0.1"}, {"", false, "127.0.0.1"},
    };
    for (const auto& Case : Cases) {
        TIdStackSocketHandle Holder = NewSocket();
        const int32_t On = 1;
        if (Case.HolderReuses) {
            ASSERT_EQ(0, Stack.SockSetSockOpt(Holder, Id_SOL_SOCKET, Id_SO_REUSEADDR, &On, sizeof(On)));
        }
        ASSERT_EQ(0, Stack.SockBind(Holder, Id_PF_INET, Case.HolderIP, 0));
        ASSERT_EQ(0, Stack.SockListen(Holder, 5));
        const int Port = PortOf(Holder);

        int Result = 0;
        ServerListener(Port, Result, Case.IP);
        const int Error = Stack.SockGetLastError();
        EXPECT_EQ(Id_SOCKET_ERROR, Result) << Case.HolderIP << " " << Case.HolderReuses << " " << Case.IP;
        EXPECT_EQ(Id_WSAEADDRINUSE, Error) << Case.HolderIP << " " << Case.HolderReuses << " " << Case.IP;
        Close(Holder);
    }
}

TEST_F(StackWinsockAddressUse, AServerComesBackOnItsPortOverItsClosedConnections)
{
    // How the last connection ended before the server stopped: both sides
    // closed (the server's side first, so it waits in TIME_WAIT), or only
    // the server's side, the client not yet. The server listens on every
    // address, as the tool does.
    for (bool ClientClosed : {true, false}) {
        int Result = -1;
        TIdStackSocketHandle First = ServerListener(0, Result, "");
        ASSERT_EQ(0, Result);
        const int Port = PortOf(First);
        TIdStackSocketHandle Client = NewSocket();
        ASSERT_EQ(0, Stack.SockConnect(Client, Id_PF_INET, "127.0.0.1", Port));
        std::string IP;
        int PeerPort = 0;
        TIdStackSocketHandle Accepted = Stack.SockAccept(First, IP, PeerPort);
        ASSERT_NE(Id_INVALID_SOCKET, Accepted);
        ASSERT_EQ(0, Close(Accepted));
        // The client sees the end before it closes: the server's side is
        // then the one that closed first.
        TIdSocketList Read{Client};
        ASSERT_EQ(1, Stack.SockSelect(&Read, nullptr, nullptr, 10000));
        char Byte = 0;
        ASSERT_EQ(0, Stack.SockRecv(Client, &Byte, 1, 0));
        if (ClientClosed) {
            ASSERT_EQ(0, Close(Client));
        }
        ASSERT_EQ(0, Close(First));

        TIdStackSocketHandle Again = ServerListener(Port, Result, "");
        ASSERT_EQ(0, Result) << "client closed " << ClientClosed << ", error " << Stack.SockGetLastError();
        TIdStackSocketHandle Next = NewSocket();
        ASSERT_EQ(0, Stack.SockConnect(Next, Id_PF_INET, "127.0.0.1", Port));
        TIdStackSocketHandle NextAccepted = Stack.SockAccept(Again, IP, PeerPort);
        EXPECT_NE(Id_INVALID_SOCKET, NextAccepted);
        Opened.push_back(NextAccepted);
    }
}

namespace {

// The zone of a link-local text: a number, a name the system knows for one
// of its interfaces (as Linux takes them), or nothing.
struct TZoneCase {
    const char* Title;
    // Null: the name of one of the system's own interfaces.
    const char* Zone;
    bool Accepted;
    // For the system's interface: its index.
    unsigned long ScopeId;
};

class StackWinsockZones : public ::testing::TestWithParam<TZoneCase> {
protected:
    // The name and index of one of the system's interfaces, from its own
    // list; false when the system cannot say.
    static bool SystemInterface(std::string& AName, unsigned long& AIndex)
    {
        using TIndexToNameProc = char*(WINAPI*)(unsigned long, char*);
        const HMODULE Library = GetModuleHandleA(HelperLibraryName);
        auto IndexToName = Library != nullptr
                               ? reinterpret_cast<TIndexToNameProc>(
                                     reinterpret_cast<TWinsockProc>(GetProcAddress(Library, "if_indextoname")))
                               : nullptr;
        if (IndexToName == nullptr) {
            return false;
        }
        for (unsigned long Index = 1; Index <= 64; ++Index) {
            char Name[256] = {};
            if (IndexToName(Index, Name) != nullptr && Name[0] != '\0') {
                AName = Name;
                AIndex = Index;
                return true;
            }
        }
        return false;
    }

    // Loads the library and its helper.
    TIdStackWinsock Stack;
};

} // namespace

TEST_P(StackWinsockZones, BecomesTheScopeOfTheRecord)
{
    const TZoneCase& Case = GetParam();
    std::string Zone = Case.Zone != nullptr ? Case.Zone : "";
    unsigned long Expected = Case.ScopeId;
    if (Case.Zone == nullptr) {
        if (HelperEntry(heNameToIndex) == nullptr) {
            GTEST_SKIP() << "the system has no if_nametoindex in " << HelperLibraryName;
        }
        if (!SystemInterface(Zone, Expected)) {
            GTEST_SKIP() << "the system names none of its interfaces (if_indextoname)";
        }
    }
    unsigned long Scope = 12345;
    EXPECT_EQ(Case.Accepted, ZoneToScopeId(Zone, Scope)) << Zone;
    if (Case.Accepted) {
        EXPECT_EQ(Expected, Scope) << Zone;
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, StackWinsockZones,
                         ::testing::Values(TZoneCase{"Number", "12", true, 12},
                                           TZoneCase{"SystemInterfaceName", nullptr, true, 0},
                                           TZoneCase{"UnknownName", "vadro-no-such-interface", false, 0},
                                           TZoneCase{"Empty", "", true, 0}, TZoneCase{"Zero", "0", false, 0},
                                           TZoneCase{"Negative", "-3", false, 0}),
                         [](const ::testing::TestParamInfo<TZoneCase>& AInfo) { return AInfo.param.Title; });

TEST(StackWinsockZone, AnUnknownZoneFailsTheBindWithInvalidArgumentBeforeAnyCall)
{
    TIdStackWinsock Stack;
    if (!Stack.SockHasIPv6()) {
        GTEST_SKIP() << "no IPv6 socket can be made here";
    }
    TIdStackSocketHandle S = Stack.SockCreateSocket(Id_PF_INET6, Id_SOCK_STREAM, Id_IPPROTO_IP);
    ASSERT_NE(Id_INVALID_SOCKET, S);
    EXPECT_EQ(Id_SOCKET_ERROR, Stack.SockBind(S, Id_PF_INET6, "::1%vadro-no-such-interface", 0));
    EXPECT_EQ(Id_WSAEINVAL, Stack.SockGetLastError());
    // Nothing was bound: the socket still takes an address.
    EXPECT_EQ(0, Stack.SockBind(S, Id_PF_INET6, "::1", 0));
    EXPECT_EQ(0, Stack.SockCloseSocket(S));
}
