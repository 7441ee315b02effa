#include "server/IdThread.h"

#include <chrono>

#include "stack/IdGlobal.h"

TIdThread::TIdThread(bool ACreateSuspended) : TThread(ACreateSuspended), FStopMark(ACreateSuspended) {}

TIdThread::~TIdThread()
{
    EndBodyBeforeDestruction();
    TPersistent* LData;
    {
        std::lock_guard<TWordLock> G(FUserDataLock);
        LData = FUserData;
        FUserData = nullptr;
    }
    delete LData;
}

void TIdThread::EndBodyBeforeDestruction()
{
    // A thread freeing itself has already left its body; one never started
    // has no body to end.
    if (Started() && !IsRunningThread(this)) {
        RequestEnd();
        WaitFor();
    }
}

bool TIdThread::IsStopped() const
{
    return Terminated() || FStopMark.load();
}

void TIdThread::StartThread()
{
    if (IsStopped()) {
        {
            // Under the lock, so that a thread about to park cannot miss it.
            std::lock_guard<TWordLock> G(FParkLock);
            FStopMark.store(false);
            ++FStarts;
        }
        FParkSignal.notify_all();
        Resume();
    }
}

void TIdThread::StopThread()
{
    if (!IsStopped()) {
        if (FStopMode.load() == smTerminate) {
            Terminate();
        }
        FStopMark.store(true);
    }
}

void TIdThread::RequestEnd()
{
    {
        std::lock_guard<TWordLock> G(FParkLock);
        Terminate();
        FStopMark.store(true);
    }
    FParkSignal.notify_all();
}

void TIdThread::SetParking(TIdThreadParking* AKeeper, int AIdleMs)
{
    std::lock_guard<TWordLock> G(FParkLock);
    FKeeper = AKeeper;
    FParkIdleMs = AIdleMs;
}

void TIdThread::FinishAndWait()
{
    RequestEnd();
    // The platform's wait returns at once for a body that never started, so
    // a thread that was never resumed cannot hang its caller here.
    WaitFor();
}

TPersistent* TIdThread::UserData() const
{
    std::lock_guard<TWordLock> G(FUserDataLock);
    return FUserData;
}

void TIdThread::SetUserData(TPersistent* AValue)
{
    TPersistent* LOld;
    {
        std::lock_guard<TWordLock> G(FUserDataLock);
        LOld = FUserData;
        FUserData = AValue;
    }
    if (LOld != AValue) {
        delete LOld;
    }
}

void TIdThread::Execute()
{
    // One round (BeforeLoop, the passes, AfterLoop) per start; a stop in the
    // default mode requests the end, so the body is a single round.
    unsigned long long LSeen;
    {
        std::lock_guard<TWordLock> G(FParkLock);
        LSeen = FStarts;
    }
    while (!Terminated()) {
        try {
            BeforeLoop();
            while (!IsStopped()) {
                RunOnce();
            }
        } catch (...) {
            // Ends the loop quietly; AfterLoop still runs. A parking thread
            // then waits to be started again, as after a stop.
            FStopMark.store(true);
        }
        try {
            AfterLoop();
        } catch (...) {
        }
        if (FStopMode.load() != smSuspend || Terminated()) {
            break;
        }
        Park(LSeen);
    }
    // Whatever ended the loop, the thread is over; an error reaches nobody.
    Terminate();
}

void TIdThread::Park(unsigned long long& ASeen)
{
    // Nothing of the last round may reach the next one.
    SetUserData(nullptr);
    TIdThreadParking* LKeeper;
    int LIdleMs;
    {
        std::lock_guard<TWordLock> G(FParkLock);
        LKeeper = FKeeper;
        LIdleMs = FParkIdleMs;
    }
    if (LKeeper) {
        LKeeper->ThreadParked(this);
    }
    std::unique_lock<TWordLock> L(FParkLock);
    // Not the stop mark: a stop right after the start would hide the start.
    while (FStarts == ASeen && !Terminated()) {
        if (!LKeeper || LIdleMs <= 0) {
            FParkSignal.wait(L);
            continue;
        }
        if (FParkSignal.wait_for(L, std::chrono::milliseconds(LIdleMs)) == std::cv_status::timeout &&
            FStarts == ASeen && !Terminated()) {
            // The keeper decides under its own lock, so that a thread it is
            // handing out right now is not ended under the new user.
            L.unlock();
            const bool LEnd = LKeeper->ThreadIdle(this);
            L.lock();
            if (LEnd) {
                Terminate();
            }
        }
    }
    ASeen = FStarts;
}
