/*
 * Keeps one heap block that Read and Write work through at a shared position, with size and
 * capacity tracked apart. Write and SetSize both get their room from SetCapacity before they
 * change size or position, so a failed allocation leaves the stream as it was. SetPosition and
 * Seek touch only the position and may leave it past the end.
 */
#include "platform/MemoryStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::SetCapacity(int ANewCapacity) {
    if (ANewCapacity > 0) {
        // Rounded up in 64 bits, as the sum can pass INT_MAX: 1 gives 8192, 8193 gives 16384.
        long long Rounded = (static_cast<long long>(ANewCapacity) + MemoryDelta - 1) / MemoryDelta * MemoryDelta;
        // Near the limit the exact size still fits an int, though the rounded one does not.
        if (Rounded > INT_MAX)
            Rounded = ANewCapacity;
        ANewCapacity = static_cast<int>(Rounded);
    }
    if (ANewCapacity == FCapacity)
        return;
    if (ANewCapacity == 0) {
        std::free(FMemory);
        FMemory = nullptr;
        FCapacity = 0;
        return;
    }
    char* Grown = static_cast<char*>(std::realloc(FMemory, static_cast<std::size_t>(ANewCapacity)));
    // A failed realloc keeps the old block alive, so FMemory is replaced only after this check.
    if (!Grown)
        throw EStreamError("Out of memory while expanding memory stream.");
    FMemory = Grown;
    FCapacity = ANewCapacity;
}

void TMemoryStream::SetSize(int ANewSize) {
    if (ANewSize < 0)
        throw EStreamError("Stream size cannot be negative.");
    SetCapacity(ANewSize);
    FSize = ANewSize;
    if (FPosition > ANewSize)
        FPosition = ANewSize;
}

void TMemoryStream::SetPosition(int APosition) {
    if (APosition < 0)
        throw EStreamError("Stream position cannot be negative.");
    FPosition = APosition;
}

int TMemoryStream::Seek(int AOffset, TSeekOrigin AOrigin) {
    long long Base = 0;
    switch (AOrigin) {
    case soFromBeginning: Base = 0; break;
    case soFromCurrent: Base = FPosition; break;
    case soFromEnd: Base = FSize; break;
    }
    long long Target = Base + AOffset;
    if (Target < 0 || Target > INT_MAX)
        throw EStreamError("Stream position out of range.");
    FPosition = static_cast<int>(Target);
    return FPosition;
}

int TMemoryStream::Read(void* ABuffer, int ACount) {
    // Also catches a position past the end, where Available would be negative.
    if (ACount <= 0 || FPosition >= FSize)
        return 0;
    int Available = FSize - FPosition;
    int Count = ACount < Available ? ACount : Available;
    std::memcpy(ABuffer, FMemory + FPosition, static_cast<std::size_t>(Count));
    FPosition += Count;
    return Count;
}

int TMemoryStream::Write(const void* ABuffer, int ACount) {
    if (ACount <= 0)
        return 0;
    long long End = static_cast<long long>(FPosition) + ACount;
    if (End > INT_MAX)
        throw EStreamError("Stream too large.");
    // With size 10, writing 4 bytes at position 8 makes the size 12; at position 2 it stays 10.
    if (End > FSize) {
        if (End > FCapacity)
            SetCapacity(static_cast<int>(End));
        FSize = static_cast<int>(End);
    }
    std::memcpy(FMemory + FPosition, ABuffer, static_cast<std::size_t>(ACount));
    FPosition = static_cast<int>(End);
    return ACount;
}

void TMemoryStream::Clear() {
    SetCapacity(0);
    FSize = 0;
    FPosition = 0;
}
