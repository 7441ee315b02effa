// Waits on one 32-bit word until another thread changes it and wakes the
// waiters: the operating system's own primitive under the small locks and
// conditions of this layer. Blocks the calling system thread. Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Sleeps while AWord holds AExpected, until a wake, ADeadline or a spurious
// return; false only when ADeadline passed. time_point::max() waits without
// a limit.
bool FutexWait(std::atomic<uint32_t>& AWord, uint32_t AExpected, std::chrono::steady_clock::time_point ADeadline);
void FutexWakeOne(std::atomic<uint32_t>& AWord);
void FutexWakeAll(std::atomic<uint32_t>& AWord);
