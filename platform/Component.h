// The component model: persistent copy, ownership and notifications.
//
// A component is owned by the component given to its constructor, which
// frees it when it is destroyed; a component that is destroyed leaves its
// owner's list. FreeNotification links two components so that the watcher
// is told (Notification with opRemove) when the watched one is destroyed;
// the link is dropped in both directions when either side goes.
//
// Thread safety: a component's list of owned components may be changed from
// several threads at once (a server's accepting thread inserts connections,
// their worker threads free them). The list has its own lock, held only for
// the change itself; the owner's Notification is called after the lock is
// released, and the owner's destruction waits for notifications in flight.
// Notification may therefore run on any thread, several at once, and gets a
// component that is still being built (opInsert) or already half destroyed
// (opRemove): compare the pointer, call nothing on it.
//
// Free-notification links are kept under one process-wide lock, which is
// held while the watchers are told; a Notification override must not wait
// for another thread there. Two linked components must not be destroyed on
// two threads at the same time.
//
// A component is freed by exactly one party: its owner, or whoever takes it
// out of the owner's list first (deleting it does that).
//
// Derived destructors: C++ destroys the derived part before the base, so a
// class that overrides Notification, or whose owned components use it while
// they are freed, calls Destroying() and DestroyComponents() at the start of
// its own destructor.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Condition.h"
#include "platform/Exception.h"

// Copy between objects of compatible classes.
class TPersistent {
public:
    virtual ~TPersistent() = default;
    // Copies ASource into this object. The base asks the source to copy
    // itself (AssignTo); when neither knows the other, raises EConvertError
    // "Cannot assign a <source class> to a <target class>.".
    virtual void Assign(const TPersistent* ASource);
    // The class name of the object, without namespaces or decoration.
    std::string ClassName() const;

protected:
    TPersistent() = default;
    TPersistent(const TPersistent&) = default;
    TPersistent& operator=(const TPersistent&) = default;
    virtual void AssignTo(TPersistent* ADest) const;
    [[noreturn]] void AssignError(const TPersistent* ASource) const;
};

enum TOperation { opInsert, opRemove };

// Component state flags, combined in a TComponentState.
enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,    // being read from a stored description
    csDesigning = 1u << 1,  // being edited, not run
    csDestroying = 1u << 2, // destruction has begun
};

// A set of TComponentStateFlag.
class TComponentState {
public:
    constexpr TComponentState(unsigned ABits = 0) : FBits(ABits) {}
    constexpr bool Contains(TComponentStateFlag AFlag) const { return (FBits & AFlag) != 0; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr unsigned Bits() const { return FBits; }
    constexpr bool operator==(const TComponentState&) const = default;

private:
    unsigned FBits;
};

class TComponent;

// Event with only the sender.
using TNotifyEvent = std::function<void(TComponent* Sender)>;

class TComponent : public TPersistent {
public:
    // Enters AOwner's list (AOwner may be null) and tells AOwner (opInsert).
    explicit TComponent(TComponent* AOwner);
    // Tells free-notification watchers, frees owned components, leaves the
    // owner's list and tells the owner (opRemove).
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner.load(); }
    const std::string& Name() const;
    void SetName(const std::string& AName);

    // Owned components. Thread safe; a pointer read here may be freed by
    // another thread at any time unless the caller knows better.
    int ComponentCount() const;
    // Raises EListError outside 0 .. ComponentCount() - 1.
    TComponent* Components(int AIndex) const;
    std::vector<TComponent*> ComponentsSnapshot() const;

    // Moves AComponent into this component's list (out of its old owner's).
    void InsertComponent(TComponent* AComponent);
    // Takes AComponent out of this component's list; it is then freed by
    // whoever holds it. Nothing when it is not listed here.
    void RemoveComponent(TComponent* AComponent);
    // Frees every owned component, last first, including any inserted
    // meanwhile.
    void DestroyComponents();
    // Marks the component as being destroyed and waits for notifications
    // in flight to it; Notification is not called on it again.
    void Destroying();

    // AComponent is told (opRemove) when this component is destroyed.
    void FreeNotification(TComponent* AComponent);
    // Drops the link made by FreeNotification, in both directions.
    void RemoveFreeNotification(TComponent* AComponent);

    TComponentState ComponentState() const { return FState.load(); }
    // Sets or clears csDesigning here and in every owned component.
    void SetDesigning(bool AValue);
    // Sets csLoading.
    void BeginLoading();
    // Clears csLoading and calls Loaded.
    void EndLoading();

protected:
    // Called on the owner when a component enters or leaves its list, and on
    // a free-notification watcher when the watched component is destroyed.
    // The base drops its free-notification link with a removed component.
    virtual void Notification(TComponent* AComponent, TOperation AOperation);
    // After-load hook: runs when loading ends. The base clears csLoading.
    virtual void Loaded();

private:
    void NotifyPinned(TComponent* AComponent, TOperation AOperation);
    void Unpin();
    // Until no notification to this component is in flight.
    void AwaitPins(std::unique_lock<TWordLock>& ALock);
    void SetStateFlag(unsigned AFlag, bool AValue);
    void RemoveFreeNotifications();
    friend class TComponentLoading;

    std::atomic<TComponent*> FOwner{nullptr};
    std::atomic<unsigned> FState{0};
    // Out of line: there is one component per connection side, and few of
    // them get a name.
    std::unique_ptr<std::string> FName;
    mutable TWordLock FLock; // guards FComponents, FNotifyPins and FPinsAwaited
    std::vector<TComponent*> FComponents;
    int FNotifyPins = 0; // notifications to this component in flight
    // Someone waits on PinsReleased() for FNotifyPins to come to 0.
    bool FPinsAwaited = false;
    // Guarded by the process-wide free-notification lock.
    std::vector<TComponent*> FFreeNotifies;
};

// Marks a component as loading for the scope; at its end Loaded runs. When
// the scope is left by an exception, loading is abandoned: the flag is
// cleared and Loaded does not run.
class TComponentLoading {
public:
    explicit TComponentLoading(TComponent& AComponent);
    ~TComponentLoading() noexcept(false);
    TComponentLoading(const TComponentLoading&) = delete;
    TComponentLoading& operator=(const TComponentLoading&) = delete;

private:
    TComponent& FComponent;
    int FUncaught;
};
