// Component model: ownership, free notification, state flags, persistent
// copy, collections, and the owned list under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Collection.h"
#include "platform/Component.h"

namespace {

// One notification as a probe saw it. The pointers are only compared, since the subject may be
// freed by the time the log is read.
struct TEvent {
    const TComponent* Receiver;
    const TComponent* Subject;
    TOperation Operation;
    // Memberwise equality lets a test compare a whole log, order included, in one check.
    bool operator==(const TEvent&) const = default;
};

// Records what it is told, and reports its own destruction.
class TProbe : public TComponent {
public:
    // Either list may be null, which turns that recording off. Lists that are given must outlive
    // the probe.
    TProbe(TComponent* AOwner, std::vector<TEvent>* ALog, std::vector<const TComponent*>* ADestroyed = nullptr)
        : TComponent(AOwner), FLog(ALog), FDestroyed(ADestroyed) {}
    // This body runs before the TComponent destructor frees what the probe owns, so an owner is
    // listed ahead of its children.
    ~TProbe() override {
        if (FDestroyed)
            FDestroyed->push_back(this);
    }

    TComponent* Watched = nullptr; // a reference dropped when it is destroyed
    int LoadedCalls = 0;
    // Starts as true, so a check for false can pass only if Loaded really ran with the flag
    // cleared.
    bool LoadingSeenInLoaded = true;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        if (FLog)
            FLog->push_back({this, AComponent, AOperation});
        // After opRemove the subject is about to be gone; keeping the pointer would leave it
        // dangling.
        if (AOperation == opRemove && AComponent == Watched)
            Watched = nullptr;
    }
    void Loaded() override {
        TComponent::Loaded();
        ++LoadedCalls;
        LoadingSeenInLoaded = ComponentState().Contains(csLoading);
    }

private:
    std::vector<TEvent>* FLog;
    std::vector<const TComponent*>* FDestroyed;
};

TEST(ComponentTest, OwnerFreesOwnedComponentsLastFirst) {
    std::vector<const TComponent*> Destroyed;
    auto* Owner = new TProbe(nullptr, nullptr, &Destroyed);
    auto* A = new TProbe(Owner, nullptr, &Destroyed);
    auto* B = new TProbe(Owner, nullptr, &Destroyed);
    auto* Grandchild = new TProbe(A, nullptr, &Destroyed);
    ASSERT_EQ(Owner->ComponentCount(), 2);
    EXPECT_EQ(Owner->Components(0), A);
    EXPECT_EQ(Owner->Components(1), B);
    EXPECT_EQ(Grandchild->Owner(), A);
    EXPECT_THROW(Owner->Components(2), EListError);
    EXPECT_THROW(Owner->Components(-1), EListError);

    // Derived destructors run before the base frees the owned ones.
    std::vector<const TComponent*> Expected{Owner, B, A, Grandchild};
    // The owner holds A, then B. It lists itself, then frees from the back: B, then A, whose own
    // base destructor frees Grandchild last.
    delete Owner;
    EXPECT_EQ(Destroyed, Expected);
}

TEST(ComponentTest, DestroyedComponentLeavesItsOwnerAndOwnerIsTold) {
    // Declared before the owner, and so destroyed after it, because the probes write to it for as
    // long as they live.
    std::vector<TEvent> Log;
    TProbe Owner(nullptr, &Log);
    auto* A = new TProbe(&Owner, &Log);
    auto* B = new TProbe(&Owner, &Log);
    // B writes to the same log, so the missing fourth entry shows that a sibling is not told about
    // A.
    std::vector<TEvent> Expected{{&Owner, A, opInsert}, {&Owner, B, opInsert}, {&Owner, A, opRemove}};
    delete A;
    ASSERT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(Owner.Components(0), B);
    EXPECT_EQ(Log, Expected);
}

TEST(ComponentTest, InsertMovesAComponentBetweenOwners) {
    std::vector<TEvent> Log;
    TProbe First(nullptr, &Log);
    TProbe Second(nullptr, &Log);
    auto* C = new TProbe(&First, &Log);
    // The old owner has to let go before the new one takes over, or C would be in two lists and be
    // freed twice. The log below checks that order.
    Second.InsertComponent(C);
    EXPECT_EQ(C->Owner(), &Second);
    EXPECT_EQ(First.ComponentCount(), 0);
    EXPECT_EQ(Second.ComponentCount(), 1);
    std::vector<TEvent> Expected{{&First, C, opInsert}, {&First, C, opRemove}, {&Second, C, opInsert}};
    EXPECT_EQ(Log, Expected);

    Second.RemoveComponent(C);
    EXPECT_EQ(C->Owner(), nullptr);
    delete C; // nobody owns it any more: no second removal
    EXPECT_EQ(Second.ComponentCount(), 0);
}

// Raises only after the base has handled the insertion, which is late enough for the child to be
// in the list already.
class TRefusingOwner : public TComponent {
public:
    TRefusingOwner() : TComponent(nullptr) {}

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        if (AOperation == opInsert)
            throw Exception("refused");
    }
};

TEST(ComponentTest, ConstructorFailingInOwnerNotificationLeavesNoEntry) {
    TRefusingOwner Owner;
    // When a constructor raises, that object's destructor doesn't run. The entry must therefore be
    // taken out on the way out of the constructor, or the owner would later free a component that
    // never came to exist.
    EXPECT_THROW(TComponent Child(&Owner), Exception);
    EXPECT_EQ(Owner.ComponentCount(), 0);
}

TEST(ComponentTest, FreeNotificationDropsTheReference) {
    std::vector<TEvent> Log;
    TProbe Watcher(nullptr, &Log);
    auto* Watched = new TProbe(nullptr, &Log);
    Watcher.Watched = Watched;
    // The component that will be destroyed takes the request, and the argument is the one to be
    // told.
    Watched->FreeNotification(&Watcher);
    std::vector<TEvent> Expected{{&Watcher, Watched, opRemove}};
    delete Watched;
    EXPECT_EQ(Watcher.Watched, nullptr);
    // Neither probe has an owner, so this single event can come only from the free notification.
    EXPECT_EQ(Log, Expected);
}

TEST(ComponentTest, FreeNotificationLinkIsDroppedBothWays) {
    std::vector<TEvent> Log;
    // The watcher goes first: the link is symmetric, so the watched one is
    // told, and it must not tell the freed watcher later.
    auto* Watcher = new TProbe(nullptr, &Log);
    auto* Watched = new TProbe(nullptr, &Log);
    Watched->FreeNotification(Watcher);
    std::vector<TEvent> Expected{{Watched, Watcher, opRemove}};
    delete Watcher;
    EXPECT_EQ(Log, Expected);
    // If the link were still held on this side, this delete would call into the freed watcher and
    // add a second event.
    delete Watched;
    EXPECT_EQ(Log, Expected);

    // An explicit removal also ends the telling.
    Log.clear();
    TProbe Watcher2(nullptr, &Log);
    auto* Watched2 = new TProbe(nullptr, &Log);
    Watched2->FreeNotification(&Watcher2);
    Watched2->FreeNotification(&Watcher2); // a second request adds nothing
    // One removal has to undo both requests. Were the watcher listed twice, one entry would remain
    // and the delete below would log an event.
    Watched2->RemoveFreeNotification(&Watcher2);
    delete Watched2;
    EXPECT_TRUE(Log.empty());
}

TEST(ComponentTest, DesigningReachesOwnedComponentsAndLaterOnes) {
    TComponent Owner(nullptr);
    auto* Before = new TComponent(&Owner);
    Owner.SetDesigning(true);
    // Nobody sets the flag on this one: it takes it over from its owner when it is inserted.
    auto* After = new TComponent(&Owner);
    EXPECT_TRUE(Before->ComponentState().Contains(csDesigning));
    EXPECT_TRUE(After->ComponentState().Contains(csDesigning));
    Owner.SetDesigning(false);
    EXPECT_FALSE(Before->ComponentState().Contains(csDesigning));
    EXPECT_FALSE(After->ComponentState().Contains(csDesigning));
    EXPECT_TRUE(Owner.ComponentState().Empty());
}

TEST(ComponentTest, LoadingScopeRunsLoadedWithTheFlagCleared) {
    TProbe C(nullptr, nullptr);
    {
        // The scope object sets csLoading, and its destructor clears the flag and then calls
        // Loaded. That order lets Loaded treat the component as complete.
        TComponentLoading Loading(C);
        EXPECT_TRUE(C.ComponentState().Contains(csLoading));
        EXPECT_EQ(C.LoadedCalls, 0);
    }
    EXPECT_EQ(C.LoadedCalls, 1);
    EXPECT_FALSE(C.LoadingSeenInLoaded);
    EXPECT_FALSE(C.ComponentState().Contains(csLoading));
}

TEST(ComponentTest, LoadingAbandonedByAnExceptionSkipsLoaded) {
    TProbe C(nullptr, nullptr);
    try {
        TComponentLoading Loading(C);
        // Unwinding runs the same scope destructor, which has to tell this from a normal end: the
        // flag is cleared either way, but Loaded must not run on a half-read component.
        throw Exception("stored description is damaged");
    } catch (const Exception&) {
    }
    EXPECT_EQ(C.LoadedCalls, 0);
    EXPECT_FALSE(C.ComponentState().Contains(csLoading));
}

// ---- persistent copy and collections ----

class TNamedItem : public TCollectionItem {
public:
    // Alive is shared by all the tests here, so checks on its value rely on earlier tests having
    // freed their items.
    explicit TNamedItem(TCollection* ACollection) : TCollectionItem(ACollection) { ++Alive; }
    ~TNamedItem() override { --Alive; }
    // A source of a known class is copied and the method returns; everything else goes on to the
    // base, which raises. A null source takes that path too, because dynamic_cast turns null into
    // null.
    void Assign(const TPersistent* ASource) override {
        if (auto* Source = dynamic_cast<const TNamedItem*>(ASource)) {
            Text = Source->Text;
            return;
        }
        TCollectionItem::Assign(ASource);
    }
    std::string Text;
    static inline int Alive = 0;
};

class TUnrelated : public TPersistent {};

TEST(PersistentTest, AssignBetweenUnrelatedClassesRaises) {
    TCollection Items(CollectionItemClassOf<TNamedItem>());
    TCollectionItem* Item = Items.Add();
    TUnrelated Other;
    try {
        Item->Assign(&Other);
        FAIL() << "no exception";
    } catch (const EConvertError& E) {
        // The text names the run-time class of each object, without its namespace, source first.
        EXPECT_EQ(E.Message(), "Cannot assign a TUnrelated to a TNamedItem.");
    }
    try {
        Item->Assign(nullptr);
        FAIL() << "no exception";
    } catch (const EConvertError& E) {
        // A null source has no class to ask, so the word nil takes its place.
        EXPECT_EQ(E.Message(), "Cannot assign a nil to a TNamedItem.");
    }
}

TEST(CollectionTest, ItemsAreMadeByTheItemClassAndFreedWithTheCollection) {
    {
        TCollection Items(CollectionItemClassOf<TNamedItem>());
        // Add returns the base type. The cast proves that the collection made an item of the class
        // it was given.
        auto* First = dynamic_cast<TNamedItem*>(Items.Add());
        auto* Second = dynamic_cast<TNamedItem*>(Items.Add());
        ASSERT_NE(First, nullptr);
        ASSERT_NE(Second, nullptr);
        EXPECT_EQ(Items.Count(), 2);
        EXPECT_EQ(Items.Items(0), First);
        EXPECT_EQ(Second->Index(), 1);
        EXPECT_EQ(Second->Collection(), &Items);
        EXPECT_THROW(Items.Items(2), EListError);
        EXPECT_THROW(Items.Items(-1), EListError);
        // The failed lookups above must neither add nor free an item.
        EXPECT_EQ(TNamedItem::Alive, 2);
    }
    EXPECT_EQ(TNamedItem::Alive, 0);
}

TEST(CollectionTest, DestroyedItemLeavesItsCollection) {
    TCollection Items(CollectionItemClassOf<TNamedItem>());
    TCollectionItem* First = Items.Add();
    TCollectionItem* Second = Items.Add();
    delete First;
    ASSERT_EQ(Items.Count(), 1);
    EXPECT_EQ(Items.Items(0), Second);
    // The index follows the position in the list: with the first item gone, the second moves from
    // 1 to 0.
    EXPECT_EQ(Second->Index(), 0);

    TCollection Other(CollectionItemClassOf<TNamedItem>());
    // Ownership moves along with the item, so it is the Clear of the other collection that frees
    // it.
    Second->SetCollection(&Other);
    EXPECT_EQ(Items.Count(), 0);
    EXPECT_EQ(Other.Items(0), Second);

    Other.Clear();
    EXPECT_EQ(Other.Count(), 0);
    EXPECT_EQ(TNamedItem::Alive, 0);
}

TEST(CollectionTest, AssignReplacesItemsWithCopies) {
    TCollection Source(CollectionItemClassOf<TNamedItem>());
    static_cast<TNamedItem*>(Source.Add())->Text = "one";
    static_cast<TNamedItem*>(Source.Add())->Text = "two";
    TCollection Target(CollectionItemClassOf<TNamedItem>());
    // The target starts with more items than the source, so both leftovers and plain appending
    // would show in the count.
    Target.Add();
    Target.Add();
    Target.Add();
    Target.Assign(&Source);
    ASSERT_EQ(Target.Count(), 2);
    EXPECT_EQ(static_cast<TNamedItem*>(Target.Items(0))->Text, "one");
    EXPECT_EQ(static_cast<TNamedItem*>(Target.Items(1))->Text, "two");
    EXPECT_NE(Target.Items(0), Source.Items(0));
    // Two items in the source and two copies in the target. Had the three old items been kept
    // alive, this would be 7.
    EXPECT_EQ(TNamedItem::Alive, 4);

    TUnrelated Other;
    EXPECT_THROW(Target.Assign(&Other), EConvertError);
}

TEST(CollectionTest, OwnedCollectionNamesItsOwner) {
    TComponent Owner(nullptr);
    // Declared after its owner, so the collection is destroyed while the owner still exists.
    TOwnedCollection Items(&Owner, CollectionItemClassOf<TNamedItem>());
    EXPECT_EQ(Items.Owner(), &Owner);
    EXPECT_EQ(Items.GetOwner(), &Owner);
    TCollection Plain(CollectionItemClassOf<TNamedItem>());
    EXPECT_EQ(Plain.GetOwner(), nullptr);
}

// ---- the owned list under many threads ----

// Counts what it is told; as a server does, it only compares pointers.
class TCountingOwner : public TComponent {
public:
    TCountingOwner() : TComponent(nullptr) {}
    ~TCountingOwner() override {
        // Done here and not left to the base: once this body ends, the counters are gone and a
        // virtual call reaches the base's Notification. Removals must be delivered while this
        // class is still whole.
        Destroying();
        DestroyComponents();
    }
    std::atomic<int> Inserts{0};
    std::atomic<int> Removes{0};

protected:
    // On opInsert the component is still inside its TComponent constructor, possibly on another
    // thread, so nothing here may look into it.
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        (AOperation == opInsert ? Inserts : Removes).fetch_add(1);
    }
};

TEST(ComponentThreadTest, ManyThreadsInsertAndRemoveAtOnce) {
    constexpr int Threads = 8;
    constexpr int PerThread = 300;
    TCountingOwner Owner;
    // The workers spin on this flag until all of them have been created. Otherwise the first could
    // be done before the last begins, and they would hardly overlap.
    std::atomic<bool> Go{false};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&Owner, &Go] {
            while (!Go.load()) {
                std::this_thread::yield();
            }
            std::vector<TComponent*> Mine;
            for (int I = 0; I < PerThread; ++I) {
                Mine.push_back(new TComponent(&Owner));
                // Free some at once and some later, so inserts and removals
                // of all threads interleave.
                if (I % 3 == 0) {
                    // True for 0, 3, up to 297: each worker frees 100 of its 300 at once and 200
                    // in the loop at the end.
                    delete Mine.back();
                    Mine.pop_back();
                }
            }
            for (TComponent* C : Mine)
                delete C;
        });
    }
    Go.store(true);
    for (auto& W : Workers)
        W.join();
    EXPECT_EQ(Owner.ComponentCount(), 0);
    // 8 times 300 is 2400 of each kind. A lower number means a lost notification, a higher one a
    // repeated delivery.
    EXPECT_EQ(Owner.Inserts.load(), Threads * PerThread);
    EXPECT_EQ(Owner.Removes.load(), Threads * PerThread);
}

TEST(ComponentThreadTest, ComponentsLeftByWorkersAreFreedByTheOwner) {
    // The list and its lock are declared ahead of the owner and outlive it, since each component
    // writes here as it is destroyed.
    std::vector<const TComponent*> Destroyed;
    std::mutex DestroyedLock;
    class TLogged : public TComponent {
    public:
        TLogged(TComponent* AOwner, std::vector<const TComponent*>& ALog, std::mutex& ALock)
            : TComponent(AOwner), FLog(ALog), FLock(ALock) {}
        ~TLogged() override {
            std::lock_guard<std::mutex> G(FLock);
            FLog.push_back(this);
        }

    private:
        std::vector<const TComponent*>& FLog;
        std::mutex& FLock;
    };
    auto* Owner = new TCountingOwner;
    std::vector<std::thread> Workers;
    for (int T = 0; T < 4; ++T)
        Workers.emplace_back([&] {
            // The result of new is dropped on purpose: the constructor hands the component to the
            // owner, which frees it.
            for (int I = 0; I < 50; ++I)
                new TLogged(Owner, Destroyed, DestroyedLock);
        });
    for (auto& W : Workers)
        W.join();
    // Read only after the joins, when 4 workers have left 50 components each.
    EXPECT_EQ(Owner->ComponentCount(), 200);
    delete Owner;
    // The owner doesn't list itself, so the number is exactly that of the components it freed.
    EXPECT_EQ(Destroyed.size(), 200u);
}

// The owner must not be freed under a notification that a removal on
// another thread is still delivering to it.
class TFlagOwner : public TComponent {
public:
    // The result is kept outside the owner because it is read after the owner has been freed.
    explicit TFlagOwner(bool* AFinishedFirst) : TComponent(nullptr), FFinishedFirst(AFinishedFirst) {}
    ~TFlagOwner() override {
        // This call has to wait for notifications still being delivered. The flag is read right
        // after it, while the members the handler uses still exist.
        Destroying();
        *FFinishedFirst = HandlerFinished.load();
    }
    // A promise can be set only once, so this owner can take just one opRemove in its life.
    std::promise<void> Entered;
    std::shared_future<void> Release;
    std::atomic<bool> HandlerFinished{false};

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        // The insertion runs on the test's own thread; waiting there would block the very thread
        // that is to give the release.
        if (AOperation != opRemove)
            return;
        Entered.set_value();
        Release.wait();
        HandlerFinished.store(true);
    }

private:
    bool* FFinishedFirst;
};

TEST(ComponentThreadTest, OwnerDestructionSeesTheNotificationFinished) {
    bool FinishedFirst = false;
    auto* Owner = new TFlagOwner(&FinishedFirst);
    std::promise<void> ReleasePromise;
    // Set before the child exists, so the handler never waits on an empty future.
    Owner->Release = ReleasePromise.get_future().share();
    // Taken up front, so that the test needn't touch the owner once another thread may be freeing
    // it.
    std::future<void> Entered = Owner->Entered.get_future();
    auto* Child = new TComponent(Owner);

    std::thread Remover([Child] { delete Child; });
    ASSERT_EQ(Entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The child has left the list and the owner is being told on the
    // remover's thread. Destroy the owner now and let the notification go on
    // a little later: a destructor that does not wait would finish first.
    std::thread Destroyer([Owner] { delete Owner; });
    // The pause only makes it likely that the destructor is already waiting. If it starts later,
    // the handler has finished by then or is waited for, so a slow machine can't fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReleasePromise.set_value();
    Remover.join();
    Destroyer.join();
    // A plain bool is enough, because the joins put its write before this read.
    EXPECT_TRUE(FinishedFirst);
}

} // namespace
