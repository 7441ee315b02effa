// A stack that passes every call to the platform's stack and counts the
// calls a test needs to see (or not see). Install it through SetStackFactory
// while no TIdComponent exists, or wrap the stack in use while no thread
// uses it.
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
    // AInner stays the caller's.
    explicit TCountingStack(TIdStack* AInner) : TForwardingStack(AInner) { Instances.fetch_add(1); }
    ~TCountingStack() override { Instances.fetch_sub(1); }

    static TIdStack* Make() { return new TCountingStack; }
    static TCountingStack& Current() { return *static_cast<TCountingStack*>(TheStack); }

    static inline std::atomic<int> Instances{0};
    static inline std::atomic<int> MaxInstances{0};
    std::atomic<int> Selects{0};
    std::atomic<int> Closes{0};
    std::atomic<int> Shutdowns{0};
    std::atomic<int> SpliceOuts{0};

    int SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength) override
    {
        SpliceOuts.fetch_add(1);
        return TForwardingStack::SockSpliceOut(APipe, ASocket, ALength);
    }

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
