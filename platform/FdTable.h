#pragma once

// A map from descriptor number to a small value, for a scheduler's waits:
// only numbers with an entry take room, so that its size follows what is
// in it rather than the highest descriptor of the process. Open
// addressing, so that adding and removing entries needs no heap once it is
// big enough. One thread only.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class TValue>
class TFdTable {
public:
    // AFd's value, added as TValue{} when it had none. Valid until the next
    // Add or Remove.
    TValue& Add(int AFd)
    {
        if ((FUsed + 1) * 4 > FSlots.size() * 3) {
            Grow();
        }
        size_t I = Home(AFd);
        while (FSlots[I].Fd != KFree) {
            if (FSlots[I].Fd == AFd) {
                return FSlots[I].Value;
            }
            I = (I + 1) & Mask();
        }
        FSlots[I] = TSlot{AFd, TValue{}};
        ++FUsed;
        return FSlots[I].Value;
    }

    // Null when AFd has no entry.
    TValue* Find(int AFd)
    {
        const size_t I = Locate(AFd);
        return I == KNone ? nullptr : &FSlots[I].Value;
    }

    void Remove(int AFd)
    {
        size_t Hole = Locate(AFd);
        if (Hole == KNone) {
            return;
        }
        FSlots[Hole].Fd = KFree;
        --FUsed;
        // An entry after the hole that the hole lies between its own slot
        // and itself moves back into it: every search must still end at a
        // free slot only after passing its entry.
        for (size_t I = (Hole + 1) & Mask(); FSlots[I].Fd != KFree; I = (I + 1) & Mask()) {
            const size_t Own = Home(FSlots[I].Fd);
            if (((I - Own) & Mask()) >= ((I - Hole) & Mask())) {
                FSlots[Hole] = FSlots[I];
                FSlots[I].Fd = KFree;
                Hole = I;
            }
        }
    }

    size_t Size() const { return FUsed; }

private:
    static constexpr int KFree = -1;
    static constexpr size_t KNone = SIZE_MAX;

    struct TSlot {
        int Fd = KFree;
        TValue Value{};
    };

    size_t Locate(int AFd) const
    {
        if (FSlots.empty()) {
            return KNone;
        }
        for (size_t I = Home(AFd); FSlots[I].Fd != KFree; I = (I + 1) & Mask()) {
            if (FSlots[I].Fd == AFd) {
                return I;
            }
        }
        return KNone;
    }
    size_t Mask() const { return FSlots.size() - 1; }
    size_t Home(int AFd) const
    {
        // Descriptor numbers come in runs: a multiplicative hash spreads them.
        // The size is a power of two: its trailing zeros are the bits kept.
        return static_cast<size_t>((static_cast<uint64_t>(static_cast<unsigned>(AFd)) * 0x9E3779B97F4A7C15ull) >>
                                   (64 - std::countr_zero(FSlots.size())));
    }
    void Grow()
    {
        std::vector<TSlot> Old(FSlots.empty() ? 16 : FSlots.size() * 2);
        Old.swap(FSlots);
        FUsed = 0;
        for (const TSlot& Slot : Old) {
            if (Slot.Fd != KFree) {
                Add(Slot.Fd) = Slot.Value;
            }
        }
    }

    std::vector<TSlot> FSlots;
    size_t FUsed = 0;
};
