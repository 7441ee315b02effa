#include "server/IdPipePool.h"

TIdPipePool::TIdPipePool(int ACapacity, int APipeSize, int ASpliceFrom)
    : TIdComponent(nullptr), FCapacity(ACapacity), FPipeSize(APipeSize), FSpliceFrom(ASpliceFrom < 0 ? 0 : ASpliceFrom)
{
    // A pipe given back never waits for memory.
    FKept.reserve(static_cast<std::size_t>(ACapacity > 0 ? ACapacity : 0));
}

TIdPipePool::~TIdPipePool()
{
    for (TIdPipe& LPipe : FKept) {
        TheStack->SockPipeClose(LPipe);
    }
}

bool TIdPipePool::Borrow(TIdPipe& APipe)
{
    {
        std::lock_guard<std::mutex> G(FLock);
        if (FLent >= FCapacity) {
            return false;
        }
        // The place is taken before the pipe exists, so borrowers creating pipes at the same time
        // cannot pass FCapacity together.
        ++FLent;
        if (!FKept.empty()) {
            APipe = FKept.back();
            FKept.pop_back();
            FLoans.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    // Made outside the lock: two system calls that others need not wait for.
    if (TheStack->SockPipeCreate(FPipeSize, APipe) != 0) {
        std::lock_guard<std::mutex> G(FLock);
        --FLent;
        return false;
    }
    FMade.fetch_add(1);
    FLoans.fetch_add(1, std::memory_order_relaxed);
    return true;
}

int TIdPipePool::Lent() const
{
    std::lock_guard<std::mutex> G(FLock);
    return FLent;
}

void TIdPipePool::GiveBack(TIdPipe& APipe, bool AEmpty)
{
    if (!AEmpty) {
        TheStack->SockPipeClose(APipe);
    }
    std::lock_guard<std::mutex> G(FLock);
    --FLent;
    if (AEmpty) {
        FKept.push_back(APipe);
        APipe = TIdPipe();
    }
}
