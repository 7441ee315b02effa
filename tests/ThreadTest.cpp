// The thread class: start after construction, end request, waiting, free on
// end, thread ids, and a body deep enough to need the reserved stack. Each
// case runs on both kinds of thread where the platform has them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Condition.h"
#include "platform/Format.h"
#include "platform/LightThread.h"
#include "platform/Thread.h"

namespace {

using namespace std::chrono_literals;

// The parameter reaches each thread's constructor through GetParam, so one test body serves either
// kind.
class ThreadTest : public ::testing::TestWithParam<TThreadKind> {};

// Light is listed only where LightThreadsAvailable reports it, so elsewhere the suite shrinks to
// the System cases instead of failing on threads it cannot make.
std::vector<TThreadKind> Kinds()
{
    if (LightThreadsAvailable())
        return {TThreadKind::System, TThreadKind::Light};
    return {TThreadKind::System};
}

// The result becomes the last part of the test's name, as in TerminateEndsALoopingBody/Light.
// GoogleTest wants these names unique and free of punctuation.
std::string KindName(const ::testing::TestParamInfo<TThreadKind>& AInfo)
{
    return AInfo.param == TThreadKind::Light ? "Light" : "System";
}

// Execute reads a member that only the derived constructor sets: a body that
// starts before construction has finished sees the wrong value.
class TRecordingThread : public TThread {
public:
    // Tag gets its 42 only after the TThread constructor has returned, so a body started from
    // inside that constructor would run too early to rely on it.
    TRecordingThread(bool ACreateSuspended, TThreadKind AKind) : TThread(ACreateSuspended, AKind), Tag(42) {}
    // The wait has to happen here and not later: Execute uses Tag, the atomics and Level, which
    // must all exist until the body has returned.
    ~TRecordingThread() override {
        Terminate();
        WaitFor();
    }
    // Execute calls this to learn which class the object is at that moment: 1 while only this
    // level is built, 2 once the derived one is complete.
    virtual int Level() const { return 1; }

    const int Tag;
    // The starting values of these atomics all differ from what the tests expect, so a body that
    // never ran cannot pass for one that did.
    std::atomic<int> SeenTag{0};
    std::atomic<int> SeenKind{0};
    std::atomic<TThreadID> SeenId{0};
    std::atomic<bool> Ran{false};
    std::atomic<int> Runs{0};

protected:
    void Execute() override {
        Runs.fetch_add(1);
        SeenTag.store(Tag);
        SeenKind.store(Level());
        SeenId.store(CurrentThreadId());
        Ran.store(true);
    }
};

class TDerivedRecordingThread : public TRecordingThread {
public:
    TDerivedRecordingThread(bool ACreateSuspended, TThreadKind AKind) : TRecordingThread(ACreateSuspended, AKind) {}
    // Repeats the base's end request and wait because, once this destructor is done, Level would
    // answer 1 again to a body still running. The base destructor then makes both calls a second
    // time, so they must bear repeating.
    ~TDerivedRecordingThread() override {
        Terminate();
        WaitFor();
    }
    int Level() const override { return 2; }
};

TEST_P(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    TRecordingThread T(true, GetParam());
    T.AfterConstruction(); // created suspended: does not start it
    EXPECT_FALSE(T.Started());
    EXPECT_EQ(T.ThreadID(), 0u);
    T.Resume();
    T.WaitFor();
    EXPECT_TRUE(T.Ran.load());
    EXPECT_TRUE(T.Finished());
    EXPECT_EQ(T.SeenTag.load(), 42);
    EXPECT_EQ(T.SeenId.load(), T.ThreadID());
    EXPECT_NE(T.ThreadID(), MainThreadId());

    // A second resume starts nothing: no new thread, no second run.
    const TThreadID FirstId = T.ThreadID();
    T.Resume();
    EXPECT_EQ(T.ThreadID(), FirstId);
    EXPECT_TRUE(T.Finished());
    T.WaitFor();
    EXPECT_EQ(T.Runs.load(), 1);
}

TEST_P(ThreadTest, CreatedRunningStartsWithTheObjectComplete) {
    std::unique_ptr<TDerivedRecordingThread> T(TThread::CreateStarted<TDerivedRecordingThread>(false, GetParam()));
    EXPECT_EQ(T->Kind(), GetParam());
    T->WaitFor();
    EXPECT_EQ(T->SeenTag.load(), 42);
    // A body started while the base constructor was still running would have stored 1 here.
    EXPECT_EQ(T->SeenKind.load(), 2);
}

TEST_P(ThreadTest, WaitForOnANeverStartedThreadReturnsAtOnce) {
    // The destructor waits as well, so a thread that was never started goes through WaitFor twice
    // in this case.
    TRecordingThread T(true, GetParam());
    T.WaitFor();
    EXPECT_FALSE(T.Ran.load());
}

TEST(ThreadMainTest, TestsRunOnTheMainThread) {
    EXPECT_EQ(CurrentThreadId(), MainThreadId());
    // Zero is what ThreadID gives for a thread that has not been started, so no real thread may
    // have it.
    EXPECT_NE(MainThreadId(), 0u);
}

class TLoopingThread : public TThread {
public:
    explicit TLoopingThread(TThreadKind AKind) : TThread(true, AKind) {}
    ~TLoopingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};
    // Points outside the object because the test reads the flag after the thread has been deleted.
    // The target must outlive the body; null means nobody is told.
    std::atomic<bool>* Exited = nullptr;

protected:
    void Execute() override {
        // The end request is noticed only between passes, so the body may finish one more sleep
        // before it leaves.
        while (!Terminated()) {
            Passes.fetch_add(1);
            ThreadSleep(1ms);
        }
        if (Exited)
            Exited->store(true);
    }
};

TEST_P(ThreadTest, TerminateEndsALoopingBody) {
    TLoopingThread T(GetParam());
    T.Resume();
    // Waiting for the first pass makes sure that Terminate interrupts a loop already turning. The
    // limit of ten seconds turns a thread that never starts into a failed assertion instead of a
    // hang.
    auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (T.Passes.load() == 0 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(T.Passes.load(), 0);
    EXPECT_FALSE(T.Terminated());
    T.Terminate();
    EXPECT_TRUE(T.Terminated());
    T.WaitFor();
    EXPECT_TRUE(T.Finished());
}

TEST_P(ThreadTest, DeletingARunningThreadStopsAndJoinsIt) {
    std::atomic<bool> BodyReturned{false};
    auto* T = new TLoopingThread(GetParam());
    T->Exited = &BodyReturned;
    T->Resume();
    delete T; // the derived destructor requests the end and waits
    // Execute stores the flag after its loop, even if the end request came before the first pass.
    // Finding it set straight after the delete shows that the destructor waited for the body.
    EXPECT_TRUE(BodyReturned.load());
}

class TFailingThread : public TThread {
public:
    explicit TFailingThread(TThreadKind AKind) : TThread(true, AKind) {}
    ~TFailingThread() override { WaitFor(); }

protected:
    void Execute() override { throw Exception("body failed"); }
};

TEST_P(ThreadTest, AnExceptionEscapingTheBodyEndsTheThreadQuietly) {
    TFailingThread T(GetParam());
    T.Resume();
    T.WaitFor();
    EXPECT_TRUE(T.Finished());
    // The error does not come out of WaitFor; its text is kept in the thread object and read once
    // the thread has ended.
    EXPECT_EQ(T.FatalMessage(), "body failed");
}

class TSelfWaitingThread : public TThread {
public:
    explicit TSelfWaitingThread(TThreadKind AKind) : TThread(true, AKind) {}
    ~TSelfWaitingThread() override { WaitFor(); }
    // A plain string is enough, as the body alone writes it and the test reads it after WaitFor.
    std::string Caught;

protected:
    void Execute() override {
        // Caught inside the body, so that the text lands in Caught and is not mistaken for an
        // error escaping Execute.
        try {
            WaitFor();
        } catch (const EThread& E) {
            Caught = E.Message();
        }
    }
};

TEST_P(ThreadTest, WaitingForItselfRaisesInsteadOfHanging) {
    TSelfWaitingThread T(GetParam());
    T.Resume();
    T.WaitFor();
    EXPECT_EQ(T.Caught, "A thread cannot wait for itself.");
}

// Tells, from its destructor, that it was freed, and on which thread.
class TSelfFreeingThread : public TThread {
public:
    TSelfFreeingThread(std::promise<TThreadID>* ABodyOn, std::promise<TThreadID>* AFreedOn, bool ASetInBody,
                       TThreadKind AKind)
        : TThread(true, AKind), FBodyOn(ABodyOn), FFreedOn(AFreedOn), FSetInBody(ASetInBody) {}
    // Unlike the other thread classes this one must not call WaitFor here: the destructor runs on
    // the thread itself, where waiting raises EThread.
    ~TSelfFreeingThread() override { FFreedOn->set_value(CurrentThreadId()); }

protected:
    void Execute() override {
        FBodyOn->set_value(ThreadID());
        if (FSetInBody)
            SetFreeOnTerminate(true); // as a thread returning itself does
    }

private:
    std::promise<TThreadID>* FBodyOn;
    std::promise<TThreadID>* FFreedOn;
    bool FSetInBody;
};

TEST_P(ThreadTest, FreeOnTerminateFreesTheObjectOnItsOwnThread) {
    // The first pass asks for the freeing before the start, the second from within the body.
    for (bool SetInBody : {false, true}) {
        std::promise<TThreadID> BodyOn, FreedOn;
        std::future<TThreadID> Body = BodyOn.get_future(), Freed = FreedOn.get_future();
        auto* T = new TSelfFreeingThread(&BodyOn, &FreedOn, SetInBody, GetParam());
        if (!SetInBody)
            T->SetFreeOnTerminate(true);
        T->Resume(); // from here on T may be gone
        ASSERT_EQ(Freed.wait_for(10s), std::future_status::ready) << "set in body: " << SetInBody;
        TThreadID BodyId = Body.get();
        EXPECT_NE(BodyId, 0u);
        EXPECT_EQ(Freed.get(), BodyId);
    }
}

TEST_P(ThreadTest, ManyShortThreadsFreeThemselves) {
    constexpr int Count = 200;
    // Sized once and never grown, so the promise addresses handed to the threads stay valid.
    std::vector<std::promise<TThreadID>> BodyOn(Count), FreedOn(Count);
    for (size_t I = 0; I < Count; ++I)
        (new TSelfFreeingThread(&BodyOn[I], &FreedOn[I], true, GetParam()))->Resume();
    for (auto& P : FreedOn)
        ASSERT_EQ(P.get_future().wait_for(10s), std::future_status::ready);
}

// Frames of the kind a connection thread goes through: a few kilobytes of
// locals, formatting, and an exception raised through several levels.
int DeepWork(int ADepth) {
    char Scratch[2048];
    std::string Text = Format("%s %d", {std::string(40, 'x'), ADepth});
    Scratch[0] = Text[0];
    Scratch[sizeof(Scratch) - 1] = static_cast<char>(ADepth);
    if (ADepth == 0)
        throw Exception("bottom");
    // Adding to the result after the call keeps every frame in use until the exception unwinds it.
    return DeepWork(ADepth - 1) + Scratch[0] + Scratch[sizeof(Scratch) - 1];
}

class TDeepThread : public TThread {
public:
    explicit TDeepThread(TThreadKind AKind) : TThread(true, AKind) {}
    ~TDeepThread() override { WaitFor(); }
    std::string Result;

protected:
    void Execute() override {
        char Buffer[8192]; // a receive buffer on the stack
        Buffer[0] = 'a';
        Buffer[sizeof(Buffer) - 1] = 'z';
        try {
            // Depths 8 down to 0 make nine frames, so Scratch alone takes 9 * 2048 = 18432 bytes
            // on top of the 8192 of Buffer. Depth 0 throws, so the call never returns normally.
            DeepWork(8);
        } catch (const Exception& E) {
            // The two marks come from the ends of Buffer after the unwinding, which gives "bottom"
            // + 'a' + 'z'.
            Result = E.Message() + Buffer[0] + Buffer[sizeof(Buffer) - 1];
        }
    }
};

TEST_P(ThreadTest, ReservedStackHoldsTheEnginesDeepestFrames) {
    EXPECT_GE(TThread::StackSize(), 64u * 1024u);
    TDeepThread T(GetParam());
    T.Resume();
    T.WaitFor();
    EXPECT_EQ(T.Result, "bottomaz");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadTest, ::testing::ValuesIn(Kinds()), KindName);

} // namespace
