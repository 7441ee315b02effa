// A lock that the thread holding it may take again (nested Enter/Leave pairs).
// Thread safe. Prefer the scoped TCriticalSectionLock, which also leaves on an
// exception.
#pragma once

#include <mutex>

class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Enter() { FLock.lock(); }
    void Leave() { FLock.unlock(); }
    bool TryEnter() { return FLock.try_lock(); }

    // BasicLockable, so std::lock_guard and std::unique_lock work too.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex FLock;
};

// Holds a critical section for the lifetime of the scope.
class TCriticalSectionLock {
public:
    explicit TCriticalSectionLock(TCriticalSection& ASection) : FSection(ASection) { FSection.Enter(); }
    ~TCriticalSectionLock() { FSection.Leave(); }
    TCriticalSectionLock(const TCriticalSectionLock&) = delete;
    TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;

private:
    TCriticalSection& FSection;
};
