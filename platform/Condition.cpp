/*
 * Serves two kinds of waiter behind one interface. A system thread blocks on FSystem, while a
 * light thread lists a waiter from its own stack in FLight and parks until a notifier marks it.
 * Notifiers unlist the waiters they mark, so a waiter takes itself out only on timeout.
 */
#include "platform/Condition.h"

#include <algorithm>
#include <thread>

#include "platform/LightThread.h"

std::cv_status TCondition::wait_until(std::unique_lock<std::mutex>& ALock, TClock::time_point ADeadline)
{
    TLightThread* Self = CurrentLightThread();
    if (Self == nullptr) {
        if (ADeadline == TClock::time_point::max()) {
            FSystem.wait(ALock);
            return std::cv_status::no_timeout;
        }
        return FSystem.wait_until(ALock, ADeadline);
    }
    // Listed before the caller's lock is let go: a notify made under that
    // lock after the check cannot miss this waiter.
    TWaiter Waiter{Self, false};
    {
        std::lock_guard<std::mutex> G(FLightLock);
        FLight.push_back(&Waiter);
    }
    ALock.unlock();
    bool Notified = false;
    for (;;) {
        const bool InTime = LightPark(ADeadline);
        std::lock_guard<std::mutex> G(FLightLock);
        Notified = Waiter.Notified;
        if (Notified || !InTime) {
            // A notify that lands just as time runs out still counts, and its notifier has already
            // unlisted the waiter. Otherwise the entry must go now, as it points into this stack
            // frame.
            if (!Notified) {
                FLight.erase(std::find(FLight.begin(), FLight.end(), &Waiter));
            }
            break;
        }
    }
    // Taken with FLightLock released: a notifier may hold the caller's lock while it takes
    // FLightLock, and the reverse order here could deadlock.
    ALock.lock();
    return Notified ? std::cv_status::no_timeout : std::cv_status::timeout;
}

void TCondition::notify_one()
{
    {
        std::lock_guard<std::mutex> G(FLightLock);
        if (!FLight.empty()) {
            TWaiter* Waiter = FLight.front();
            FLight.erase(FLight.begin());
            Waiter->Notified = true;
            LightUnpark(Waiter->Thread);
            return;
        }
    }
    // Reached only when no light thread is listed; those go first, oldest first.
    FSystem.notify_one();
}

void TCondition::notify_all()
{
    {
        std::lock_guard<std::mutex> G(FLightLock);
        for (TWaiter* Waiter : FLight) {
            // The waiter is gone once it sees Notified under this lock: the
            // unpark comes first.
            LightUnpark(Waiter->Thread);
            Waiter->Notified = true;
        }
        FLight.clear();
    }
    FSystem.notify_all();
}

void ThreadSleep(std::chrono::steady_clock::duration ATime)
{
    if (CurrentLightThread() == nullptr) {
        std::this_thread::sleep_for(ATime);
        return;
    }
    const auto Deadline = std::chrono::steady_clock::now() + ATime;
    // True means woken before the deadline, so park again.
    while (LightPark(Deadline)) {
    }
}
