#include "platform/Process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>
#include <utility>

#include "platform/Exception.h"

void RaiseOpenFileLimit() {
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max) return;
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
}

namespace {
// Sent by the destructor to the watching thread alone, to end its wait.
constexpr int SigEndWatch = SIGUSR2;
}  // namespace

struct TStopRequestWatch::TState {
    std::function<void()> OnStop;
    std::function<void()> OnReopen;
    std::thread Watcher;
};

TStopRequestWatch::TStopRequestWatch(std::function<void()> AOnStop, std::function<void()> AOnReopen)
    : FState(std::make_unique<TState>()) {
    FState->OnStop = std::move(AOnStop);
    FState->OnReopen = std::move(AOnReopen);
    sigset_t Stops, WithEnd, Old;
    sigemptyset(&Stops);
    sigaddset(&Stops, SIGINT);
    sigaddset(&Stops, SIGTERM);
    if (FState->OnReopen) sigaddset(&Stops, SIGHUP);
    WithEnd = Stops;
    sigaddset(&WithEnd, SigEndWatch);
    // The watcher inherits the mask with SigEndWatch blocked, so an early
    // destructor cannot kill the process with it; everyone else keeps only
    // the stop signals blocked.
    pthread_sigmask(SIG_BLOCK, &WithEnd, &Old);
    try {
        FState->Watcher = std::thread([State = FState.get(), WithEnd] {
            for (;;) {
                int Signal = 0;
                if (sigwait(&WithEnd, &Signal) != 0) continue;
                if (Signal == SigEndWatch) return;
                if (Signal == SIGHUP)
                    State->OnReopen();
                else
                    State->OnStop();
            }
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &Old, nullptr);
        throw;
    }
    sigset_t End;
    sigemptyset(&End);
    sigaddset(&End, SigEndWatch);
    if (!sigismember(&Old, SigEndWatch)) pthread_sigmask(SIG_UNBLOCK, &End, nullptr);
}

TStopRequestWatch::~TStopRequestWatch() {
    pthread_kill(FState->Watcher.native_handle(), SigEndWatch);
    FState->Watcher.join();
}
