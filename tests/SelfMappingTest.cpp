// The self-mapping check: which host texts stand for an address without a
// look-up, and which targets would reach the mapper's own listening
// endpoints. The machine's own addresses are handed to the check by the
// test; no traffic goes anywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <tuple>

#include "connection/IdTCPClient.h"
#include "server/IdMappedPortTCP.h"
#include "stack/IdStack.h"
#include "tests/ForwardingStack.h"
#include "tests/OwnAddresses.h"
#include "tests/ServerTestSupport.h"

namespace {

std::string Text(const TIdInAddr& AAddress)
{
    return std::to_string(AAddress.b[0]) + "." + std::to_string(AAddress.b[1]) + "." +
           std::to_string(AAddress.b[2]) + "." + std::to_string(AAddress.b[3]);
}

struct TNumericCase {
    const char* Text;
    // Null: not an address in this form.
    const char* Address;
};

class NumbersAndDotsTest : public ::testing::TestWithParam<TNumericCase> {};

TEST_P(NumbersAndDotsTest, ReadsTheResolversNumericForms)
{
    TIdInAddr LAddress;
    const bool LParsed = TIdStack::ParseNumbersAndDots(GetParam().Text, LAddress);
    ASSERT_EQ(LParsed, GetParam().Address != nullptr) << GetParam().Text;
    if (LParsed) {
        EXPECT_EQ(Text(LAddress), GetParam().Address) << GetParam().Text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NumbersAndDotsTest,
    ::testing::Values(TNumericCase{"127.0.0.1", "127.0.0.1"}, TNumericCase{"127.1", "127.0.0.1"},
                      TNumericCase{"127.0.1", "127.0.0.1"}, TNumericCase{"127.65535", "127.0.255.255"},
                      TNumericCase{"127.16777215", "127.255.255.255"}, TNumericCase{"0", "0.0.0.0"},
                      TNumericCase{"2130706433", "127.0.0.1"}, TNumericCase{"0x7f000001", "127.0.0.1"},
                      TNumericCase{"0X7F.1", "127.0.0.1"}, TNumericCase{"0177.0.0.1", "127.0.0.1"},
                      TNumericCase{"017700000001", "127.0.0.1"}, TNumericCase{"4294967295", "255.255.255.255"},
                      TNumericCase{"10.1.2.3", "10.1.2.3"},
                      // Not numbers-and-dots: left to the look-up.
                      TNumericCase{"", nullptr}, TNumericCase{"127.0.0.1.", nullptr},
                      TNumericCase{"127..1", nullptr}, TNumericCase{".1", nullptr},
                      TNumericCase{"127.0.0.1.1", nullptr}, TNumericCase{"256.1", nullptr},
                      TNumericCase{"127.16777216", nullptr}, TNumericCase{"1.2.65536", nullptr},
                      TNumericCase{"4294967296", nullptr}, TNumericCase{"08", nullptr},
                      TNumericCase{"0x", nullptr}, TNumericCase{"0xg", nullptr}, TNumericCase{" 127.1", nullptr},
                      TNumericCase{"127.1 ", nullptr}, TNumericCase{"+127.1", nullptr},
                      TNumericCase{"-1", nullptr}, TNumericCase{"localhost", nullptr},
                      TNumericCase{"127.0.0.1a", nullptr}, TNumericCase{"99999999999999999999", nullptr}));

struct TTargetCase {
    const char* Title;
    const char* Host;
    // Port offset from the listening port.
    int PortOffset;
    // Where the mapper listens: empty for every address.
    const char* Listening;
    bool ReachesItself;
};

// The machine's own addresses as the check gets them at a start; documentation
// addresses, never connected to.
const std::vector<TIdIPAddress>& OwnAddresses()
{
    static const std::vector<TIdIPAddress> LOwn = [] {
        std::vector<TIdIPAddress> L(3);
        TIdStack::ParseIP("192.0.2.10", L[0]);
        TIdStack::ParseIP("198.51.100.20", L[1]);
        TIdStack::ParseIP("2001:db8::10", L[2]);
        return L;
    }();
    return LOwn;
}

class SelfTargetTest : public ::testing::TestWithParam<TTargetCase> {
protected:
    // Keeps TheStack up for the stack's own reading of host texts.
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
};

TEST_P(SelfTargetTest, RefusesEveryFormOfItsOwnEndpoint)
{
    const TTargetCase& LCase = GetParam();
    const int LPort = 4321;
    TIdIPAddress LTarget;
    ASSERT_TRUE(TheStack->AddressWithoutLookUp(LCase.Host, LTarget)) << LCase.Host;
    const std::vector<TIdEndpoint> LListening{{LCase.Listening, LPort}};
    EXPECT_EQ(ReachesListener(LTarget, LPort + LCase.PortOffset, LListening, OwnAddresses()), LCase.ReachesItself)
        << LCase.Host << " -> " << TIdStack::IPToText(LTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SelfTargetTest,
    ::testing::Values(
        // Listening on every address.
        TTargetCase{"Localhost", "localhost", 0, "0.0.0.0", true},
        TTargetCase{"LocalhostCapitals", "LOCALHOST", 0, "0.0.0.0", true},
        TTargetCase{"Loopback", "127.0.0.1", 0, "0.0.0.0", true},
        TTargetCase{"ShortLoopback", "127.1", 0, "0.0.0.0", true},
        TTargetCase{"ThreePartLoopback", "127.0.1", 0, "0.0.0.0", true},
        TTargetCase{"HexLoopback", "0x7f000001", 0, "0.0.0.0", true},
        TTargetCase{"DollarHexLoopback", "$7F.0.0.1", 0, "0.0.0.0", true},
        TTargetCase{"OtherLoopback", "127.45.6.7", 0, "0.0.0.0", true},
        TTargetCase{"ShortOtherLoopback", "127.2", 0, "", true},
        TTargetCase{"Unspecified", "0.0.0.0", 0, "0.0.0.0", true},
        TTargetCase{"ShortUnspecified", "0", 0, "0.0.0.0", true},
        TTargetCase{"OwnAddress", "192.0.2.10", 0, "0.0.0.0", true},
        TTargetCase{"OtherOwnAddress", "198.51.100.20", 0, "", true},
        TTargetCase{"OwnAddressAsANumber", "3221225994", 0, "0.0.0.0", true},
        // Still relayed: another port, another host.
        TTargetCase{"LoopbackOtherPort", "127.0.0.1", 1, "0.0.0.0", false},
        TTargetCase{"ShortLoopbackOtherPort", "127.1", -1, "0.0.0.0", false},
        TTargetCase{"PortAbove65535", "127.1", 65536, "0.0.0.0", true},
        TTargetCase{"Remote", "203.0.113.5", 0, "0.0.0.0", false},
        TTargetCase{"RemoteNextToOwn", "192.0.2.11", 0, "0.0.0.0", false},
        // Listening on 127.0.0.1 only.
        TTargetCase{"OnlyLoopbackItself", "127.0.0.1", 0, "127.0.0.1", true},
        TTargetCase{"OnlyLoopbackShort", "127.1", 0, "127.0.0.1", true},
        TTargetCase{"OnlyLoopbackLocalhost", "localhost", 0, "127.0.0.1", true},
        TTargetCase{"OnlyLoopbackUnspecified", "0", 0, "127.0.0.1", true},
        TTargetCase{"OnlyLoopbackOtherLoopback", "127.0.0.2", 0, "127.0.0.1", false},
        TTargetCase{"OnlyLoopbackOwnAddress", "192.0.2.10", 0, "127.0.0.1", false},
        TTargetCase{"OnlyLoopbackOtherPort", "127.1", 1, "127.0.0.1", false},
        // Listening on one of the machine's own addresses only.
        TTargetCase{"OnlyOwnItself", "192.0.2.10", 0, "192.0.2.10", true},
        TTargetCase{"OnlyOwnLoopback", "127.0.0.1", 0, "192.0.2.10", false},
        TTargetCase{"OnlyOwnLocalhost", "localhost", 0, "192.0.2.10", false},
        TTargetCase{"OnlyOwnUnspecified", "0.0.0.0", 0, "192.0.2.10", false},
        TTargetCase{"OnlyOwnOtherOwn", "198.51.100.20", 0, "192.0.2.10", false},
        // IPv4-mapped forms are the IPv4 address: this one used to loop.
        TTargetCase{"MappedLoopback", "::ffff:127.0.0.1", 0, "0.0.0.0", true},
        TTargetCase{"MappedLoopbackInBrackets", "[::ffff:127.0.0.1]", 0, "", true},
        TTargetCase{"MappedLoopbackInHex", "::ffff:7f00:1", 0, "127.0.0.1", true},
        TTargetCase{"MappedLoopbackUncompressed", "0:0:0:0:0:FFFF:127.0.0.1", 0, "0.0.0.0", true},
        TTargetCase{"MappedOwnAddress", "::ffff:192.0.2.10", 0, "0.0.0.0", true},
        TTargetCase{"MappedUnspecified", "::ffff:0.0.0.0", 0, "127.0.0.1", true},
        TTargetCase{"MappedRemote", "::ffff:203.0.113.5", 0, "0.0.0.0", false},
        // Listening on both families ("::").
        TTargetCase{"BothIPv6Loopback", "::1", 0, "::", true},
        TTargetCase{"BothIPv6LoopbackBracketed", "[::1]", 0, "::", true},
        TTargetCase{"BothIPv6LoopbackUncompressed", "0000:0:0:0:0:0:0:0001", 0, "::", true},
        TTargetCase{"BothIPv6LoopbackWithZone", "::1%lo", 0, "::", true},
        TTargetCase{"BothIPv6Unspecified", "::", 0, "::", true},
        TTargetCase{"BothIPv4Loopback", "127.0.0.1", 0, "::", true},
        TTargetCase{"BothLocalhost", "localhost", 0, "::", true},
        TTargetCase{"BothOwnIPv6", "2001:DB8:0:0::10", 0, "::", true},
        TTargetCase{"BothOwnIPv4", "192.0.2.10", 0, "::", true},
        TTargetCase{"BothRemoteIPv6", "2001:db8::11", 0, "::", false},
        TTargetCase{"BothIPv6LoopbackOtherPort", "::1", 1, "::", false},
        // Listening on IPv4 only: IPv6 targets do not reach it.
        TTargetCase{"IPv4OnlyIPv6Loopback", "::1", 0, "0.0.0.0", false},
        TTargetCase{"IPv4OnlyIPv6Unspecified", "::", 0, "0.0.0.0", false},
        TTargetCase{"IPv4OnlyOwnIPv6", "2001:db8::10", 0, "0.0.0.0", false},
        // Listening on ::1 only.
        TTargetCase{"OnlyIPv6LoopbackItself", "[0:0::1]", 0, "::1", true},
        TTargetCase{"OnlyIPv6LoopbackUnspecified", "::", 0, "::1", true},
        TTargetCase{"OnlyIPv6LoopbackIPv4Loopback", "127.0.0.1", 0, "::1", false},
        TTargetCase{"OnlyIPv6LoopbackIPv4Unspecified", "0.0.0.0", 0, "::1", false},
        TTargetCase{"OnlyIPv6LoopbackOwnIPv6", "2001:db8::10", 0, "::1", false},
        // A link-local endpoint with its zone.
        TTargetCase{"LinkLocalItself", "fe80::1%eth0", 0, "fe80::1%eth0", true},
        TTargetCase{"LinkLocalOther", "fe80::2", 0, "fe80::1%eth0", false}),
    [](const ::testing::TestParamInfo<TTargetCase>& AInfo) { return AInfo.param.Title; });

TEST(SelfTarget, NamesThatNeedALookUpAreLeftToTheConnect)
{
    const std::unique_ptr<TIdTCPClient> LStackKeeper = std::make_unique<TIdTCPClient>();
    TIdIPAddress LTarget;
    for (const char* LName : {"db.example", "localhost.", "127.0.0.1 ", "vadro.invalid", "::1 ", "[::1", "1::2::3",
                              "::g", "[127.0.0.1]"}) {
        EXPECT_FALSE(TheStack->AddressWithoutLookUp(LName, LTarget)) << LName;
    }
}

// The guard with the machine's real addresses, as the stack reads them at
// a start: a target that is one of them, on the listening port, is refused
// before any connect. The mapper listens on every address of both
// families; its only client comes over loopback.
struct TOwnCase {
    const char* Title;
    bool LinkLocal;
};

// Fails every connect to an address that is not loopback, and counts them:
// nothing leaves the machine, whatever the guard does.
class TLoopbackOnlyStack : public TFaultStack {
public:
    using TFaultStack::TFaultStack;
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override
    {
        std::string LBare;
        std::string LZone;
        TIdStack::SplitHost(AIP, LBare, LZone);
        TIdIPAddress LTarget;
        if (!TIdStack::ParseIP(LBare, LTarget) || !LTarget.IsLoopback()) {
            ++Outside;
            Fail(Connect, Id_WSAENETUNREACH);
        }
        return TFaultStack::SockConnect(ASocket, AFamily, AIP, APort);
    }
    std::atomic<int> Outside{0};
};

class OwnAddressTarget : public ::testing::TestWithParam<std::tuple<TOwnCase, TThreadKind>> {
protected:
    static const TOwnCase& Case() { return std::get<0>(GetParam()); }

    // The first of the system's own IPv6 addresses of the case's kind, not
    // loopback; empty when it has none.
    static std::string OwnAddress(bool ALinkLocal)
    {
        for (const std::string& LText : SystemIPv6Addresses()) {
            std::string LBare;
            std::string LZone;
            TIdStack::SplitHost(LText, LBare, LZone);
            TIdIPAddress LAddress;
            if (!TIdStack::ParseIP(LBare, LAddress) || LAddress.IsV4() || LAddress.IsLoopback()) {
                continue;
            }
            const bool LIsLinkLocal = LAddress.b[0] == 0xFE && (LAddress.b[1] & 0xC0) == 0x80;
            if (LIsLinkLocal == ALinkLocal) {
                return LText;
            }
        }
        return "";
    }

    // Keeps the real stack up while the fake one is in place.
    const TIdTCPClient StackKeeper;
};

TEST_P(OwnAddressTarget, IsRefusedBeforeAnyConnect)
{
    if (!TheStack->SockHasIPv6()) {
        GTEST_SKIP() << "this stack has no IPv6 here";
    }
    const std::string LOwn = OwnAddress(Case().LinkLocal);
    if (LOwn.empty()) {
        GTEST_SKIP() << "this machine lists no " << (Case().LinkLocal ? "link-local" : "other")
                     << " IPv6 address of its own";
    }
    // Swapped in while no server thread runs, and back after they end.
    TLoopbackOnlyStack LStack(TheStack);
    TheStack = &LStack;
    std::atomic<int> LEnd{-1};
    {
        TIdMappedPortTCP LMapper(nullptr);
        LMapper.SetMappedHost(LOwn);
        LMapper.SetTerminateWaitTime(5000);
        LMapper.SetThreadKind(std::get<1>(GetParam()));
        LMapper.OnPairClosed = [&](const TIdPairReport& AReport) { LEnd = static_cast<int>(AReport.End); };
        LMapper.SetActive(true);
        LMapper.SetMappedPort(ListeningPort(LMapper));
        std::unique_ptr<TIdTCPClient> LClient = ConnectTo(ListeningPort(LMapper));
        std::string LData;
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData));
        EXPECT_EQ(LData, "");
        EXPECT_TRUE(WaitUntil([&] { return LEnd.load() >= 0; }));
        LClient.reset();
        LMapper.SetActive(false);
    }
    TheStack = LStack.Inner();
    EXPECT_EQ(LEnd.load(), static_cast<int>(TIdPairEnd::SelfMapping)) << LOwn;
    EXPECT_EQ(LStack.Outside.load(), 0) << "a connect to " << LOwn << " was tried";
}

INSTANTIATE_TEST_SUITE_P(Machine, OwnAddressTarget,
                         ::testing::Combine(::testing::Values(TOwnCase{"OwnIPv6", false},
                                                              TOwnCase{"OwnLinkLocalIPv6", true}),
                                            ThreadKinds()),
                         NamedWithKind<TOwnCase>([](const TOwnCase& ACase) { return ACase.Title; }));

} // namespace
