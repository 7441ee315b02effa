// Looping worker thread: BeforeLoop once, RunOnce until stopped, AfterLoop
// once. An error escaping any of them ends the thread quietly, after
// AfterLoop; nobody else sees it.
//
// A thread created suspended is stopped and runs nothing until StartThread.
// StartThread, StopThread, IsStopped and FinishAndWait may be called from any
// thread. FinishAndWait on a thread that was never started returns at once
// (there is no body to wait for) and leaves it safe to delete.
//
// Stop modes: smTerminate (the default) ends the thread at a stop; smSuspend
// parks it instead: after AfterLoop it frees UserData and waits until
// StartThread runs another round (BeforeLoop, passes, AfterLoop), or the end
// is requested. In that mode an error ends only the round. A parked thread
// with a keeper reports to it (TIdThreadParking) on its own thread.
//
// UserData is an owned slot, freed with the thread. It is replaced only by
// the thread itself (or before it starts); another thread that must look at
// it while the thread runs holds it with TUserDataLock, which keeps the
// object from being replaced and freed for that scope.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/Component.h"
#include "platform/Condition.h"
#include "platform/Thread.h"

class TIdThread;

enum TIdThreadStopMode { smTerminate, smSuspend };

// Whoever keeps parked threads for reuse (a reusing thread manager). Both
// calls come from the parked thread itself.
class TIdThreadParking {
public:
    // The round is over and the thread holds nothing of it; it may be handed
    // out and started again from now on.
    virtual void ThreadParked(TIdThread* AThread) = 0;
    // The thread has waited its idle time unused. True ends it; the keeper
    // then waits for its end and frees it.
    virtual bool ThreadIdle(TIdThread* AThread) = 0;

protected:
    ~TIdThreadParking() = default;
};

class TIdThread : public TThread {
public:
    explicit TIdThread(bool ACreateSuspended = true);
    // Frees UserData. A thread deleted by another thread is asked to end and
    // waited for first.
    ~TIdThread() override;

    // The end has been requested, or the thread is parked by StopMark.
    bool IsStopped() const;
    // Clears StopMark and resumes a stopped thread; nothing otherwise.
    void StartThread();
    // Requests the end (smSuspend: the park): the current pass finishes, then
    // AfterLoop runs.
    void StopThread();
    // Requests the end and waits until the body has returned.
    void FinishAndWait();

    TIdThreadStopMode StopMode() const { return FStopMode.load(); }
    void SetStopMode(TIdThreadStopMode AValue) { FStopMode.store(AValue); }
    // Set before the thread first parks. AIdleMs <= 0: parks without limit.
    void SetParking(TIdThreadParking* AKeeper, int AIdleMs);

    TPersistent* UserData() const;
    // Takes ownership of AValue and frees the object held before.
    void SetUserData(TPersistent* AValue);

    class TUserDataLock {
    public:
        explicit TUserDataLock(const TIdThread& AThread) : FGuard(AThread.FUserDataLock), FThread(AThread) {}
        TPersistent* Get() const { return FThread.FUserData; }

    private:
        std::lock_guard<TWordLock> FGuard;
        const TIdThread& FThread;
    };

protected:
    void Execute() override;
    virtual void RunOnce() = 0;
    virtual void AfterLoop() {}
    virtual void BeforeLoop() {}
    // For derived destructors: a body that may still run uses the derived
    // part, so it must be ended before that part goes.
    void EndBodyBeforeDestruction();

private:
    // Requests the end, also of a parked thread.
    void RequestEnd();
    // Between two rounds in smSuspend mode: until a StartThread later than
    // the one ASeen counts, or the end. ASeen is then the newest start.
    void Park(unsigned long long& ASeen);

    std::atomic<bool> FStopMark;
    // Under FParkLock. Counts the starts that took effect: a stop that comes
    // before the parked thread wakes cannot undo its start, so every start
    // gets its round.
    unsigned long long FStarts = 0;
    std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
    // Guards the wake-up of a parked thread and the keeper fields.
    TWordLock FParkLock;
    TCondition FParkSignal;
    TIdThreadParking* FKeeper = nullptr;
    int FParkIdleMs = 0;
    mutable TWordLock FUserDataLock;
    TPersistent* FUserData = nullptr;
};

// Makes a thread of some TIdThread class (the class reference of a manager).
using TIdThreadClass = std::function<TIdThread*(bool ACreateSuspended)>;
