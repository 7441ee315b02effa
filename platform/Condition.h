// A condition variable over std::mutex or TWordLock that parks a light
// thread and blocks a system thread, so a wait that can last never holds up
// a scheduler. Light and system threads may wait on one condition together.
// Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/WordLock.h"

class TLightThread;

class TCondition {
public:
    using TClock = std::chrono::steady_clock;

    TCondition() = default;
    TCondition(const TCondition&) = delete;
    TCondition& operator=(const TCondition&) = delete;

    // ALock holds a std::mutex or a TWordLock.
    template <class TLock>
    void wait(std::unique_lock<TLock>& ALock)
    {
        wait_until(ALock, TClock::time_point::max());
    }
    template <class TLock>
    std::cv_status wait_until(std::unique_lock<TLock>& ALock, TClock::time_point ADeadline)
    {
        return WaitUntil(TCallerLock(ALock), ADeadline);
    }
    template <class TLock, class TRep, class TPeriod>
    std::cv_status wait_for(std::unique_lock<TLock>& ALock, std::chrono::duration<TRep, TPeriod> ATime)
    {
        return wait_until(ALock, TClock::now() + ATime);
    }
    template <class TLock, class TPredicate>
    void wait(std::unique_lock<TLock>& ALock, TPredicate APredicate)
    {
        while (!APredicate()) {
            wait(ALock);
        }
    }
    template <class TLock, class TPredicate>
    bool wait_until(std::unique_lock<TLock>& ALock, TClock::time_point ADeadline, TPredicate APredicate)
    {
        while (!APredicate()) {
            if (wait_until(ALock, ADeadline) == std::cv_status::timeout) {
                return APredicate();
            }
        }
        return true;
    }

    void notify_one();
    void notify_all();

private:
    // The caller's lock, whatever its kind.
    class TCallerLock {
    public:
        template <class TLock>
        explicit TCallerLock(std::unique_lock<TLock>& ALock)
            : FLock(&ALock), FUnlock([](void* L) { static_cast<std::unique_lock<TLock>*>(L)->unlock(); }),
              FRelock([](void* L) { static_cast<std::unique_lock<TLock>*>(L)->lock(); })
        {
        }
        void unlock() const { FUnlock(FLock); }
        void lock() const { FRelock(FLock); }

    private:
        void* FLock;
        void (*FUnlock)(void*);
        void (*FRelock)(void*);
    };
    std::cv_status WaitUntil(const TCallerLock& ALock, TClock::time_point ADeadline);

    // A parked light thread's entry, on its own stack.
    struct TWaiter {
        TLightThread* Thread;
        bool Notified;
        TWaiter* Next;
        TWaiter* Prev;
    };
    void Unlink(TWaiter* AWaiter);

    // One of these exists for every connection and thread, so it is kept
    // small: system threads sleep on a word that each notify bumps, light
    // threads queue oldest first.
    std::atomic<uint32_t> FSequence{0};
    std::atomic<uint32_t> FSystemWaiters{0};
    TWordLock FLightLock; // guards the list and each waiter's Notified
    TWaiter* FFirst = nullptr;
    TWaiter* FLast = nullptr;
};

// Sleeps the calling thread: a light thread parks, a system thread sleeps.
void ThreadSleep(std::chrono::steady_clock::duration ATime);
