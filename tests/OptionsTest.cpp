// The command line's options and positional arguments, as the program and
// the window read them (on Linux and under wine alike): GNU conventions, and
// the exact error for each kind of wrong command line.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/DocLink.h"
#include "app/Options.h"

namespace {

// Feeds argument lists to ParseOptions and compares what comes back with the expectation written
// beside each list in the Cases table. A row names only the fields that differ from the defaults
// here, which stand for an empty command line. ExpectParsed holds the comparison, so the
// parameterised test, which runs each row on its own, and the OptionsState test, which replays the
// rows in sequence and from several threads, judge a result alike. The --threads option has a
// table of its own because its outcome depends on the platform. The last tests search the usage
// and version texts for fixed wording and hold the version against the README on disk.
struct TOptionsCase {
    const char* Title;
    std::vector<std::string> Arguments;
    std::vector<std::string> Positional = {};
    std::vector<std::string> Listen = {};
    int Networks = 0;
    bool Help = false;
    bool Version = false;
    bool NoWindow = false;
    bool Quiet = false;
    std::string Error = "";
};

// The checks are EXPECT, not ASSERT, so one run shows each field that differs. The title goes into
// every message because the replay test calls this for many rows inside a single test, where the
// test's name does not tell which row failed.
void ExpectParsed(const TOptionsCase& ACase, const TVadroOptions& AOptions)
{
    EXPECT_EQ(AOptions.Error, ACase.Error) << ACase.Title;
    // A row that expects an error says nothing about the other fields, and they are not compared:
    // UnknownShort passes h and 1 but lists no Positional.
    if (!ACase.Error.empty()) {
        return;
    }
    EXPECT_EQ(AOptions.Positional, ACase.Positional) << ACase.Title;
    EXPECT_EQ(AOptions.Listen, ACase.Listen) << ACase.Title;
    EXPECT_EQ(static_cast<int>(AOptions.Allow.Networks().size()), ACase.Networks) << ACase.Title;
    EXPECT_EQ(AOptions.Help, ACase.Help) << ACase.Title;
    EXPECT_EQ(AOptions.Version, ACase.Version) << ACase.Title;
    EXPECT_EQ(AOptions.NoWindow, ACase.NoWindow) << ACase.Title;
    EXPECT_EQ(AOptions.Quiet, ACase.Quiet) << ACase.Title;
}

// Empty on purpose: it only gives the suite its parameter type, and no state passes between rows.
class OptionsTest : public ::testing::TestWithParam<TOptionsCase> {};

TEST_P(OptionsTest, ReadsOptionsAnywhereAndArgumentsInOrder)
{
    ExpectParsed(GetParam(), ParseOptions(GetParam().Arguments));
}

// Must stay above Cases, whose MalformedNet row copies it: objects at namespace scope in one
// source file are initialised in the order of their definitions.
const std::string BadNet = "option --allow: Not an IPv4 address or network: \"db.example\" (expected an address or "
                           "a network such as 10.0.0.7 or 192.168.1.0/24).";

const TOptionsCase Cases[] = {
    {.Title = "Nothing", .Arguments = {}},
    {.Title = "HostStartingWithALetter", .Arguments = {"db.example", "5432", "6543"},
     .Positional = {"db.example", "5432", "6543"}},
    {.Title = "HostStartingWithADigit", .Arguments = {"10.0.0.7", "5432"}, .Positional = {"10.0.0.7", "5432"}},
    {.Title = "ShortValueSeparate", .Arguments = {"-l", "127.0.0.1", "h", "1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}},
    {.Title = "ShortValueAttached", .Arguments = {"-l127.0.0.1", "h", "1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}},
    {.Title = "LongValueSeparate", .Arguments = {"--listen", "127.0.0.1", "h", "1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}},
    {.Title = "LongValueAfterEquals", .Arguments = {"h", "1", "--listen=127.0.0.1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}},
    {.Title = "LongNameAbbreviated", .Arguments = {"--lis", "127.0.0.1", "h", "1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}},
    {.Title = "ValueStartingWithAHyphenIsTaken", .Arguments = {"-l", "-n", "h", "1"}, .Positional = {"h", "1"},
     .Listen = {"-n"}},
    {.Title = "OptionsBetweenAndAfter",
     .Arguments = {"db.example", "-l", "127.0.0.1", "5432", "-a", "10.0.0.7", "6543", "--allow", "10.1.0.0/16"},
     .Positional = {"db.example", "5432", "6543"}, .Listen = {"127.0.0.1"}, .Networks = 2},
    {.Title = "AllowRepeatedInEveryForm",
     .Arguments = {"-a", "127.0.0.1", "--allow", "127.0.0.2", "-a192.168.0.0/16", "--allow=10.0.0.0/8", "h", "1"},
     .Positional = {"h", "1"}, .Networks = 4},
    {.Title = "FlagsGrouped", .Arguments = {"-nq", "h", "1"}, .Positional = {"h", "1"}, .NoWindow = true,
     .Quiet = true},
    {.Title = "FlagsGroupedWithAttachedValue", .Arguments = {"h", "-nql127.0.0.1", "1"}, .Positional = {"h", "1"},
     .Listen = {"127.0.0.1"}, .NoWindow = true, .Quiet = true},
    {.Title = "FlagsGroupedWithSeparateValue", .Arguments = {"-ql", "127.0.0.1", "h", "1"},
     .Positional = {"h", "1"}, .Listen = {"127.0.0.1"}, .Quiet = true},
    {.Title = "LongFlags", .Arguments = {"--no-window", "h", "1", "--quiet"}, .Positional = {"h", "1"},
     .NoWindow = true, .Quiet = true},
    {.Title = "DoubleDashEndsOptions", .Arguments = {"--listen", "0.0.0.0", "--", "--help", "-5"},
     .Positional = {"--help", "-5"}, .Listen = {"0.0.0.0"}},
    {.Title = "DoubleDashBetweenArguments", .Arguments = {"h", "--", "p"}, .Positional = {"h", "p"}},
    {.Title = "DoubleDashTwice", .Arguments = {"--", "h", "--"}, .Positional = {"h", "--"}},
    {.Title = "LoneHyphenIsAnArgument", .Arguments = {"-", "80"}, .Positional = {"-", "80"}},
    {.Title = "Help", .Arguments = {"--help"}, .Help = true},
    {.Title = "ShortHelpAfterArguments", .Arguments = {"h", "1", "-h"}, .Positional = {"h", "1"}, .Help = true},
    {.Title = "Version", .Arguments = {"--version"}, .Version = true},
    {.Title = "ShortVersion", .Arguments = {"-V"}, .Version = true},
    {.Title = "LowercaseVIsUnknown", .Arguments = {"-v"}, .Error = "unknown option -v"},
    {.Title = "UnknownShort", .Arguments = {"-x", "h", "1"}, .Error = "unknown option -x"},
    {.Title = "UnknownShortInAGroup", .Arguments = {"h", "1", "-nxq"}, .Error = "unknown option -x"},
    {.Title = "NegativePortIsAnUnknownOption", .Arguments = {"h", "-5"}, .Error = "unknown option -5"},
    {.Title = "UnknownLong", .Arguments = {"--bogus", "h", "1"}, .Error = "unknown option --bogus"},
    {.Title = "UnknownLongWithAValue", .Arguments = {"h", "1", "--bogus=127.0.0.1"},
     .Error = "unknown option --bogus"},
    {.Title = "FlagGivenAValue", .Arguments = {"--quiet=yes", "h", "1"}, .Error = "option --quiet takes no value"},
    {.Title = "UnknownBeatsHelp", .Arguments = {"--help", "--verbose"}, .Error = "unknown option --verbose"},
    {.Title = "FirstErrorIsReported", .Arguments = {"--nope", "-x"}, .Error = "unknown option --nope"},
    {.Title = "LongWithoutValue", .Arguments = {"h", "1", "--listen"}, .Error = "option --listen needs an ADDRESS"},
    {.Title = "ShortWithoutValue", .Arguments = {"-l"}, .Error = "option --listen needs an ADDRESS"},
    {.Title = "GroupEndingInAValueOption", .Arguments = {"-hl"}, .Error = "option --listen needs an ADDRESS"},
    {.Title = "EmptyValue", .Arguments = {"-l", "", "h", "1"}, .Error = "option --listen needs an ADDRESS"},
    {.Title = "EmptyValueAfterEquals", .Arguments = {"--listen=", "h", "1"},
     .Error = "option --listen needs an ADDRESS"},
    {.Title = "AllowWithoutValue", .Arguments = {"h", "1", "-a"}, .Error = "option --allow needs a NET"},
    {.Title = "ListenRepeatedBothFamilies", .Arguments = {"-l", "127.0.0.1", "--listen", "::1", "-l::", "h", "1"},
     .Positional = {"h", "1"}, .Listen = {"127.0.0.1", "::1", "::"}},
    {.Title = "IPv6NetworksAmongIPv4Ones",
     .Arguments = {"-a", "::1", "--allow", "2001:db8::/32", "-a", "10.0.0.0/8", "--allow=fe80::/10", "[::1]", "1"},
     .Positional = {"[::1]", "1"}, .Networks = 4},
    {.Title = "IPv6PrefixTooLong", .Arguments = {"-a", "2001:db8::/129", "h", "1"},
     .Error = "option --allow: The prefix length must be from 0 to 128: \"2001:db8::/129\" (expected an address "
              "or a network such as ::1 or 2001:db8::/32)."},
    {.Title = "IPv6AddressMalformed", .Arguments = {"--allow", "2001:db8:::1", "h", "1"},
     .Error = "option --allow: Not an IPv6 address or network: \"2001:db8:::1\" (expected an address or a "
              "network such as ::1 or 2001:db8::/32)."},
    {.Title = "MalformedNet", .Arguments = {"h", "1", "--allow", "db.example"}, .Error = BadNet},
    {.Title = "MalformedNetAmongGoodOnes", .Arguments = {"-a", "10.0.0.1", "--allow=10.0.0.0/40", "h", "1"},
     .Error = "option --allow: The prefix length must be from 0 to 32: \"10.0.0.0/40\" (expected an address or "
              "a network such as 10.0.0.7 or 192.168.1.0/24)."},
    {.Title = "SurplusArgument", .Arguments = {"h", "1", "2", "3"},
     .Error = "unexpected argument \"3\" (only HOST PORT [LOCAL-PORT] are taken)"},
    {.Title = "SurplusArgumentAfterDoubleDash", .Arguments = {"h", "--", "1", "2", "-3", "4"},
     .Error = "unexpected argument \"-3\" (only HOST PORT [LOCAL-PORT] are taken)"},
};

// The title becomes the last part of the test's name, so each must be unique and made of letters,
// digits and underscores only; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(CommandLines, OptionsTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TOptionsCase>& AInfo) { return AInfo.param.Title; });

// The window parses the command line again at each start, and getopt keeps
// its place in globals: a parse stopped inside a group of short options must
// not leak into the next one, nor one thread's parse into another's.
TEST(OptionsState, EveryParseStartsAfreshInAnyThread)
{
    for (const TOptionsCase& LCase : Cases) {
        // A plain parse between every two rows shows what the row before left behind. After -nxq
        // stops at x with q unread, a leftover position would spoil this parse, which begins with
        // -l. Such a failure is reported under the title of Cases[3], not under that of the row
        // that caused it.
        ExpectParsed(Cases[3], ParseOptions(Cases[3].Arguments));
        ExpectParsed(LCase, ParseOptions(LCase.Arguments));
    }
    std::vector<std::thread> LThreads;
    // The four threads share out the table by stride: thread 1 takes rows 1, 5, 9 and so on.
    // Together they cover every row, and at any moment they are likely to be parsing different
    // command lines.
    for (size_t LFirst = 0; LFirst < 4; ++LFirst) {
        // LFirst is captured by value because the loop changes it while the thread runs. Cases has
        // static storage and is only read, so it needs neither a capture nor a lock.
        LThreads.emplace_back([LFirst] {
            for (int LRound = 0; LRound < 20; ++LRound) {
                for (size_t I = LFirst; I < std::size(Cases); I += 4) {
                    ExpectParsed(Cases[I], ParseOptions(Cases[I].Arguments));
                }
            }
        });
    }
    for (std::thread& LThread : LThreads) {
        // Destroying a std::thread that is still joinable ends the program, so each one is joined
        // before the vector goes.
        LThread.join();
    }
}

// --threads takes a count of system threads; where connections run on
// system threads of their own (Windows) there is no such option.
TEST(OptionsThreads, TakesACountFromOneTo1024OrNamesWhatIsWrong)
{
    // Hides the outer Cases inside this test. A count of 0 is expected both when the option is
    // absent and when its value is refused. The rows sit on both sides of each limit (0 and 1,
    // 1024 and 1025). -2 must be taken as the option's value, not as an option, and 99999999999,
    // too large for 32 bits, must be refused and not wrapped into range.
    const struct {
        std::vector<std::string> Arguments;
        int Threads;
        std::string Error;
    } Cases[] = {
        {{"h", "1"}, 0, ""},
        {{"--threads", "4", "h", "1"}, 4, ""},
        {{"h", "1", "--threads=1"}, 1, ""},
        {{"--threads", "1024", "h", "1"}, 1024, ""},
        {{"--threads", "0", "h", "1"}, 0, "option --threads: 0 is not a whole number from 1 to 1024"},
        {{"--threads", "1025", "h", "1"}, 0, "option --threads: 1025 is not a whole number from 1 to 1024"},
        {{"--threads", "-2", "h", "1"}, 0, "option --threads: -2 is not a whole number from 1 to 1024"},
        {{"--threads", "$10", "h", "1"}, 0, "option --threads: $10 is not a whole number from 1 to 1024"},
        {{"--threads", "4k", "h", "1"}, 0, "option --threads: 4k is not a whole number from 1 to 1024"},
        {{"--threads", "99999999999", "h", "1"}, 0,
         "option --threads: 99999999999 is not a whole number from 1 to 1024"},
        {{"h", "1", "--threads"}, 0, "option --threads needs a COUNT"},
    };
    for (const auto& Case : Cases) {
        // These rows have no title, so the printed argument list identifies the one that failed.
        const std::string Words = ::testing::PrintToString(Case.Arguments);
        const TVadroOptions Options = ParseOptions(Case.Arguments);
#ifdef _WIN32
        // True for each row that uses --threads: it either comes first, or follows h and 1 as a
        // third word. Only the row with just h and 1 gives false.
        const bool Given = Case.Arguments[0] != "h" || Case.Arguments.size() > 2;
        // The value plays no part here: good and bad counts alike give the unknown option error,
        // and --threads=1 is reported without its =1.
        EXPECT_EQ(Options.Error, Given ? "unknown option --threads" : "") << Words;
        EXPECT_EQ(Options.Threads, 0) << Words;
#else
        EXPECT_EQ(Options.Error, Case.Error) << Words;
        // Unlike ExpectParsed, this also checks the field after an error: a refused count must
        // leave 0.
        EXPECT_EQ(Options.Threads, Case.Threads) << Words;
#endif
    }
}

TEST(OptionsText, UsageNamesEveryOptionWithAnExampleAndTheExitStatuses)
{
    const std::string LUsage = UsageText();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(LUsage.rfind("usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]\n", 0), 0u);
    // Each piece must occur letter for letter, spacing and commas included, so rewording the usage
    // text means changing this list too.
    for (const char* LText : {"-l, --listen ADDRESS", "-a, --allow NET", "-h, --help", "-V, --version",
                              "-n, --no-window", "-q, --quiet", "vadro --listen 127.0.0.1 --listen ::1 db.example 5432",
                              "--listen ::1", "[2001:db8::7]", "--allow 192.168.1.0/24", "--allow 2001:db8::/32", "1 to 65535", "Exit status"}) {
        EXPECT_NE(LUsage.find(LText), std::string::npos) << LText;
    }
}

// The version the program reports is a release number, and the one the
// shipped README names: whose package and zips it installs, or in the zip's
// README its first line.
TEST(OptionsText, VersionIsTheOneTheShippedReadmeInstalls)
{
    const std::string LText = VersionText();
    // An ASSERT, since the next step cuts off these six characters and would mean nothing on a
    // text that begins otherwise.
    ASSERT_EQ(LText.rfind("vadro ", 0), 0u) << LText;
    const std::string LVersion = LText.substr(6);
    int LDots = 0;
    for (char LChar : LVersion) {
        // The cast matters: std::isdigit is undefined for negative values, which a plain char can
        // hold.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(LChar)) || LChar == '.') << LVersion;
        LDots += LChar == '.';
    }
    EXPECT_EQ(LDots, 2) << LVersion;

    const TDocumentLink LReadme = FindOwnDocumentation();
    // Binary mode keeps line ends as they are in the file; the Windows branch below therefore cuts
    // at either a carriage return or a newline.
    std::ifstream LIn(LReadme.Path, std::ios::binary);
    ASSERT_TRUE(LIn) << "no README at \"" << LReadme.Path << "\"";
    const std::string LContents{std::istreambuf_iterator<char>(LIn), std::istreambuf_iterator<char>()};
#ifdef _WIN32
    // The zip's README opens with the name and version.
    const std::string LFirstLine = LContents.substr(0, LContents.find_first_of("\r\n"));
    EXPECT_EQ(LFirstLine, "Vadro " + LVersion);
#else
    // The package name joins its parts with underscores, the zips with hyphens. Raising the
    // version without updating the README fails here, once for each name not found.
    for (const std::string& LName :
         {"vadro_" + LVersion + "_amd64.deb", "vadro-" + LVersion + "-win64.zip", "vadro-" + LVersion + "-win32.zip"}) {
        EXPECT_NE(LContents.find(LName), std::string::npos) << LName;
    }
#endif
}

#ifdef _WIN32
// Shown in a box that wraps lines itself: a paragraph is one line
// (only an option's heading stands over its text), and nothing about signals
// that a window program never gets.
TEST(OptionsText, WindowsUsageIsWrittenForABoxThatWrapsLines)
{
    const std::string LUsage = UsageText();
    EXPECT_EQ(LUsage.find("SIG"), std::string::npos);
    EXPECT_NE(LUsage.find("Closing the window stops it."), std::string::npos);
    std::vector<std::string> LLines;
    for (size_t LStart = 0; LStart < LUsage.size();) {
        const size_t LEnd = LUsage.find('\n', LStart);
        // Must stop the test, not just record a failure: with LEnd at npos, LEnd + 1 wraps to 0
        // and the loop would start over without end.
        ASSERT_NE(LEnd, std::string::npos) << "the text ends without a newline";
        // The newline is left out, so a blank line is stored as an empty string, which the check
        // below looks for.
        LLines.push_back(LUsage.substr(LStart, LEnd - LStart));
        LStart = LEnd + 1;
    }
    // Written as I + 1 < size() so that LLines[I + 1] exists and an empty list does not wrap below
    // zero.
    for (size_t I = 0; I + 1 < LLines.size(); ++I) {
        // Blank lines need nothing after them, and an option's heading, which begins with a
        // hyphen, may have its text directly below.
        if (LLines[I].empty() || LLines[I][0] == '-') {
            continue;
        }
        // Any other line must be a whole paragraph, so a blank line has to follow: two lines of
        // text in a row fail at the first of them.
        EXPECT_EQ(LLines[I + 1], "") << "a paragraph broken after: " << LLines[I];
    }
}
#endif

} // namespace
