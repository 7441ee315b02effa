// The real window of `vadro` on a virtual X server of its own (Xvfb), driven
// with xdotool: title and client area, a relayed connection, the button
// stopping and starting the mapping, and the message box of a failed start.
// Screenshots of each look are saved for a person to check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "ConnectionFixture.h"
#include "stack/IdException.h"

extern char** environ;

namespace {

#if !defined(VADRO_PROGRAM) || !defined(VADRO_SCREENSHOT_DIR)
#error "VADRO_PROGRAM and VADRO_SCREENSHOT_DIR must be defined"
#endif

std::string Display;  // ":N" of the test's own X server

// A child process with its standard output on a pipe; killed if still
// running when dropped.
class TChild {
public:
    // AExtraFd, when set, is the child's descriptor 3: the write end of a
    // second pipe (Xvfb reports its display number there).
    explicit TChild(std::vector<std::string> AArgs, bool AExtraPipe = false) {
        int Out[2], Extra[2] = {-1, -1};
        EXPECT_EQ(pipe2(Out, O_CLOEXEC), 0);
        if (AExtraPipe) {
            EXPECT_EQ(pipe2(Extra, O_CLOEXEC), 0);
        }
        std::vector<char*> Argv;
        for (auto& Arg : AArgs) Argv.push_back(Arg.data());
        Argv.push_back(nullptr);
        std::vector<std::string> Env;
        for (char** Var = environ; *Var != nullptr; ++Var)
            if (std::strncmp(*Var, "DISPLAY=", 8) != 0) Env.emplace_back(*Var);
        if (!Display.empty()) Env.push_back("DISPLAY=" + Display);
        std::vector<char*> Envp;
        for (auto& Entry : Env) Envp.push_back(Entry.data());
        Envp.push_back(nullptr);

        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
        if (AExtraPipe) posix_spawn_file_actions_adddup2(&Actions, Extra[1], 3);
        int Result = posix_spawnp(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        close(Out[1]);
        FOut = Out[0];
        if (AExtraPipe) {
            close(Extra[1]);
            FExtra = Extra[0];
        }
        EXPECT_EQ(Result, 0) << "cannot start " << AArgs[0];
        if (Result != 0) FPid = -1;
    }
    ~TChild() {
        if (FPid > 0 && !FStatus) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        close(FOut);
        if (FExtra >= 0) close(FExtra);
    }

    // Everything on AFd until it closes or ASeconds pass.
    static std::string ReadAll(int AFd, int ASeconds, bool AFirstLineOnly = false) {
        std::string Text;
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
        while (std::chrono::steady_clock::now() < Deadline) {
            pollfd Wait{AFd, POLLIN, 0};
            if (poll(&Wait, 1, 100) <= 0) continue;
            char Buffer[4096];
            ssize_t Got = read(AFd, Buffer, sizeof Buffer);
            if (Got <= 0) break;
            Text.append(Buffer, static_cast<size_t>(Got));
            if (AFirstLineOnly && Text.find('\n') != std::string::npos) break;
        }
        return Text;
    }
    std::string Output(int ASeconds = 10) { return ReadAll(FOut, ASeconds); }
    std::string ExtraLine(int ASeconds) { return ReadAll(FExtra, ASeconds, true); }

    void Signal(int ASignal) {
        if (FPid > 0) kill(FPid, ASignal);
    }
    // Exit status, or -1 when not ended (normally) within ASeconds.
    int WaitForExit(int ASeconds) {
        for (int I = 0; I < ASeconds * 20 && FPid > 0 && !FStatus; ++I) {
            int Status = 0;
            if (waitpid(FPid, &Status, WNOHANG) == FPid) {
                FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return FStatus.value_or(-1);
    }
    bool Running() {
        int Status = 0;
        return FPid > 0 && !FStatus && waitpid(FPid, &Status, WNOHANG) == 0;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    int FExtra = -1;
    std::optional<int> FStatus;
};

// Runs a tool to its end; its standard output.
std::string Tool(std::vector<std::string> AArgs) {
    TChild Child(std::move(AArgs));
    std::string Out = Child.Output();
    Child.WaitForExit(10);
    return Out;
}

std::vector<std::string> Words(const std::string& AText) {
    std::istringstream In(AText);
    std::vector<std::string> Result;
    for (std::string Word; In >> Word;) Result.push_back(Word);
    return Result;
}

// "205x156" of a window.
std::string Geometry(const std::string& AWindow) {
    std::string Out = Tool({"xdotool", "getwindowgeometry", AWindow});
    auto At = Out.find("Geometry: ");
    return At == std::string::npos ? Out : Words(Out.substr(At + 10)).at(0);
}

// The top-level windows titled exactly "Vadro" with (or without) the
// main window's client size, waiting up to ten seconds for one to appear.
std::string FindWindow(bool AMainWindow) {
    for (int I = 0; I < 100; ++I) {
        for (const std::string& Id : Words(Tool({"xdotool", "search", "--name", "^Vadro$"})))
            if ((Geometry(Id) == "205x156") == AMainWindow) return Id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

void Screenshot(const std::string& AWindow, const std::string& AName) {
    mkdir(VADRO_SCREENSHOT_DIR, 0755);
    std::string Path = std::string(VADRO_SCREENSHOT_DIR) + "/" + AName + ".png";
    Tool({"import", "-window", AWindow, Path});
    struct stat Info {};
    EXPECT_EQ(stat(Path.c_str(), &Info), 0) << "no screenshot " << Path;
    EXPECT_GT(Info.st_size, 0);
}

void ClickButton(const std::string& AWindow) {
    // Button1: left 120, top 120, 75 x 25.
    Tool({"xdotool", "mousemove", "--window", AWindow, "157", "132", "click", "1"});
}

bool WaitListening(int APort, bool AWanted) {
    for (int I = 0; I < 200; ++I) {
        if (ListeningOnLoopback(APort) == AWanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Xvfb picks a free display number itself and writes it to fd 3.
        // No reset when the last client leaves: meanwhile it refuses the next.
        Server = new TChild({"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}, true);
        std::string Number = Server->ExtraLine(20);
        while (!Number.empty() && (Number.back() == '\n' || Number.back() == ' ')) Number.pop_back();
        if (!Number.empty()) Display = ":" + Number;
    }
    static void TearDownTestSuite() {
        Server->Signal(SIGTERM);
        Server->WaitForExit(10);
        delete Server;
        Server = nullptr;
        Display.clear();
    }
    void SetUp() override { ASSERT_FALSE(Display.empty()) << "Xvfb did not start"; }

    // A client on APort reaches Remote through the tool, both ways.
    void ExpectRelays(int APort, TIdTCPClient& AClient, TIdTCPConnection& AFar) {
        AClient.SetHost("127.0.0.1");
        AClient.SetPort(APort);
        ASSERT_NO_THROW(AClient.OpenConnection());
        Remote->AcceptInto(AFar);
        AClient.PutText("hello");
        EXPECT_EQ(ReadAtLeast(AFar, 5), "hello");
        AFar.PutText("world");
        EXPECT_EQ(ReadAtLeast(AClient, 5), "world");
    }

    static inline TChild* Server = nullptr;
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
    std::unique_ptr<TLoopbackListener> Remote = std::make_unique<TLoopbackListener>();
};

TEST_F(WindowTest, ButtonStopsAndStartsTheMappingStartedFromTheCommandLine) {
    const int Local = UnusedLoopbackPort();
    TChild Vadro({VADRO_PROGRAM, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no window titled Vadro";
    EXPECT_EQ(Geometry(Window), "205x156");
    ASSERT_TRUE(WaitListening(Local, true));

    TIdTCPClient Client;
    TIdTCPConnection Far;
    ExpectRelays(Local, Client, Far);
    Screenshot(Window, "mapping");

    // The link label under the mouse, then clicked: the opener may be
    // missing here, which must go unnoticed.
    Tool({"xdotool", "mousemove", "--window", Window, "88", "132"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(Window, "link-hover");
    Tool({"xdotool", "click", "1"});
    Tool({"xdotool", "mousemove", "--window", Window, "60", "150"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(Window, "link-visited");
    EXPECT_TRUE(Vadro.Running());

    ClickButton(Window);
    EXPECT_TRUE(WaitListening(Local, false)) << "still listening after the stop click";
    EXPECT_EQ(ReadAtLeast(Client, 1), "");
    EXPECT_FALSE(Client.IsConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it repaint
    Screenshot(Window, "idle");

    ClickButton(Window);
    EXPECT_TRUE(WaitListening(Local, true)) << "not listening after the start click";
    TIdTCPClient Again;
    TIdTCPConnection FarAgain;
    ExpectRelays(Local, Again, FarAgain);

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
    EXPECT_EQ(ReadAtLeast(Again, 1), "");
    EXPECT_FALSE(ListeningOnLoopback(Local));
}

TEST_F(WindowTest, FailedStartShowsTheMessageThenTheIdleWindow) {
    TLoopbackListener Busy;
    TChild Vadro({VADRO_PROGRAM, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Busy.Port())});
    const std::string Message = FindWindow(false);
    ASSERT_FALSE(Message.empty()) << "no message box";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(Message, "start-failed-message");
    Tool({"xdotool", "windowfocus", "--sync", Message});
    Tool({"xdotool", "key", "Return"});

    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no main window after the message";
    EXPECT_TRUE(Vadro.Running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(Window, "start-failed-idle");

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
}

}  // namespace
