// A child process for the tests that run programs (the headless program, the
// window program, X tools): standard output and error go to files, standard
// input is /dev/null, the display is removed or set, optionally with a
// descriptor limit or a pipe on descriptor 3 for the child to report on.
// Pid() may be read from any thread (a sampler); everything else belongs to
// one thread at a time.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct TChildOptions {
    // Empty: the child gets no display at all.
    std::string Display;
    // Soft and hard limit of the child's descriptors; 0 leaves them.
    int NofileLimit = 0;
    // Descriptor 3 of the child is the write end of a pipe (ReportLine).
    bool ReportPipe = false;
    // Not 0: the child runs as this plain user (and group), without the
    // supplementary groups; for a parent that runs as root.
    uid_t User = 0;
    gid_t Group = 0;
};

class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess()
    {
        Kill();
        if (FReport >= 0) {
            close(FReport);
        }
        for (const std::string& LPath : {FErrPath, FOutPath}) {
            if (!LPath.empty()) {
                unlink(LPath.c_str());
            }
        }
    }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // AArgv[0] without a slash is looked up on PATH. False when the
    // program could not be started.
    bool Start(const std::vector<std::string>& AArgv, const TChildOptions& AOptions = {})
    {
        if (AArgv.empty()) {
            return false;
        }
        char LErrTemplate[] = "/tmp/vadro-child-err-XXXXXX";
        char LOutTemplate[] = "/tmp/vadro-child-out-XXXXXX";
        const int LErrFd = mkstemp(LErrTemplate);
        const int LOutFd = mkstemp(LOutTemplate);
        if (LErrFd < 0 || LOutFd < 0) {
            return false;
        }
        FErrPath = LErrTemplate;
        FOutPath = LOutTemplate;
        int LReport[2] = {-1, -1};
        if (AOptions.ReportPipe && pipe2(LReport, O_CLOEXEC) != 0) {
            return false;
        }
        // Everything the child needs is made here: only async-signal-safe
        // calls may run between fork and exec in a process with threads.
        const std::string LProgram = FindProgram(AArgv[0]);
        std::vector<char*> LArgs;
        for (const std::string& LArg : AArgv) {
            LArgs.push_back(const_cast<char*>(LArg.c_str()));
        }
        LArgs.push_back(nullptr);
        std::vector<std::string> LEnvironment;
        for (char** LVar = environ; *LVar != nullptr; ++LVar) {
            if (std::strncmp(*LVar, "DISPLAY=", 8) != 0 && std::strncmp(*LVar, "WAYLAND_DISPLAY=", 16) != 0) {
                LEnvironment.emplace_back(*LVar);
            }
        }
        if (!AOptions.Display.empty()) {
            LEnvironment.push_back("DISPLAY=" + AOptions.Display);
        }
        std::vector<char*> LEnv;
        for (std::string& LEntry : LEnvironment) {
            LEnv.push_back(LEntry.data());
        }
        LEnv.push_back(nullptr);
        const rlimit LLimit{static_cast<rlim_t>(AOptions.NofileLimit), static_cast<rlim_t>(AOptions.NofileLimit)};
        FStatus = -1;
        const pid_t LPid = fork();
        if (LPid == 0) {
            const int LNull = open("/dev/null", O_RDONLY);
            dup2(LNull, 0);
            dup2(LOutFd, 1);
            dup2(LErrFd, 2);
            if (LReport[1] == 3) {
                fcntl(3, F_SETFD, 0);
            } else if (LReport[1] >= 0) {
                dup2(LReport[1], 3);
            }
            // Only these go to the child, whatever this process holds
            // without close-on-exec (an in-process mapper's sockets).
            close_range(LReport[1] >= 0 ? 4 : 3, ~0u, 0);
            if (AOptions.NofileLimit > 0) {
                setrlimit(RLIMIT_NOFILE, &LLimit);
            }
            if (AOptions.User != 0 &&
                (setgroups(0, nullptr) != 0 || setgid(AOptions.Group) != 0 || setuid(AOptions.User) != 0)) {
                _exit(126);
            }
            execve(LProgram.c_str(), LArgs.data(), LEnv.data());
            _exit(127);
        }
        FPid = LPid;
        close(LErrFd);
        close(LOutFd);
        if (LReport[1] >= 0) {
            close(LReport[1]);
            FReport = LReport[0];
        }
        return LPid > 0;
    }

    bool Start(const std::vector<std::string>& AArgv, int ANofileLimit)
    {
        TChildOptions LOptions;
        LOptions.NofileLimit = ANofileLimit;
        return Start(AArgv, LOptions);
    }

    pid_t Pid() const { return FPid.load(); }
    bool Running() { return FPid.load() > 0 && Wait(0) == -1; }

    // Waits up to AMilliseconds for the end. The exit status, 128+signal for
    // a death by signal, or -1 when still running.
    int Wait(int AMilliseconds)
    {
        const pid_t LPid = FPid.load();
        if (LPid <= 0) {
            return FStatus;
        }
        const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            int LStatus = 0;
            if (waitpid(LPid, &LStatus, WNOHANG) == LPid) {
                FPid = -1;
                FStatus = WIFEXITED(LStatus) ? WEXITSTATUS(LStatus) : 128 + WTERMSIG(LStatus);
                return FStatus;
            }
            if (std::chrono::steady_clock::now() >= LEnd) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Sends ASignal and waits up to AMilliseconds, as Wait.
    int Stop(int ASignal, int AMilliseconds)
    {
        if (FPid.load() > 0) {
            kill(FPid.load(), ASignal);
        }
        return Wait(AMilliseconds);
    }
    void Signal(int ASignal)
    {
        if (FPid.load() > 0) {
            kill(FPid.load(), ASignal);
        }
    }
    void Kill()
    {
        if (FPid.load() > 0) {
            kill(FPid.load(), SIGKILL);
            Wait(5000);
        }
    }

    std::string Stdout() const { return Slurp(FOutPath); }
    std::string Stderr() const { return Slurp(FErrPath); }
    // The first line the child writes on descriptor 3, waiting up to
    // ASeconds; without its line break.
    std::string ReportLine(int ASeconds)
    {
        std::string LText;
        const auto LEnd = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
        while (FReport >= 0 && LText.find('\n') == std::string::npos && std::chrono::steady_clock::now() < LEnd) {
            pollfd LWait{FReport, POLLIN, 0};
            if (poll(&LWait, 1, 100) <= 0) {
                continue;
            }
            char LBuffer[256];
            const ssize_t LGot = read(FReport, LBuffer, sizeof LBuffer);
            if (LGot <= 0) {
                break;
            }
            LText.append(LBuffer, static_cast<size_t>(LGot));
        }
        return LText.substr(0, LText.find('\n'));
    }

private:
    static std::string Slurp(const std::string& APath)
    {
        if (APath.empty()) {
            return "";
        }
        std::ifstream LIn(APath, std::ios::binary);
        std::stringstream LText;
        LText << LIn.rdbuf();
        return LText.str();
    }
    static std::string FindProgram(const std::string& AName)
    {
        if (AName.find('/') != std::string::npos) {
            return AName;
        }
        const char* LPath = std::getenv("PATH");
        std::stringstream LDirs(LPath ? LPath : "/usr/bin:/bin");
        for (std::string LDir; std::getline(LDirs, LDir, ':');) {
            const std::string LCandidate = (LDir.empty() ? "." : LDir) + "/" + AName;
            if (access(LCandidate.c_str(), X_OK) == 0) {
                return LCandidate;
            }
        }
        return AName;
    }

    std::atomic<pid_t> FPid{-1};
    int FStatus = -1;
    int FReport = -1;
    std::string FErrPath;
    std::string FOutPath;
};
