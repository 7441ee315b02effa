#include "server/IdConnectOrder.h"

#include <algorithm>
#include <chrono>

namespace {

// How long the one after keeps looking before it sleeps between looks:
// over loopback a connect's call holds the whole handshake, tens of
// microseconds, and a sleep would add more than that to every connection.
constexpr auto KLookFor = std::chrono::microseconds(500);

} // namespace

bool TIdConnectOrder::WaitTurn(uint64_t AOrder)
{
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FBoundMs);
    std::function<bool()> LUnderway;
    {
        std::unique_lock<std::mutex> L(FLock);
        if (!FStopped && FNext < AOrder) {
            TWaiter LWaiter{AOrder, {}};
            FWaiting.push_back(&LWaiter);
            const bool LCame = LWaiter.Turn.wait_until(L, LDeadline, [&] { return FStopped || FNext >= AOrder; });
            FWaiting.erase(std::find(FWaiting.begin(), FWaiting.end(), &LWaiter));
            if (!LCame) {
                return false;
            }
        }
        if (!ChecksUnderway(AOrder)) {
            return true;
        }
        LUnderway = FUnderway;
    }
    return WaitUnderway(AOrder, LUnderway, LDeadline);
}

bool TIdConnectOrder::WaitUnderway(uint64_t AOrder, const std::function<bool()>& AUnderway,
                                   std::chrono::steady_clock::time_point ADeadline)
{
    // The one before has begun its connect and goes out soon: turns of the
    // processor to others come before sleeping.
    const auto LLookUntil = std::chrono::steady_clock::now() + KLookFor;
    while (!AUnderway()) {
        const auto LNow = std::chrono::steady_clock::now();
        if (LNow > ADeadline) {
            return false;
        }
        {
            std::lock_guard<std::mutex> G(FLock);
            if (!ChecksUnderway(AOrder)) {
                // Stopped, or the one before is done with its connect.
                return true;
            }
        }
        ThreadSleep(LNow < LLookUntil ? std::chrono::microseconds(0) : std::chrono::microseconds(50));
    }
    return true;
}

bool TIdConnectOrder::ChecksUnderway(uint64_t AOrder) const
{
    return !FStopped && FUnderway && FUnderwayOrder + 1 == AOrder;
}

void TIdConnectOrder::Started(uint64_t AOrder, std::function<bool()> AUnderway)
{
    std::lock_guard<std::mutex> G(FLock);
    // One that waited out its bound goes ahead of a slow predecessor,
    // and the one after it need not wait for that predecessor too.
    if (AOrder + 1 > FNext) {
        FNext = AOrder + 1;
        FUnderway = std::move(AUnderway);
        FUnderwayOrder = AOrder;
    } else if (AOrder == FUnderwayOrder && !AUnderway) {
        // Its connect is done with, or never went out: nothing to check.
        FUnderway = nullptr;
    }
    for (TWaiter* LWaiter : FWaiting) {
        if (LWaiter->Order <= FNext) {
            // Under the lock: the waiter cannot leave before this returns.
            LWaiter->Turn.notify_all();
        }
    }
}

void TIdConnectOrder::Stop()
{
    std::lock_guard<std::mutex> G(FLock);
    FStopped = true;
    for (TWaiter* LWaiter : FWaiting) {
        LWaiter->Turn.notify_all();
    }
}
