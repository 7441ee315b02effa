#include "stack/IdAntiFreezeBase.h"

#include <mutex>

#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdResourceStrings.h"

namespace {

std::mutex& RegistrationLock() {
    static std::mutex Lock;
    return Lock;
}

// Written under RegistrationLock; read without it on the fast path, since
// every socket wait and send of every thread asks and the answer is almost
// always "none".
std::atomic<TIdAntiFreezeBase*> GRegisteredAntiFreeze{nullptr};

} // namespace

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    std::lock_guard<std::mutex> G(RegistrationLock());
    if (!ComponentState().Contains(csDesigning))
        GRegisteredAntiFreeze.store(this);
    else if (GRegisteredAntiFreeze.load())
        throw EIdMoreThanOneTIdAntiFreeze(RSOnlyOneAntiFreeze);
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
    std::lock_guard<std::mutex> G(RegistrationLock());
    GRegisteredAntiFreeze.store(nullptr);
}

TIdAntiFreezeBase* TIdAntiFreezeBase::RegisteredAntiFreeze() { return GRegisteredAntiFreeze.load(); }

bool TIdAntiFreezeBase::SliceLength(int& AIdleTimeOut) {
    if (!GRegisteredAntiFreeze.load())
        return false;
    // The instance may be freed by the main thread meanwhile: read it only
    // under the lock its destructor takes.
    std::lock_guard<std::mutex> G(RegistrationLock());
    TIdAntiFreezeBase* Instance = GRegisteredAntiFreeze.load();
    if (!Instance || !Instance->Active())
        return false;
    AIdleTimeOut = Instance->IdleTimeOut();
    return true;
}

void TIdAntiFreezeBase::AntiFreezeHook(bool AIdle, bool AOverride) {
    TIdAntiFreezeBase* Instance = RegisteredAntiFreeze();
    if (!Instance)
        return;
    // Registered instances live and die on the main thread, so from here on
    // the pointer stays valid without the lock.
    if (!OnMainThread())
        return;
    if (!(AIdle || !Instance->OnlyWhenIdle() || AOverride))
        return;
    if (!Instance->Active())
        return;
    Instance->PumpMessages();
}
