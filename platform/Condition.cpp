#include "platform/Condition.h"

#include <thread>

#include "platform/LightThread.h"

std::cv_status TCondition::WaitUntil(const TCallerLock& ALock, TClock::time_point ADeadline)
{
    TLightThread* Self = CurrentLightThread();
    if (Self == nullptr) {
        // Counted, then the word read, both before the caller's lock is let
        // go: a notify made after the caller's check either sees the count
        // and wakes, or changed the word first and the sleep returns at once.
        FSystemWaiters.fetch_add(1);
        const uint32_t Seen = FSequence.load();
        ALock.unlock();
        const bool InTime = FutexWait(FSequence, Seen, ADeadline);
        FSystemWaiters.fetch_sub(1);
        ALock.lock();
        return InTime ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    // Listed before the caller's lock is let go: a notify made under that
    // lock after the check cannot miss this waiter.
    TWaiter Waiter{Self, false, nullptr, nullptr};
    {
        std::lock_guard<TWordLock> G(FLightLock);
        Waiter.Prev = FLast;
        (FLast ? FLast->Next : FFirst) = &Waiter;
        FLast = &Waiter;
    }
    ALock.unlock();
    bool Notified = false;
    for (;;) {
        const bool InTime = LightPark(ADeadline);
        std::lock_guard<TWordLock> G(FLightLock);
        Notified = Waiter.Notified;
        if (Notified || !InTime) {
            if (!Notified) {
                Unlink(&Waiter);
            }
            break;
        }
    }
    ALock.lock();
    return Notified ? std::cv_status::no_timeout : std::cv_status::timeout;
}

void TCondition::Unlink(TWaiter* AWaiter)
{
    (AWaiter->Prev ? AWaiter->Prev->Next : FFirst) = AWaiter->Next;
    (AWaiter->Next ? AWaiter->Next->Prev : FLast) = AWaiter->Prev;
}

void TCondition::notify_one()
{
    {
        std::lock_guard<TWordLock> G(FLightLock);
        if (TWaiter* Waiter = FFirst) {
            Unlink(Waiter);
            Waiter->Notified = true;
            LightUnpark(Waiter->Thread);
            return;
        }
    }
    FSequence.fetch_add(1);
    if (FSystemWaiters.load() != 0) {
        FutexWakeOne(FSequence);
    }
}

void TCondition::notify_all()
{
    {
        std::lock_guard<TWordLock> G(FLightLock);
        while (TWaiter* Waiter = FFirst) {
            FFirst = Waiter->Next;
            // The waiter is gone once it sees Notified under this lock: the
            // unpark comes first.
            LightUnpark(Waiter->Thread);
            Waiter->Notified = true;
        }
        FLast = nullptr;
    }
    FSequence.fetch_add(1);
    if (FSystemWaiters.load() != 0) {
        FutexWakeAll(FSequence);
    }
}

void ThreadSleep(std::chrono::steady_clock::duration ATime)
{
    if (CurrentLightThread() == nullptr) {
        if (ATime <= std::chrono::steady_clock::duration::zero()) {
            // A sleep of nothing gives the processor to others.
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(ATime);
        }
        return;
    }
    const auto Deadline = std::chrono::steady_clock::now() + ATime;
    while (LightPark(Deadline)) {
    }
}
