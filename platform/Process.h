// Process-wide services of the tool's start-up and end.
#pragma once

#include <functional>
#include <memory>

// Raises the soft limit of open descriptors to the hard limit, so that
// thousands of mapped connections fit. Nothing where there is no such limit.
void RaiseOpenFileLimit();

// Turns the operating system's stop requests (SIGINT and SIGTERM on Linux,
// the console's Ctrl+C or close on Windows) into calls of AOnStop on a
// thread of the watch's own; AOnStop must hand the work to the main thread
// (TApplication::QueueOnMainThread). Make it on the main thread before any
// other thread exists: the stop signals are blocked in every thread made
// after it, so none of them is ended by one.
// AOnReopen, when given, is called on the same thread for each SIGHUP (log
// rotation); without it SIGHUP keeps its default. Windows has no such
// request.
class TStopRequestWatch {
public:
    explicit TStopRequestWatch(std::function<void()> AOnStop, std::function<void()> AOnReopen = nullptr);
    // Stops watching and waits for the watching thread.
    ~TStopRequestWatch();
    TStopRequestWatch(const TStopRequestWatch&) = delete;
    TStopRequestWatch& operator=(const TStopRequestWatch&) = delete;

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
