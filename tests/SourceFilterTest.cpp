// The source check of the server's accept step: NET texts as --allow takes
// them, and which addresses a filter lets through.
#include <gtest/gtest.h>

#include "server/IdSourceFilter.h"
#include "stack/IdException.h"

namespace {

struct TNetCase {
    const char* Text;
    // Dotted network and prefix length when good; null when bad.
    const char* Network;
    int Length;
};

// Reads the number with the address's first part in the highest byte, so 0xC0A80100 becomes
// 192.168.1.0. It works by shifts alone, which keeps the check independent of the stack's own text
// conversion.
std::string Dotted(uint32_t AValue)
{
    return std::to_string(AValue >> 24) + "." + std::to_string((AValue >> 16) & 0xFF) + "." +
           std::to_string((AValue >> 8) & 0xFF) + "." + std::to_string(AValue & 0xFF);
}

// Counts set bits from the top down and stops at the first clear one: 0xFFFFFF00 gives 24. Bits
// beyond a gap go unnoticed (0xFF00FF00 gives 8), which is why the test compares the whole mask as
// well.
int PrefixLength(uint32_t AMask)
{
    int LLength = 0;
    // The bound is tested before the shift because shifting a 32-bit value by 32 is undefined. A
    // full mask therefore ends the loop at 32.
    while (LLength < 32 && (AMask & (0x80000000u >> LLength)) != 0) {
        ++LLength;
    }
    return LLength;
}

class NetTextTest : public ::testing::TestWithParam<TNetCase> {};

TEST_P(NetTextTest, ParsesOrNamesTheTextInItsError)
{
    const TNetCase& LCase = GetParam();
    if (LCase.Network != nullptr) {
        const TIdNetwork LNet = TIdSourceFilter::ParseNetwork(LCase.Text);
        EXPECT_EQ(Dotted(LNet.Address), LCase.Network);
        EXPECT_EQ(PrefixLength(LNet.Mask), LCase.Length);
        // The mask is a prefix: nothing set after its first clear bit.
        EXPECT_EQ(LNet.Mask, LCase.Length == 0 ? 0u : 0xFFFFFFFFu << (32 - LCase.Length));
        // Good rows stop here, since the part below expects the same call to throw.
        return;
    }
    try {
        TIdSourceFilter::ParseNetwork(LCase.Text);
        // ADD_FAILURE records the failure without throwing, so the handler below is not entered by
        // it.
        ADD_FAILURE() << "accepted \"" << LCase.Text << "\"";
    } catch (const EIdException& E) {
        const std::string LPrefix = LCase.Length == 1 ? "The prefix length must be from 0 to 32: \""
                                                      : "Not an IPv4 address or network: \"";
        EXPECT_EQ(E.Message(), LPrefix + LCase.Text +
                                   "\" (expected an address or a network such as 10.0.0.7 or 192.168.1.0/24).");
    }
}

// Bad cases: Length 1 marks a fault in the prefix length, 0 one in the
// address.
INSTANTIATE_TEST_SUITE_P(
    Texts, NetTextTest,
    ::testing::Values(TNetCase{"10.0.0.7", "10.0.0.7", 32}, TNetCase{"192.168.1.0/24", "192.168.1.0", 24},
                      TNetCase{"192.168.1.77/24", "192.168.1.0", 24}, TNetCase{"0.0.0.0/0", "0.0.0.0", 0},
                      TNetCase{"203.0.113.9/0", "0.0.0.0", 0}, TNetCase{"127.0.0.2/32", "127.0.0.2", 32},
                      TNetCase{"255.255.255.255", "255.255.255.255", 32}, TNetCase{"10.1.2.3/8", "10.0.0.0", 8},
                      TNetCase{"172.16.0.0/12", "172.16.0.0", 12}, TNetCase{"172.31.255.1/31", "172.31.255.0", 31},
                      // Bad addresses.
                      TNetCase{"", nullptr, 0}, TNetCase{"/24", nullptr, 0}, TNetCase{"256.0.0.1", nullptr, 0},
                      TNetCase{"10.0.0.300/8", nullptr, 0}, TNetCase{"10.0.0", nullptr, 0},
                      TNetCase{"10.0.0.1.5", nullptr, 0}, TNetCase{"10..0.1", nullptr, 0},
                      TNetCase{" 10.0.0.1", nullptr, 0}, TNetCase{"10.0.0.1 ", nullptr, 0},
                      TNetCase{"10.0. 0.1", nullptr, 0}, TNetCase{"-1.0.0.0", nullptr, 0},
                      TNetCase{"+1.0.0.0", nullptr, 0}, TNetCase{"0x0a.0.0.1", nullptr, 0},
                      TNetCase{"010.0.0.1", nullptr, 0}, TNetCase{"127.1", nullptr, 0},
                      TNetCase{"db.example", nullptr, 0}, TNetCase{"localhost", nullptr, 0},
                      TNetCase{"db.example/24", nullptr, 0},
                      // Bad prefix lengths.
                      TNetCase{"10.0.0.0/33", nullptr, 1}, TNetCase{"10.0.0.0/", nullptr, 1},
                      TNetCase{"10.0.0.0/-1", nullptr, 1}, TNetCase{"10.0.0.0/ 8", nullptr, 1},
                      TNetCase{"10.0.0.0/8 ", nullptr, 1}, TNetCase{"10.0.0.0/08", nullptr, 1},
                      TNetCase{"10.0.0.0/100", nullptr, 1}, TNetCase{"10.0.0.0/8/8", nullptr, 1},
                      TNetCase{"10.0.0.0/x", nullptr, 1}));

struct TAllowCase {
    const char* Address;
    bool Allowed;
};

class SourceFilterTest : public ::testing::TestWithParam<TAllowCase> {
protected:
    // Builds a fresh filter per row, so no row depends on another. The entries mix whole networks
    // and single addresses of both families, and a source passes as soon as one entry covers it.
    static TIdSourceFilter Filter()
    {
        TIdSourceFilter LFilter;
        LFilter.Add("192.168.1.0/24");
        LFilter.Add("10.0.0.7");
        LFilter.Add("127.0.0.1");
        // 32 bits fix the first two groups, so 2001:db8:ffff:: is inside and 2001:db9:: is
        // outside.
        LFilter.Add("2001:db8::/32");
        LFilter.Add("::1");
        // Ten bits reach into the first group: fe80 to febf match, while fec0 differs in the tenth
        // bit. The row "fe80::1%eth0" shows that a zone suffix on a source does not prevent the
        // match, although ParseNetwork refuses one in a network text.
        LFilter.Add("fe80::/10");
        return LFilter;
    }
};

TEST_P(SourceFilterTest, LetsThroughOnlyListedSources)
{
    EXPECT_EQ(Filter().Allows(std::string_view(GetParam().Address)), GetParam().Allowed) << GetParam().Address;
}

INSTANTIATE_TEST_SUITE_P(Addresses, SourceFilterTest,
                         ::testing::Values(TAllowCase{"192.168.1.0", true}, TAllowCase{"192.168.1.255", true},
                                           TAllowCase{"192.168.0.255", false}, TAllowCase{"192.168.2.0", false},
                                           TAllowCase{"10.0.0.7", true}, TAllowCase{"10.0.0.6", false},
                                           TAllowCase{"10.0.0.8", false}, TAllowCase{"127.0.0.1", true},
                                           TAllowCase{"127.0.0.2", false}, TAllowCase{"0.0.0.0", false},
                                           // Not an address the stack writes: refused.
                                           TAllowCase{"", false}, TAllowCase{"10.0.0.07", false},
                                           TAllowCase{"10.0.0.7x", false},
                                           // IPv6 beside IPv4; mapped clients are IPv4 ones.
                                           TAllowCase{"2001:db8::1", true}, TAllowCase{"2001:db8:ffff::", true},
                                           TAllowCase{"2001:db9::", false}, TAllowCase{"::1", true},
                                           TAllowCase{"::2", false}, TAllowCase{"fe80::1%eth0", true},
                                           TAllowCase{"febf::1", true}, TAllowCase{"fec0::1", false},
                                           TAllowCase{"::ffff:10.0.0.7", true},
                                           TAllowCase{"::ffff:10.0.0.8", false},
                                           TAllowCase{"::ffff:127.0.0.1", true}, TAllowCase{"::", false},
                                           TAllowCase{"[::1]", false}));

// Works like TNetCase, with null in Network again turning Length into the choice of message. The
// bad texts here contain a colon and expect the IPv6 wording; bad texts without one, such as
// "localhost", expect the IPv4 wording.
struct TNet6Case {
    const char* Text;
    // The network in short form and its length when good; null when bad.
    const char* Network;
    int Length;
};

class Net6TextTest : public ::testing::TestWithParam<TNet6Case> {};

TEST_P(Net6TextTest, ParsesOrNamesTheTextInItsError)
{
    const TNet6Case& LCase = GetParam();
    if (LCase.Network != nullptr) {
        const TIdNetwork LNet = TIdSourceFilter::ParseNetwork(LCase.Text);
        EXPECT_TRUE(LNet.IPv6);
        // The address must be cut at the prefix even inside a group. In "2001:db8:abcd::7/33" one
        // bit of the third group counts; it is set in abcd, so 8000 is left of that group.
        EXPECT_EQ(TIdStack::IPToText(LNet.Address6), LCase.Network);
        EXPECT_EQ(LNet.Length6, LCase.Length);
        return;
    }
    try {
        TIdSourceFilter::ParseNetwork(LCase.Text);
        ADD_FAILURE() << "accepted \"" << LCase.Text << "\"";
    } catch (const EIdException& E) {
        const std::string LPrefix = LCase.Length == 1 ? "The prefix length must be from 0 to 128: \""
                                                      : "Not an IPv6 address or network: \"";
        EXPECT_EQ(E.Message(),
                  LPrefix + LCase.Text + "\" (expected an address or a network such as ::1 or 2001:db8::/32).");
    }
}

// Bad cases: Length 1 marks a fault in the prefix length, 0 one in the
// address.
INSTANTIATE_TEST_SUITE_P(
    Texts, Net6TextTest,
    ::testing::Values(TNet6Case{"::1", "::1", 128}, TNet6Case{"2001:db8::/32", "2001:db8::", 32},
                      TNet6Case{"2001:db8:abcd::7/33", "2001:db8:8000::", 33}, TNet6Case{"fe80::/10", "fe80::", 10},
                      TNet6Case{"febf::1/10", "fe80::", 10}, TNet6Case{"::/0", "::", 0},
                      TNet6Case{"2001:db8::7/128", "2001:db8::7", 128},
                      TNet6Case{"2001:db8::/129", nullptr, 1}, TNet6Case{"2001:db8::/", nullptr, 1},
                      TNet6Case{"2001:db8::/032", nullptr, 1}, TNet6Case{"2001:db8::/1000", nullptr, 1},
                      TNet6Case{"::/-1", nullptr, 1}, TNet6Case{"2001:db8:::/32", nullptr, 0},
                      TNet6Case{"[::1]", nullptr, 0}, TNet6Case{"fe80::1%eth0", nullptr, 0},
                      TNet6Case{"2001:db8::g/32", nullptr, 0}, TNet6Case{":/8", nullptr, 0}));

TEST(SourceFilter, IPv6NetworksAllowNoIPv4SourceUnlessTheyCoverTheMappedRange)
{
    TIdSourceFilter LFilter;
    LFilter.Add("2001:db8::/32");
    // The filter is no longer empty, so an IPv4 source now needs an entry that covers it.
    EXPECT_FALSE(LFilter.Allows(std::string_view("127.0.0.1")));
    LFilter.Add("::ffff:0:0/96");
    EXPECT_TRUE(LFilter.Allows(std::string_view("127.0.0.1")));
    TIdSourceFilter LOnlyIPv4;
    LOnlyIPv4.Add("0.0.0.0/0");
    EXPECT_FALSE(LOnlyIPv4.Allows(std::string_view("::1")));
    EXPECT_TRUE(LOnlyIPv4.Allows(std::string_view("::ffff:203.0.113.5")));
}

TEST(SourceFilter, EmptyAcceptsEverySourceAndPrefixZeroEveryAddress)
{
    TIdSourceFilter LFilter;
    EXPECT_TRUE(LFilter.Empty());
    EXPECT_TRUE(LFilter.Allows(std::string_view("203.0.113.5")));
    // With no entries the text is not judged at all. The same empty text is refused by the filled
    // filter of SourceFilterTest.
    EXPECT_TRUE(LFilter.Allows(std::string_view("")));
    // Prefix 0 compares no bits, so the address in front of the slash has no effect. The two
    // checks below take both ends of the IPv4 range.
    LFilter.Add("255.255.255.255/0");
    EXPECT_TRUE(LFilter.Allows(std::string_view("0.0.0.0")));
    EXPECT_TRUE(LFilter.Allows(std::string_view("255.255.255.255")));
}

} // namespace
