// The real `vadro` program where no display can be opened: it maps from the
// command line, reports a failed start on standard error with status 1,
// stops cleanly on SIGTERM or SIGINT (status 0, every connection closed), and
// without a host and a port prints its usage with status 2.
#include <fcntl.h>
#include <sched.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ConnectionFixture.h"
#include "app/Options.h"
#include "stack/IdException.h"
#include "tests/ChildProcessPosix.h"
#include "tests/HostTexts.h"
#include "tests/PortTexts.h"
#include "tests/ServerTestSupport.h"

namespace {

#ifndef VADRO_PROGRAM
#error "VADRO_PROGRAM must name the vadro program under test"
#endif

// One run of the program, with its standard output and error kept.
class TVadroRun {
public:
    // ADisplay empty: no DISPLAY at all; otherwise DISPLAY is set to it.
    TVadroRun(const std::vector<std::string>& AArguments, const std::string& ADisplay = "")
        : TVadroRun(AArguments, TChildOptions{.Display = ADisplay}) {}
    // The program path goes first, as argv[0], and the caller's arguments follow in order. A
    // failed start is recorded with EXPECT_TRUE because ASSERT_TRUE returns from the function it
    // is in, which a constructor does not allow. The test therefore goes on after a failed start.
    TVadroRun(const std::vector<std::string>& AArguments, const TChildOptions& AOptions) {
        std::vector<std::string> Argv{VADRO_PROGRAM};
        Argv.insert(Argv.end(), AArguments.begin(), AArguments.end());
        EXPECT_TRUE(FChild.Start(Argv, AOptions)) << "cannot start " << VADRO_PROGRAM;
    }

    void Signal(int ASignal) { FChild.Signal(ASignal); }
    pid_t Pid() const { return FChild.Pid(); }
    // The exit status, or -1 when the program has not ended within ASeconds
    // (128 and the number for a death by signal).
    int WaitForExit(int ASeconds) { return FChild.Wait(ASeconds * 1000); }
    bool Running() { return FChild.Running(); }
    std::string Errors() const { return FChild.Stderr(); }
    std::string Output() const { return FChild.Stdout(); }

private:
    TChildProcess FChild;
};

bool WaitUntilListening(TVadroRun& ARun, int APort) {
    for (int I = 0; I < 200 && ARun.Running(); ++I) {
        if (ListeningOnLoopback(APort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class HeadlessTest : public ::testing::Test {
protected:
    // Declared before Remote because the listener needs TheStack both when it opens and when it
    // closes. Members are destroyed in reverse order, so Remote goes first while this client still
    // keeps the stack up.
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
    std::unique_ptr<TLoopbackListener> Remote = std::make_unique<TLoopbackListener>();
};

// The parameter is the number of the signal that asks the program to stop.
class HeadlessStopTest : public HeadlessTest, public ::testing::WithParamInterface<int> {};

// Opens three relayed connections, proves each in both directions, and sends the signal while all
// of them are still open. The exit status, the exact error text and the state of both ends are
// then checked.
TEST_P(HeadlessStopTest, RelaysThenStopsOnTheSignalClosingEveryConnection) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();

    constexpr int Count = 3;
    std::vector<std::unique_ptr<TIdTCPClient>> Clients;
    std::vector<std::unique_ptr<TIdTCPConnection>> Fars;
    for (int I = 0; I < Count; ++I) {
        Clients.push_back(std::make_unique<TIdTCPClient>());
        Clients.back()->SetHost("127.0.0.1");
        Clients.back()->SetPort(Local);
        Clients.back()->OpenConnection();
        Fars.push_back(std::make_unique<TIdTCPConnection>());
        // Accepting right after each client connects keeps the pairs aligned: Fars[I] is the far
        // end of Clients[I]. The texts carry the index, so data relayed to the wrong connection
        // would show as a mismatch.
        Remote->AcceptInto(*Fars.back());
        const std::string Up = "up" + std::to_string(I), Down = "down" + std::to_string(I);
        Clients.back()->PutText(Up);
        EXPECT_EQ(ReadAtLeast(*Fars.back(), static_cast<int>(Up.size())), Up);
        Fars.back()->PutText(Down);
        EXPECT_EQ(ReadAtLeast(*Clients.back(), static_cast<int>(Down.size())), Down);
    }

    Run.Signal(GetParam());
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    // Every address: both families on one socket where the machine has IPv6.
    const std::string Every = TheStack->SockHasIPv6() ? "[::]:" : "0.0.0.0:";
    // The whole of standard error is compared, so one extra line, such as a complaint while
    // stopping, fails the test as much as a wrong start line does.
    EXPECT_EQ(Run.Errors(), "vadro: mapping " + Every + std::to_string(Local) + " to 127.0.0.1:" +
                                std::to_string(Remote->Port()) + "\n");
    for (int I = 0; I < Count; ++I) {
        // ReadAtLeast returns an empty text for a closed connection, but also after three silent
        // waits of two seconds each. The IsConnected check that follows tells the two apart.
        EXPECT_EQ(ReadAtLeast(*Clients[I], 1), "") << I;
        EXPECT_FALSE(Clients[I]->IsConnected()) << I;
        EXPECT_EQ(ReadAtLeast(*Fars[I], 1), "") << I;
        EXPECT_FALSE(Fars[I]->IsConnected()) << I;
    }
    EXPECT_FALSE(ListeningOnLoopback(Local));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& AInfo) {
                             return std::string(AInfo.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// An IPv6 remote, and clients over both families on two --listen addresses.
TEST_F(HeadlessTest, MapsOntoAnIPv6RemoteForClientsOfBothFamilies) {
    if (!TheStack->SockHasIPv6()) GTEST_SKIP() << "no IPv6 on this machine";
    TLoopbackListener Remote6(5, "::1");
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"--listen", "127.0.0.1", "--listen", "::1", "[::1]", std::to_string(Remote6.Port()),
                   std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    // Both clients end at the same IPv6 remote, so the IPv4 one also shows that the family of the
    // incoming side does not have to match that of the target.
    for (const char* Host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(Host);
        TIdTCPClient Client;
        Client.SetHost(Host);
        Client.SetPort(Local);
        Client.OpenConnection();
        TIdTCPConnection Far;
        Remote6.AcceptInto(Far);
        Client.PutText("up");
        EXPECT_EQ(ReadAtLeast(Far, 2), "up");
        Far.PutText("down");
        EXPECT_EQ(ReadAtLeast(Client, 4), "down");
    }
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    // The start line lists the addresses in the order of the --listen options. The IPv6 one is
    // printed in brackets although it was given without them, so that its colons stay apart from
    // the port's.
    EXPECT_EQ(Run.Errors(), "vadro: mapping 127.0.0.1:" + std::to_string(Local) + ", [::1]:" + std::to_string(Local) +
                                " to [::1]:" + std::to_string(Remote6.Port()) + "\n");
}

// This looped before: the mapped form of 127.0.0.1 onto the mapper's own port.
TEST_F(HeadlessTest, AMappedLoopbackTargetOnItsOwnPortIsRefusedNotLooped) {
    // The same number is passed as PORT and as LOCAL-PORT, so the target is the address and port
    // the program itself listens on.
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"::ffff:127.0.0.1", std::to_string(Local), std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    TIdTCPClient Client;
    Client.SetHost("127.0.0.1");
    Client.SetPort(Local);
    Client.OpenConnection();
    // Closed at once, without data.
    EXPECT_EQ(ReadAtLeast(Client, 1), "");
    EXPECT_FALSE(Client.IsConnected());
    // Only the connection is refused, not the mapping: the program must still be running here,
    // take the signal and end with status 0.
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
}

TEST_F(HeadlessTest, QuietLeavesOutTheStartLine) {
    const int Local = UnusedLoopbackPort();
    // One word holds three short options: -n, -q, and -l with its address attached. The last one
    // takes the rest of the word as its value.
    TVadroRun Run({"-nql127.0.0.1", "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
    EXPECT_EQ(Run.Errors(), "");
}

// A start that fails: status 1 and one line on standard error naming what
// failed, with the engine's text (its "\r\n" made a space).
struct TStartFailureCase {
    // Used as the name of the generated test, so it must be unique within the suite and made of
    // letters, digits and underscores.
    const char* Title;
    // BUSY: a port in use; FREE: a free port; REMOTE: the remote's port.
    std::vector<std::string> Arguments;
    // The complete expected standard error. The same three words are replaced here as in
    // Arguments, so they must not appear in it with any other meaning.
    std::string Errors;
    // Run as a plain user, not as root.
    bool Unprivileged = false;
};

class HeadlessStartFailureTest : public HeadlessTest, public ::testing::WithParamInterface<TStartFailureCase> {};

// Each case makes the program end by itself, without a signal. The placeholder words are replaced
// by this run's ports in the arguments and in the expected text alike, which allows an exact
// comparison although the ports differ from run to run.
TEST_P(HeadlessStartFailureTest, ExitsWithStatus1AndOneLineNamingWhatFailed) {
    TChildOptions Options;
    if (GetParam().Unprivileged) {
        const passwd* Nobody = getpwnam("nobody");
        if (Nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
        // Only root can switch to another user. When the tests already run as a plain user,
        // Options stays unchanged and the program simply runs as that user.
        if (geteuid() == 0) {
            Options.User = Nobody->pw_uid;
            Options.Group = Nobody->pw_gid;
        }
        std::ifstream Start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        // The usual Linux boundary, kept when the file cannot be opened. With 1024 the case runs,
        // since port 80 lies below it. If the system sets the boundary to 80 or less, binding port
        // 80 would succeed for anyone and there would be no failure to test.
        int FirstPlainPort = 1024;
        Start >> FirstPlainPort;
        if (FirstPlainPort <= 80) GTEST_SKIP() << "any user may listen on port 80 on this system";
    }
    TLoopbackListener Busy;
    const int Free = UnusedLoopbackPort();
    // Replaces every occurrence of the three words inside a text, not just whole arguments. If
    // Busy has port 40001, "port BUSY: Could" becomes "port 40001: Could".
    auto Expand = [&](std::string AText) {
        for (const auto& [Name, Port] : {std::pair<std::string, int>{"BUSY", Busy.Port()}, {"FREE", Free},
                                         {"REMOTE", Remote->Port()}}) {
            // The search starts again from the front after each replacement. It ends because the
            // digits put in cannot contain one of the words.
            for (size_t At = AText.find(Name); At != std::string::npos; At = AText.find(Name))
                AText.replace(At, Name.size(), std::to_string(Port));
        }
        return AText;
    };
    std::vector<std::string> Arguments;
    for (const std::string& Argument : GetParam().Arguments) Arguments.push_back(Expand(Argument));
    TVadroRun Run(Arguments, Options);
    EXPECT_EQ(Run.WaitForExit(30), 1);
    EXPECT_EQ(Run.Errors(), Expand(GetParam().Errors));
    // A failed start must leave no listener behind. This says something about the cases that pass
    // FREE as their local port; in the others nothing was asked to listen there.
    EXPECT_FALSE(ListeningOnLoopback(Free));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessStartFailureTest,
    ::testing::Values(
        TStartFailureCase{"PortInUse",
                          {"127.0.0.1", "REMOTE", "BUSY"},
                          "vadro: cannot listen on 0.0.0.0 port BUSY: Could not bind socket. Address and port are "
                          "already in use.\n"},
        // A documentation address: nothing is ever sent to it, the bind fails.
        TStartFailureCase{"AddressNotLocal",
                          {"127.0.0.1", "REMOTE", "FREE", "--listen", "192.0.2.1"},
                          "vadro: cannot listen on 192.0.2.1 port FREE: Socket Error # 10049 Cannot assign "
                          "requested address.\n"},
        // A name under .invalid never resolves, with or without a network.
        TStartFailureCase{"LookUpFailed",
                          {"--listen", "nowhere.invalid", "127.0.0.1", "REMOTE", "FREE"},
                          "vadro: cannot look up the listening address nowhere.invalid: Socket Error # 11001\n"},
        TStartFailureCase{"LowPortAsAPlainUser",
                          {"-l", "127.0.0.1", "127.0.0.1", "REMOTE", "80"},
                          "vadro: cannot listen on 127.0.0.1 port 80: Socket Error # 10013 Access denied.\n",
                          true}),
    [](const ::testing::TestParamInfo<TStartFailureCase>& AInfo) { return AInfo.param.Title; });

// Ports on the command line: a text that is not a port number is a usage
// error naming the argument, and starts nothing.
class HeadlessPortTest : public HeadlessTest, public ::testing::WithParamInterface<TPortText> {};

// Builds the expected error for a refused port text. With "PORT" and "70000" the message says that
// PORT must be a whole number from 1 to 65535, not "70000". With "-5" it is "unknown option -5",
// and the argument's name does not appear.
std::string PortUsageError(const std::string& AArgument, const std::string& AText) {
    // A negative number looks like an option.
    if (!AText.empty() && AText[0] == '-') return UsageErrorText("unknown option " + AText);
    return UsageErrorText(AArgument + " must be a whole number from 1 to 65535, not \"" + AText + "\"");
}

TEST_P(HeadlessPortTest, AsTheRemotePort) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"--listen", "127.0.0.1", "127.0.0.1", GetParam().Text, std::to_string(Local)});
    // Port 0 in a case marks a text that must be refused. Any other value is the number the text
    // must be read as.
    if (GetParam().Port == 0) {
        EXPECT_EQ(Run.WaitForExit(30), 2);
        EXPECT_EQ(Run.Errors(), PortUsageError("PORT", GetParam().Text));
        EXPECT_FALSE(ListeningOnLoopback(Local));
        return;
    }
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
    // The start line must show the number from the case, which proves how the text was read.
    // Nothing has to listen on that remote port, because the mapping starts without the target
    // being reachable.
    EXPECT_EQ(Run.Errors(), "vadro: mapping 127.0.0.1:" + std::to_string(Local) + " to 127.0.0.1:" +
                                std::to_string(GetParam().Port) + "\n");
}

// A good local port would listen on a fixed port: only refused texts here.
class HeadlessRefusedPortTest : public HeadlessPortTest {};

// The refused text is now the third argument, so the error must name LOCAL-PORT. Deriving from
// HeadlessPortTest gives the same parameter type under a separate suite name, which lets this test
// be instantiated with the refused texts alone.
TEST_P(HeadlessRefusedPortTest, AsTheLocalPort) {
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), GetParam().Text});
    EXPECT_EQ(Run.WaitForExit(30), 2);
    EXPECT_EQ(Run.Errors(), PortUsageError("LOCAL-PORT", GetParam().Text));
    // A wait of 0 asks only whether a connection is pending at this moment. The program has
    // already ended, so one it had made would be in the queue by now.
    EXPECT_FALSE(Remote->Handle().WaitReadable(0));
}

INSTANTIATE_TEST_SUITE_P(PortTexts, HeadlessPortTest, ::testing::ValuesIn(PortTexts()),
                         [](const ::testing::TestParamInfo<TPortText>& AInfo) { return AInfo.param.Title; });
INSTANTIATE_TEST_SUITE_P(PortTexts, HeadlessRefusedPortTest, ::testing::ValuesIn(RefusedPortTexts()),
                         [](const ::testing::TestParamInfo<TPortText>& AInfo) { return AInfo.param.Title; });

// A host that no look-up can find is a usage error too: every connection
// would fail, and only the log would say why.
class HeadlessHostTest : public HeadlessTest, public ::testing::WithParamInterface<THostText> {};

TEST_P(HeadlessHostTest, RefusedAsTheRemoteHost) {
    const int Local = UnusedLoopbackPort();
    // The "--" ends the options, so a host text that begins with a dash is still taken as HOST and
    // gets the HOST message. The port tests pass no such mark, which is why a negative number
    // there is reported as an unknown option.
    TVadroRun Run({"--listen", "127.0.0.1", "--", GetParam().Text, std::to_string(Remote->Port()),
                   std::to_string(Local)});
    EXPECT_EQ(Run.WaitForExit(30), 2);
    EXPECT_EQ(Run.Errors(),
              UsageErrorText("HOST must be a host name or an IP address, not \"" + GetParam().Text + "\""));
    EXPECT_FALSE(ListeningOnLoopback(Local));
}

INSTANTIATE_TEST_SUITE_P(HostTexts, HeadlessHostTest, ::testing::ValuesIn(RefusedHostTexts()),
                         [](const ::testing::TestParamInfo<THostText>& AInfo) { return AInfo.param.Title; });

struct TUsageCase {
    const char* Title;
    std::vector<std::string> Arguments;
    // The value of DISPLAY for the run; empty means the variable is not set at all.
    std::string Display;
    // The message alone; UsageErrorText adds whatever surrounds it on standard error.
    std::string Error;
};

const std::string NoDisplay = "no display is available, so vadro runs without a window and needs a HOST and a PORT";

class HeadlessUsageTest : public HeadlessTest, public ::testing::WithParamInterface<TUsageCase> {};

// Two messages are told apart. Without -n the missing display is given as the reason that a host
// and a port are needed. With -n the user has asked for no window, so the text does not mention
// the display, although the one in that case cannot be opened either. An empty host counts as no
// host.
TEST_P(HeadlessUsageTest, WithoutHostAndPortSaysSoAndExitsWithStatus2) {
    TVadroRun Run(GetParam().Arguments, GetParam().Display);
    EXPECT_EQ(Run.WaitForExit(30), 2);
    EXPECT_EQ(Run.Errors(), UsageErrorText(GetParam().Error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUsageTest,
    ::testing::Values(TUsageCase{"NoArguments", {}, "", NoDisplay}, TUsageCase{"HostOnly", {"127.0.0.1"}, "", NoDisplay},
                      TUsageCase{"EmptyHost", {"", "80"}, "", NoDisplay},
                      // A display that cannot be opened counts as none.
                      TUsageCase{"UnreachableDisplay", {}, ":31999", NoDisplay},
                      TUsageCase{"NoWindowWithoutPort", {"-n", "127.0.0.1"}, ":31999",
                                 "without a window vadro needs a HOST and a PORT"}),
    [](const ::testing::TestParamInfo<TUsageCase>& AInfo) { return AInfo.param.Title; });

TEST_F(HeadlessTest, RaisesItsDescriptorLimitToTheHardLimit) {
    rlimit Own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Own), 0);
    // The test lowers the soft limit to 64 and expects it to be raised again, which can only be
    // seen when the hard limit is above 64.
    if (Own.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // The program inherits a low soft limit from us.
    rlimit Low = Own;
    Low.rlim_cur = 64;
    // This lowers the limit of the test process itself, since a child takes over its parent's
    // limits when it is started. It is put back right after the start. Changing the parent's limit
    // then no longer affects the child.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Own), 0);
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();

    // Read only after the program listens, when its start-up work, including the raised limit, is
    // done.
    std::ifstream Limits("/proc/" + std::to_string(Run.Pid()) + "/limits");
    std::string Line;
    // The loop has no body on purpose: it stops with Line holding the first line that begins with
    // the label. Calling rfind with position 0 tests for a prefix only.
    while (std::getline(Limits, Line) && Line.rfind("Max open files", 0) != 0) {
    }
    // The label contains blanks itself, so it is cut off before the rest is split at blanks. What
    // remains begins with the soft and then the hard limit. They are compared as text, so
    // "unlimited" works as well as a number.
    std::istringstream Fields(Line.substr(std::string("Max open files").size()));
    std::string Soft, Hard;
    Fields >> Soft >> Hard;
    EXPECT_EQ(Soft, Hard) << Line;
    // Equal limits alone would also result from lowering the hard limit to the soft one. Since the
    // hard limit was above 64, a soft limit of 64 here would mean just that.
    EXPECT_NE(Soft, "64") << Line;
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
}

// A display that cannot be opened must not count as an error when a host and a port are given: the
// mapping runs without a window and stops with status 0.
TEST_F(HeadlessTest, UnreachableDisplayStillMaps) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)}, ":31999");
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
}

// --help, --version and a wrong command line are answered before any display
// is opened, and start nothing.
struct TCommandLineCase {
    const char* Title;
    // REMOTE and LOCAL stand for this run's ports, but only as a whole argument. Output and Errors
    // are compared as they are, without replacement.
    std::vector<std::string> Arguments;
    int Status;
    std::string Output;
    std::string Errors;
};

// The parameter pairs a command line with a value for DISPLAY. The ten command lines and two
// displays below make twenty tests, and a case must give the same answer with either display.
class HeadlessCommandLineTest : public HeadlessTest,
                                public ::testing::WithParamInterface<std::tuple<TCommandLineCase, const char*>> {};

TEST_P(HeadlessCommandLineTest, AnswersAndStartsNothing) {
    const TCommandLineCase& Case = std::get<0>(GetParam());
    const int Local = UnusedLoopbackPort();
    // A copy, because the parameter is constant and the port words are replaced in place.
    std::vector<std::string> Arguments = Case.Arguments;
    for (auto& Argument : Arguments)
        if (Argument == "REMOTE") Argument = std::to_string(Remote->Port());
        else if (Argument == "LOCAL") Argument = std::to_string(Local);
    TVadroRun Run(Arguments, std::get<1>(GetParam()));
    EXPECT_EQ(Run.WaitForExit(30), Case.Status);
    EXPECT_EQ(Run.Output(), Case.Output);
    EXPECT_EQ(Run.Errors(), Case.Errors);
    EXPECT_FALSE(ListeningOnLoopback(Local));
    // Nothing may have connected to the remote either, even in the cases whose command line holds
    // a complete mapping.
    EXPECT_FALSE(Remote->Handle().WaitReadable(0));
}

const std::string Usage = UsageText();

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessCommandLineTest,
    ::testing::Combine(
        ::testing::Values(
            TCommandLineCase{"Version", {"--version"}, 0, std::string("vadro ") + VADRO_VERSION + "\n", ""},
            TCommandLineCase{"Help", {"--help"}, 0, Usage, ""},
            TCommandLineCase{"HelpWithAMapping", {"127.0.0.1", "REMOTE", "LOCAL", "-h"}, 0, Usage, ""},
            TCommandLineCase{"ShortVersion", {"-V"}, 0, std::string("vadro ") + VADRO_VERSION + "\n", ""},
            TCommandLineCase{"UnknownOption", {"--bogus"}, 2, "", UsageErrorText("unknown option --bogus")},
            TCommandLineCase{"UnknownOptionWithAMapping",
                             {"127.0.0.1", "REMOTE", "LOCAL", "--verbose"},
                             2,
                             "",
                             UsageErrorText("unknown option --verbose")},
            TCommandLineCase{"UnknownShortOptionInAGroup",
                             {"-nx", "127.0.0.1", "REMOTE", "LOCAL"},
                             2,
                             "",
                             UsageErrorText("unknown option -x")},
            TCommandLineCase{"MalformedNet",
                             {"--allow", "10.0.0.300", "127.0.0.1", "REMOTE", "LOCAL"},
                             2,
                             "",
                             UsageErrorText("option --allow: Not an IPv4 address or network: \"10.0.0.300\" "
                                            "(expected an address or a network such as 10.0.0.7 or "
                                            "192.168.1.0/24).")},
            TCommandLineCase{"ListenWithoutAddress",
                             {"127.0.0.1", "REMOTE", "LOCAL", "--listen"},
                             2,
                             "",
                             UsageErrorText("option --listen needs an ADDRESS")},
            TCommandLineCase{"SurplusArgument",
                             {"127.0.0.1", "REMOTE", "LOCAL", "8080"},
                             2,
                             "",
                             UsageErrorText("unexpected argument \"8080\" (only HOST PORT [LOCAL-PORT] are "
                                            "taken)")}),
        // No display, and one that cannot be opened.
        ::testing::Values("", ":31999")),
    [](const ::testing::TestParamInfo<std::tuple<TCommandLineCase, const char*>>& AInfo) {
        // Each command line runs twice, so the title alone would not be unique. Dereferencing the
        // display text gives its first character, which is zero for the empty one: "Help" is the
        // run without a display and "HelpUnreachableDisplay" the other.
        return std::string(std::get<0>(AInfo.param).Title) + (*std::get<1>(AInfo.param) ? "UnreachableDisplay" : "");
    });

// The private mapping: listening on 127.0.0.1 only, for 127.0.0.1 only.
TEST_F(HeadlessTest, ListensAndAcceptsOnlyWhereTheOptionsSay) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"-l127.0.0.1", "--allow=127.0.0.1", "127.0.0.1", std::to_string(Remote->Port()),
                   std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();

    auto Connect = [Local](const std::string& ASource, const std::string& ATarget) {
        auto Client = std::make_unique<TIdTCPClient>();
        Client->BoundIP = ASource;
        Client->SetHost(ATarget);
        Client->SetPort(Local);
        Client->OpenConnection();
        return Client;
    };
    // Another loopback address of this machine: nothing listens there.
    try {
        // The source is the allowed one here, so the refusal can only come from the listening
        // address. The system itself answers it with "connection refused".
        Connect("127.0.0.1", "127.0.0.2");
        ADD_FAILURE() << "connected to 127.0.0.2";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), Id_WSAECONNREFUSED);
    }
    // A source that is not allowed: closed without data, the remote sees nothing.
    for (int I = 0; I < 20; ++I) {
        ExpectRefused([&] { return Connect("127.0.0.2", "127.0.0.1"); });
    }
    // Waits up to 300 ms for a connection that must not come. This has to stand before the allowed
    // client connects, since that connection would make the listener readable.
    EXPECT_FALSE(Remote->Handle().WaitReadable(300)) << "a refused source reached the remote";
    // The allowed one relays every byte value both ways.
    auto Allowed = Connect("127.0.0.1", "127.0.0.1");
    TIdTCPConnection Far;
    Remote->AcceptInto(Far);
    // One copy is 256 byte values, three zeros and three 0xFF bytes, 262 in all, so eight copies
    // make 2096 bytes each way. Zeros and high bytes would reveal a relay that treats the data as
    // text.
    const std::string Data = AllByteValues(8);
    Allowed->PutText(Data);
    EXPECT_EQ(ReadAtLeast(Far, static_cast<int>(Data.size())), Data);
    Far.PutText(Data);
    EXPECT_EQ(ReadAtLeast(*Allowed, static_cast<int>(Data.size())), Data);

    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    EXPECT_EQ(Run.Errors(), "vadro: mapping 127.0.0.1:" + std::to_string(Local) + " to 127.0.0.1:" +
                                std::to_string(Remote->Port()) + "\n");
}

// Returns the whole file, or an empty text when it cannot be opened. Callers can therefore poll a
// log that has not been created yet.
std::string FileText(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Opens the path anew on each of up to 200 tries, 50 ms apart, so it also finds a file that
// replaced the earlier one under the same name. Passing a text that ends in a line break makes
// sure that the line is complete.
bool WaitForText(const std::string& APath, const std::string& AText) {
    for (int I = 0; I < 200; ++I) {
        if (FileText(APath).find(AText) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(HeadlessTest, LogsToItsFileAndAfterSighupToANewOneWhereTheOldWasRemoved) {
    // The process number keeps test processes that run at the same time out of each other's logs.
    // The removal that follows clears a leftover file, whose old lines could satisfy the waits
    // below; it is normal for it to find nothing.
    const std::string Log = ::testing::TempDir() + "vadro-headless-" + std::to_string(getpid()) + ".log";
    std::remove(Log.c_str());
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"-q", "--log", Log, "--idle-timeout", "30", "--keepalive", "127.0.0.1", std::to_string(Remote->Port()),
                   std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    // Every address: both families on one socket where the machine has IPv6.
    const std::string Every = TheStack->SockHasIPv6() ? "[::]:" : "0.0.0.0:";
    ASSERT_TRUE(WaitForText(Log, " start listen=" + Every + std::to_string(Local) + " target=127.0.0.1:" +
                                     std::to_string(Remote->Port()) + " idle-timeout=30 keepalive=on\n"))
        << FileText(Log);

    // Log rotation: the file goes, SIGHUP, and the next lines land in a new one.
    ASSERT_EQ(std::remove(Log.c_str()), 0);
    // Sent only after the file is gone. Until the program reopens its log, it still writes to the
    // removed file through its open descriptor. Had the name still been there, reopening would
    // have led back to the old file and its lines.
    Run.Signal(SIGHUP);
    // The test has removed the file itself, so one that appears under the name now was created by
    // the program in answer to the signal.
    for (int I = 0; I < 200 && access(Log.c_str(), F_OK) != 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(Log.c_str(), F_OK), 0) << "no new file after SIGHUP";
    {
        TIdTCPClient Client;
        Client.SetHost("127.0.0.1");
        Client.SetPort(Local);
        Client.OpenConnection();
        TIdTCPConnection Far;
        Remote->AcceptInto(Far);
        Client.PutText("after the rotation");
        // The text is 18 bytes long, which is the up=18 looked for in the log below. Nothing is
        // sent the other way, hence down=0.
        EXPECT_EQ(ReadAtLeast(Far, 18), "after the rotation");
        Client.CloseConnection();
        // The remote sees the end of the data here, and Far closes its own side when the block
        // ends. Both directions have then finished, which is the reason for closing that the log
        // must give.
        EXPECT_EQ(ReadAtLeast(Far, 1), "");
    }
    EXPECT_TRUE(WaitForText(Log, " end=both-finished\n")) << FileText(Log);
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    EXPECT_EQ(Run.Errors(), "");
    const std::string Text = FileText(Log);
    // The number is 1 because this is the program's first connection; the probes made while
    // waiting for it to listen do not connect.
    EXPECT_NE(Text.find(" accepted #1 client=127.0.0.1:"), std::string::npos) << Text;
    EXPECT_NE(Text.find(" closed #1 client=127.0.0.1:"), std::string::npos) << Text;
    EXPECT_NE(Text.find(" up=18 down=0 "), std::string::npos) << Text;
    // The text " stop\n" has six characters, so a distance of 6 from its last occurrence to the
    // end means that nothing follows it. If it were missing, rfind would give npos and the
    // subtraction would wrap to the size plus one, which is not 6 for a log of this length.
    EXPECT_EQ(Text.size() - Text.rfind(" stop\n"), 6u) << "the stop is not the last line: " << Text;
    EXPECT_EQ(Text.find(" start "), std::string::npos) << "the old file's lines in the new one";
    std::remove(Log.c_str());
}

TEST_F(HeadlessTest, ALogOnStandardErrorTakesItsLines) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"--log", "-", "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    const std::string Every = TheStack->SockHasIPv6() ? "[::]:" : "0.0.0.0:";
    // Only parts of the lines are looked for, because what comes before them is not compared,
    // unlike in the tests that check the whole of standard error.
    EXPECT_NE(Run.Errors().find("Z start listen=" + Every + std::to_string(Local)), std::string::npos) << Run.Errors();
    EXPECT_NE(Run.Errors().find("Z stop\n"), std::string::npos) << Run.Errors();
}

// The system threads that run the connections: one per processor the
// program may run on, or as many as --threads says; the log's start line
// names a count given.
struct TThreadsCase {
    const char* Title;
    std::vector<std::string> Options;
    int Processors; // 0: as the test runs
    int Expected;   // -1: one per processor of the test
};

class HeadlessThreadsTest : public HeadlessTest, public ::testing::WithParamInterface<TThreadsCase> {};

// Starts the program under a chosen set of processors, puts one connection through it, and counts
// its threads by name in /proc. The start line is checked last, when all of standard error has
// been written.
TEST_P(HeadlessThreadsTest, RunTheConnectionsOnThatManyThreads) {
    const TThreadsCase& Case = GetParam();
    cpu_set_t Own;
    ASSERT_EQ(sched_getaffinity(0, sizeof(Own), &Own), 0);
    if (Case.Processors > CPU_COUNT(&Own)) GTEST_SKIP() << "fewer processors than the case needs";
    // A case with -1 takes the number of processors this thread may run on: with eight allowed,
    // eight threads are expected. A case with a number of its own keeps that number.
    const int Expected = Case.Expected >= 0 ? Case.Expected : CPU_COUNT(&Own);
    // The program inherits the starting thread's processors.
    if (Case.Processors > 0) {
        cpu_set_t Few;
        CPU_ZERO(&Few);
        // Takes the first allowed processors instead of counting from 0, since the test itself may
        // be confined. If it may run on 2, 3 and 5 and the case wants two, Few becomes 2 and 3.
        for (int Cpu = 0, Taken = 0; Cpu < CPU_SETSIZE && Taken < Case.Processors; ++Cpu) {
            if (CPU_ISSET(Cpu, &Own)) {
                CPU_SET(Cpu, &Few);
                ++Taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(Few), &Few), 0);
    }
    const int Local = UnusedLoopbackPort();
    std::vector<std::string> Arguments = Case.Options;
    for (const char* Word : {"--log", "-", "127.0.0.1"}) Arguments.push_back(Word);
    Arguments.push_back(std::to_string(Remote->Port()));
    Arguments.push_back(std::to_string(Local));
    TVadroRun Run(Arguments);
    // Restored as soon as the program has been started, so that the limit stays with the child and
    // does not narrow this thread or the cases that run after it.
    ASSERT_EQ(sched_setaffinity(0, sizeof(Own), &Own), 0);
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();

    // A relayed connection: the threads are made and serving.
    const auto Client = ConnectTo(Local);
    TIdTCPConnection Far;
    Remote->AcceptInto(Far);
    Client->PutText("up");
    EXPECT_EQ(ReadAtLeast(Far, 2), "up");
    int Running = 0;
    const std::string Tasks = "/proc/" + std::to_string(Run.Pid()) + "/task";
    // Each entry under task is one thread of the program, and its comm file holds that thread's
    // name. Only exact matches count, so the main thread and helpers with other names do not
    // disturb the number.
    for (const auto& Task : std::filesystem::directory_iterator(Tasks)) {
        std::ifstream Comm(Task.path() / "comm");
        std::string Name;
        std::getline(Comm, Name);
        Running += Name == "vadro-light" ? 1 : 0;
    }
    EXPECT_EQ(Running, Expected);
    Client->CloseConnection();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    // The prefix test matches both spellings, "--threads" followed by "1" and "--threads=3".
    const bool Named = std::any_of(Case.Options.begin(), Case.Options.end(),
                                   [](const std::string& AWord) { return AWord.rfind("--threads", 0) == 0; });
    // Compares two truths, so it checks both ways: " threads=3" must appear when the option was
    // given, and the count must be absent from the log when it was not.
    EXPECT_EQ(Run.Errors().find(" threads=" + std::to_string(Expected)) != std::string::npos, Named) << Run.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HeadlessThreadsTest,
    ::testing::Values(TThreadsCase{"OnePerProcessor", {}, 0, -1},
                      TThreadsCase{"OnePerProcessorItMayRunOn", {}, 2, 2},
                      TThreadsCase{"One", {"--threads", "1"}, 0, 1},
                      TThreadsCase{"MoreThanItsProcessors", {"--threads=3"}, 1, 3}),
    [](const ::testing::TestParamInfo<TThreadsCase>& AInfo) { return std::string(AInfo.param.Title); });

// The folder in the path does not exist, so the log cannot be created. That is a failed start with
// status 1, not a usage error with status 2, and the port must not have been opened.
TEST_F(HeadlessTest, ALogThatCannotBeOpenedExitsWithStatus1AndTheReasonAndStartsNothing) {
    const int Local = UnusedLoopbackPort();
    const std::string Log = ::testing::TempDir() + "no-such-folder/vadro.log";
    TVadroRun Run({"--log", Log, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    EXPECT_EQ(Run.WaitForExit(30), 1);
    EXPECT_EQ(Run.Errors(), "vadro: cannot open the log " + Log + ": No such file or directory\n");
    EXPECT_FALSE(ListeningOnLoopback(Local));
}

// A datagram socket standing in for the service manager's.
class TNotifySocket {
public:
    TNotifySocket() : Path(::testing::TempDir() + "vadro-notify-" + std::to_string(getpid())) {
        // Binding a Unix socket fails when its path already exists, so a leftover file has to go
        // first.
        unlink(Path.c_str());
        // Close-on-exec keeps the started program from inheriting this socket; it gets to know
        // only the path.
        Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. Address was zeroed before, so the
        // last byte stays zero and the path is terminated.
        std::strncpy(Address.sun_path, Path.c_str(), sizeof(Address.sun_path) - 1);
        EXPECT_EQ(bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)), 0);
        timeval Timeout{10, 0};
        // Without this time-out a notice that does not come would block recv, and with it the
        // whole test run. With it recv fails after ten seconds and Next returns an empty text.
        setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    }
    ~TNotifySocket() {
        close(Socket);
        // Closing a Unix socket leaves its file in place, so the file is removed separately.
        unlink(Path.c_str());
    }
    // The next notice, or "" after 10 s.
    std::string Next() {
        char Buffer[256];
        // A datagram socket hands over one message per call, so two notices sent shortly after
        // each other are not joined into one text.
        const ssize_t Count = recv(Socket, Buffer, sizeof(Buffer), 0);
        return Count > 0 ? std::string(Buffer, static_cast<std::size_t>(Count)) : "";
    }
    const std::string Path;

private:
    int Socket = -1;
};

TEST_F(HeadlessTest, TellsTheServiceManagerItIsReadyOnceListeningAndWhenItStops) {
    TNotifySocket Manager;
    const int Local = UnusedLoopbackPort();
    // Set in the test's own environment for the child to inherit, and removed right after the
    // start so that programs started by later tests do not report to this socket.
    setenv("NOTIFY_SOCKET", Manager.Path.c_str(), 1);
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    unsetenv("NOTIFY_SOCKET");
    // There is no wait for the port before this on purpose: the notice itself must be enough to
    // know that the program listens, which the next line checks at once.
    EXPECT_EQ(Manager.Next(), "READY=1");
    EXPECT_TRUE(ListeningOnLoopback(Local)) << "ready before listening";
    Run.Signal(SIGTERM);
    // Must be the very next notice after READY=1. It is read before waiting for the exit, and
    // another message in between would fail the comparison.
    EXPECT_EQ(Manager.Next(), "STOPPING=1");
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
}

}  // namespace
