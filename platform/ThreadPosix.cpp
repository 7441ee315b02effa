#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/LightThread.h"
#include "platform/Thread.h"

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle slot");

namespace {

TThreadID ToId(pthread_t AThread) {
    TThreadID Id = 0;
    std::memcpy(&Id, &AThread, sizeof(AThread) < sizeof(Id) ? sizeof(AThread) : sizeof(Id));
    return Id;
}

pthread_t ToHandle(uintptr_t AHandle) {
    pthread_t Result;
    std::memcpy(&Result, &AHandle, sizeof(Result));
    return Result;
}

TThreadID MainThreadIdSlot() {
    static const TThreadID Id = CurrentThreadId();
    return Id;
}

// Static initialisation runs on the main thread; whichever unit asks first,
// the id is taken there.
[[maybe_unused]] const TThreadID GMainThreadIdTaken = MainThreadIdSlot();

} // namespace

TThreadID CurrentThreadId() {
    if (const TLightThread* Light = CurrentLightThread())
        return LightThreadId(Light);
    return ToId(pthread_self());
}

TThreadID MainThreadId() { return MainThreadIdSlot(); }

struct TThreadOsEntry {
    static void* Entry(void* AArg) {
        TThread::Run(static_cast<TThread*>(AArg));
        return nullptr;
    }
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VADRO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VADRO_SANITIZED 1
#endif
#endif

std::size_t TThread::StackSize() {
#ifdef VADRO_SANITIZED
    // Instrumented frames are several times larger.
    constexpr std::size_t Wanted = 1024 * 1024;
#else
    // A peer thread's deepest work (name look-up, a relay pass raising
    // through the engine) peaks far below this; pages never touched cost no
    // memory, the reservation only address space.
    constexpr std::size_t Wanted = 64 * 1024;
#endif
    return std::max<std::size_t>(Wanted, PTHREAD_STACK_MIN);
}

void TThread::OsStart() {
    pthread_attr_t Attr;
    if (pthread_attr_init(&Attr) != 0)
        throw EThread("Thread creation error: cannot set up thread attributes.");
    pthread_attr_setstacksize(&Attr, StackSize());
    pthread_t Handle;
    int Error = pthread_create(&Handle, &Attr, &TThreadOsEntry::Entry, this);
    pthread_attr_destroy(&Attr);
    if (Error != 0)
        throw EThread(std::string("Thread creation error: ") + std::strerror(Error));
    std::memcpy(&FOsHandle, &Handle, sizeof(Handle));
    FOsHandleOpen = true;
    FThreadID.store(ToId(Handle));
}

void TThread::OsJoin() {
    if (!FOsHandleOpen)
        return;
    FOsHandleOpen = false;
    pthread_join(ToHandle(FOsHandle), nullptr);
}

void TThread::OsDetach() {
    if (!FOsHandleOpen)
        return;
    FOsHandleOpen = false;
    pthread_detach(ToHandle(FOsHandle));
}
