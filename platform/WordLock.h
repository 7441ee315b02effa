// A mutual-exclusion lock in one 32-bit word, for the short sections of small
// objects that exist once per connection, where a std::mutex would be ten
// times the size. Not recursive. BasicLockable and Lockable, so
// std::lock_guard and std::unique_lock work. Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Futex.h"

class TWordLock {
public:
    TWordLock() = default;
    TWordLock(const TWordLock&) = delete;
    TWordLock& operator=(const TWordLock&) = delete;

    bool try_lock()
    {
        uint32_t Free = kFree;
        return FState.compare_exchange_strong(Free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock()
    {
        if (!try_lock()) {
            LockContended();
        }
    }
    void unlock()
    {
        if (FState.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
            FutexWakeOne(FState);
        }
    }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithWaiters = 2;

    void LockContended()
    {
        // Marked as waited for before sleeping, so that the unlock wakes
        // someone; a waiter that then takes it keeps the mark, as others may
        // still sleep.
        while (FState.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
            FutexWait(FState, kHeldWithWaiters, std::chrono::steady_clock::time_point::max());
        }
    }

    std::atomic<uint32_t> FState{kFree};
};
