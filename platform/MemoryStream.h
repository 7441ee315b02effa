// A growable block of memory read and written at a position.
// Capacity grows in steps of 8 KiB, so a stream written in small pieces is
// not copied for each of them; a size of 0 releases the block.
// Not thread safe.
#pragma once

#include <cstddef>

#include "platform/Exception.h"

enum TSeekOrigin { soFromBeginning, soFromCurrent, soFromEnd };

// Out of memory, or a size or position the stream cannot hold.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class TMemoryStream {
public:
    static constexpr int MemoryDelta = 8192;

    TMemoryStream() = default;
    virtual ~TMemoryStream();
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;

    int Size() const { return FSize; }
    // Grows or shrinks the block; new bytes are undefined. A position past
    // the new end moves to the end. Raises EStreamError for a negative size
    // or when memory runs out (the stream is then unchanged).
    void SetSize(int ANewSize);
    int Position() const { return FPosition; }
    // Any position from 0 up; past the end it only matters to Write.
    void SetPosition(int APosition);
    int Seek(int AOffset, TSeekOrigin AOrigin);
    // The first byte; null while nothing is allocated.
    char* Memory() { return FMemory; }
    const char* Memory() const { return FMemory; }
    int Capacity() const { return FCapacity; }

    // Copies up to ACount bytes from the position on; returns how many.
    int Read(void* ABuffer, int ACount);
    // Writes ACount bytes at the position, growing the stream; returns
    // ACount.
    int Write(const void* ABuffer, int ACount);
    // Size and position 0, memory released.
    void Clear();

private:
    void SetCapacity(int ANewCapacity);

    char* FMemory = nullptr;
    int FSize = 0;
    int FPosition = 0;
    int FCapacity = 0;
};
