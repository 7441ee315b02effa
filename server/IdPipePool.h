// A small shared stock of pipes for the relay's zero-copy path. A relay
// direction borrows a pipe only while bytes are in flight and gives it back
// as soon as the pipe is empty, so thousands of idle pairs hold none: each
// pipe costs two descriptors.
//
// At most Capacity pipes are out at once; Borrow then refuses and the
// direction copies instead. A pipe that comes back still holding bytes is
// closed and never lent again, so no pair can receive another's bytes.
//
// A component, so that the socket stack lives as long as a pipe may need
// closing: the last holder may be a peer thread that outlives its server.
// Thread safe.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "stack/IdComponent.h"
#include "stack/IdStack.h"

class TIdPipePool : public TIdComponent {
public:
    // Pipes of about APipeSize bytes each, at most ACapacity lent at once;
    // a direction borrows one once a single receive brought ASpliceFrom
    // bytes (0: for every burst).
    TIdPipePool(int ACapacity, int APipeSize, int ASpliceFrom = 0);
    // Closes the pipes kept; every lent one must be back.
    ~TIdPipePool() override;

    // A kept pipe, or a new one; false when Capacity are out or the system
    // makes none (descriptors exhausted).
    bool Borrow(TIdPipe& APipe);
    // Takes APipe back and leaves it closed in the caller's hands; AEmpty
    // false closes it for good.
    void GiveBack(TIdPipe& APipe, bool AEmpty);

    int PipeSize() const { return FPipeSize; }
    int SpliceFrom() const { return FSpliceFrom; }
    // Pipes made so far.
    int Made() const { return FMade.load(); }
    // Pipes out now.
    int Lent() const;
    // Borrows that got a pipe so far.
    long long Loans() const { return FLoans.load(); }

private:
    const int FCapacity;
    const int FPipeSize;
    const int FSpliceFrom;
    mutable std::mutex FLock; // guards the two fields below
    std::vector<TIdPipe> FKept;
    int FLent = 0;
    std::atomic<int> FMade{0};
    std::atomic<long long> FLoans{0};
};
