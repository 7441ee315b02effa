// A stack that passes every call to the platform's stack and counts the
// calls a socket handle test needs to see (or not see). Install it through
// SetStackFactory while no TIdComponent exists.
#pragma once

#include <atomic>

#include "tests/ForwardingStack.h"

class TCountingStack : public TForwardingStack {
public:
    TCountingStack() : TForwardingStack(std::unique_ptr<TIdStack>(TIdStack::CreatePlatformStack()))
    {
        int Now = Instances.fetch_add(1) + 1;
        int Max = MaxInstances.load();
        while (Now > Max && !MaxInstances.compare_exchange_weak(Max, Now)) {
        }
    }
    ~TCountingStack() override { Instances.fetch_sub(1); }

    static TIdStack* Make() { return new TCountingStack; }
    static TCountingStack& Current() { return *static_cast<TCountingStack*>(TheStack); }

    static inline std::atomic<int> Instances{0};
    static inline std::atomic<int> MaxInstances{0};
    std::atomic<int> Selects{0};
    std::atomic<int> Closes{0};
    std::atomic<int> Shutdowns{0};

    int SockCloseSocket(TIdStackSocketHandle ASocket) override
    {
        Closes.fetch_add(1);
        return TForwardingStack::SockCloseSocket(ASocket);
    }
    int SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                   int ATimeout) override
    {
        Selects.fetch_add(1);
        return TForwardingStack::SockSelect(AReadList, AWriteList, AExceptList, ATimeout);
    }
    int SockShutdown(TIdStackSocketHandle ASocket, int AHow) override
    {
        Shutdowns.fetch_add(1);
        return TForwardingStack::SockShutdown(ASocket, AHow);
    }
};
