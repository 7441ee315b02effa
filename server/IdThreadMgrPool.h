// The thread manager that reuses threads: a thread returned by itself (from
// its own AfterLoop, as a peer thread does) is parked instead of ended, and
// the next AcquireThread hands it out again. At most PoolSize threads are
// kept; one that waits IdleTime unused ends. A parked thread holds nothing
// of its last round (its UserData is freed when it parks).
//
// Thread safe, as the base. PoolSize and IdleTime are set before the first
// AcquireThread. EndParkedThreads (and the destructor) end every thread kept
// or on its way to be kept, and every thread the pool ended or refused but
// has not yet waited for, and return only when all of them have ended.
// Threads handed out keep running; each one must come back through
// ReturnThread (or be ended by its user) before the pool is destroyed.
#pragma once

#include <vector>

#include "server/IdThreadMgr.h"

class TIdThreadMgrPool : public TIdThreadMgr, private TIdThreadParking {
public:
    explicit TIdThreadMgrPool(TComponent* AOwner = nullptr);
    ~TIdThreadMgrPool() override;

    // A parked thread if there is one (the one parked last), else a new one
    // in parking mode.
    TIdThread* AcquireThread() override;
    // From the thread itself: keeps it (it parks when its body has finished
    // the round) while there is room and no EndParkedThreads since the last
    // AcquireThread; ends it otherwise. From another thread: ends it, waits,
    // and frees it.
    void ReturnThread(TIdThread* AThread) override;
    void EndParkedThreads() override;

    int PoolSize() const;
    void SetPoolSize(int AValue);
    // Milliseconds; <= 0 keeps parked threads until EndParkedThreads.
    int IdleTime() const;
    void SetIdleTime(int AValue);
    // Parked, ready to be handed out.
    int ParkedCount() const;

private:
    void ThreadParked(TIdThread* AThread) override;
    bool ThreadIdle(TIdThread* AThread) override;
    // Takes the ended threads out of FEnding (all of them when AAll, else
    // those whose body has returned), for the caller to free unlocked.
    std::vector<TIdThread*> TakeEnded(bool AAll);

    int FPoolSize = 32;
    int FIdleTime = 2000;
    // All under ListLock. Returned by themselves, still finishing the round.
    std::vector<TIdThread*> FReturning;
    // Parked, in the order they parked.
    std::vector<TIdThread*> FParked;
    // Asked to end (refused, or idle too long); freed once their body has
    // returned.
    std::vector<TIdThread*> FEnding;
    // Set by EndParkedThreads: returned threads end until the next acquire.
    bool FDraining = false;
};
