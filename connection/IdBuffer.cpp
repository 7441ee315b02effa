/*
 * Keeps received bytes in one heap block that grows by reallocation and is given back once the
 * last byte is taken. Appending goes through ReserveTail, and extraction ends in DiscardFront,
 * which slides the remainder down. Pointers into the block last only until a call that grows,
 * shifts or frees it.
 */
#include "connection/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

void TIdBuffer::EnsureRoom(std::size_t ARoom)
{
    if (FRoom >= ARoom) {
        return;
    }
    // Doubling keeps repeated small appends cheap: with 1000 bytes of room, a need of 1001
    // allocates 2000, while a need of 5000 allocates exactly 5000.
    const std::size_t LRoom = std::max(ARoom, FRoom * 2);
    // No fill: a receive writes the spare room before anything reads it.
    auto LData = std::make_unique_for_overwrite<char[]>(LRoom);
    if (FSize > 0) {
        std::memcpy(LData.get(), FData.get(), static_cast<std::size_t>(FSize));
    }
    FData = std::move(LData);
    FRoom = LRoom;
}

void TIdBuffer::SetSize(int ASize)
{
    if (ASize < 0) {
        ASize = 0;
    }
    if (ASize > FSize) {
        EnsureRoom(static_cast<std::size_t>(ASize));
        // The block is not zeroed and shrinking leaves old bytes behind, so 10 shrunk to 4 and
        // regrown to 8 must clear bytes 4 to 7.
        std::memset(FData.get() + FSize, 0, static_cast<std::size_t>(ASize - FSize));
    }
    FSize = ASize;
    FPosition = std::min(FPosition, FSize);
}

void TIdBuffer::SetPosition(int APosition)
{
    FPosition = std::clamp(APosition, 0, FSize);
}

void TIdBuffer::Clear()
{
    FData.reset();
    FRoom = 0;
    FSize = 0;
    FPosition = 0;
}

void TIdBuffer::DiscardFront(int AByteCount)
{
    if (AByteCount > FSize) {
        throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
    }
    if (AByteCount == FSize) {
        // A relay drains the buffer after every receive; without a fill a new
        // block costs little, and an idle connection then holds none.
        Clear();
        return;
    }
    if (AByteCount > 0) {
        // Source and destination can overlap, hence memmove.
        std::memmove(FData.get(), FData.get() + AByteCount, static_cast<std::size_t>(FSize - AByteCount));
        FSize -= AByteCount;
        FPosition = std::min(FPosition, FSize);
    }
}

std::string TIdBuffer::ExtractFront(int AByteCount)
{
    if (AByteCount > FSize) {
        throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
    }
    if (AByteCount <= 0) {
        return std::string();
    }
    // Copied out first, because DiscardFront overwrites or frees these bytes.
    std::string LResult(FData.get(), static_cast<std::size_t>(AByteCount));
    DiscardFront(AByteCount);
    return LResult;
}

void TIdBuffer::Append(const void* ABuffer, int ACount)
{
    if (ACount <= 0) {
        return;
    }
    std::memcpy(ReserveTail(ACount), ABuffer, static_cast<std::size_t>(ACount));
    FSize += ACount;
}

char* TIdBuffer::ReserveTail(int ACount)
{
    // Added as size_t, so the sum cannot overflow int.
    EnsureRoom(static_cast<std::size_t>(FSize) + static_cast<std::size_t>(std::max(ACount, 0)));
    return FData.get() + FSize;
}

void TIdBuffer::CommitTail(int ACount)
{
    if (ACount > 0) {
        // Capped at the spare room: with room 100 and size 90, committing 20 adds 10.
        FSize += std::min(ACount, static_cast<int>(FRoom) - FSize);
    }
}
