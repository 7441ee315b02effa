#include "platform/Component.h"

#include <algorithm>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace {

// Guards every FFreeNotifies list. Recursive: a watcher's Notification may
// drop or make links while it is told.
std::recursive_mutex& FreeNotifyLock() {
    static std::recursive_mutex Lock;
    return Lock;
}

void EraseOne(std::vector<TComponent*>& AList, TComponent* AItem) {
    auto It = std::find(AList.begin(), AList.end(), AItem);
    if (It != AList.end())
        AList.erase(It);
}

std::string ReadableTypeName(const std::type_info& AType) {
    std::string Name = AType.name();
#if defined(__GNUG__)
    int Status = 0;
    char* Demangled = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status);
    if (Status == 0 && Demangled)
        Name = Demangled;
    // The demangler allocates its result with malloc; free also accepts the null left by a
    // failure, when the raw name is kept.
    std::free(Demangled);
#endif
    // Only the part after the last scope mark stays: "A::B::TItem" becomes "TItem".
    std::string::size_type Colon = Name.rfind("::");
    if (Colon != std::string::npos)
        Name.erase(0, Colon + 2);
    return Name;
}

} // namespace

// ---- TPersistent ----

void TPersistent::Assign(const TPersistent* ASource) {
    if (ASource) {
        ASource->AssignTo(this);
        return;
    }
    AssignError(nullptr);
}

// Assign hands over to the source's AssignTo, so either class can supply the copy by overriding
// its side. When neither does, the destination raises here and the message can name both classes.
void TPersistent::AssignTo(TPersistent* ADest) const { ADest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* ASource) const {
    std::string Source = ASource ? ASource->ClassName() : std::string("nil");
    throw EConvertError("Cannot assign a " + Source + " to a " + ClassName() + ".");
}

std::string TPersistent::ClassName() const { return ReadableTypeName(typeid(*this)); }

// ---- TComponent ----

namespace {
// Shared by all components: a wait for notifications in flight is rare and
// short, and a condition in each would cost every connection its size.
// Never destroyed: components may outlive the statics.
TCondition& PinsReleased() {
    static TCondition* const Condition = new TCondition;
    return *Condition;
}
} // namespace

const std::string& TComponent::Name() const {
    static const std::string None;
    return FName ? *FName : None;
}

void TComponent::SetName(const std::string& AName) {
    FName = AName.empty() ? nullptr : std::make_unique<std::string>(AName);
}

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // By now the derived parts are gone. A derived class whose Notification uses its own members
    // has to call Destroying at the start of its own destructor.
    Destroying();
    RemoveFreeNotifications();
    DestroyComponents();
    if (TComponent* Owner = FOwner.load())
        Owner->RemoveComponent(this);
}

int TComponent::ComponentCount() const {
    std::lock_guard<TWordLock> G(FLock);
    return static_cast<int>(FComponents.size());
}

TComponent* TComponent::Components(int AIndex) const {
    std::lock_guard<TWordLock> G(FLock);
    if (AIndex < 0 || AIndex >= static_cast<int>(FComponents.size()))
        throw EListError("List index out of bounds (" + std::to_string(AIndex) + ").");
    return FComponents[static_cast<std::size_t>(AIndex)];
}

std::vector<TComponent*> TComponent::ComponentsSnapshot() const {
    std::lock_guard<TWordLock> G(FLock);
    return FComponents;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (!AComponent || AComponent == this)
        return;
    TComponent* OldOwner = AComponent->FOwner.load();
    if (OldOwner == this)
        return;
    if (OldOwner)
        OldOwner->RemoveComponent(AComponent);
    bool Notify;
    {
        std::lock_guard<TWordLock> G(FLock);
        FComponents.push_back(AComponent);
        AComponent->FOwner.store(this);
        Notify = (FState.load() & csDestroying) == 0;
        if (Notify)
            ++FNotifyPins;
    }
    // What a designed component owns is designed too.
    if (FState.load() & csDesigning)
        AComponent->SetDesigning(true);
    if (Notify) {
        try {
            NotifyPinned(AComponent, opInsert);
        } catch (...) {
            // The component is not wanted here: a constructor that fails
            // after this point must not leave a dangling entry.
            RemoveComponent(AComponent);
            throw;
        }
    }
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    if (!AComponent)
        return;
    bool Notify;
    {
        std::lock_guard<TWordLock> G(FLock);
        auto It = std::find(FComponents.begin(), FComponents.end(), AComponent);
        if (It == FComponents.end())
            return;
        FComponents.erase(It);
        AComponent->FOwner.store(nullptr);
        Notify = (FState.load() & csDestroying) == 0;
        if (Notify)
            ++FNotifyPins;
    }
    if (Notify)
        NotifyPinned(AComponent, opRemove);
}

// Called with a pin taken under FLock: until Unpin, Destroying() (and so the
// destructor) of this component waits, so the call cannot outlive it.
void TComponent::NotifyPinned(TComponent* AComponent, TOperation AOperation) {
    try {
        Notification(AComponent, AOperation);
    } catch (...) {
        Unpin();
        throw;
    }
    Unpin();
}

void TComponent::Unpin() {
    std::lock_guard<TWordLock> G(FLock);
    if (--FNotifyPins == 0 && FPinsAwaited) {
        FPinsAwaited = false;
        PinsReleased().notify_all();
    }
}

void TComponent::AwaitPins(std::unique_lock<TWordLock>& ALock) {
    while (FNotifyPins != 0) {
        FPinsAwaited = true;
        PinsReleased().wait(ALock);
    }
}

void TComponent::Destroying() {
    std::unique_lock<TWordLock> L(FLock);
    FState.fetch_or(csDestroying);
    AwaitPins(L);
}

void TComponent::DestroyComponents() {
    std::unique_lock<TWordLock> L(FLock);
    for (;;) {
        AwaitPins(L);
        if (FComponents.empty())
            break;
        TComponent* Child = FComponents.back();
        FComponents.pop_back();
        // The child no longer has an owner: its destructor will not come
        // back to this list.
        Child->FOwner.store(nullptr);
        L.unlock();
        delete Child;
        L.lock();
    }
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this)
        return;
    std::lock_guard<std::recursive_mutex> G(FreeNotifyLock());
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    // The link is entered on both sides, so whichever component goes first can erase itself from
    // the other's list. Linking twice leaves one entry.
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent)
        return;
    std::lock_guard<std::recursive_mutex> G(FreeNotifyLock());
    EraseOne(FFreeNotifies, AComponent);
    EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::RemoveFreeNotifications() {
    std::lock_guard<std::recursive_mutex> G(FreeNotifyLock());
    // Takes one entry at a time instead of iterating, since a Notification may change this list.
    // The link is gone from both sides before the watcher is told.
    while (!FFreeNotifies.empty()) {
        TComponent* Watcher = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        EraseOne(Watcher->FFreeNotifies, this);
        // A watcher that is itself going away needs no telling, and its
        // derived part may already be gone.
        if ((Watcher->FState.load() & csDestroying) == 0)
            Watcher->Notification(this, opRemove);
    }
}

// Removal from an owner also arrives here, not just destruction, and ends any link between the
// two. Overrides need to call this to keep that.
void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove && AComponent)
        RemoveFreeNotification(AComponent);
}

void TComponent::SetStateFlag(unsigned AFlag, bool AValue) {
    if (AValue)
        FState.fetch_or(AFlag);
    else
        FState.fetch_and(~AFlag);
}

void TComponent::SetDesigning(bool AValue) {
    SetStateFlag(csDesigning, AValue);
    // Holding this list's lock while taking a child's is safe: no path takes
    // a child's lock and then its owner's.
    std::lock_guard<TWordLock> G(FLock);
    for (TComponent* Child : FComponents)
        Child->SetDesigning(AValue);
}

void TComponent::BeginLoading() { SetStateFlag(csLoading, true); }

void TComponent::EndLoading() {
    // Cleared before the call, so an override of Loaded already sees a component that is no longer
    // loading.
    SetStateFlag(csLoading, false);
    Loaded();
}

void TComponent::Loaded() { SetStateFlag(csLoading, false); }

// ---- TComponentLoading ----

TComponentLoading::TComponentLoading(TComponent& AComponent)
    : FComponent(AComponent), FUncaught(std::uncaught_exceptions()) {
    FComponent.BeginLoading();
}

// Compares with the count taken at construction, so a guard made during an earlier unwinding still
// ends normally: 1 then and 1 now means loading succeeded. If loading itself threw, only the flag
// is cleared, because an exception from Loaded during unwinding would terminate the program. On
// the normal path Loaded may throw, hence noexcept(false).
TComponentLoading::~TComponentLoading() noexcept(false) {
    if (std::uncaught_exceptions() > FUncaught)
        FComponent.SetStateFlag(csLoading, false);
    else
        FComponent.EndLoading();
}
