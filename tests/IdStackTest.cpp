// The routines every stack shares: result checks, messages, resolution
// shortcuts and the dotted-address test. A scripted stack shows which
// operating-system operations they call.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/Exception.h"
#include "stack/IdException.h"
#include "stack/IdStack.h"
#include "tests/HostTexts.h"

namespace {

class TScriptedStack : public TIdStack {
public:
    int LastError = 0;
    int LastErrorReads = 0;
    int Lookups = 0;
    bool HasIPv6 = false;
    TIdStackSocketHandle NextSocket = Id_INVALID_SOCKET;

    bool SockHasIPv6() override { return HasIPv6; }

    // Counting the reads lets a test tell "the error was never asked for" from "it was asked for
    // and ignored", which the returned value alone can't show.
    int SockGetLastError() override
    {
        ++LastErrorReads;
        return LastError;
    }
    // The prefix keeps a looked-up answer apart from a shortcut's: "db.example" comes back as
    // "looked up db.example", which also shows the exact text that reached the look-up.
    std::string SockHostByName(const std::string& AHostName) override
    {
        ++Lookups;
        return "looked up " + AHostName;
    }
    // The family is checked here because the callers pass only a type and a protocol. EXPECT_EQ
    // doesn't stop the test, so NextSocket is returned even after a mismatch.
    TIdStackSocketHandle SockCreateSocket(int AFamily, int, int) override
    {
        EXPECT_EQ(Id_PF_INET, AFamily);
        return NextSocket;
    }
    TIdInAddr SockTextToAddr(const std::string& AText) override { return DottedTextToAddr(AText); }
    std::string SockAddrToText(const TIdInAddr& AAddr) override { return AddrToDottedText(AAddr); }

    // Not used by the shared routines.
    void SockFillLocalAddresses() override { Unused(); }
    std::string SockLocalAddress() override { Unused(); }
    const std::vector<std::string>& SockLocalAddresses() override { Unused(); }
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle, std::string&, int&) override { Unused(); }
    int SockBind(TIdStackSocketHandle, int, const std::string&, int) override { Unused(); }
    int SockCloseSocket(TIdStackSocketHandle) override { Unused(); }
    int SockConnect(TIdStackSocketHandle, int, const std::string&, int) override { Unused(); }
    std::string SockLocalHostName() override { Unused(); }
    std::string SockHostByAddress(const std::string&) override { Unused(); }
    int SockServiceToPort(const std::string&) override { Unused(); }
    std::vector<std::string> SockPortToServices(int) override { Unused(); }
    uint16_t SockHToNs(uint16_t) override { Unused(); }
    int SockListen(TIdStackSocketHandle, int) override { Unused(); }
    uint16_t SockNToHs(uint16_t) override { Unused(); }
    uint32_t SockHToNl(uint32_t) override { Unused(); }
    uint32_t SockNToHl(uint32_t) override { Unused(); }
    int SockRecv(TIdStackSocketHandle, void*, int, int) override { Unused(); }
    int SockRecvFrom(TIdStackSocketHandle, void*, int, int, std::string&, int&) override { Unused(); }
    int SockSelect(TIdSocketList*, TIdSocketList*, TIdSocketList*, int) override { Unused(); }
    int SockSend(TIdStackSocketHandle, const void*, int, int) override { Unused(); }
    int SockSendTo(TIdStackSocketHandle, const void*, int, int, const std::string&, int) override { Unused(); }
    int SockSetSockOpt(TIdStackSocketHandle, int, int, const void*, int) override { Unused(); }
    int SockShutdown(TIdStackSocketHandle, int) override { Unused(); }
    int SockSetNonBlocking(TIdStackSocketHandle, bool) override { Unused(); }
    void SockGetPeerName(TIdStackSocketHandle, int&, std::string&, int&) override { Unused(); }
    void SockGetSockName(TIdStackSocketHandle, int&, std::string&, int&) override { Unused(); }

private:
    // [[noreturn]] is what lets the value-returning overrides above have no return statement, so
    // every path here must keep throwing. The tests' catch clauses name other exception types, so
    // this one escapes them and is reported as a failure.
    [[noreturn]] static void Unused() { throw std::logic_error("not part of the shared routines"); }
};

} // namespace

TEST(CheckSockResult, AnythingButMinusOneIsFineWithoutReadingTheError)
{
    TScriptedStack Stack;
    // A real error code is waiting, and the second call below even lists it. A check that looked
    // at the code before the result would therefore be noticed.
    Stack.LastError = Id_WSAECONNRESET;
    // -2 is there to show that the check compares with -1 and doesn't treat every negative result
    // as a failure.
    for (int Result : {0, 1, 5, 65535, -2}) {
        EXPECT_FALSE(Stack.CheckSockResult(Result)) << Result;
        EXPECT_FALSE(Stack.CheckSockResult(Result, {Id_WSAECONNRESET})) << Result;
    }
    EXPECT_EQ(0, Stack.LastErrorReads);
}

// With a result of -1 the last error decides: a listed code gives true, any other code raises
// EIdSocketError carrying that code.
TEST(CheckSockResult, MinusOneIsToleratedOnlyForTheListedCodes)
{
    TScriptedStack Stack;
    Stack.LastError = Id_WSAEADDRINUSE;
    EXPECT_TRUE(Stack.CheckSockResult(Id_SOCKET_ERROR, {Id_WSAEADDRINUSE}));
    // The matching code stands second, so the whole list has to be searched, not just its first
    // entry.
    EXPECT_TRUE(Stack.CheckSockResult(Id_SOCKET_ERROR, {Id_WSAESHUTDOWN, Id_WSAEADDRINUSE}));

    Stack.LastError = Id_WSAECONNREFUSED;
    // Without a list no code is tolerated, so both forms of the call must raise the same
    // exception.
    for (bool WithList : {false, true}) {
        try {
            if (WithList) {
                Stack.CheckSockResult(Id_SOCKET_ERROR, {Id_WSAEADDRINUSE});
            } else {
                Stack.CheckSockResult(Id_SOCKET_ERROR);
            }
            // Reached only if nothing was thrown. FAIL records the failure and returns from the
            // test, so a missing exception can't pass unnoticed.
            FAIL() << "no exception";
        } catch (const EIdSocketError& E) {
            EXPECT_EQ(Id_WSAECONNREFUSED, E.SocketErrorCode());
            EXPECT_EQ("Socket Error # 10061\r\nConnection refused.", E.Message());
        }
    }
}

TEST(SockErrorMessage, NumberLineThenTheFixedText)
{
    TScriptedStack Stack;
    // The texts are compared to the last character: 10035 ends in a space and 10066 has no full
    // stop, and both must stay that way.
    const struct {
        int Code;
        const char* Message;
    } Cases[] = {
        {10004, "Socket Error # 10004\r\nInterrupted system call."},
        {10035, "Socket Error # 10035\r\nOperation would block. "},
        {10038, "Socket Error # 10038\r\nSocket operation on non-socket."},
        {10047, "Socket Error # 10047\r\nAddress family not supported by protocol family."},
        {10053, "Socket Error # 10053\r\nSoftware caused connection abort."},
        {10054, "Socket Error # 10054\r\nConnection reset by peer."},
        {10058, "Socket Error # 10058\r\nCannot send or receive after socket is closed."},
        {10059, "Socket Error # 10059\r\nToo many references, cannot splice."},
        {10066, "Socket Error # 10066\r\nDirectory not empty"},
        // Numbers without a text keep the line break and nothing more.
        {10005, "Socket Error # 10005\r\n"},
        {10023, "Socket Error # 10023\r\n"},
        {10034, "Socket Error # 10034\r\n"},
        {10003, "Socket Error # 10003\r\n"},
        {10067, "Socket Error # 10067\r\n"},
        {11001, "Socket Error # 11001\r\n"},
        {0, "Socket Error # 0\r\n"},
        {-1, "Socket Error # -1\r\n"},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(Case.Message, Stack.SockErrorMessage(Case.Code)) << Case.Code;
    }
}

TEST(RaiseSockError, CarriesTheCodeAndItsMessage)
{
    TScriptedStack Stack;
    try {
        // LastError is still 0 here, so the 11001 found in the exception can only have come from
        // the argument.
        Stack.RaiseSockError(11001);
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(11001, E.SocketErrorCode());
        EXPECT_EQ("Socket Error # 11001\r\n", E.Message());
    }
}

TEST(NewSocketChecked, NoSocketRaisesInvalidSocket)
{
    TScriptedStack Stack;
    // Any value other than Id_INVALID_SOCKET would do; it must come back unchanged.
    Stack.NextSocket = 42;
    EXPECT_EQ(42, Stack.NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP));
    Stack.NextSocket = Id_INVALID_SOCKET;
    try {
        Stack.NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
        FAIL() << "no exception";
    } catch (const EIdInvalidSocket& E) {
        EXPECT_EQ("Cannot allocate socket.", E.Message());
    }
}

// Any letter case of "localhost" and any dotted quad is answered without the operating system. A
// quad is returned as written, not normalised, so "$7F.0.0.1" keeps its hexadecimal part.
TEST(ResolveToAddress, ShortcutsMakeNoLookUp)
{
    TScriptedStack Stack;
    const struct {
        const char* Host;
        const char* Address;
    } Shortcuts[] = {
        {"LOCALHOST", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {"LocalHost", "127.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {" 10.0.0.1", " 10.0.0.1"}, // the text as given, space included
        {"$7F.0.0.1", "$7F.0.0.1"},
    };
    for (const auto& Case : Shortcuts) {
        EXPECT_EQ(Case.Address, Stack.ResolveToAddress(Case.Host)) << Case.Host;
    }
    EXPECT_EQ(0, Stack.Lookups);

    // Near misses of the shortcuts: a root dot after localhost, a missing fourth part, a first
    // part above 255, and the empty text. Each is passed on unchanged to the look-up.
    for (const char* Host : {"example.test", "localhost.", "1.2.3", "256.0.0.1", ""}) {
        EXPECT_EQ(std::string("looked up ") + Host, Stack.ResolveToAddress(Host)) << Host;
    }
    // The shortcuts left the counter at 0, so 5 means exactly one look-up for each of the five
    // hosts.
    EXPECT_EQ(5, Stack.Lookups);
}

// Each part is read as an integer, with leading spaces, a sign and a "$" or "0x" prefix allowed,
// and must then lie in 0 to 255. So "-0" passes as 0, while "$100" (256) and "-$1" (-1) are out of
// range. A space after the number is not accepted.
TEST(IsDottedQuad, FourBytesOnly)
{
    TScriptedStack Stack;
    const struct {
        const char* Text;
        bool Dotted;
    } Cases[] = {
        {"1.2.3.4", true},
        {"  1.2.3.4", true},
        {"+1.2.3.4", true},
        {"-0.0.0.0", true},
        {"$7F.0.0.1", true},
        {"0x7f.0.0.1", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"1.2.3", false},     // empty fourth part
        {"1.2.3.4.5", false}, // the last piece is "4.5"
        {"256.1.1.1", false},
        {"1..2.3", false},
        {"-1.2.3.4", false},
        {"", false},
        {"1.2.3.4 ", false},
        {"a.b.c.d", false},
        {"1.2.3.$100", false},
        {"1.2.3.-$1", false},
    };
    for (const auto& Case : Cases) {
        // The quotes make leading and trailing spaces visible in a failure message.
        EXPECT_EQ(Case.Dotted, Stack.IsDottedQuad(Case.Text)) << '"' << Case.Text << '"';
    }
}

TEST(ParseAddress, FirstByteAtTheLowestAddress)
{
    TScriptedStack Stack;
    uint32_t Value = Stack.ParseAddress("127.0.0.1");
    // Looking at the bytes in memory, not at the number, keeps the test independent of the
    // machine's byte order. On a little-endian machine Value itself is 0x0100007F.
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(&Value);
    EXPECT_EQ(127, Bytes[0]);
    EXPECT_EQ(0, Bytes[1]);
    EXPECT_EQ(0, Bytes[2]);
    EXPECT_EQ(1, Bytes[3]);
    EXPECT_THROW(Stack.ParseAddress("127.0.0"), EConvertError);
}

namespace {

struct TIPv6Case {
    const char* Text;
    // The short form the stack writes; null when the text is no address.
    const char* Canonical;
};

// Holds no state; it only gives TEST_P access to the current case through GetParam.
class IPv6TextTest : public ::testing::TestWithParam<TIPv6Case> {};

TEST_P(IPv6TextTest, ReadsEveryFormAndWritesTheShortOne)
{
    TIdIPAddress LAddress;
    const bool LParsed = TIdStack::ParseIP(GetParam().Text, LAddress);
    // This has to be ASSERT: if a text expected to be refused were parsed, going on would compare
    // the result with a null Canonical.
    ASSERT_EQ(LParsed, GetParam().Canonical != nullptr) << GetParam().Text;
    if (LParsed) {
        EXPECT_EQ(TIdStack::IPToText(LAddress), GetParam().Canonical) << GetParam().Text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IPv6TextTest,
    ::testing::Values(
        TIPv6Case{"::", "::"}, TIPv6Case{"::1", "::1"}, TIPv6Case{"0:0:0:0:0:0:0:1", "::1"},
        TIPv6Case{"2001:DB8::7", "2001:db8::7"}, TIPv6Case{"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
        // One zero group stays; the longest run goes, the first of two equal.
        TIPv6Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        TIPv6Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"}, TIPv6Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        TIPv6Case{"1::", "1::"}, TIPv6Case{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        TIPv6Case{"fe80::1", "fe80::1"}, TIPv6Case{"::1.2.3.4", "::102:304"},
        // IPv4-mapped: the IPv4 address.
        TIPv6Case{"::ffff:127.0.0.1", "127.0.0.1"}, TIPv6Case{"::FFFF:7f00:1", "127.0.0.1"},
        TIPv6Case{"0:0:0:0:0:ffff:192.0.2.7", "192.0.2.7"}, TIPv6Case{"10.0.0.7", "10.0.0.7"},
        // Not addresses.
        TIPv6Case{"", nullptr}, TIPv6Case{":", nullptr}, TIPv6Case{":::", nullptr}, TIPv6Case{"1::2::3", nullptr},
        TIPv6Case{":1::", nullptr}, TIPv6Case{"1:", nullptr}, TIPv6Case{"12345::", nullptr},
        TIPv6Case{"1:2:3:4:5:6:7:8:9", nullptr}, TIPv6Case{"1:2:3:4:5:6:7:8::", nullptr},
        TIPv6Case{"1:2:3:4:5:6:7", nullptr}, TIPv6Case{"::g", nullptr}, TIPv6Case{"[::1]", nullptr},
        TIPv6Case{"::1%lo", nullptr}, TIPv6Case{" ::1", nullptr}, TIPv6Case{"::1.2.3", nullptr},
        TIPv6Case{"::1.2.3.4:5", nullptr}, TIPv6Case{"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        TIPv6Case{"::256.0.0.1", nullptr}, TIPv6Case{"127.1", nullptr}));

// This check is wider than ParseIP: "127.1" and "[::1]" are accepted as hosts here, though ParseIP
// refuses both.
TEST(IsHostText, NamesAndAddressesOfEveryFormButNothingNoLookUpCanFind)
{
    for (const THostText& Case : HostTexts()) {
        EXPECT_EQ(TIdStack::IsHostText(Case.Text), Case.Host) << Case.Title << ": \"" << Case.Text << "\"";
    }
}

// Literals come back normalised: brackets are removed, IPv6 is written in its short form, a mapped
// address becomes IPv4, and a zone is kept as given. With IPv6 available, localhost gives both
// loopback addresses, IPv4 first.
TEST(ResolveToAddresses, LiteralsOfBothFamiliesMakeNoLookUp)
{
    TScriptedStack Stack;
    Stack.HasIPv6 = true;
    const struct {
        const char* Host;
        std::vector<std::string> Addresses;
    } Cases[] = {
        {"10.0.0.1", {"10.0.0.1"}},
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
        {"[2001:DB8:0::7]", {"2001:db8::7"}},
        {"fe80::1%eth0", {"fe80::1%eth0"}},
        {"[fe80::1%2]", {"fe80::1%2"}},
        {"::ffff:127.0.0.1", {"127.0.0.1"}},
        {"localhost", {"127.0.0.1", "::1"}},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(Case.Addresses, Stack.ResolveToAddresses(Case.Host)) << Case.Host;
    }
    EXPECT_EQ(0, Stack.Lookups);
    Stack.HasIPv6 = false;
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, Stack.ResolveToAddresses("localhost"));
    // A stack without a look-up of both families gives the IPv4 one.
    EXPECT_EQ(std::vector<std::string>{"looked up db.example"}, Stack.ResolveToAddresses("db.example"));
    // The counter was 0 before the two calls above, so the single look-up belongs to db.example
    // and localhost still made none.
    EXPECT_EQ(1, Stack.Lookups);
}

} // namespace
