// A list guarded by its own lock, shared between threads. Thread safe.
// Add and Remove lock for the one change. To read or walk the list, hold it:
//   { auto L = List.Lock(); for (T x : *L) ... }   // unlocked at scope end
// or the explicit pair LockList()/UnlockList(). Never keep the lock across a
// wait or a call that may block on another thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

template <class T>
class TThreadList {
public:
    class TLocked {
    public:
        explicit TLocked(TThreadList& AOwner) : FGuard(AOwner.FLock), FList(AOwner.FList) {}
        std::vector<T>& operator*() { return FList; }
        std::vector<T>* operator->() { return &FList; }

    private:
        std::unique_lock<std::mutex> FGuard;
        std::vector<T>& FList;
    };

    TThreadList() = default;
    TThreadList(const TThreadList&) = delete;
    TThreadList& operator=(const TThreadList&) = delete;

    TLocked Lock() { return TLocked(*this); }

    std::vector<T>& LockList() {
        FLock.lock();
        return FList;
    }
    void UnlockList() { FLock.unlock(); }

    // An item already listed is not added twice.
    void Add(const T& AItem) {
        std::lock_guard<std::mutex> G(FLock);
        if (std::find(FList.begin(), FList.end(), AItem) == FList.end())
            FList.push_back(AItem);
    }

    // Removes the first occurrence; nothing when the item is not listed.
    void Remove(const T& AItem) {
        std::lock_guard<std::mutex> G(FLock);
        auto It = std::find(FList.begin(), FList.end(), AItem);
        if (It != FList.end())
            FList.erase(It);
    }

    void Clear() {
        std::lock_guard<std::mutex> G(FLock);
        FList.clear();
    }

    int Count() {
        std::lock_guard<std::mutex> G(FLock);
        return static_cast<int>(FList.size());
    }

private:
    std::mutex FLock;
    std::vector<T> FList;
};
