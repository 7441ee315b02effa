#include "platform/LightThread.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_traits.hpp>

#include "platform/Condition.h"
#include "platform/FdTable.h"

#if defined(__SANITIZE_ADDRESS__)
#define VADRO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VADRO_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VADRO_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VADRO_TSAN_FIBERS 1
#endif
#endif

#ifdef VADRO_ASAN_FIBERS
extern "C" void __sanitizer_start_switch_fiber(void** AFakeStackSave, const void* ABottom, size_t ASize);
extern "C" void __sanitizer_finish_switch_fiber(void* AFakeStackSave, const void** ABottomOld, size_t* ASizeOld);
#endif
#ifdef VADRO_TSAN_FIBERS
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned AFlags);
extern "C" void __tsan_destroy_fiber(void* AFiber);
extern "C" void __tsan_switch_to_fiber(void* AFiber, unsigned AFlags);
#endif

namespace ctx = boost::context;
using TClock = std::chrono::steady_clock;

class TScheduler;
namespace {
struct TFdWaiter;

// What the C++ runtime keeps per system thread of the exceptions being
// handled (the common ABI's layout). A light thread that parks inside a
// handler keeps its own: others on the same system thread throw and catch
// meanwhile, and it may go on on another system thread.
struct TExceptionState {
    void* Caught = nullptr;
    unsigned int Uncaught = 0;
};

TExceptionState& SystemExceptionState()
{
    return *reinterpret_cast<TExceptionState*>(abi::__cxa_get_globals());
}
} // namespace

class TLightThread {
public:
    // The scheduler whose queue, timers and waits hold this light thread and
    // that runs it. Changed only by that scheduler, while the light thread
    // is ready and not running, under that scheduler's lock.
    std::atomic<TScheduler*> Scheduler{nullptr};
    // The scheduler running it now: where its switch back goes.
    TScheduler* Resumer = nullptr;
    TThreadID Id = 0;
    std::function<void()> Body;
    // Resumes the light thread; held by the scheduler while it is switched
    // out. Made with the stack by the start; empty after the body returned.
    ctx::fiber Own;
    // Resumes the scheduler; held by the light thread while it runs.
    ctx::fiber Back;
    bool Begun = false;

    // Under the scheduler's lock.
    bool Parked = false;
    bool Permit = false;

    // Scheduler thread only.
    std::multimap<TClock::time_point, TLightThread*>::iterator Timer;
    bool HasTimer = false;
    bool TimedOut = false;
    int UserError = 0;
    // LightPoll's waits while it is parked, so that a move can take them
    // out of the old scheduler's table.
    pollfd* PollFds = nullptr;
    TFdWaiter* Waits = nullptr;
    unsigned long WaitCount = 0;
    // The last load window of its scheduler that ran it.
    uint64_t Window = 0;
    // When it was last switched in.
    TClock::time_point RunSince;
    // Its exceptions being handled, while it is switched out.
    TExceptionState Exceptions;

#ifdef VADRO_ASAN_FIBERS
    const void* StackBottom = nullptr;
    std::size_t StackBytes = 0;
    void* FakeStack = nullptr;
#endif
#ifdef VADRO_TSAN_FIBERS
    void* TsanFiber = nullptr;
#endif
};

namespace {

thread_local TScheduler* GScheduler = nullptr;
thread_local TLightThread* GCurrent = nullptr;

// Light thread ids have the top bit set: a system thread's id is an address
// and never does.
std::atomic<TThreadID> GNextId{1};

// A stack with a guard page below it, whose bounds the sanitizers learn.
// Both calls are checked: a stack without its guard (the kernel may refuse
// the split of the mapping when the process has too many) would let an
// overflow run into whatever lies below, so none is made then.
class TGuardedStack {
public:
    TGuardedStack(TLightThread* AThread, std::size_t ASize) : FThread(AThread), FSize(ASize) {}
    ctx::stack_context allocate()
    {
        const std::size_t Page = ctx::stack_traits::page_size();
        const std::size_t Total = (FSize + Page - 1) / Page * Page + Page;
        void* Base = ::mmap(nullptr, Total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (Base == MAP_FAILED) {
            throw std::bad_alloc();
        }
        if (::mprotect(Base, Page, PROT_NONE) != 0) {
            ::munmap(Base, Total);
            throw std::bad_alloc();
        }
        ctx::stack_context Result;
        Result.size = Total;
        Result.sp = static_cast<char*>(Base) + Total;
#ifdef VADRO_ASAN_FIBERS
        FThread->StackBottom = Base;
        FThread->StackBytes = Total;
#endif
        return Result;
    }
    void deallocate(ctx::stack_context& AContext) noexcept
    {
        ::munmap(static_cast<char*>(AContext.sp) - AContext.size, AContext.size);
    }

private:
    [[maybe_unused]] TLightThread* FThread;
    std::size_t FSize;
};

// One light thread's wait on one descriptor: on the waiter's own stack,
// listed under the descriptor while the wait lasts.
struct TFdWaiter {
    TLightThread* Thread;
    uint32_t Events;
    pollfd* Slot;
    TFdWaiter* Next;
};

// Which scheduler last added which socket to its set, per descriptor number:
// one word for each number in use, however many schedulers there are. A
// word is the socket's key above the scheduler's number; a key or number
// too large for it is never taken as in a set, so that socket is added
// again at each wait. A scheduler that reads its own word finds the socket
// in its set: only the socket's close, or that scheduler itself (which
// clears the word first), takes it out, and the caller holds the socket.
class TInSets {
public:
    bool Holds(int AFd, uint64_t AKey, unsigned AScheduler)
    {
        std::atomic<uint64_t>* Word = Find(AFd, false);
        return Word != nullptr && Fits(AKey, AScheduler) &&
               Word->load(std::memory_order_relaxed) == Pack(AKey, AScheduler);
    }
    void Note(int AFd, uint64_t AKey, unsigned AScheduler)
    {
        if (!Fits(AKey, AScheduler)) {
            return;
        }
        if (std::atomic<uint64_t>* Word = Find(AFd, true)) {
            Word->store(Pack(AKey, AScheduler), std::memory_order_relaxed);
        }
    }
    // AScheduler takes AFd out of its set: its word, if still AScheduler's,
    // then names none, and the socket is added again at its next wait
    // there.
    void Forget(int AFd, unsigned AScheduler)
    {
        std::atomic<uint64_t>* Word = Find(AFd, false);
        if (Word == nullptr) {
            return;
        }
        uint64_t Seen = Word->load(std::memory_order_relaxed);
        while ((Seen & ((uint64_t{1} << KNumberBits) - 1)) == AScheduler &&
               !Word->compare_exchange_weak(Seen, 0, std::memory_order_relaxed)) {
        }
    }

private:
    static constexpr unsigned KNumberBits = 16;
    static constexpr unsigned KChunkBits = 12;
    static constexpr size_t KChunks = 1024; // 4 Mi descriptor numbers

    static bool Fits(uint64_t AKey, unsigned AScheduler)
    {
        return AKey < (uint64_t{1} << (64 - KNumberBits)) && AScheduler < (1u << KNumberBits);
    }
    static uint64_t Pack(uint64_t AKey, unsigned AScheduler) { return AKey << KNumberBits | AScheduler; }

    std::atomic<uint64_t>* Find(int AFd, bool AMake)
    {
        const size_t Chunk = static_cast<size_t>(AFd) >> KChunkBits;
        if (AFd < 0 || Chunk >= KChunks) {
            return nullptr;
        }
        std::atomic<uint64_t>* Words = FChunks[Chunk].load(std::memory_order_acquire);
        if (Words == nullptr && AMake) {
            auto* Made = new std::atomic<uint64_t>[size_t{1} << KChunkBits]();
            if (FChunks[Chunk].compare_exchange_strong(Words, Made, std::memory_order_acq_rel)) {
                Words = Made;
            } else {
                delete[] Made;
            }
        }
        return Words == nullptr ? nullptr : Words + (static_cast<size_t>(AFd) & ((size_t{1} << KChunkBits) - 1));
    }

    std::atomic<std::atomic<uint64_t>*> FChunks[KChunks] = {};
};

TInSets& InSets()
{
    // Never destroyed: light threads may run while the process exits.
    static TInSets* Made = new TInSets;
    return *Made;
}

// Scheduler numbers start at 1: a word of 0 names none.
std::atomic<unsigned> GNextSchedulerNumber{1};

int64_t Nanoseconds(TClock::time_point ATime)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ATime.time_since_epoch()).count();
}

} // namespace

// Where a scheduler that cannot keep up hands work to: the least busy one
// but AFrom below KSpare, or null.
TScheduler* SpareScheduler(const TScheduler* AFrom);
// The first scheduler but AExcept busy less than ABelow (thousandths) when
// AFirst, else the least busy of them; null when none is.
TScheduler* FindScheduler(const TScheduler* AExcept, unsigned ABelow, bool AFirst);

class TScheduler {
public:
    TScheduler()
    {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FEpoll < 0 || FWake < 0) {
            throw EThread("Thread creation error: cannot make a scheduler.");
        }
        epoll_event Event{};
        Event.events = EPOLLIN;
        Event.data.fd = FWake;
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &Event);
        // Never joined: schedulers live as long as the process. Made means
        // running: a new thread's first allocation may open a file of the
        // system's for a moment, and that is over before the caller goes on.
        std::promise<void> Running;
        std::future<void> Started = Running.get_future();
        std::thread([this, &Running] { Loop(Running); }).detach();
        Started.wait();
    }

    void Start(TLightThread* AThread) { MakeReady(AThread, false); }

    // The light thread's stack and its first frame, made by the starter:
    // a stack that cannot be had fails the start, not the scheduler.
    // Raises std::bad_alloc.
    static void MakeFiber(TLightThread* AThread, std::size_t AStackSize)
    {
        AThread->Own = ctx::fiber(std::allocator_arg, TGuardedStack(AThread, AStackSize),
                                  [AThread](ctx::fiber&& ABack) {
                                      AThread->Back = std::move(ABack);
#ifdef VADRO_ASAN_FIBERS
                                      __sanitizer_finish_switch_fiber(nullptr, &AThread->Resumer->FBottom,
                                                                      &AThread->Resumer->FBytes);
#endif
                                      Entry(AThread);
#ifdef VADRO_ASAN_FIBERS
                                      // Ends this stack: nothing to save.
                                      __sanitizer_start_switch_fiber(nullptr, AThread->Resumer->FBottom,
                                                                     AThread->Resumer->FBytes);
#endif
#ifdef VADRO_TSAN_FIBERS
                                      __tsan_switch_to_fiber(AThread->Resumer->FTsanMain, 0);
#endif
                                      return std::move(AThread->Back);
                                  });
    }

    // False when AThread has moved to another scheduler: ask that one.
    bool Unpark(TLightThread* AThread)
    {
        bool Wake = false;
        {
            std::lock_guard<std::mutex> G(FLock);
            if (AThread->Scheduler.load(std::memory_order_relaxed) != this) {
                return false;
            }
            if (!AThread->Parked) {
                AThread->Permit = true;
                return true;
            }
            AThread->Parked = false;
            FReady.push_back(AThread);
            Wake = FSleeping;
            FSleeping = false;
        }
        if (Wake) {
            WakeUp();
        }
        return true;
    }

    // Scheduler thread, on AThread: the others go first, and AThread runs
    // again after them.
    void Yield(TLightThread* AThread)
    {
        {
            std::lock_guard<std::mutex> G(FLock);
            FReady.push_back(AThread);
        }
        SwitchOut(AThread);
    }

    // A ready light thread that another scheduler handed over.
    void Adopt(TLightThread* AThread)
    {
        bool Wake;
        {
            std::lock_guard<std::mutex> G(FLock);
            FReady.push_back(AThread);
            Wake = FSleeping;
            FSleeping = false;
        }
        if (Wake) {
            WakeUp();
        }
    }

    // This scheduler's share of the work over its last window, in
    // thousandths: 0 once it has slept a whole window.
    unsigned Load(int64_t ANow) const
    {
        const int64_t Since = FIdleSince.load(std::memory_order_relaxed);
        if (Since != 0 && ANow - Since >= KWindowNs) {
            return 0;
        }
        return FLoad.load(std::memory_order_relaxed);
    }

    bool Park(TLightThread* AThread, TClock::time_point ADeadline)
    {
        {
            std::lock_guard<std::mutex> G(FLock);
            if (AThread->Permit) {
                AThread->Permit = false;
                return true;
            }
            // Safe before the switch: only this system thread resumes it.
            AThread->Parked = true;
        }
        AThread->TimedOut = false;
        if (ADeadline != TClock::time_point::max()) {
            AThread->Timer = FTimers.emplace(ADeadline, AThread);
            AThread->HasTimer = true;
        }
        SwitchOut(AThread);
        if (AThread->HasTimer) {
            FTimers.erase(AThread->Timer);
            AThread->HasTimer = false;
        }
        return !AThread->TimedOut;
    }

    // Scheduler thread only. False when the descriptor cannot be watched.
    // The events that wake AThread are added to ASlot's revents.
    // A socket, known by its key, stays in the set, edge-triggered for every
    // event, until its close takes it out, or until an event comes for it
    // while nobody here waits on it. No wake is lost: the waiter has just
    // found the socket not ready on this system thread, and every change
    // since then is an edge that the next epoll_wait reports (an add
    // reports what is ready already).
    bool Arm(pollfd& ASlot, TLightThread* AThread, uint64_t AKey, TFdWaiter& AWaiter)
    {
        const int AFd = ASlot.fd;
        if (!InSets().Holds(AFd, AKey, FNumber)) {
            epoll_event Event{};
            Event.events = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLET;
            Event.data.fd = AFd;
            // The number's last socket may still be in the set when another
            // descriptor holds it, or this socket may be there already while
            // another scheduler was the last to add it: then it is changed
            // over.
            if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AFd, &Event) != 0 &&
                (errno != EEXIST || ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, AFd, &Event) != 0)) {
                return false;
            }
            InSets().Note(AFd, AKey, FNumber);
        }
        TFdWaiter*& Head = FWaiting.Add(AFd);
        AWaiter = TFdWaiter{AThread, static_cast<uint32_t>(static_cast<unsigned short>(ASlot.events)), &ASlot, Head};
        Head = &AWaiter;
        return true;
    }

    void Disarm(int AFd, TFdWaiter& AWaiter)
    {
        TFdWaiter** Head = FWaiting.Find(AFd);
        if (Head == nullptr) {
            return;
        }
        for (TFdWaiter** Link = Head; *Link != nullptr; Link = &(*Link)->Next) {
            if (*Link == &AWaiter) {
                *Link = AWaiter.Next;
                break;
            }
        }
        if (*Head == nullptr) {
            FWaiting.Remove(AFd);
        }
    }

    // Ends the waits LightPoll left listed while AThread was parked.
    void DisarmAll(TLightThread* AThread)
    {
        for (unsigned long I = 0; I < AThread->WaitCount; ++I) {
            if (AThread->PollFds[I].fd >= 0) {
                Disarm(AThread->PollFds[I].fd, AThread->Waits[I]);
            }
        }
        AThread->WaitCount = 0;
    }

private:
    void WakeUp()
    {
        const uint64_t One = 1;
        [[maybe_unused]] ssize_t Written = ::write(FWake, &One, sizeof(One));
    }

    // On this scheduler's thread: an event or a timer.
    void MakeReady(TLightThread* AThread, bool ATimedOut)
    {
        bool Wake = false;
        {
            std::lock_guard<std::mutex> G(FLock);
            if (AThread->Begun && !AThread->Parked) {
                return;
            }
            AThread->Parked = false;
            AThread->TimedOut = ATimedOut;
            FReady.push_back(AThread);
            Wake = FSleeping && GScheduler != this;
            if (Wake) {
                FSleeping = false;
            }
        }
        if (Wake) {
            WakeUp();
        }
    }

    void Loop(std::promise<void>& ARunning)
    {
        // Told apart from the program's other threads in top and /proc.
        ::pthread_setname_np(::pthread_self(), "vadro-light");
        GScheduler = this;
#ifdef VADRO_TSAN_FIBERS
        FTsanMain = __tsan_get_current_fiber();
#endif
        std::deque<TLightThread*> Run;
        epoll_event Events[128];
        ARunning.set_value();
        for (;;) {
            bool Sleep;
            {
                std::lock_guard<std::mutex> G(FLock);
                Run.swap(FReady);
                Sleep = Run.empty();
                FSleeping = Sleep;
            }
            for (TLightThread* Thread : Run) {
                if (TScheduler* To = Shedding()) {
                    HandOff(Thread, To);
                    continue;
                }
                if (Thread->Window != FWindow) {
                    Thread->Window = FWindow;
                    ++FDistinct;
                }
                SwitchIn(Thread);
            }
            Run.clear();
            TClock::duration Left = TClock::duration::zero();
            TClock::time_point SleptAt;
            if (Sleep) {
                SleptAt = TClock::now();
                Left = FTimers.empty() ? TClock::duration::max() : FTimers.begin()->first - SleptAt;
                FIdleSince.store(Nanoseconds(SleptAt), std::memory_order_relaxed);
            }
            const int Count = Wait(Events, 128, Left);
            const auto Now = TClock::now();
            if (Sleep) {
                FIdleSince.store(0, std::memory_order_relaxed);
                FIdle += Now - SleptAt;
                std::lock_guard<std::mutex> G(FLock);
                FSleeping = false;
            }
            for (int I = 0; I < Count; ++I) {
                const int Fd = Events[I].data.fd;
                if (Fd == FWake) {
                    uint64_t Value;
                    [[maybe_unused]] ssize_t Read = ::read(FWake, &Value, sizeof(Value));
                    continue;
                }
                if (TFdWaiter** Head = FWaiting.Find(Fd)) {
                    // epoll's and poll's event bits are the same; the
                    // waiter learns what poll would have told it. An event
                    // it did not ask for (room to send, while it waits to
                    // receive) leaves it parked.
                    const uint32_t Got = Events[I].events;
                    for (TFdWaiter* Waiter = *Head; Waiter != nullptr; Waiter = Waiter->Next) {
                        const uint32_t Wanted = Got & (Waiter->Events | EPOLLERR | EPOLLHUP);
                        if (Wanted != 0) {
                            Waiter->Slot->revents = static_cast<short>(Waiter->Slot->revents | Wanted);
                            MakeReady(Waiter->Thread, false);
                        }
                    }
                }
#ifndef VADRO_TSAN_FIBERS
                else {
                    // Nobody here waits on it now: its light threads moved on
                    // to another scheduler, or wait on something else (a
                    // relay waiting to send while its source keeps sending
                    // would be woken by every segment). The next wait here
                    // adds it again. The socket may be closing meanwhile,
                    // and its number taken again: then this takes out what
                    // no waiter here needs, and a wait adds it again.
                    // ThreadSanitizer would take the call beside a close for
                    // a race, so its build leaves it out: that costs
                    // needless wakes, no event.
                    InSets().Forget(Fd, FNumber);
                    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Fd, nullptr);
                }
#endif
            }
            if (Now - FWindowStart >= KWindow) {
                EndWindow(Now);
            }
            while (!FTimers.empty() && FTimers.begin()->first <= Now) {
                TLightThread* Thread = FTimers.begin()->second;
                FTimers.erase(FTimers.begin());
                Thread->HasTimer = false;
                MakeReady(Thread, true);
            }
        }
    }

    // A scheduler busy nearly all of its last window with more than one
    // light thread hands every other one it would run to a scheduler with
    // time to spare, until half of them have gone. Those stay there. So the
    // work spreads over as many schedulers as it needs, and light work stays
    // on few, which then find several sockets ready per wait instead of
    // sleeping and being woken for each.
    TScheduler* Shedding()
    {
        if (FShedLeft == 0) {
            return nullptr;
        }
        FShedTurn = !FShedTurn;
        if (!FShedTurn) {
            return nullptr;
        }
        --FShedLeft;
        return FShedTo;
    }

    void EndWindow(TClock::time_point ANow)
    {
        const auto Span = ANow - FWindowStart;
        const auto Busy = Span > FIdle ? Span - FIdle : TClock::duration::zero();
        const auto Load = static_cast<unsigned>(Busy * 1000 / Span);
        FLoad.store(Load, std::memory_order_relaxed);
        FShedLeft = 0;
        if (Load >= KFull && FDistinct >= 2) {
            FShedTo = SpareScheduler(this);
            if (FShedTo != nullptr) {
                FShedLeft = FDistinct / 2;
            }
        }
        FWindowStart = ANow;
        FIdle = TClock::duration::zero();
        FDistinct = 0;
        ++FWindow;
    }

    // A ready light thread, not running, goes to ATo: its timer and its
    // waits leave this scheduler first, as nothing of it may be touched here
    // once ATo can run it.
    void HandOff(TLightThread* AThread, TScheduler* ATo)
    {
        if (AThread->HasTimer) {
            FTimers.erase(AThread->Timer);
            AThread->HasTimer = false;
        }
        DisarmAll(AThread);
        {
            std::lock_guard<std::mutex> G(FLock);
            AThread->Scheduler.store(ATo, std::memory_order_relaxed);
        }
        ATo->Adopt(AThread);
    }

    // epoll_wait for at most ALeft (max: no limit). Short sleeps of light
    // threads need a finer clock than epoll_wait's milliseconds, which
    // would stretch a wait of microseconds to a whole one.
    int Wait(epoll_event* AEvents, int ACount, TClock::duration ALeft)
    {
        if (ALeft == TClock::duration::max()) {
            return ::epoll_wait(FEpoll, AEvents, ACount, -1);
        }
        if (ALeft <= TClock::duration::zero()) {
            return ::epoll_wait(FEpoll, AEvents, ACount, 0);
        }
        if (FFineWait) {
            const auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ALeft).count();
            const timespec Time{static_cast<time_t>(Ns / 1000000000), static_cast<long>(Ns % 1000000000)};
            const int Count = ::epoll_pwait2(FEpoll, AEvents, ACount, &Time, nullptr);
            if (Count >= 0 || errno != ENOSYS) {
                return Count;
            }
            FFineWait = false;
        }
        // Rounded up: waking early would only spin.
        const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(ALeft).count();
        return ::epoll_wait(FEpoll, AEvents, ACount, Ms > INT_MAX ? INT_MAX : static_cast<int>(Ms));
    }

    static void Entry(TLightThread* AThread)
    {
        // Nothing may unwind past the first frame of a light thread.
        try {
            AThread->Body();
        } catch (...) {
        }
        AThread->Body = nullptr;
    }

    void SwitchIn(TLightThread* AThread)
    {
        GCurrent = AThread;
        AThread->Resumer = this;
        AThread->RunSince = TClock::now();
#ifdef VADRO_TSAN_FIBERS
        if (AThread->TsanFiber == nullptr) {
            AThread->TsanFiber = __tsan_create_fiber(0);
        }
        __tsan_switch_to_fiber(AThread->TsanFiber, 0);
#endif
        AThread->Begun = true;
#ifdef VADRO_ASAN_FIBERS
        void* Fake = nullptr;
        __sanitizer_start_switch_fiber(&Fake, AThread->StackBottom, AThread->StackBytes);
#endif
        TExceptionState& System = SystemExceptionState();
        const TExceptionState Own = System;
        System = AThread->Exceptions;
        AThread->Own = std::move(AThread->Own).resume();
        AThread->Exceptions = System;
        System = Own;
#ifdef VADRO_ASAN_FIBERS
        __sanitizer_finish_switch_fiber(Fake, nullptr, nullptr);
#endif
        GCurrent = nullptr;
        if (!AThread->Own) {
            // The body returned and its stack is freed.
#ifdef VADRO_TSAN_FIBERS
            __tsan_destroy_fiber(AThread->TsanFiber);
#endif
            delete AThread;
        }
    }

    // Returns on whichever scheduler resumes AThread: only its Resumer,
    // never this, is touched after the switch.
    // The light thread may go on on another system thread, with another
    // errno: it keeps its own.
    void SwitchOut(TLightThread* AThread)
    {
        const int SavedErrno = ThreadErrno();
#ifdef VADRO_ASAN_FIBERS
        __sanitizer_start_switch_fiber(&AThread->FakeStack, AThread->Resumer->FBottom, AThread->Resumer->FBytes);
#endif
#ifdef VADRO_TSAN_FIBERS
        __tsan_switch_to_fiber(AThread->Resumer->FTsanMain, 0);
#endif
        AThread->Back = std::move(AThread->Back).resume();
#ifdef VADRO_ASAN_FIBERS
        __sanitizer_finish_switch_fiber(AThread->FakeStack, &AThread->Resumer->FBottom, &AThread->Resumer->FBytes);
#endif
        ThreadErrno() = SavedErrno;
    }

    int FEpoll = -1;
    int FWake = -1;
    // Scheduler thread only: false once the kernel turned epoll_pwait2 down.
    bool FFineWait = true;
    std::mutex FLock; // guards FReady, FSleeping and the threads' Parked, Permit
    std::deque<TLightThread*> FReady;
    bool FSleeping = false;
    // Scheduler thread only.
    std::multimap<TClock::time_point, TLightThread*> FTimers;
    // Scheduler thread only: the waits of this scheduler's light threads,
    // by descriptor, for the numbers that have one now.
    TFdTable<TFdWaiter*> FWaiting;
    // Tells this scheduler's additions to the sets apart from the others'.
    const unsigned FNumber = GNextSchedulerNumber.fetch_add(1, std::memory_order_relaxed);

    static constexpr TClock::duration KWindow = std::chrono::milliseconds(10);
    static constexpr int64_t KWindowNs = std::chrono::nanoseconds(KWindow).count();
    // Busy this much of a window (thousandths): more than it can keep up with.
    static constexpr unsigned KFull = 900;
    // Written by the scheduler's thread, read by any.
    std::atomic<unsigned> FLoad{0};
    std::atomic<int64_t> FIdleSince{0};
    // Scheduler thread only: the window so far, and what it sheds in this one.
    TClock::time_point FWindowStart = TClock::now();
    TClock::duration FIdle = TClock::duration::zero();
    uint64_t FWindow = uint64_t{FNumber} << 40;
    unsigned FDistinct = 0;
    unsigned FShedLeft = 0;
    bool FShedTurn = false;
    TScheduler* FShedTo = nullptr;
#ifdef VADRO_ASAN_FIBERS
    const void* FBottom = nullptr;
    std::size_t FBytes = 0;
#endif
#ifdef VADRO_TSAN_FIBERS
    void* FTsanMain = nullptr;
#endif
};

namespace {

// The processors this process may run on: a process held to a few of the
// machine's would otherwise keep schedulers that only take turns.
unsigned UsableCores()
{
    cpu_set_t Set;
    CPU_ZERO(&Set);
    if (::sched_getaffinity(0, sizeof(Set), &Set) == 0 && CPU_COUNT(&Set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&Set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Guards the two below.
std::mutex GSchedulerSetup;
unsigned GSchedulersWanted = 0;
bool GSchedulersMade = false;

std::vector<TScheduler*>& Schedulers()
{
    // Made once, never destroyed: light threads may run while the process
    // exits.
    static std::vector<TScheduler*>* Made = [] {
        auto* List = new std::vector<TScheduler*>;
        unsigned Count;
        {
            std::lock_guard<std::mutex> G(GSchedulerSetup);
            GSchedulersMade = true;
            Count = GSchedulersWanted > 0 ? GSchedulersWanted : UsableCores();
        }
        for (unsigned I = 0; I < Count; ++I) {
            List->push_back(new TScheduler);
        }
        return List;
    }();
    return *Made;
}

// Below this share of its time (thousandths) a scheduler takes more work:
// new light threads, and what a busy one sheds.
constexpr unsigned KSpare = 500;
constexpr unsigned KSpareForNew = 800;

// A new light thread goes to the first scheduler with time to spare, so
// that light work gathers on few; when all are busy, to the least busy.
TScheduler* SchedulerForNew()
{
    if (TScheduler* First = FindScheduler(nullptr, KSpareForNew, true)) {
        return First;
    }
    return FindScheduler(nullptr, UINT_MAX, false);
}

// Runs blocking calls for light threads.
class TBlockingPool {
public:
    struct TJob {
        const std::function<void()>* Call;
        std::mutex Lock;
        TCondition Done;
        bool Finished = false;
    };

    void Run(TJob& AJob)
    {
        {
            std::lock_guard<std::mutex> G(FLock);
            FJobs.push_back(&AJob);
            if (FIdle == 0 && FThreads < KMaxThreads) {
                ++FThreads;
                std::thread([this] { Work(); }).detach();
            }
        }
        FWork.notify_one();
        std::unique_lock<std::mutex> L(AJob.Lock);
        AJob.Done.wait(L, [&] { return AJob.Finished; });
    }

private:
    static constexpr int KMaxThreads = 4;

    void Work()
    {
        std::unique_lock<std::mutex> L(FLock);
        for (;;) {
            ++FIdle;
            // An idle helper ends: look-ups come in bursts, if at all.
            const bool LWork = FWork.wait_for(L, std::chrono::seconds(1), [this] { return !FJobs.empty(); });
            --FIdle;
            if (!LWork) {
                --FThreads;
                return;
            }
            TJob* Job = FJobs.front();
            FJobs.pop_front();
            L.unlock();
            (*Job->Call)();
            {
                std::lock_guard<std::mutex> G(Job->Lock);
                Job->Finished = true;
                Job->Done.notify_all();
            }
            L.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FWork;
    std::deque<TJob*> FJobs;
    int FThreads = 0;
    int FIdle = 0;
};

} // namespace

TScheduler* SpareScheduler(const TScheduler* AFrom)
{
    return FindScheduler(AFrom, KSpare, false);
}

TScheduler* FindScheduler(const TScheduler* AExcept, unsigned ABelow, bool AFirst)
{
    const int64_t Now = Nanoseconds(TClock::now());
    TScheduler* Best = nullptr;
    unsigned BestLoad = ABelow;
    for (TScheduler* Each : Schedulers()) {
        const unsigned Load = Each->Load(Now);
        if (Each != AExcept && Load < BestLoad) {
            if (AFirst) {
                return Each;
            }
            Best = Each;
            BestLoad = Load;
        }
    }
    return Best;
}

TLightThread* CurrentLightThread()
{
    return GCurrent;
}

bool LightThreadsAvailable()
{
    return true;
}

TThreadID LightStart(std::function<void()> ABody, std::size_t AStackSize)
{
    auto* Thread = new TLightThread;
    TScheduler* Scheduler = SchedulerForNew();
    Thread->Scheduler.store(Scheduler, std::memory_order_relaxed);
    Thread->Id = (1ull << 63) | GNextId.fetch_add(1, std::memory_order_relaxed);
    Thread->Body = std::move(ABody);
    try {
        TScheduler::MakeFiber(Thread, AStackSize);
    } catch (const std::exception&) {
        delete Thread;
        throw EThread("Thread creation error: no stack for a light thread.");
    }
    const TThreadID Id = Thread->Id;
    Scheduler->Start(Thread);
    return Id;
}

TThreadID LightThreadId(const TLightThread* AThread)
{
    return AThread->Id;
}

unsigned LightSchedulerCount()
{
    return static_cast<unsigned>(Schedulers().size());
}

bool SetLightSchedulerCount(unsigned ACount)
{
    std::lock_guard<std::mutex> G(GSchedulerSetup);
    if (GSchedulersMade) {
        return false;
    }
    GSchedulersWanted = ACount;
    return true;
}

bool LightPark(std::chrono::steady_clock::time_point ADeadline)
{
    TLightThread* Self = GCurrent;
    return Self->Scheduler.load(std::memory_order_relaxed)->Park(Self, ADeadline);
}

void LightYieldIfLong()
{
    // Long enough for a few megabytes of a stream, short beside a request's
    // round trip.
    constexpr auto KSlice = std::chrono::microseconds(250);
    TLightThread* Self = GCurrent;
    if (Self != nullptr && TClock::now() - Self->RunSince >= KSlice) {
        Self->Scheduler.load(std::memory_order_relaxed)->Yield(Self);
    }
}

void LightUnpark(TLightThread* AThread)
{
    while (!AThread->Scheduler.load(std::memory_order_acquire)->Unpark(AThread)) {
    }
}

int LightPoll(pollfd* AFds, const uint64_t* AKeys, unsigned long ACount, int ATimeoutMs, bool ACheckFirst)
{
    TLightThread* Self = GCurrent;
    const auto Deadline =
        ATimeoutMs < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    bool Check = ACheckFirst;
    for (;;) {
        if (Check) {
            const int Result = ::poll(AFds, ACount, 0);
            if (Result < 0 && ThreadErrno() == EINTR) {
                continue;
            }
            if (Result != 0 || TClock::now() >= Deadline) {
                return Result;
            }
        }
        Check = true;
        bool Armed = true;
        unsigned long Done = 0;
        for (unsigned long I = 0; I < ACount; ++I) {
            AFds[I].revents = 0;
        }
        // A relay's wait has two or four descriptors; more are rare.
        TFdWaiter Few[4];
        std::unique_ptr<TFdWaiter[]> Many;
        TFdWaiter* Waiters = Few;
        if (ACount > std::size(Few)) {
            Many = std::make_unique<TFdWaiter[]>(ACount);
            Waiters = Many.get();
        }
        TScheduler* Mine = Self->Scheduler.load(std::memory_order_relaxed);
        for (; Done < ACount && Armed; ++Done) {
            if (AFds[Done].fd >= 0) {
                Armed = Mine->Arm(AFds[Done], Self, AKeys[Done], Waiters[Done]);
            }
        }
        Self->PollFds = AFds;
        Self->Waits = Waiters;
        Self->WaitCount = Done;
        if (Armed) {
            LightPark(Deadline);
        }
        // Taken out already if the light thread moved while it was parked.
        Self->Scheduler.load(std::memory_order_relaxed)->DisarmAll(Self);
        if (!Armed) {
            // Not a descriptor epoll can watch: wait as a system thread would.
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            return ::poll(AFds, ACount, ATimeoutMs < 0 ? -1 : static_cast<int>(std::max<long long>(Left, 0)));
        }
        // Woken by the events themselves: no second look needed. Otherwise
        // (time up, or woken early) poll has the last word.
        int Ready = 0;
        for (unsigned long I = 0; I < ACount; ++I) {
            Ready += AFds[I].revents != 0 ? 1 : 0;
        }
        if (Ready > 0) {
            return Ready;
        }
    }
}

void RunBlocking(const std::function<void()>& ACall)
{
    if (GCurrent == nullptr) {
        ACall();
        return;
    }
    static TBlockingPool* Pool = new TBlockingPool;
    TBlockingPool::TJob Job;
    Job.Call = &ACall;
    Pool->Run(Job);
}

int& ThreadErrno()
{
    // Keeps the compiler from taking this for a function without effects,
    // whose result it could keep.
    asm volatile("" ::: "memory");
    return errno;
}

int& LightLocalError(int& ASystemSlot)
{
    return GCurrent != nullptr ? GCurrent->UserError : ASystemSlot;
}
