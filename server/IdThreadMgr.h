// Source of per-connection threads: a server asks for one thread for every
// accepted connection (AcquireThread) and gives it back when the connection
// is over (ReturnThread). LiveThreads lists exactly the threads handed out and
// not yet returned.
//
// Thread safe: AcquireThread runs on a server's accepting thread,
// ReturnThread on the thread that returns itself, both at once; the list is
// touched only under ListLock, held for the single change. WorkerClass and
// ThreadKind are set while no thread is being made (a server sets them
// before it starts accepting).
//
// Destroying a manager that still lists threads leaves them running; whoever
// hands them back must no longer reach this manager then (the server makes
// sure of that for the manager it owns).
#pragma once

#include <memory>
#include <vector>

#include "platform/CriticalSection.h"
#include "server/IdThread.h"
#include "stack/IdBaseComponent.h"

class TIdThreadMgr : public TIdBaseComponent {
public:
    explicit TIdThreadMgr(TComponent* AOwner = nullptr);
    ~TIdThreadMgr() override;

    // A new suspended, stopped thread of WorkerClass, not listed. Raises
    // EIdThreadClassNotSpecified without a WorkerClass.
    virtual TIdThread* CreateWorker();
    // A thread ready to be set up and started, listed in LiveThreads.
    virtual TIdThread* AcquireThread() = 0;
    // Takes a thread back and drops it from LiveThreads.
    virtual void ReturnThread(TIdThread* AThread) = 0;
    // Ends every thread kept for reuse and waits for their ends; threads
    // handed out are left alone. A server calls it when it stops. Nothing
    // for a manager that keeps none.
    virtual void EndParkedThreads() {}

    TIdThreadClass WorkerClass() const;
    void SetWorkerClass(TIdThreadClass AValue);
    // The kind of thread CreateWorker makes: system threads by default;
    // light threads where the platform has them (LightThreadsAvailable).
    // Raises EThread (the kind unchanged) for light threads elsewhere.
    TThreadKind ThreadKind() const;
    void SetThreadKind(TThreadKind AValue);
    // Raises EThread when this platform cannot make threads of AKind.
    static void RequireKind(TThreadKind AKind);

    // A copy of LiveThreads, taken under ListLock.
    std::vector<TIdThread*> LiveThreadsSnapshot() const;
    int LiveThreadCount() const;

protected:
    void AddLive(TIdThread* AThread);
    void RemoveLive(TIdThread* AThread);

    std::unique_ptr<std::vector<TIdThread*>> LiveThreads;
    std::unique_ptr<TCriticalSection> ListLock;

private:
    TIdThreadClass FWorkerClass;
    TThreadKind FThreadKind = TThreadKind::System;
};
