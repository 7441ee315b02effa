#include "platform/LightThread.h"
#include <cerrno>

// Windows keeps system threads only.

TLightThread* CurrentLightThread() { return nullptr; }

bool LightThreadsAvailable() { return false; }

TThreadID LightThreadId(const TLightThread*) { return 0; }

unsigned LightSchedulerCount() { return 0; }

bool SetLightSchedulerCount(unsigned) { return false; }

TThreadID LightStart(std::function<void()>, std::size_t) {
    throw EThread("Thread creation error: light threads are not available on this system.");
}

bool LightPark(std::chrono::steady_clock::time_point) { return false; }

void LightUnpark(TLightThread*) {}

void RunBlocking(const std::function<void()>& ACall) { ACall(); }

void LightYieldIfLong() {}

int& ThreadErrno() { return errno; }
int& LightLocalError(int& ASystemSlot) { return ASystemSlot; }
