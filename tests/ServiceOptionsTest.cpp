// The options of a mapping run as a service: the connection log, the idle
// timeout and keep-alive, with their values and their errors.
#include <gtest/gtest.h>

#include "app/Options.h"

namespace {

// Runs the option parser over a table of command lines and compares the outcome with what each row
// expects. A row with an empty Error must parse, and its option values and positional arguments
// are then checked. A row with an Error must produce exactly that message. A separate test
// searches the usage text for the same three options.
struct TServiceCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Log;
    // 0 stands for no timeout given; it cannot be confused with a given value, since an explicit 0
    // is an error.
    int IdleTimeout;
    bool KeepAlive;
    std::string Error;
};

class ServiceOptions : public ::testing::TestWithParam<TServiceCase> {};

TEST_P(ServiceOptions, ReadsTheValueOrNamesWhatIsWrong)
{
    const TServiceCase& LCase = GetParam();
    const TVadroOptions LOptions = ParseOptions(LCase.Arguments);
    EXPECT_EQ(LOptions.Error, LCase.Error);
    // Error rows stop here, so their Log, IdleTimeout and KeepAlive entries are fillers that
    // nothing compares.
    if (!LCase.Error.empty()) {
        return;
    }
    EXPECT_EQ(LOptions.Log, LCase.Log);
    EXPECT_EQ(LOptions.IdleTimeout, LCase.IdleTimeout);
    EXPECT_EQ(LOptions.KeepAlive, LCase.KeepAlive);
    // Every row that parses must hold "h" and then "1". In AllThreeAnywhere options stand before,
    // between and after them, so an option or its value left among the positional arguments would
    // shift these indexes.
    EXPECT_EQ(LOptions.Argument(0), "h");
    EXPECT_EQ(LOptions.Argument(1), "1");
}

// Rows fill the fields by position, and names must be unique and made of letters and digits for
// GoogleTest. An empty PATH counts as missing, while "-" and "-5" are taken as values despite the
// dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceOptions,
    ::testing::Values(
        TServiceCase{"NoneGiven", {"h", "1"}, "", 0, false, ""},
        TServiceCase{"AllThreeAnywhere",
                     {"--keepalive", "h", "--log", "/var/log/v.log", "1", "--idle-timeout", "600"},
                     "/var/log/v.log", 600, true, ""},
        TServiceCase{"LogToStandardError", {"--log", "-", "h", "1"}, "-", 0, false, ""},
        TServiceCase{"LogWithoutPath", {"h", "1", "--log"}, "", 0, false, "option --log needs a PATH"},
        TServiceCase{"LogEmpty", {"--log", "", "h", "1"}, "", 0, false, "option --log needs a PATH"},
        TServiceCase{"IdleTimeoutWithoutValue", {"h", "1", "--idle-timeout"}, "", 0, false,
                     "option --idle-timeout needs a SECONDS"},
        TServiceCase{"IdleTimeoutZero", {"--idle-timeout", "0", "h", "1"}, "", 0, false,
                     "option --idle-timeout: 0 is not a whole number of seconds from 1 up"},
        TServiceCase{"IdleTimeoutNegative", {"--idle-timeout", "-5", "h", "1"}, "", 0, false,
                     "option --idle-timeout: -5 is not a whole number of seconds from 1 up"},
        TServiceCase{"IdleTimeoutHexadecimal", {"--idle-timeout", "$10", "h", "1"}, "", 0, false,
                     "option --idle-timeout: $10 is not a whole number of seconds from 1 up"},
        TServiceCase{"IdleTimeoutTooLarge", {"--idle-timeout", "99999999999", "h", "1"}, "", 0, false,
                     "option --idle-timeout: 99999999999 is not a whole number of seconds from 1 up"},
        TServiceCase{"IdleTimeoutWithUnit", {"--idle-timeout", "10s", "h", "1"}, "", 0, false,
                     "option --idle-timeout: 10s is not a whole number of seconds from 1 up"}),
    [](const ::testing::TestParamInfo<TServiceCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(ServiceOptionsText, UsageNamesTheThreeOptionsWithAnExample)
{
    const std::string LUsage = UsageText();
    // The entries starting with "vadro" match only an example command, not the option's
    // description.
    for (const char* LText : {"--log PATH", "--idle-timeout SECONDS", "--keepalive", "vadro --log ",
                              "vadro --idle-timeout ",
                              "vadro --keepalive "}) {
        EXPECT_NE(LUsage.find(LText), std::string::npos) << LText;
    }
}

} // namespace
