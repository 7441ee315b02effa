#include <windows.h>
#include <process.h>

#include "platform/Thread.h"

namespace {

TThreadID MainThreadIdSlot() {
    static const TThreadID Id = CurrentThreadId();
    return Id;
}

// Static initialisation runs on the main thread; whichever unit asks first,
// the id is taken there.
[[maybe_unused]] const TThreadID GMainThreadIdTaken = MainThreadIdSlot();

} // namespace

TThreadID CurrentThreadId() { return static_cast<TThreadID>(GetCurrentThreadId()); }

TThreadID MainThreadId() { return MainThreadIdSlot(); }

struct TThreadOsEntry {
    static unsigned __stdcall Entry(void* AArg) {
        TThread::Run(static_cast<TThread*>(AArg));
        return 0;
    }
};

std::size_t TThread::StackSize() { return 256 * 1024; }

void TThread::OsStart() {
    unsigned Id = 0;
    // A reservation, not a commitment: idle threads cost only the pages
    // they touched. _beginthreadex keeps the C run-time usable on the thread.
    uintptr_t Handle = _beginthreadex(nullptr, static_cast<unsigned>(StackSize()), &TThreadOsEntry::Entry, this,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, &Id);
    if (Handle == 0)
        throw EThread("Thread creation error: error " + std::to_string(GetLastError()) + ".");
    FOsHandle = Handle;
    FOsHandleOpen = true;
    FThreadID.store(static_cast<TThreadID>(Id));
}

void TThread::OsJoin() {
    if (!FOsHandleOpen)
        return;
    FOsHandleOpen = false;
    HANDLE H = reinterpret_cast<HANDLE>(FOsHandle);
    WaitForSingleObject(H, INFINITE);
    CloseHandle(H);
}

void TThread::OsDetach() {
    if (!FOsHandleOpen)
        return;
    FOsHandleOpen = false;
    CloseHandle(reinterpret_cast<HANDLE>(FOsHandle));
}
