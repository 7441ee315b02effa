#include "server/IdThreadMgrDefault.h"

#include "stack/IdGlobal.h"

TIdThreadMgrDefault::TIdThreadMgrDefault(TComponent* AOwner) : TIdThreadMgr(AOwner) {}

TIdThread* TIdThreadMgrDefault::AcquireThread()
{
    TIdThread* LThread = CreateWorker();
    AddLive(LThread);
    return LThread;
}

void TIdThreadMgrDefault::ReturnThread(TIdThread* AThread)
{
    // Unlisted first: once freed, its address may come back for a new thread
    // that the accepting thread lists meanwhile.
    RemoveLive(AThread);
    if (IsRunningThread(AThread)) {
        // Waiting for itself would never end: the platform frees it instead.
        AThread->SetFreeOnTerminate(true);
    } else {
        AThread->FinishAndWait();
        delete AThread;
    }
}
