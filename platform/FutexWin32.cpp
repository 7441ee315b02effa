/*
 * Puts the waits and wakes on WaitOnAddress, which takes a relative time in milliseconds, so the
 * deadline is converted before the sleep and checked again after it.
 */
#include "platform/Futex.h"

#include <windows.h>

bool FutexWait(std::atomic<uint32_t>& AWord, uint32_t AExpected, std::chrono::steady_clock::time_point ADeadline)
{
    DWORD Ms = INFINITE;
    if (ADeadline != std::chrono::steady_clock::time_point::max()) {
        const auto Left = ADeadline - std::chrono::steady_clock::now();
        if (Left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        // Rounded up: a wait that ends a little early would report a timeout
        // before its deadline.
        const auto LeftMs = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
        // INFINITE itself would never time out, so a wait that long or longer is cut to one less,
        // about 49.7 days.
        Ms = LeftMs >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(LeftMs);
    }
    if (::WaitOnAddress(reinterpret_cast<volatile VOID*>(&AWord), &AExpected, sizeof(AExpected), Ms)) {
        return true;
    }
    // A timeout that comes before the deadline, as after a cut wait, returns true like a spurious
    // wake.
    return ::GetLastError() != ERROR_TIMEOUT || std::chrono::steady_clock::now() < ADeadline;
}

void FutexWakeOne(std::atomic<uint32_t>& AWord)
{
    ::WakeByAddressSingle(reinterpret_cast<PVOID>(&AWord));
}

void FutexWakeAll(std::atomic<uint32_t>& AWord)
{
    ::WakeByAddressAll(reinterpret_cast<PVOID>(&AWord));
}
