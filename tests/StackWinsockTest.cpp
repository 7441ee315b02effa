// The Windows Sockets stack: the shared suite, plus loading, starting and
// the socket-set conversions.
#include "tests/StackTestSuite.h"

#include <cstring>
#include <memory>

#include "stack/IdException.h"
#include "stack/IdStackWinsock.h"
#include "stack/IdWinsock.h"

namespace {

// wine, unlike Windows, leaves a send blocked when another thread closes
// its socket (select, recv and accept do end).
bool RunningUnderWine()
{
    HMODULE Ntdll = GetModuleHandleA("ntdll.dll");
    return Ntdll != nullptr && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Winsock, StackTest,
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
