// Looping worker thread: BeforeLoop once, RunOnce until stopped, AfterLoop
// once. An error escaping any of them ends the thread quietly, after
// AfterLoop; nobody else sees it.
//
// A thread created suspended is stopped and runs nothing until StartThread.
// StartThread, StopThread, IsStopped and FinishAndWait may be called from any
// thread. FinishAndWait on a thread that was never started returns at once
// (there is no body to wait for) and leaves it safe to delete.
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
#include "platform/Thread.h"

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
    // Requests the end: the current pass finishes, then AfterLoop runs.
    void StopThread();
    // Requests the end and waits until the body has returned.
    void FinishAndWait();

    TPersistent* UserData() const;
    // Takes ownership of AValue and frees the object held before.
    void SetUserData(TPersistent* AValue);

    class TUserDataLock {
    public:
        explicit TUserDataLock(const TIdThread& AThread) : FGuard(AThread.FUserDataLock), FThread(AThread) {}
        TPersistent* Get() const { return FThread.FUserData; }

    private:
        std::lock_guard<std::mutex> FGuard;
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
    std::atomic<bool> FStopMark;
    mutable std::mutex FUserDataLock;
    TPersistent* FUserData = nullptr;
};

// Makes a thread of some TIdThread class (the class reference of a manager).
using TIdThreadClass = std::function<TIdThread*(bool ACreateSuspended)>;
