#include "stack/IdComponent.h"

#include <mutex>

#include "stack/IdStack.h"

const char* const StatusTexts[6] = {
    "Resolving hostname %s.", // stResolving
    "Connecting to %s.",      // stConnecting
    "Connected.",             // stConnected
    "Disconnecting from %s.", // stDisconnecting
    "Not connected.",         // stDisconnected
    "%s",                     // stCustomText
};

namespace {

// Guards the count together with the making and freeing of TheStack: a
// component made on one thread while the last one dies on another must
// neither see a stack that is being freed nor make a second one.
std::mutex& StackLock() {
    static std::mutex Lock;
    return Lock;
}

int GLiveComponentCount = 0;
TIdStackFactory GStackFactory = nullptr;

// Counters wrap like the 32-bit registers they stand for; overflow is no
// reason for undefined behaviour.
int WrappingAdd(int A, int B) {
    return static_cast<int>(static_cast<unsigned>(A) + static_cast<unsigned>(B));
}

} // namespace

TIdStackFactory SetStackFactory(TIdStackFactory AFactory) {
    std::lock_guard<std::mutex> G(StackLock());
    TIdStackFactory Previous = GStackFactory;
    GStackFactory = AFactory;
    return Previous;
}

int LiveComponentCount() {
    std::lock_guard<std::mutex> G(StackLock());
    return GLiveComponentCount;
}

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    std::lock_guard<std::mutex> G(StackLock());
    if (!TheStack)
        TheStack = GStackFactory ? GStackFactory() : TIdStack::CreatePlatformStack(); // raises: nothing counted
    ++GLiveComponentCount;
}

TIdComponent::~TIdComponent() {
    std::lock_guard<std::mutex> G(StackLock());
    if (--GLiveComponentCount == 0) {
        TIdStack* Stack = TheStack;
        TheStack = nullptr;
        delete Stack;
    }
}

void TIdComponent::ReportStatus(TIdStatus AStatus, std::initializer_list<TFormatArg> AArgs) {
    if (!OnStatus)
        return;
    std::string Text = Format(StatusTexts[AStatus], AArgs);
    OnStatus(this, AStatus, Text);
}

void TIdComponent::ReportStatus(TIdStatus AStatus, const std::string& AArg) {
    if (!OnStatus)
        return;
    ReportStatus(AStatus, {TFormatArg(AArg)});
}

void TIdComponent::StartWork(TWorkMode AWorkMode, int AWorkCountMax) {
    TWorkInfo& Work = FWorkState[AWorkMode];
    ++Work.WorkLevel;
    if (Work.WorkLevel == 1) {
        Work.WorkMax = AWorkCountMax;
        Work.WorkDone = 0;
        if (OnWorkBegin)
            OnWorkBegin(this, AWorkMode, AWorkCountMax);
    }
}

void TIdComponent::AdvanceWork(TWorkMode AWorkMode, int AWorkCount) {
    TWorkInfo& Work = FWorkState[AWorkMode];
    if (Work.WorkLevel <= 0)
        return;
    Work.WorkDone = WrappingAdd(Work.WorkDone, AWorkCount);
    if (OnWork)
        OnWork(this, AWorkMode, Work.WorkDone);
}

void TIdComponent::FinishWork(TWorkMode AWorkMode) {
    TWorkInfo& Work = FWorkState[AWorkMode];
    if (Work.WorkLevel == 1 && OnWorkEnd) {
        try {
            OnWorkEnd(this, AWorkMode);
        } catch (...) {
            // The unit of work is over all the same; a stuck level would
            // silence every later OnWorkBegin.
            --Work.WorkLevel;
            throw;
        }
    }
    --Work.WorkLevel;
}
