// Light threads: bodies on small stacks of their own, switched in user
// space, many of them on a few system threads (schedulers, by default one per
// core).
// A light thread may move to another scheduler, and so to another system
// thread, while it is switched out (parked or yielding): it must never park
// while holding a plain mutex, and code that reads errno after a park reads
// it with ThreadErrno.
// A wait that can last parks the light thread (LightPark, LightPoll) and lets
// the others on its scheduler run; the scheduler waits on the kernel's
// readiness notification when nothing is ready.
//
// Available on Linux only; elsewhere CurrentLightThread() is always nullptr
// and LightStart raises.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/Thread.h"

class TLightThread;

// The light thread running on the calling system thread, or nullptr.
TLightThread* CurrentLightThread();
bool LightThreadsAvailable();
TThreadID LightThreadId(const TLightThread* AThread);
// How many schedulers the light threads share (0 where there are none).
// The first call, or the first light thread, makes them.
unsigned LightSchedulerCount();
// Before the schedulers are made: how many to make; 0 for one per
// processor this process may run on. False once they are made, and where
// there are none.
bool SetLightSchedulerCount(unsigned ACount);

// Runs ABody on a new light thread, on the first scheduler with time to
// spare (or the least busy). A scheduler busy nearly all the time with more
// than one light thread hands some to one with time to spare. The id it
// gets is never that of a system thread. Raises EThread when none can be made.
TThreadID LightStart(std::function<void()> ABody, std::size_t AStackSize);

// On a light thread only: parks until LightUnpark, or until ADeadline
// (time_point::max(): no limit). An unpark that came before the park makes
// it return at once. May also return early: callers check what they wait
// for. False when the deadline passed.
bool LightPark(std::chrono::steady_clock::time_point ADeadline);
// From any thread: lets a parked light thread go on.
void LightUnpark(TLightThread* AThread);
// On a light thread that has run for a while without parking: the others
// on its scheduler run first, as a socket that always has data would
// otherwise keep them waiting. Elsewhere: nothing.
void LightYieldIfLong();

#ifndef _WIN32
struct pollfd;
// poll() on a light thread: the same results and errors, but it parks
// instead of blocking its scheduler. AKeys: for each descriptor a number,
// not 0, that no other socket ever had; a scheduler watches that socket from
// its first wait to its close without a further call per wait. ATimeoutMs
// < 0: no limit. ACheckFirst false: the caller has just seen the sockets
// not ready (a call that would block), so the first look is skipped.
int LightPoll(pollfd* AFds, const uint64_t* AKeys, unsigned long ACount, int ATimeoutMs, bool ACheckFirst = true);
#endif

// Runs ACall on a small pool of system threads while the calling light
// thread parks, so that a call that blocks without a socket (a name
// look-up) holds up no other light thread. On a system thread: runs it in
// place.
void RunBlocking(const std::function<void()>& ACall);

// The errno of the system thread running the caller, looked up anew at
// each call: compilers keep errno's address across calls, and a light
// thread may go on on another system thread after a park.
[[gnu::noinline]] int& ThreadErrno();

// A per-thread int that survives a park: the calling light thread's own
// slot, or the system thread's (ASystemSlot) elsewhere.
int& LightLocalError(int& ASystemSlot);
