// Growable byte buffer of a connection: bytes received and not yet handed
// out, oldest first, always starting at offset 0. Any byte value, zeros
// included. Used by one thread at a time (the connection's owner).
//
// The storage is a std::string whose initialised length may run ahead of
// Size(): the tail past Size() is spare room that a receive can write into
// without another allocation or a fill, and a take of the whole buffer can
// hand the storage to the caller instead of copying it.
#pragma once

#include <string>

class TIdBuffer {
public:
    TIdBuffer() = default;
    TIdBuffer(const TIdBuffer&) = delete;
    TIdBuffer& operator=(const TIdBuffer&) = delete;

    int Size() const { return FSize; }
    // Growing keeps the bytes and zero-fills the new ones; shrinking keeps the
    // storage. Position stays within the new size.
    void SetSize(int ASize);
    int Position() const { return FPosition; }
    void SetPosition(int APosition);
    char* Memory() { return FData.data(); }
    const char* Memory() const { return FData.data(); }

    // Size 0, Position 0, storage released.
    void Clear();
    // Removes the first AByteCount bytes; the rest moves to offset 0.
    // Raises EIdNotEnoughDataInBuffer when fewer are buffered. Removing
    // everything keeps a block of up to KeepLimit bytes for the next receive.
    void DiscardFront(int AByteCount);
    // Returns and removes the first AByteCount bytes (same check as
    // DiscardFront). Taking everything hands the storage over when it is
    // mostly filled, and otherwise copies and keeps the storage for reuse.
    std::string ExtractFront(int AByteCount);

    // Appends ACount bytes at the end; Position is not moved.
    void Append(const void* ABuffer, int ACount);
    // Makes room for ACount more bytes after Size() and returns where they
    // go; CommitTail then adds those that were actually written.
    char* ReserveTail(int ACount);
    void CommitTail(int ACount);

    // Bytes the buffer can hold without allocating (tests and diagnostics).
    int Room() const { return static_cast<int>(FData.size()); }

    // Largest block kept when the buffer is emptied.
    static constexpr std::size_t KeepLimit = 65536;

private:
    void EnsureRoom(std::size_t ARoom);
    // Size 0, Position 0; the block stays unless it is larger than KeepLimit.
    void Empty();

    std::string FData;  // FData.size() >= FSize; the rest is spare room
    int FSize = 0;
    int FPosition = 0;
};
