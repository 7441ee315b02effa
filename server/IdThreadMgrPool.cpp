#include "server/IdThreadMgrPool.h"

#include <algorithm>

#include "stack/IdGlobal.h"

namespace {

bool TakeOut(std::vector<TIdThread*>& AList, TIdThread* AThread)
{
    auto It = std::find(AList.begin(), AList.end(), AThread);
    if (It == AList.end()) {
        return false;
    }
    AList.erase(It);
    return true;
}

void FreeEnded(const std::vector<TIdThread*>& AThreads)
{
    for (TIdThread* LThread : AThreads) {
        LThread->WaitFor();
        delete LThread;
    }
}

} // namespace

TIdThreadMgrPool::TIdThreadMgrPool(TComponent* AOwner) : TIdThreadMgr(AOwner) {}

TIdThreadMgrPool::~TIdThreadMgrPool()
{
    // Kept threads report to this object; none may outlive it.
    EndParkedThreads();
}

int TIdThreadMgrPool::PoolSize() const
{
    TCriticalSectionLock L(*ListLock);
    return FPoolSize;
}

void TIdThreadMgrPool::SetPoolSize(int AValue)
{
    TCriticalSectionLock L(*ListLock);
    FPoolSize = AValue;
}

int TIdThreadMgrPool::IdleTime() const
{
    TCriticalSectionLock L(*ListLock);
    return FIdleTime;
}

void TIdThreadMgrPool::SetIdleTime(int AValue)
{
    TCriticalSectionLock L(*ListLock);
    FIdleTime = AValue;
}

int TIdThreadMgrPool::ParkedCount() const
{
    TCriticalSectionLock L(*ListLock);
    return static_cast<int>(FParked.size());
}

std::vector<TIdThread*> TIdThreadMgrPool::TakeEnded(bool AAll)
{
    std::vector<TIdThread*> LEnded;
    TCriticalSectionLock L(*ListLock);
    auto It = std::stable_partition(FEnding.begin(), FEnding.end(),
                                    [AAll](TIdThread* AThread) { return !AAll && !AThread->Finished(); });
    LEnded.assign(It, FEnding.end());
    FEnding.erase(It, FEnding.end());
    return LEnded;
}

TIdThread* TIdThreadMgrPool::AcquireThread()
{
    // Threads that ended since the last call are freed here, never waited
    // for: this runs on the accepting thread.
    FreeEnded(TakeEnded(false));
    int LIdleTime;
    {
        TCriticalSectionLock L(*ListLock);
        FDraining = false;
        if (!FParked.empty()) {
            TIdThread* LThread = FParked.back();
            FParked.pop_back();
            LiveThreads->push_back(LThread);
            return LThread;
        }
        LIdleTime = FIdleTime;
    }
    TIdThread* LThread = CreateWorker();
    LThread->SetStopMode(smSuspend);
    LThread->SetParking(this, LIdleTime);
    AddLive(LThread);
    return LThread;
}

void TIdThreadMgrPool::ReturnThread(TIdThread* AThread)
{
    RemoveLive(AThread);
    if (!IsRunningThread(AThread)) {
        AThread->FinishAndWait();
        delete AThread;
        return;
    }
    TCriticalSectionLock L(*ListLock);
    const bool LRoom = static_cast<int>(FParked.size() + FReturning.size()) < FPoolSize;
    if (!FDraining && LRoom && AThread->StopMode() == smSuspend) {
        FReturning.push_back(AThread);
    } else {
        // Its body ends after this round; whoever frees ended threads next
        // waits for it.
        AThread->Terminate();
        FEnding.push_back(AThread);
    }
}

void TIdThreadMgrPool::ThreadParked(TIdThread* AThread)
{
    TCriticalSectionLock L(*ListLock);
    // Not listed: EndParkedThreads took it and is ending it.
    if (TakeOut(FReturning, AThread)) {
        FParked.push_back(AThread);
    }
}

bool TIdThreadMgrPool::ThreadIdle(TIdThread* AThread)
{
    TCriticalSectionLock L(*ListLock);
    // Not parked any more: being handed out, or being ended by
    // EndParkedThreads; either way not ours to end here.
    if (!TakeOut(FParked, AThread)) {
        return false;
    }
    FEnding.push_back(AThread);
    return true;
}

void TIdThreadMgrPool::EndParkedThreads()
{
    std::vector<TIdThread*> LKept;
    {
        TCriticalSectionLock L(*ListLock);
        FDraining = true;
        LKept = FParked;
        LKept.insert(LKept.end(), FReturning.begin(), FReturning.end());
        FParked.clear();
        FReturning.clear();
    }
    // Unlocked: a thread on its way to park reports to this manager before
    // its end is seen.
    for (TIdThread* LThread : LKept) {
        LThread->FinishAndWait();
        delete LThread;
    }
    FreeEnded(TakeEnded(true));
}
