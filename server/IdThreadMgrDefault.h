// The thread manager that makes a new thread for every request and lets
// every returned thread end and be freed.
#pragma once

#include "server/IdThreadMgr.h"

class TIdThreadMgrDefault : public TIdThreadMgr {
public:
    explicit TIdThreadMgrDefault(TComponent* AOwner = nullptr);

    TIdThread* AcquireThread() override;
    // From the thread itself: marks it to be freed when its body returns and
    // returns at once. From another thread: ends it, waits, and frees it.
    void ReturnThread(TIdThread* AThread) override;
};
