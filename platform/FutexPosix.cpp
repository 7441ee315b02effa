/*
 * Puts the waits and wakes on Linux's futex system call in its process-private form, so a sleeper
 * and its waker must be threads of one process.
 */
#include "platform/Futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

uint32_t* WordOf(std::atomic<uint32_t>& AWord)
{
    return reinterpret_cast<uint32_t*>(&AWord);
}
} // namespace

bool FutexWait(std::atomic<uint32_t>& AWord, uint32_t AExpected, std::chrono::steady_clock::time_point ADeadline)
{
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute bitset wait.
    timespec Until{};
    const timespec* Limit = nullptr;
    if (ADeadline != std::chrono::steady_clock::time_point::max()) {
        const auto Ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(ADeadline.time_since_epoch()).count();
        // A time at or before the clock's epoch has already passed; a negative one would fail with
        // EINVAL, which the return below would report as a wake.
        if (Ns <= 0) {
            return false;
        }
        Until.tv_sec = static_cast<time_t>(Ns / 1000000000);
        Until.tv_nsec = static_cast<long>(Ns % 1000000000);
        Limit = &Until;
    }
    const long Result = ::syscall(SYS_futex, WordOf(AWord), FUTEX_WAIT_BITSET_PRIVATE, AExpected, Limit, nullptr,
                                  FUTEX_BITSET_MATCH_ANY);
    // Only ETIMEDOUT means time is up: EAGAIN (the word no longer held AExpected) and EINTR return
    // true, so callers must look at the word again.
    return Result == 0 || errno != ETIMEDOUT;
}

void FutexWakeOne(std::atomic<uint32_t>& AWord)
{
    ::syscall(SYS_futex, WordOf(AWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& AWord)
{
    ::syscall(SYS_futex, WordOf(AWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
