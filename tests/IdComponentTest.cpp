// The engine's component base: the shared stack's lifetime, status texts,
// work counting, and the anti-freeze registration and hook.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stack/IdAntiFreezeBase.h"
#include "stack/IdComponent.h"
#include "stack/IdException.h"
#include "stack/IdStack.h"
#include "tests/CountingStack.h"

namespace {

// Every test starts and ends with no TIdComponent, so that it sees the
// stack being made and freed, and with a stack it can count.
class IdComponentTest : public ::testing::Test {
protected:
    // The asserts come first, so a test stops here if an earlier one left a component or a stack
    // behind.
    void SetUp() override {
        ASSERT_EQ(LiveComponentCount(), 0);
        ASSERT_EQ(TheStack, nullptr);
        // The factory must be in place before a test makes its first component, because that
        // component makes the stack. The former factory is kept for TearDown.
        FPrevious = SetStackFactory(&TCountingStack::Make);
        // The peak is shared between tests, so it starts again from zero. Instances is not reset:
        // it has to come back to zero through the frees alone, and TearDown checks that.
        TCountingStack::MaxInstances.store(0);
    }
    // Runs after the test body has returned, so components held in its local variables, such as
    // Later or Retry, are already gone when the counts are checked.
    void TearDown() override {
        SetStackFactory(FPrevious);
        EXPECT_EQ(LiveComponentCount(), 0);
        EXPECT_EQ(TCountingStack::Instances.load(), 0);
    }

private:
    TIdStackFactory FPrevious = nullptr;
};

TEST_F(IdComponentTest, FirstComponentMakesTheStackAndLastFreesIt) {
    auto* First = new TIdComponent(nullptr);
    TIdStack* Made = TheStack;
    ASSERT_NE(Made, nullptr);
    auto* Second = new TIdComponent(First); // owned ones count too
    EXPECT_EQ(TheStack, Made);
    EXPECT_EQ(LiveComponentCount(), 2);
    // Second goes before its owner. The count falls from 2 to 1, so the stack must stay, and only
    // the next delete takes it to 0.
    delete Second;
    EXPECT_EQ(TheStack, Made);
    delete First;
    EXPECT_EQ(TheStack, nullptr);
    EXPECT_EQ(TCountingStack::Instances.load(), 0);

    TIdComponent Later(nullptr); // a fresh stack for a later component
    EXPECT_NE(TheStack, nullptr);
    EXPECT_EQ(TCountingStack::Instances.load(), 1);
}

// The owner and its five children make 6. The single delete frees the children too, and each must
// lower the count, or the stack would outlive them.
TEST_F(IdComponentTest, OwnerFreeingItsComponentsCountsEveryOne) {
    auto* Owner = new TIdComponent(nullptr);
    for (int I = 0; I < 5; ++I)
        new TIdComponent(Owner);
    EXPECT_EQ(LiveComponentCount(), 6);
    delete Owner;
    EXPECT_EQ(LiveComponentCount(), 0);
    EXPECT_EQ(TheStack, nullptr);
}

// Fits the factory signature but only throws, so it needs no return.
TIdStack* FailingStack() { throw EIdStackCanNotLoadWinsock("wsock32.dll could not be loaded."); }

TEST_F(IdComponentTest, FailedStackLeavesNothingAndTheNextTryWorks) {
    SetStackFactory(&FailingStack);
    // A plain TComponent as owner adds nothing to the component count and makes no stack, so the
    // zeros below speak for the failed component alone.
    TComponent Owner(nullptr);
    // The throw leaves the constructor, so there is no pointer to delete. By then the component
    // had already joined Owner and has to be taken out again, or Owner would later free a dead
    // object.
    EXPECT_THROW(new TIdComponent(&Owner), EIdStackCanNotLoadWinsock);
    EXPECT_EQ(TheStack, nullptr);
    EXPECT_EQ(LiveComponentCount(), 0);
    EXPECT_EQ(Owner.ComponentCount(), 0); // the half-made one left its owner

    SetStackFactory(&TCountingStack::Make);
    TIdComponent Retry(nullptr);
    EXPECT_NE(TheStack, nullptr);
    // A count of 1, not 2, shows that the failed try was not counted.
    EXPECT_EQ(LiveComponentCount(), 1);
}

// Six threads of 200 rounds each make and free 1200 components without any order between the
// threads.
TEST_F(IdComponentTest, ComponentsMadeAndFreedOnManyThreadsShareOneStack) {
    constexpr int Threads = 6;
    constexpr int Rounds = 200;
    std::atomic<int> SawNoStack{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&SawNoStack] {
            for (int I = 0; I < Rounds; ++I) {
                // The count keeps falling to zero and rising again, so the
                // stack is made and freed over and over, on every thread.
                auto* C = new TIdComponent(nullptr);
                // This thread's own component is alive here and keeps the count at 1 or more, so
                // the stack must exist whatever the other threads are freeing.
                if (TheStack == nullptr)
                    SawNoStack.fetch_add(1);
                delete C;
            }
        });
    // The workers hold a reference to SawNoStack, so they must end before it is read or goes out
    // of scope.
    for (auto& W : Workers)
        W.join();
    EXPECT_EQ(SawNoStack.load(), 0);
    // A peak of 1 means that no thread made a new stack while an old one was still being freed.
    EXPECT_EQ(TCountingStack::MaxInstances.load(), 1);
    EXPECT_EQ(TheStack, nullptr);
}

// ---- status texts ----

class TReporter : public TIdComponent {
public:
    // The using line below makes ReportStatus public here, so tests can call it without going
    // through a real connection.
    TReporter() : TIdComponent(nullptr) {}
    using TIdComponent::ReportStatus;
};

struct TStatusCase {
    TIdStatus Status;
    std::string Argument;
    std::string Expected;
};

TEST_F(IdComponentTest, EachStatusHasItsFixedText) {
    // Connected and disconnected texts ignore the argument, given or empty. The custom text is
    // passed on as it is, so its percent sign must not be read as a format.
    const TStatusCase Cases[] = {
        {stResolving, "mapped.example", "Resolving hostname mapped.example."},
        {stConnecting, "127.0.0.1", "Connecting to 127.0.0.1."},
        {stConnected, "127.0.0.1", "Connected."},
        {stDisconnecting, "127.0.0.1", "Disconnecting from 127.0.0.1."},
        {stDisconnected, "", "Not connected."},
        {stDisconnected, "127.0.0.1", "Not connected."},
        {stCustomText, "50% done", "50% done"},
    };
    TReporter R;
    std::vector<std::string> Texts;
    // Status number and text are joined into one string, so a single comparison checks both.
    R.OnStatus = [&](TComponent* Sender, TIdStatus Status, const std::string& Text) {
        EXPECT_EQ(Sender, &R);
        Texts.push_back(std::to_string(Status) + ":" + Text);
    };
    for (const TStatusCase& C : Cases) {
        Texts.clear();
        R.ReportStatus(C.Status, C.Argument);
        // Must be an assert, since the next line reads the first element.
        ASSERT_EQ(Texts.size(), 1u);
        EXPECT_EQ(Texts[0], std::to_string(C.Status) + ":" + C.Expected);
    }
}

TEST_F(IdComponentTest, WithoutAHandlerNothingIsFormatted) {
    TReporter R;
    // An integer where the text wants a text fails when formatted, so only
    // a report that formats nothing gets through.
    EXPECT_NO_THROW(R.ReportStatus(stResolving, {TFormatArg(5)}));
    // Even a handler that does nothing makes the same call format its text, and now the wrong
    // argument type throws.
    R.OnStatus = [](TComponent*, TIdStatus, const std::string&) {};
    EXPECT_THROW(R.ReportStatus(stResolving, {TFormatArg(5)}), EConvertError);
}

TEST_F(IdComponentTest, HandlerErrorsReachTheReporter) {
    TReporter R;
    R.OnStatus = [](TComponent*, TIdStatus, const std::string&) { throw Exception("handler failed"); };
    EXPECT_THROW(R.ReportStatus(stConnected, "127.0.0.1"), Exception);
}

// ---- work counting ----

class WorkCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPrevious = SetStackFactory(&TCountingStack::Make);
        // Made after the factory is swapped, since this component brings the stack into being.
        C = new TIdComponent(nullptr);
        // The three handlers write to one log, so tests can check the order of events as well as
        // their values. The mode is logged as its number, 0 for reading and 1 for writing.
        C->OnWorkBegin = [this](TComponent*, TWorkMode M, int Max) {
            Log.push_back("begin " + std::to_string(M) + " " + std::to_string(Max));
        };
        C->OnWork = [this](TComponent*, TWorkMode M, int Count) {
            Log.push_back("work " + std::to_string(M) + " " + std::to_string(Count));
        };
        C->OnWorkEnd = [this](TComponent*, TWorkMode M) { Log.push_back("end " + std::to_string(M)); };
    }
    void TearDown() override {
        // Freed before the factory is put back, so the counting stack goes while its own factory
        // is still set.
        delete C;
        SetStackFactory(FPrevious);
    }
    TIdComponent* C = nullptr;
    std::vector<std::string> Log;

private:
    TIdStackFactory FPrevious = nullptr;
};

// The level goes 1, 2, 1, 0. Only the steps from 0 to 1 and from 1 to 0 fire begin and end, and
// the inner maximum of 50 is dropped in favour of 100.
TEST_F(WorkCountTest, NestedWorkFiresOnlyAtTheOutermostLevel) {
    C->StartWork(wmWriting, 100);
    C->StartWork(wmWriting, 50);
    C->AdvanceWork(wmWriting, 10);
    C->FinishWork(wmWriting);
    EXPECT_EQ(C->WorkState(wmWriting).WorkLevel, 1);
    C->FinishWork(wmWriting);
    EXPECT_EQ(Log, (std::vector<std::string>{"begin 1 100", "work 1 10", "end 1"}));
    // Maximum and total can still be read after the unit has closed.
    EXPECT_EQ(C->WorkState(wmWriting).WorkMax, 100);
    EXPECT_EQ(C->WorkState(wmWriting).WorkDone, 10);
    EXPECT_EQ(C->WorkState(wmWriting).WorkLevel, 0);
}

TEST_F(WorkCountTest, HandlersGetTheRunningTotalAndModesAreIndependent) {
    C->StartWork(wmReading, 30);
    C->AdvanceWork(wmWriting, 99); // no work open for writing: nothing
    C->AdvanceWork(wmReading, 10);
    C->AdvanceWork(wmReading, 5);
    C->FinishWork(wmReading);
    // The work event carries the sum so far, 10 and then 10 + 5 = 15, not the latest step.
    EXPECT_EQ(Log, (std::vector<std::string>{"begin 0 30", "work 0 10", "work 0 15", "end 0"}));
    EXPECT_EQ(C->WorkState(wmWriting).WorkDone, 0);
    EXPECT_EQ(C->WorkState(wmWriting).WorkLevel, 0);
}

TEST_F(WorkCountTest, AdvanceWithoutStartDoesNothing) {
    C->AdvanceWork(wmReading, 10);
    EXPECT_TRUE(Log.empty());
    EXPECT_EQ(C->WorkState(wmReading).WorkDone, 0);
}

TEST_F(WorkCountTest, AFailingEndHandlerStillClosesTheUnit) {
    C->OnWorkEnd = [](TComponent*, TWorkMode) { throw Exception("end handler failed"); };
    C->StartWork(wmReading, 1);
    // The error reaches the caller, yet the level must still drop to 0. If it stayed at 1, the
    // next StartWork would count as nested and log no begin.
    EXPECT_THROW(C->FinishWork(wmReading), Exception);
    EXPECT_EQ(C->WorkState(wmReading).WorkLevel, 0);
    // Taken off so that the last FinishWork does not throw again.
    C->OnWorkEnd = nullptr;
    Log.clear();
    C->StartWork(wmReading, 2); // a new unit begins as usual
    EXPECT_EQ(Log, (std::vector<std::string>{"begin 0 2"}));
    C->FinishWork(wmReading);
}

// ---- anti-freeze ----

class TTestAntiFreeze : public TIdAntiFreezeBase {
public:
    explicit TTestAntiFreeze(TComponent* AOwner) : TIdAntiFreezeBase(AOwner) {}
    // Counts calls instead of handling messages. The counter is atomic because the hook is also
    // called from a worker thread.
    void PumpMessages() override { Pumps.fetch_add(1); }
    std::atomic<int> Pumps{0};
};

TEST(AntiFreezeTest, DefaultsAndRegistration) {
    ASSERT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), nullptr);
    auto* First = new TTestAntiFreeze(nullptr);
    EXPECT_TRUE(First->Active());
    EXPECT_TRUE(First->ApplicationHasPriority());
    EXPECT_EQ(First->IdleTimeOut(), 250);
    EXPECT_TRUE(First->OnlyWhenIdle());
    EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), First);

    auto* Second = new TTestAntiFreeze(nullptr); // replaces the first
    EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), Second);
    delete First; // clears the registration, whichever instance it held
    EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), nullptr);
    // Second is no longer registered by now, and freeing it must leave the registration empty.
    delete Second;
    EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), nullptr);
}

TEST(AntiFreezeTest, ADesignedOneIsRefusedWhileAnotherIsRegistered) {
    TComponent Form(nullptr);
    // Components owned by the form count as being designed, which is what sets Designed apart from
    // Running.
    Form.SetDesigning(true);
    {
        TTestAntiFreeze Designed(&Form); // nothing registered: allowed, not registered
        EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), nullptr);
    }
    // Has no owner, so it is not a designed one and does register.
    TTestAntiFreeze Running(nullptr);
    try {
        new TTestAntiFreeze(&Form);
        FAIL() << "no exception";
    } catch (const EIdMoreThanOneTIdAntiFreeze& E) {
        EXPECT_EQ(E.Message(), "Only one TIdAntiFreeze can exist per application.");
    }
    // The refused component must leave its owner, as one with a failed stack does.
    EXPECT_EQ(Form.ComponentCount(), 0);
    // A refusal must not touch the registration, unlike the delete of a finished instance, which
    // clears it whoever holds it.
    EXPECT_EQ(TIdAntiFreezeBase::RegisteredAntiFreeze(), &Running);
}

// One row holds the two hook arguments, Idle and Override, the two settings, OnlyWhenIdle and
// Active, and whether a pump is expected.
struct THookCase {
    bool Idle;
    bool OnlyWhenIdle;
    bool Override;
    bool Active;
    bool Pumped;
};

// The rows follow one rule: pump when active and either idle, overridden or not limited to idle
// times.
TEST(AntiFreezeTest, HookPumpsOnTheMainThreadOnlyWhenItShould) {
    TIdAntiFreezeBase::AntiFreezeHook(true, true); // nothing registered: nothing to do
    const THookCase Cases[] = {
        {true, true, false, true, true},    // a wait that found nothing
        {false, true, false, true, false},  // a wait that found data
        {false, true, true, true, true},    // overridden
        {false, false, false, true, true},  // not only when idle
        {true, true, false, false, false},  // inactive
        {true, false, true, false, false},  // inactive, whatever else holds
    };
    TTestAntiFreeze AntiFreeze(nullptr);
    for (const THookCase& C : Cases) {
        AntiFreeze.SetOnlyWhenIdle(C.OnlyWhenIdle);
        AntiFreeze.SetActive(C.Active);
        // The counter runs on through all rows, so each row is judged by its difference.
        int Before = AntiFreeze.Pumps.load();
        TIdAntiFreezeBase::AntiFreezeHook(C.Idle, C.Override);
        EXPECT_EQ(AntiFreeze.Pumps.load() - Before, C.Pumped ? 1 : 0)
            << "idle " << C.Idle << " only when idle " << C.OnlyWhenIdle << " override " << C.Override
            << " active " << C.Active;
    }
    // With these settings the main thread would pump, so only the calling thread can hold the
    // worker's call back.
    AntiFreeze.SetActive(true);
    AntiFreeze.SetOnlyWhenIdle(false);
    std::thread Worker([] { TIdAntiFreezeBase::AntiFreezeHook(true, true); });
    Worker.join();
    // The three are the first, third and fourth rows.
    EXPECT_EQ(AntiFreeze.Pumps.load(), 3); // none from the worker
}

} // namespace
