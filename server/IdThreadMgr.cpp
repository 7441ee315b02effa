/*
 * Holds the state that the concrete thread managers share: the list of threads handed out, plus
 * the class and kind used for new ones, all read and written under ListLock. CreateWorker builds a
 * thread from that class and kind but does not list it. A derived manager lists the thread as it
 * hands it out and calls RemoveLive when it comes back.
 */
#include "server/IdThreadMgr.h"

#include <algorithm>

#include "platform/LightThread.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

TIdThreadMgr::TIdThreadMgr(TComponent* AOwner)
    : TIdBaseComponent(AOwner),
      LiveThreads(std::make_unique<std::vector<TIdThread*>>()),
      ListLock(std::make_unique<TCriticalSection>())
{
}

TIdThreadMgr::~TIdThreadMgr()
{
    // Listed threads are left alone: they belong to whoever runs them.
    LiveThreads.reset();
    ListLock.reset();
}

TIdThreadClass TIdThreadMgr::WorkerClass() const
{
    TCriticalSectionLock L(*ListLock);
    return FWorkerClass;
}

void TIdThreadMgr::SetWorkerClass(TIdThreadClass AValue)
{
    TCriticalSectionLock L(*ListLock);
    FWorkerClass = std::move(AValue);
}

TThreadKind TIdThreadMgr::ThreadKind() const
{
    TCriticalSectionLock L(*ListLock);
    return FThreadKind;
}

// Affects only threads made afterwards; a parked thread that a pool hands out again keeps the kind
// it was made with.
void TIdThreadMgr::SetThreadKind(TThreadKind AValue)
{
    RequireKind(AValue);
    TCriticalSectionLock L(*ListLock);
    FThreadKind = AValue;
}

void TIdThreadMgr::RequireKind(TThreadKind AKind)
{
    // Here rather than at each thread's start, where the accepting thread
    // would only close every connection it took.
    if (AKind == TThreadKind::Light && !LightThreadsAvailable()) {
        throw EThread(RSNoLightThreads);
    }
}

TIdThread* TIdThreadMgr::CreateWorker()
{
    // Both settings are copied under one lock, and the thread is then made with the lock released.
    TIdThreadClass LClass;
    TThreadKind LKind;
    {
        TCriticalSectionLock L(*ListLock);
        LClass = FWorkerClass;
        LKind = FThreadKind;
    }
    if (!LClass) {
        throw EIdThreadClassNotSpecified(RSThreadClassNotSpecified);
    }
    TIdThread* LThread = LClass(true);
    LThread->SetKind(LKind);
    return LThread;
}

// The copy holds bare pointers and keeps no thread alive: one returned after the lock is released
// may already be freed.
std::vector<TIdThread*> TIdThreadMgr::LiveThreadsSnapshot() const
{
    TCriticalSectionLock L(*ListLock);
    return *LiveThreads;
}

int TIdThreadMgr::LiveThreadCount() const
{
    TCriticalSectionLock L(*ListLock);
    return static_cast<int>(LiveThreads->size());
}

void TIdThreadMgr::AddLive(TIdThread* AThread)
{
    TCriticalSectionLock L(*ListLock);
    LiveThreads->push_back(AThread);
}

void TIdThreadMgr::RemoveLive(TIdThread* AThread)
{
    TCriticalSectionLock L(*ListLock);
    auto It = std::find(LiveThreads->begin(), LiveThreads->end(), AThread);
    // A thread that is not listed is ignored.
    if (It != LiveThreads->end()) {
        LiveThreads->erase(It);
    }
}
