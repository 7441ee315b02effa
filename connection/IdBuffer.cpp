#include "connection/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

void TIdBuffer::EnsureRoom(std::size_t ARoom)
{
    if (FData.size() >= ARoom) {
        return;
    }
    if (FData.capacity() < ARoom) {
        FData.reserve(std::max(ARoom, FData.capacity() * 2));
    }
    // Initialise the whole block once, so later receives into the spare room
    // need neither an allocation nor a fill.
    FData.resize(FData.capacity());
}

void TIdBuffer::SetSize(int ASize)
{
    if (ASize < 0) {
        ASize = 0;
    }
    if (ASize > FSize) {
        EnsureRoom(static_cast<std::size_t>(ASize));
        std::memset(FData.data() + FSize, 0, static_cast<std::size_t>(ASize - FSize));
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
    std::string().swap(FData);
    FSize = 0;
    FPosition = 0;
}

void TIdBuffer::Empty()
{
    // A relay empties the buffer after every receive; keeping a block of
    // ordinary size saves an allocation and a fill per pass. A block that
    // a burst made large is not kept.
    if (FData.size() > KeepLimit) {
        Clear();
        return;
    }
    FSize = 0;
    FPosition = 0;
}

void TIdBuffer::DiscardFront(int AByteCount)
{
    if (AByteCount > FSize) {
        throw EIdNotEnoughDataInBuffer(RSNotEnoughDataInBuffer);
    }
    if (AByteCount == FSize) {
        Empty();
        return;
    }
    if (AByteCount > 0) {
        std::memmove(FData.data(), FData.data() + AByteCount, static_cast<std::size_t>(FSize - AByteCount));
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
    if (AByteCount < FSize) {
        std::string LResult(FData.data(), static_cast<std::size_t>(AByteCount));
        DiscardFront(AByteCount);
        return LResult;
    }
    // Everything goes. A mostly filled block is handed over as it is (no
    // copy); a smaller remainder is copied out so that the block, already
    // allocated and initialised, serves the next receive. A fresh block costs
    // about as much as copying three quarters of one, hence the threshold.
    std::string LResult;
    if (static_cast<std::size_t>(FSize) * 4 >= FData.size() * 3) {
        FData.resize(static_cast<std::size_t>(FSize));
        LResult = std::move(FData);
        FData = std::string();
    } else {
        LResult.assign(FData.data(), static_cast<std::size_t>(FSize));
    }
    Empty();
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
    EnsureRoom(static_cast<std::size_t>(FSize) + static_cast<std::size_t>(std::max(ACount, 0)));
    return FData.data() + FSize;
}

void TIdBuffer::CommitTail(int ACount)
{
    if (ACount > 0) {
        FSize += std::min(ACount, static_cast<int>(FData.size()) - FSize);
    }
}
