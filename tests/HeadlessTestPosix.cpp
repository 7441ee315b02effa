// The real `vadro` program where no display can be opened: it maps from the
// command line, reports a failed start on standard error with status 1,
// stops cleanly on SIGTERM or SIGINT (status 0, every connection closed), and
// without a host and a port prints its usage with status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ConnectionFixture.h"
#include "stack/IdException.h"

extern char** environ;

namespace {

#ifndef VADRO_PROGRAM
#error "VADRO_PROGRAM must name the vadro program under test"
#endif

// One run of the program, with its standard error in a file.
class TVadroRun {
public:
    // ADisplay empty: no DISPLAY at all; otherwise DISPLAY is set to it.
    TVadroRun(const std::vector<std::string>& AArguments, const std::string& ADisplay = "") {
        char Template[] = "/tmp/vadro-stderr-XXXXXX";
        int Fd = mkstemp(Template);
        EXPECT_GE(Fd, 0);
        close(Fd);
        FErrorFile = Template;

        std::vector<std::string> Args{VADRO_PROGRAM};
        Args.insert(Args.end(), AArguments.begin(), AArguments.end());
        std::vector<char*> Argv;
        for (auto& Arg : Args) Argv.push_back(Arg.data());
        Argv.push_back(nullptr);

        std::vector<std::string> Env;
        for (char** Var = environ; *Var != nullptr; ++Var) {
            std::string Entry = *Var;
            if (Entry.rfind("DISPLAY=", 0) != 0 && Entry.rfind("WAYLAND_DISPLAY=", 0) != 0) Env.push_back(Entry);
        }
        if (!ADisplay.empty()) Env.push_back("DISPLAY=" + ADisplay);
        std::vector<char*> Envp;
        for (auto& Entry : Env) Envp.push_back(Entry.data());
        Envp.push_back(nullptr);

        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 2, FErrorFile.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        int Result = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        EXPECT_EQ(Result, 0) << "cannot start " << VADRO_PROGRAM;
        if (Result != 0) FPid = -1;
    }
    ~TVadroRun() {
        if (FPid > 0 && !FExited) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        unlink(FErrorFile.c_str());
    }

    void Signal(int ASignal) { kill(FPid, ASignal); }
    pid_t Pid() const { return FPid; }

    // The exit status, or -1 when the program has not ended within ASeconds
    // (or ended by a signal).
    int WaitForExit(int ASeconds) {
        for (int I = 0; I < ASeconds * 20 && FPid > 0; ++I) {
            int Status = 0;
            pid_t Done = waitpid(FPid, &Status, WNOHANG);
            if (Done == FPid) {
                FExited = true;
                return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    bool Running() {
        int Status = 0;
        return FPid > 0 && !FExited && waitpid(FPid, &Status, WNOHANG) == 0;
    }

    std::string Errors() const {
        std::ifstream In(FErrorFile);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }

private:
    pid_t FPid = -1;
    bool FExited = false;
    std::string FErrorFile;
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
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
    std::unique_ptr<TLoopbackListener> Remote = std::make_unique<TLoopbackListener>();
};

class HeadlessStopTest : public HeadlessTest, public ::testing::WithParamInterface<int> {};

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
        Remote->AcceptInto(*Fars.back());
        const std::string Up = "up" + std::to_string(I), Down = "down" + std::to_string(I);
        Clients.back()->PutText(Up);
        EXPECT_EQ(ReadAtLeast(*Fars.back(), static_cast<int>(Up.size())), Up);
        Fars.back()->PutText(Down);
        EXPECT_EQ(ReadAtLeast(*Clients.back(), static_cast<int>(Down.size())), Down);
    }

    Run.Signal(GetParam());
    EXPECT_EQ(Run.WaitForExit(30), 0) << Run.Errors();
    EXPECT_EQ(Run.Errors(), "");
    for (int I = 0; I < Count; ++I) {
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

TEST_F(HeadlessTest, PortInUseExitsWithStatus1AndTheMessage) {
    TLoopbackListener Busy;
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Busy.Port())});
    EXPECT_EQ(Run.WaitForExit(30), 1);
    EXPECT_EQ(Run.Errors(), "Could not bind socket. Address and port are already in use.\n");
}

struct TUsageCase {
    const char* Title;
    std::vector<std::string> Arguments;
    std::string Display;
};

class HeadlessUsageTest : public HeadlessTest, public ::testing::WithParamInterface<TUsageCase> {};

TEST_P(HeadlessUsageTest, WithoutHostAndPortPrintsUsageAndExitsWithStatus2) {
    TVadroRun Run(GetParam().Arguments, GetParam().Display);
    EXPECT_EQ(Run.WaitForExit(30), 2);
    EXPECT_EQ(Run.Errors().rfind("usage: vadro HOST PORT [LOCAL-PORT]\n", 0), 0u) << Run.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUsageTest,
    ::testing::Values(TUsageCase{"NoArguments", {}, ""}, TUsageCase{"HostOnly", {"127.0.0.1"}, ""},
                      TUsageCase{"EmptyPort", {"127.0.0.1", ""}, ""},
                      // A display that cannot be opened counts as none.
                      TUsageCase{"UnreachableDisplay", {}, ":31999"}),
    [](const ::testing::TestParamInfo<TUsageCase>& AInfo) { return AInfo.param.Title; });

TEST_F(HeadlessTest, RaisesItsDescriptorLimitToTheHardLimit) {
    rlimit Own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Own), 0);
    if (Own.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // The program inherits a low soft limit from us.
    rlimit Low = Own;
    Low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Own), 0);
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();

    std::ifstream Limits("/proc/" + std::to_string(Run.Pid()) + "/limits");
    std::string Line;
    while (std::getline(Limits, Line) && Line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream Fields(Line.substr(std::string("Max open files").size()));
    std::string Soft, Hard;
    Fields >> Soft >> Hard;
    EXPECT_EQ(Soft, Hard) << Line;
    EXPECT_NE(Soft, "64") << Line;
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
}

TEST_F(HeadlessTest, UnreachableDisplayStillMaps) {
    const int Local = UnusedLoopbackPort();
    TVadroRun Run({"127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)}, ":31999");
    ASSERT_TRUE(WaitUntilListening(Run, Local)) << Run.Errors();
    Run.Signal(SIGTERM);
    EXPECT_EQ(Run.WaitForExit(30), 0);
}

}  // namespace
