#include "server/IdConnectOrder.h"

#include <algorithm>
#include <chrono>

bool TIdConnectOrder::WaitTurn(uint64_t AOrder)
{
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FBoundMs);
    std::function<bool()> LUnderway;
    {
        std::unique_lock<std::mutex> L(FLock);
        if (!FTurn.wait_until(L, LDeadline, [&] { return FStopped || FNext >= AOrder; })) {
            return false;
        }
        if (FStopped || FUnderwayOrder + 1 != AOrder || !FUnderway) {
            return true;
        }
        LUnderway = FUnderway;
    }
    // The one before has begun its connect and goes out within
    // microseconds, unless the scheduler ran this thread first.
    while (!LUnderway()) {
        if (std::chrono::steady_clock::now() > LDeadline) {
            return false;
        }
        {
            std::lock_guard<std::mutex> G(FLock);
            if (FStopped) {
                return true;
            }
        }
        ThreadSleep(std::chrono::microseconds(50));
    }
    return true;
}

void TIdConnectOrder::Started(uint64_t AOrder, std::function<bool()> AUnderway)
{
    {
        std::lock_guard<std::mutex> G(FLock);
        // One that waited out its bound goes ahead of a slow predecessor,
        // and the one after it need not wait for that predecessor too.
        if (AOrder + 1 > FNext) {
            FNext = AOrder + 1;
            FUnderway = std::move(AUnderway);
            FUnderwayOrder = AOrder;
        }
    }
    FTurn.notify_all();
}

void TIdConnectOrder::Stop()
{
    {
        std::lock_guard<std::mutex> G(FLock);
        FStopped = true;
    }
    FTurn.notify_all();
}
