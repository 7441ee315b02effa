#include "platform/Process.h"

#include <windows.h>

#include <mutex>
#include <utility>

// Windows has no per-process limit of open sockets to raise.
void RaiseOpenFileLimit() {}

namespace {
std::mutex WatchLock;
std::function<void()>* ActiveOnStop = nullptr;

// Runs on a thread that the system makes for the console event.
BOOL WINAPI ConsoleHandler(DWORD AEvent) {
    if (AEvent != CTRL_C_EVENT && AEvent != CTRL_BREAK_EVENT && AEvent != CTRL_CLOSE_EVENT) return FALSE;
    std::lock_guard<std::mutex> Lock(WatchLock);
    if (ActiveOnStop == nullptr) return FALSE;
    (*ActiveOnStop)();
    return TRUE;
}
}  // namespace

struct TStopRequestWatch::TState {
    std::function<void()> OnStop;
};

TStopRequestWatch::TStopRequestWatch(std::function<void()> AOnStop, std::function<void()>)
    : FState(std::make_unique<TState>()) {
    FState->OnStop = std::move(AOnStop);
    {
        std::lock_guard<std::mutex> Lock(WatchLock);
        ActiveOnStop = &FState->OnStop;
    }
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

TStopRequestWatch::~TStopRequestWatch() {
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    std::lock_guard<std::mutex> Lock(WatchLock);
    ActiveOnStop = nullptr;
}
