// Lets the outgoing connects of a mapper start in the order their clients
// were accepted: some protocols tell their connections apart by that order
// alone. Each connection waits for the one accepted just before it to have
// started its connect, but only for a short bound, so that a slow name
// look-up holds up nobody for long; the connects then complete in parallel.
// Thread safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Condition.h"

class TIdConnectOrder {
public:
    // AFirst: the number of the first connection to come; ABoundMs: the
    // longest wait for a turn.
    TIdConnectOrder(uint64_t AFirst, int ABoundMs) : FNext(AFirst), FBoundMs(ABoundMs) {}

    // Returns once every connection numbered below AOrder has started (or
    // given up its turn), after ABoundMs at most, or at once after Stop.
    // True when the turn came.
    bool WaitTurn(uint64_t AOrder);
    // AOrder started its connect, or will not: the next one may start.
    // AUnderway, when given, tells whether that connect has really gone out
    // yet: the one after AOrder then also waits for that, within its bound
    // (a thread woken by this call may well run before the caller's next
    // step); a later call for AOrder without one ends that check. Called
    // from any thread; it must not block.
    void Started(uint64_t AOrder, std::function<bool()> AUnderway = nullptr);
    // Ends every wait now and later ones at once: nothing is started in
    // order during a stop.
    void Stop();

private:
    // One parked connection. Each has a condition of its own: a turn wakes
    // only those it lets go, not every connection that waits.
    struct TWaiter {
        uint64_t Order;
        TCondition Turn;
    };

    // Under FLock: whether AOrder still waits for its predecessor's connect
    // to go out.
    bool ChecksUnderway(uint64_t AOrder) const;
    bool WaitUnderway(uint64_t AOrder, const std::function<bool()>& AUnderway,
                      std::chrono::steady_clock::time_point ADeadline);

    std::mutex FLock; // guards the fields below
    uint64_t FNext;
    bool FStopped = false;
    // The check given with the latest Started, and its number.
    std::function<bool()> FUnderway;
    uint64_t FUnderwayOrder = 0;
    std::vector<TWaiter*> FWaiting;
    const int FBoundMs;
};
