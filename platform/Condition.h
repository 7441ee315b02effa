// A condition variable over std::mutex that parks a light thread and blocks
// a system thread, so a wait that can last never holds up a scheduler. Light
// and system threads may wait on one condition together. Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

class TLightThread;

class TCondition {
public:
    using TClock = std::chrono::steady_clock;

    TCondition() = default;
    TCondition(const TCondition&) = delete;
    TCondition& operator=(const TCondition&) = delete;

    void wait(std::unique_lock<std::mutex>& ALock) { wait_until(ALock, TClock::time_point::max()); }
    std::cv_status wait_until(std::unique_lock<std::mutex>& ALock, TClock::time_point ADeadline);
    template <class TRep, class TPeriod>
    std::cv_status wait_for(std::unique_lock<std::mutex>& ALock, std::chrono::duration<TRep, TPeriod> ATime)
    {
        return wait_until(ALock, TClock::now() + ATime);
    }
    template <class TPredicate>
    void wait(std::unique_lock<std::mutex>& ALock, TPredicate APredicate)
    {
        while (!APredicate()) {
            wait(ALock);
        }
    }
    template <class TPredicate>
    bool wait_until(std::unique_lock<std::mutex>& ALock, TClock::time_point ADeadline, TPredicate APredicate)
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
    struct TWaiter {
        TLightThread* Thread;
        bool Notified;
    };
    std::condition_variable FSystem;
    std::mutex FLightLock; // guards FLight and each waiter's Notified
    std::vector<TWaiter*> FLight;
};

// Sleeps the calling thread: a light thread parks, a system thread sleeps.
void ThreadSleep(std::chrono::steady_clock::duration ATime);
