// The command line's options and positional arguments, as the program and
// the window read them (on Linux and under wine alike).
#include <gtest/gtest.h>

#include "app/Options.h"

namespace {

struct TOptionsCase {
    const char* Title;
    std::vector<std::string> Arguments;
    std::vector<std::string> Positional;
    std::vector<std::string> Listen;
    int Networks;
    bool Help;
    bool Version;
    std::string Error;
};

class OptionsTest : public ::testing::TestWithParam<TOptionsCase> {};

TEST_P(OptionsTest, ReadsOptionsAnywhereAndArgumentsInOrder)
{
    const TOptionsCase& LCase = GetParam();
    const TVadroOptions LOptions = ParseOptions(LCase.Arguments);
    EXPECT_EQ(LOptions.Error, LCase.Error);
    if (!LCase.Error.empty()) {
        return;
    }
    EXPECT_EQ(LOptions.Positional, LCase.Positional);
    EXPECT_EQ(LOptions.Listen, LCase.Listen);
    EXPECT_EQ(static_cast<int>(LOptions.Allow.Networks().size()), LCase.Networks);
    EXPECT_EQ(LOptions.Help, LCase.Help);
    EXPECT_EQ(LOptions.Version, LCase.Version);
}

const std::string BadNet = "option --allow: Not an IPv4 address or network: \"db.example\" (expected an address or "
                           "a network such as 10.0.0.7 or 192.168.1.0/24).";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionsTest,
    ::testing::Values(
        TOptionsCase{"Nothing", {}, {}, {}, 0, false, false, ""},
        TOptionsCase{"PositionalOnly", {"db.example", "5432", "6543"}, {"db.example", "5432", "6543"}, {}, 0,
                     false, false, ""},
        TOptionsCase{"ListenFirst", {"--listen", "127.0.0.1", "db.example", "5432"}, {"db.example", "5432"},
                     {"127.0.0.1"}, 0, false, false, ""},
        TOptionsCase{"OptionsBetweenAndAfter",
                     {"db.example", "-l", "127.0.0.1", "5432", "-a", "10.0.0.7", "6543", "--allow", "10.1.0.0/16"},
                     {"db.example", "5432", "6543"}, {"127.0.0.1"}, 2, false, false, ""},
        TOptionsCase{"AllowRepeated",
                     {"-a", "127.0.0.1", "--allow", "127.0.0.2", "-a", "192.168.0.0/16", "h", "1"}, {"h", "1"}, {}, 3,
                     false, false, ""},
        TOptionsCase{"DoubleDashEndsOptions", {"--listen", "0.0.0.0", "--", "--help", "-5"}, {"--help", "-5"},
                     {"0.0.0.0"}, 0, false, false, ""},
        TOptionsCase{"DoubleDashAlone", {"h", "--", "p"}, {"h", "p"}, {}, 0, false, false, ""},
        TOptionsCase{"NegativePortIsAnArgument", {"h", "-5"}, {"h", "-5"}, {}, 0, false, false, ""},
        TOptionsCase{"LoneHyphenIsAnArgument", {"-", "80"}, {"-", "80"}, {}, 0, false, false, ""},
        TOptionsCase{"ExtraArgumentsKept", {"h", "1", "2", "3"}, {"h", "1", "2", "3"}, {}, 0, false, false, ""},
        TOptionsCase{"Help", {"--help"}, {}, {}, 0, true, false, ""},
        TOptionsCase{"ShortHelpAfterArguments", {"h", "1", "-h"}, {"h", "1"}, {}, 0, true, false, ""},
        TOptionsCase{"Version", {"--version"}, {}, {}, 0, false, true, ""},
        TOptionsCase{"UnknownLongOption", {"--bogus", "h", "1"}, {}, {}, 0, false, false, "unknown option --bogus"},
        TOptionsCase{"UnknownAfterArguments", {"h", "1", "--listen=127.0.0.1"}, {}, {}, 0, false, false,
                     "unknown option --listen=127.0.0.1"},
        TOptionsCase{"OtherHyphenWordIsAnArgument", {"-x", "h", "1"}, {"-x", "h", "1"}, {}, 0, false, false, ""},
        TOptionsCase{"UnknownBeatsHelp", {"--help", "--verbose"}, {}, {}, 0, false, false,
                     "unknown option --verbose"},
        TOptionsCase{"FirstErrorIsReported", {"--nope", "--neither"}, {}, {}, 0, false, false,
                     "unknown option --nope"},
        TOptionsCase{"ListenWithoutValue", {"h", "1", "--listen"}, {}, {}, 0, false, false,
                     "option --listen needs an ADDRESS"},
        TOptionsCase{"ShortListenWithoutValue", {"-l"}, {}, {}, 0, false, false, "option -l needs an ADDRESS"},
        TOptionsCase{"ListenEmpty", {"-l", "", "h", "1"}, {}, {}, 0, false, false, "option -l needs an ADDRESS"},
        TOptionsCase{"AllowWithoutValue", {"h", "1", "-a"}, {}, {}, 0, false, false, "option -a needs a NET"},
        TOptionsCase{"ListenRepeatedBothFamilies", {"-l", "127.0.0.1", "--listen", "::1", "h", "1"}, {"h", "1"},
                     {"127.0.0.1", "::1"}, 0, false, false, ""},
        TOptionsCase{"IPv6NetworksAmongIPv4Ones",
                     {"-a", "::1", "--allow", "2001:db8::/32", "-a", "10.0.0.0/8", "-a", "fe80::/10", "[::1]", "1"},
                     {"[::1]", "1"}, {}, 4, false, false, ""},
        TOptionsCase{"IPv6PrefixTooLong", {"-a", "2001:db8::/129", "h", "1"}, {}, {}, 0, false, false,
                     "option -a: The prefix length must be from 0 to 128: \"2001:db8::/129\" (expected an address "
                     "or a network such as ::1 or 2001:db8::/32)."},
        TOptionsCase{"IPv6AddressMalformed", {"--allow", "2001:db8:::1", "h", "1"}, {}, {}, 0, false, false,
                     "option --allow: Not an IPv6 address or network: \"2001:db8:::1\" (expected an address or a "
                     "network such as ::1 or 2001:db8::/32)."},
        TOptionsCase{"MalformedNet", {"h", "1", "--allow", "db.example"}, {}, {}, 0, false, false, BadNet},
        TOptionsCase{"MalformedNetAmongGoodOnes", {"-a", "10.0.0.1", "--allow", "10.0.0.0/40", "h", "1"}, {}, {}, 0,
                     false, false,
                     "option --allow: The prefix length must be from 0 to 32: \"10.0.0.0/40\" (expected an address or "
                     "a network such as 10.0.0.7 or 192.168.1.0/24).",
                     }),
    [](const ::testing::TestParamInfo<TOptionsCase>& AInfo) { return AInfo.param.Title; });

TEST(OptionsText, UsageNamesEveryOptionWithAnExampleAndTheExitStatuses)
{
    const std::string LUsage = UsageText();
    EXPECT_EQ(LUsage.rfind("usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]\n", 0), 0u);
    for (const char* LText : {"-l, --listen ADDRESS", "-a, --allow NET", "-h, --help", "--version",
                              "vadro --listen 127.0.0.1 --listen ::1 db.example 5432",
                              "vadro --listen ::1 '[2001:db8::7]' 5432", "--allow 192.168.1.0/24", "--allow 2001:db8::/32", "Exit status",
                              "without a display", "SIGTERM"}) {
        EXPECT_NE(LUsage.find(LText), std::string::npos) << LText;
    }
    // The one version number, set in CMake.
    EXPECT_EQ(VersionText(), std::string("vadro ") + VADRO_VERSION);
}

} // namespace
