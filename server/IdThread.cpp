#include "server/IdThread.h"

#include "stack/IdGlobal.h"

TIdThread::TIdThread(bool ACreateSuspended) : TThread(ACreateSuspended), FStopMark(ACreateSuspended) {}

TIdThread::~TIdThread()
{
    EndBodyBeforeDestruction();
    TPersistent* LData;
    {
        std::lock_guard<std::mutex> G(FUserDataLock);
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
        Terminate();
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
        FStopMark.store(false);
        Resume();
    }
}

void TIdThread::StopThread()
{
    if (!IsStopped()) {
        Terminate();
        FStopMark.store(true);
    }
}

void TIdThread::FinishAndWait()
{
    Terminate();
    FStopMark.store(true);
    // The platform's wait returns at once for a body that never started, so
    // a thread that was never resumed cannot hang its caller here.
    WaitFor();
}

TPersistent* TIdThread::UserData() const
{
    std::lock_guard<std::mutex> G(FUserDataLock);
    return FUserData;
}

void TIdThread::SetUserData(TPersistent* AValue)
{
    TPersistent* LOld;
    {
        std::lock_guard<std::mutex> G(FUserDataLock);
        LOld = FUserData;
        FUserData = AValue;
    }
    if (LOld != AValue) {
        delete LOld;
    }
}

void TIdThread::Execute()
{
    // A stop here always requests the end (there is no parking mode), so the
    // body is one round: BeforeLoop, the passes, AfterLoop.
    if (Terminated()) {
        return;
    }
    try {
        BeforeLoop();
        while (!IsStopped()) {
            RunOnce();
        }
    } catch (...) {
        // Ends the loop quietly; AfterLoop still runs.
    }
    try {
        AfterLoop();
    } catch (...) {
    }
    // Whatever ended the loop, the thread is over; an error reaches nobody.
    Terminate();
}
