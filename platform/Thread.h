// The platform's thread: an overridable body, Execute, run on an operating
// system thread of its own.
//
// The OS thread is made by the first Resume(), never by the constructor, so
// Execute cannot start before the most derived constructor has finished. A
// thread created with ACreateSuspended false starts in AfterConstruction(),
// which whoever news it calls once the object is complete (CreateStarted does
// both).
//
// A light thread (TThreadKind::Light) behaves the same in every respect;
// its waits park it instead of blocking a system thread.
//
// Thread safe: Resume, Terminate, Terminated, WaitFor, SetFreeOnTerminate and
// ThreadID may be called from any thread.
//
// Lifetime: with FreeOnTerminate set, the object deletes itself on its own
// thread right after Execute returns; nobody else may touch it after that.
// Otherwise the owner deletes it. The base destructor requests the end and
// waits for a started body, but by then the derived part is already gone, so
// a derived class whose body may still run must Terminate() and WaitFor() in
// its own destructor (or its owner must do so before deleting it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Condition.h"
#include "platform/Exception.h"

using TThreadID = uint64_t;

// The id of the calling thread.
TThreadID CurrentThreadId();
// The id of the thread that ran static initialisation and main.
TThreadID MainThreadId();

// The OS refused to make a thread, or a thread waited for itself.
class EThread : public Exception {
public:
    using Exception::Exception;
};

// System: an operating-system thread of its own. Light: a light thread
// (platform/LightThread.h), Linux only.
enum class TThreadKind { System, Light };

class TThread {
public:
    explicit TThread(bool ACreateSuspended, TThreadKind AKind = TThreadKind::System);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // new T(args...), then AfterConstruction(): starts at once when T was
    // created with ACreateSuspended false.
    template <class T, class... TArgs>
    static T* CreateStarted(TArgs&&... AArgs) {
        T* Result = new T(std::forward<TArgs>(AArgs)...);
        try {
            Result->AfterConstruction();
        } catch (...) {
            delete Result;
            throw;
        }
        return Result;
    }

    // Starts a thread created running; nothing for one created suspended.
    void AfterConstruction();
    // Makes the OS thread and runs Execute on it; later calls do nothing.
    // Raises EThread when the OS cannot make a thread.
    void Resume();
    // Sets the end request that Execute is expected to poll.
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // Returns when Execute has returned; at once for a thread never started.
    // Raises EThread when called by the thread itself.
    void WaitFor();
    bool FreeOnTerminate() const;
    // Must be set before the body returns to take effect.
    void SetFreeOnTerminate(bool AValue);
    TThreadKind Kind() const;
    // Before the first Resume only.
    void SetKind(TThreadKind AKind);
    // 0 until the thread has been started.
    TThreadID ThreadID() const { return FThreadID.load(); }
    bool Started() const;
    bool Finished() const;
    // The message of an exception that escaped Execute, if any. Read after
    // WaitFor().
    const std::string& FatalMessage() const;

    // Stack reserved for every thread: small, so that thousands of idle
    // connection threads cost little memory.
    static std::size_t StackSize();

protected:
    virtual void Execute() = 0;

private:
    // Runs on the new thread: the body, then the end protocol.
    static void Run(TThread* AThread);
    // Operating-system part (ThreadPosix.cpp / ThreadWin32.cpp).
    void OsStart();
    void OsJoin();
    void OsDetach();
    friend struct TThreadOsEntry;

    const bool FCreateSuspended;
    std::atomic<bool> FTerminated{false};
    // Beside the flags above, where it fills what would be padding: one of
    // these exists per connection.
    mutable TWordLock FLock; // guards the fields after FThreadID
    std::atomic<TThreadID> FThreadID{0};
    TCondition FFinishedSignal;
    TThreadKind FKind;
    bool FStarted = false;
    bool FFinished = false;
    bool FFreeOnTerminate = false;
    bool FOsHandleOpen = false;
    uintptr_t FOsHandle = 0;
    // Out of line: almost no thread ever has one.
    std::unique_ptr<std::string> FFatalMessage;
};
