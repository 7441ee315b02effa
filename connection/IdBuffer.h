// Growable byte buffer of a connection: bytes received and not yet handed
// out, oldest first, always starting at offset 0. Any byte value, zeros
// included. Used by one thread at a time (the connection's owner).
//
// The storage is a block allocated without a fill; the part past Size() is
// spare room that a receive writes into. An emptied buffer frees its block,
// so an idle connection holds no receive block between receives.
#pragma once

#include <cstddef>
#include <memory>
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
    char* Memory() { return FData.get(); }
    const char* Memory() const { return FData.get(); }

    // Size 0, Position 0, storage released.
    void Clear();
    // Removes the first AByteCount bytes; the rest moves to offset 0.
    // Raises EIdNotEnoughDataInBuffer when fewer are buffered. Removing
    // everything releases the storage.
    void DiscardFront(int AByteCount);
    // Returns and removes the first AByteCount bytes (same check as
    // DiscardFront).
    std::string ExtractFront(int AByteCount);

    // Appends ACount bytes at the end; Position is not moved.
    void Append(const void* ABuffer, int ACount);
    // Makes room for ACount more bytes after Size() and returns where they
    // go; CommitTail then adds those that were actually written.
    char* ReserveTail(int ACount);
    void CommitTail(int ACount);

    // Bytes the buffer can hold without allocating (tests and diagnostics).
    int Room() const { return static_cast<int>(FRoom); }

private:
    void EnsureRoom(std::size_t ARoom);

    std::unique_ptr<char[]> FData;  // FRoom bytes, the first FSize in use
    std::size_t FRoom = 0;
    int FSize = 0;
    int FPosition = 0;
};
