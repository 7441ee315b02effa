#include "platform/Thread.h"

#include "platform/LightThread.h"

TThread::TThread(bool ACreateSuspended, TThreadKind AKind) : FCreateSuspended(ACreateSuspended), FKind(AKind) {}

TThread::~TThread() {
    bool Started;
    {
        std::lock_guard<TWordLock> G(FLock);
        Started = FStarted;
    }
    if (!Started)
        return;
    if (CurrentThreadId() == FThreadID.load()) {
        // Deleted by its own body (free on terminate): nobody will join.
        OsDetach();
        return;
    }
    Terminate();
    WaitFor();
    OsJoin();
}

void TThread::AfterConstruction() {
    if (!FCreateSuspended)
        Resume();
}

void TThread::Resume() {
    std::lock_guard<TWordLock> G(FLock);
    if (FStarted)
        return;
    // Both raise, leaving the thread unstarted.
    if (FKind == TThreadKind::Light) {
        FThreadID.store(LightStart([this] { Run(this); }, StackSize()));
    } else {
        OsStart();
    }
    FStarted = true;
}

TThreadKind TThread::Kind() const {
    std::lock_guard<TWordLock> G(FLock);
    return FKind;
}

void TThread::SetKind(TThreadKind AKind) {
    std::lock_guard<TWordLock> G(FLock);
    if (!FStarted)
        FKind = AKind;
}

void TThread::WaitFor() {
    std::unique_lock<TWordLock> L(FLock);
    if (!FStarted)
        return;
    if (CurrentThreadId() == FThreadID.load())
        throw EThread("A thread cannot wait for itself.");
    FFinishedSignal.wait(L, [this] { return FFinished; });
}

bool TThread::FreeOnTerminate() const {
    std::lock_guard<TWordLock> G(FLock);
    return FFreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool AValue) {
    std::lock_guard<TWordLock> G(FLock);
    FFreeOnTerminate = AValue;
}

bool TThread::Started() const {
    std::lock_guard<TWordLock> G(FLock);
    return FStarted;
}

bool TThread::Finished() const {
    std::lock_guard<TWordLock> G(FLock);
    return FFinished;
}

const std::string& TThread::FatalMessage() const {
    static const std::string None;
    return FFatalMessage ? *FFatalMessage : None;
}

void TThread::Run(TThread* AThread) {
    // The creator publishes the id too, but only after the OS call returns;
    // the body may need it earlier (IsRunningThread).
    AThread->FThreadID.store(CurrentThreadId());
    std::string Fatal;
    try {
        AThread->Execute();
    } catch (const std::exception& E) {
        Fatal = E.what();
        if (Fatal.empty())
            Fatal = "Unknown exception.";
    } catch (...) {
        Fatal = "Unknown exception.";
    }
    bool FreeIt;
    {
        std::lock_guard<TWordLock> G(AThread->FLock);
        if (!Fatal.empty())
            AThread->FFatalMessage = std::make_unique<std::string>(std::move(Fatal));
        AThread->FFinished = true;
        FreeIt = AThread->FFreeOnTerminate;
        AThread->FFinishedSignal.notify_all();
    }
    // Without free on terminate the owner may delete the object as soon as
    // the lock is released: do not touch it any more.
    if (FreeIt)
        delete AThread;
}
