// Base of a component that lets the main thread handle its window messages
// while it waits on a socket. Socket waits and sends call AntiFreezeHook,
// which pumps messages through the one registered instance, on the main
// thread only. With nothing registered the hook returns at once, on any
// thread.
//
// Instances are made and freed on the main thread. The registration is
// guarded so that a wait on another thread can read the slicing settings
// (SliceLength) safely while the main thread registers or frees one.
#pragma once

#include <atomic>

#include "stack/IdBaseComponent.h"

class TIdAntiFreezeBase : public TIdBaseComponent {
public:
    // Registers the new instance unless it is being designed; a designed one
    // while another is registered raises EIdMoreThanOneTIdAntiFreeze.
    explicit TIdAntiFreezeBase(TComponent* AOwner);
    // Clears the registration, whichever instance it held.
    ~TIdAntiFreezeBase() override;

    // The hook does nothing while false.
    bool Active() const { return FActive.load(); }
    void SetActive(bool AValue) { FActive.store(AValue); }
    // For concrete subclasses; nothing here reads it.
    bool ApplicationHasPriority() const { return FApplicationHasPriority.load(); }
    void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority.store(AValue); }
    // Slice length, in milliseconds, of socket waits while registered.
    int IdleTimeOut() const { return FIdleTimeOut.load(); }
    void SetIdleTimeOut(int AValue) { FIdleTimeOut.store(AValue); }
    // Pump only after waits that found nothing, unless the caller overrides.
    bool OnlyWhenIdle() const { return FOnlyWhenIdle.load(); }
    void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle.store(AValue); }

    // Lets the application handle its pending window messages once.
    virtual void PumpMessages() = 0;

    // AIdle: the wait before found nothing to read. Callable without an
    // instance, from any thread; acts on the main thread only.
    static void AntiFreezeHook(bool AIdle, bool AOverride);
    // The registered instance, or null. Only the main thread may use it
    // beyond comparing the pointer.
    static TIdAntiFreezeBase* RegisteredAntiFreeze();
    // True, with the registered instance's IdleTimeOut, when an active
    // instance is registered: socket waits are then cut into such slices.
    static bool SliceLength(int& AIdleTimeOut);

private:
    std::atomic<bool> FActive{true};
    std::atomic<bool> FApplicationHasPriority{true};
    std::atomic<int> FIdleTimeOut{250};
    std::atomic<bool> FOnlyWhenIdle{true};
};
