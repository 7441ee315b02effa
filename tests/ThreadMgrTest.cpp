// Looping worker threads and the default thread manager.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "server/IdThread.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "tests/ServerTestSupport.h"

namespace {

// What a test thread did, readable after the thread object is gone.
struct TTrace {
    // Atomics, because the worker thread writes these while the test polls them from its own
    // thread without a lock.
    std::atomic<int> BeforeLoops{0};
    std::atomic<int> Passes{0};
    std::atomic<int> AfterLoops{0};
    std::atomic<bool> Destroyed{false};
    std::atomic<bool> UserDataFreed{false};
};

// Records its own destruction in the trace. It holds a share of the trace, so the flag can be
// written and read whichever of the two objects goes first.
class TTracedData : public TPersistent {
public:
    explicit TTracedData(std::shared_ptr<TTrace> ATrace) : FTrace(std::move(ATrace)) {}
    ~TTracedData() override { FTrace->UserDataFreed = true; }

private:
    std::shared_ptr<TTrace> FTrace;
};

// A worker that counts each stage in the trace and then runs an optional hook. The hooks are plain
// members read by the running body without a lock, so set them before StartThread. Each count goes
// up before its hook runs, so a stage whose hook throws is still counted.
class TTestThread : public TIdThread {
public:
    explicit TTestThread(std::shared_ptr<TTrace> ATrace, bool ACreateSuspended = true)
        : TIdThread(ACreateSuspended), Trace(std::move(ATrace))
    {
    }
    ~TTestThread() override
    {
        // Has to come first: once this destructor is over, the hooks and Trace are destroyed and
        // virtual calls no longer reach the overrides above, so a body still running would use
        // dead members.
        EndBodyBeforeDestruction();
        Trace->Destroyed = true;
    }

    std::shared_ptr<TTrace> Trace;
    std::function<void()> OnBefore;
    std::function<void()> OnPass;
    std::function<void()> OnAfter;

protected:
    void BeforeLoop() override
    {
        ++Trace->BeforeLoops;
        if (OnBefore) {
            OnBefore();
        }
    }
    void RunOnce() override
    {
        ++Trace->Passes;
        if (OnPass) {
            OnPass();
        } else {
            // Without a hook, the pause keeps the loop from spinning at full speed while a test
            // waits.
            SleepMs(1);
        }
    }
    void AfterLoop() override
    {
        ++Trace->AfterLoops;
        if (OnAfter) {
            OnAfter();
        }
    }
};

TEST(IdThread, SuspendedThreadIsStoppedAndRunsNothingUntilStarted)
{
    auto LTrace = std::make_shared<TTrace>();
    TTestThread LThread(LTrace);
    EXPECT_TRUE(LThread.IsStopped());
    // Time for a thread that wrongly runs to show up in the counters; they would be zero anyway
    // right after construction.
    SleepMs(50);
    EXPECT_EQ(LTrace->BeforeLoops.load(), 0);
    EXPECT_EQ(LTrace->Passes.load(), 0);

    LThread.StartThread();
    EXPECT_FALSE(LThread.IsStopped());
    ASSERT_TRUE(WaitUntil([&] { return LTrace->Passes.load() > 0; }));
    LThread.StopThread();
    // The end must be awaited before the counts are read, since AfterLoop runs on the worker some
    // time after the stop request.
    LThread.WaitFor();
    EXPECT_EQ(LTrace->BeforeLoops.load(), 1);
    EXPECT_EQ(LTrace->AfterLoops.load(), 1);
}

TEST(IdThread, StartOnRunningAndStopOnStoppedDoNothing)
{
    auto LTrace = std::make_shared<TTrace>();
    TTestThread LThread(LTrace);
    LThread.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LTrace->Passes.load() > 0; }));
    // Had this begun another round, BeforeLoops would be 2 at the end of the test.
    LThread.StartThread();
    EXPECT_FALSE(LThread.IsStopped());

    LThread.StopThread();
    LThread.StopThread();
    LThread.WaitFor();
    // A second start after the stop must not revive it.
    LThread.StartThread();
    SleepMs(20);
    EXPECT_EQ(LTrace->BeforeLoops.load(), 1);
    EXPECT_EQ(LTrace->AfterLoops.load(), 1);
}

TEST(IdThread, StopDuringPassLetsItFinishThenRunsAfterLoopOnce)
{
    auto LTrace = std::make_shared<TTrace>();
    // LInPass tells the test that a pass is under way, LRelease holds the pass there until the
    // stop has been made. Both, and the flag, are declared before the thread so that they outlive
    // it: its hook refers to them.
    TGate LInPass;
    TGate LRelease;
    std::atomic<bool> LPassFinished{false};
    TTestThread LThread(LTrace);
    LThread.OnPass = [&] {
        LInPass.Open();
        LRelease.Wait();
        LPassFinished = true;
    };
    LThread.StartThread();
    ASSERT_TRUE(LInPass.Wait());
    LThread.StopThread();
    EXPECT_TRUE(LThread.IsStopped());
    LRelease.Open();
    LThread.WaitFor();
    EXPECT_TRUE(LPassFinished.load());
    // The stop came while the first pass was blocked, so a count of 2 would mean that the loop
    // went round again after it.
    EXPECT_EQ(LTrace->Passes.load(), 1);
    EXPECT_EQ(LTrace->AfterLoops.load(), 1);
}

// An error escaping any stage ends the thread quietly after AfterLoop.
struct TFailingStage {
    const char* Name;
    bool InBefore;
    bool InPass;
    bool InAfter;
    // 0 when BeforeLoop throws, as the loop is then never entered; 1 when the pass throws, as it
    // is counted before its hook and not repeated.
    int ExpectedPasses;
};

class IdThreadErrors : public ::testing::TestWithParam<TFailingStage> {};

TEST_P(IdThreadErrors, ErrorEndsThreadAfterAfterLoopAndReachesNobody)
{
    const TFailingStage& LCase = GetParam();
    auto LTrace = std::make_shared<TTrace>();
    TTestThread LThread(LTrace);
    if (LCase.InBefore) {
        LThread.OnBefore = [] { throw EIdException("before"); };
    }
    if (LCase.InPass) {
        // Not even of the platform's exception class.
        LThread.OnPass = [] { throw std::runtime_error("pass"); };
    }
    if (LCase.InAfter) {
        LThread.OnAfter = [] { throw EIdException("after"); };
    }
    LThread.StartThread();
    LThread.WaitFor();
    EXPECT_EQ(LTrace->BeforeLoops.load(), 1);
    EXPECT_EQ(LTrace->Passes.load(), LCase.ExpectedPasses);
    EXPECT_EQ(LTrace->AfterLoops.load(), 1);
    EXPECT_TRUE(LThread.Terminated());
    EXPECT_EQ(LThread.FatalMessage(), "") << "the error escaped the body";
}

INSTANTIATE_TEST_SUITE_P(Stages, IdThreadErrors,
                         ::testing::Values(TFailingStage{"BeforeLoop", true, false, false, 0},
                                           TFailingStage{"Pass", false, true, false, 1},
                                           TFailingStage{"PassAndAfterLoop", false, true, true, 1}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(IdThread, UserDataIsFreedWithTheThreadAndOnReplacement)
{
    // Two traces tell the two frees apart: this one belongs to the data replaced while the thread
    // object lives, LTrace to the data still held when it is destroyed.
    auto LTrace = std::make_shared<TTrace>();
    auto LReplaced = std::make_shared<TTrace>();
    {
        TTestThread LThread(LTrace);
        LThread.SetUserData(new TTracedData(LReplaced));
        LThread.SetUserData(new TTracedData(LTrace));
        EXPECT_TRUE(LReplaced->UserDataFreed.load());
        EXPECT_FALSE(LTrace->UserDataFreed.load());
    }
    EXPECT_TRUE(LTrace->UserDataFreed.load());
}

TEST(IdThread, FinishAndWaitOnNeverStartedThreadReturns)
{
    auto LTrace = std::make_shared<TTrace>();
    auto* LThread = new TTestThread(LTrace);
    LThread->FinishAndWait();
    EXPECT_TRUE(LThread->IsStopped());
    delete LThread;
    EXPECT_EQ(LTrace->BeforeLoops.load(), 0);
    // AfterLoop is paired with a body that ran; a thread ended before its first start skips both
    // stages.
    EXPECT_EQ(LTrace->AfterLoops.load(), 0);
    EXPECT_TRUE(LTrace->Destroyed.load());
}

// ---- thread manager ----

class IdThreadMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Workers are recorded in the order they are made, so TraceOf(0) is the first one's trace.
        // The lock covers the vector, which the factory and TraceOf both use.
        Manager.SetWorkerClass([this](bool ACreateSuspended) -> TIdThread* {
            auto LTrace = std::make_shared<TTrace>();
            std::lock_guard<std::mutex> G(TracesLock);
            Traces.push_back(LTrace);
            return new TTestThread(LTrace, ACreateSuspended);
        });
    }
    // Returns a shared copy, so the counters stay readable after the manager has freed the thread.
    std::shared_ptr<TTrace> TraceOf(std::size_t AIndex)
    {
        std::lock_guard<std::mutex> G(TracesLock);
        return Traces.at(AIndex);
    }

    TIdThreadMgrDefault Manager{nullptr};
    std::mutex TracesLock;
    std::vector<std::shared_ptr<TTrace>> Traces;
};

TEST_F(IdThreadMgrTest, CreateWorkerWithoutClassRaisesAndListsNothing)
{
    // A separate manager, because SetUp has already given the fixture's one a worker class.
    TIdThreadMgrDefault LManager(nullptr);
    try {
        LManager.AcquireThread();
        FAIL() << "no error";
    } catch (const EIdThreadClassNotSpecified& E) {
        EXPECT_STREQ(E.what(), "Thread Class Not Specified.");
    }
    EXPECT_EQ(LManager.LiveThreadCount(), 0);
}

TEST_F(IdThreadMgrTest, CreateWorkerMakesSuspendedUnlistedThread)
{
    // CreateWorker leaves the thread out of the manager's list, so the caller owns it and frees it
    // here without ReturnThread.
    std::unique_ptr<TIdThread> LThread(Manager.CreateWorker());
    EXPECT_TRUE(LThread->IsStopped());
    EXPECT_FALSE(LThread->Started());
    EXPECT_EQ(Manager.LiveThreadCount(), 0);
}

TEST_F(IdThreadMgrTest, ReturnFromAnotherThreadWaitsForTheEndAndFrees)
{
    TIdThread* LThread = Manager.AcquireThread();
    EXPECT_EQ(Manager.LiveThreadsSnapshot(), std::vector<TIdThread*>{LThread});
    LThread->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return TraceOf(0)->Passes.load() > 0; }));
    Manager.ReturnThread(LThread);
    // Checked without waiting: the thread must already be freed when ReturnThread comes back to
    // another thread.
    EXPECT_TRUE(TraceOf(0)->Destroyed.load());
    EXPECT_EQ(TraceOf(0)->AfterLoops.load(), 1);
    EXPECT_EQ(Manager.LiveThreadCount(), 0);
}

TEST_F(IdThreadMgrTest, ReturnOfNeverStartedThreadDoesNotHang)
{
    TIdThread* LThread = Manager.AcquireThread();
    Manager.ReturnThread(LThread);
    EXPECT_TRUE(TraceOf(0)->Destroyed.load());
    EXPECT_EQ(TraceOf(0)->BeforeLoops.load(), 0);
    EXPECT_EQ(Manager.LiveThreadCount(), 0);
}

TEST_F(IdThreadMgrTest, ReturnFromTheThreadItselfReturnsAtOnceAndFreesItAtItsEnd)
{
    TIdThread* LThread = Manager.AcquireThread();
    auto* LTest = static_cast<TTestThread*>(LThread);
    std::atomic<bool> LReturned{false};
    TGate LCheckedWhileAlive;
    // Runs on the worker itself, where waiting for the thread's end would never finish. The gate
    // then keeps the body open, so that the test can look at the object before it may be freed.
    LTest->OnAfter = [&] {
        Manager.ReturnThread(LThread);
        LReturned = true;
        // Still alive here: the free comes after the body returns.
        LCheckedWhileAlive.Wait();
    };
    LThread->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return TraceOf(0)->Passes.load() > 0; }));
    LThread->StopThread();
    ASSERT_TRUE(WaitUntil([&] { return LReturned.load(); }));
    // The thread leaves the list at the return, while its object still exists.
    EXPECT_EQ(Manager.LiveThreadCount(), 0);
    EXPECT_FALSE(TraceOf(0)->Destroyed.load());
    LCheckedWhileAlive.Open();
    // LThread must not be used once the gate is open. The wait also keeps the locals that the hook
    // refers to in place until the thread is gone.
    EXPECT_TRUE(WaitUntil([&] { return TraceOf(0)->Destroyed.load(); }));
}

TEST_F(IdThreadMgrTest, DestroyingManagerLeavesListedThreadsRunning)
{
    auto* LManager = new TIdThreadMgrDefault(nullptr);
    // Takes over the fixture's factory, so that this manager's thread is recorded in Traces and
    // TraceOf(0) finds it.
    LManager->SetWorkerClass(Manager.WorkerClass());
    TIdThread* LThread = LManager->AcquireThread();
    LThread->StartThread();
    delete LManager;
    const int LPasses = TraceOf(0)->Passes.load();
    // Wants new passes begun after the manager's end: with 5 counted at that point, it waits for
    // the 8th.
    EXPECT_TRUE(WaitUntil([&] { return TraceOf(0)->Passes.load() > LPasses + 2; }));
    EXPECT_FALSE(LThread->Terminated());
    // With its manager gone, the thread has nobody to return to; the test ends it and frees it
    // itself.
    LThread->FinishAndWait();
    delete LThread;
}

} // namespace
