#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/FdTable.h"

namespace {

// Every number of AModel is found with its value, and a few that are not in
// it are not found.
void ExpectSame(TFdTable<int>& ATable, const std::map<int, int>& AModel, int AHighest, const std::string& AStep)
{
    ASSERT_EQ(ATable.Size(), AModel.size()) << AStep;
    for (int Fd = 0; Fd <= AHighest; ++Fd) {
        const auto It = AModel.find(Fd);
        int* Found = ATable.Find(Fd);
        if (It == AModel.end()) {
            ASSERT_EQ(Found, nullptr) << AStep << ": " << Fd << " found after it was removed";
        } else {
            ASSERT_NE(Found, nullptr) << AStep << ": " << Fd << " lost";
            ASSERT_EQ(*Found, It->second) << AStep << ": " << Fd;
        }
    }
}

} // namespace

// Adds and removals in the patterns descriptors come in: runs of numbers as
// connections open, removals from the front, the back and at random as
// they close, through several growths. After every step the table holds
// exactly what a plain map holds; a removal that breaks a run of entries
// that share slots shows up as a number lost.
TEST(FdTable, HoldsExactlyWhatWasAddedAndNotRemoved)
{
    struct TPattern {
        const char* Name;
        int Highest;
        unsigned Seed;
        bool Ordered; // removals in the order of adding, else at random
    };
    const TPattern Patterns[] = {
        {"a run, closed in order", 300, 1, true},
        {"a run, closed at random", 300, 2, false},
        {"few numbers, many turns", 40, 3, false},
        {"many numbers", 3000, 4, false},
    };
    for (const TPattern& Pattern : Patterns) {
        SCOPED_TRACE(Pattern.Name);
        TFdTable<int> Table;
        std::map<int, int> Model;
        std::mt19937 Random(Pattern.Seed);
        std::vector<int> Order;
        for (int Round = 0; Round < 3; ++Round) {
            for (int Fd = 0; Fd <= Pattern.Highest; ++Fd) {
                if (Random() % 3 != 0) {
                    Table.Add(Fd) = Fd * 7 + Round;
                    Model[Fd] = Fd * 7 + Round;
                    Order.push_back(Fd);
                }
            }
            ExpectSame(Table, Model, Pattern.Highest, "after adding, round " + std::to_string(Round));
            if (!Pattern.Ordered) {
                std::shuffle(Order.begin(), Order.end(), Random);
            }
            // Most go, one by one, each checked; the rest stay for the next
            // round's adds to land among them.
            const size_t Removing = Order.size() * 3 / 4;
            for (size_t I = 0; I < Removing; ++I) {
                Table.Remove(Order[I]);
                Model.erase(Order[I]);
                if (Pattern.Highest <= 300 || I % 97 == 0) {
                    ExpectSame(Table, Model, Pattern.Highest, "removing " + std::to_string(Order[I]));
                }
            }
            Order.erase(Order.begin(), Order.begin() + static_cast<long>(Removing));
            ExpectSame(Table, Model, Pattern.Highest, "after removing, round " + std::to_string(Round));
        }
        for (const int Fd : Order) {
            Table.Remove(Fd);
        }
        EXPECT_EQ(Table.Size(), 0u);
        EXPECT_EQ(Table.Find(0), nullptr);
    }
}

// An add of a number that is there already hands back its value, and a
// removal of one that is not there changes nothing.
TEST(FdTable, AddingTwiceKeepsOneEntryAndRemovingANumberNotThereIsHarmless)
{
    TFdTable<int> Table;
    EXPECT_EQ(Table.Find(5), nullptr);
    Table.Remove(5);
    Table.Add(5) = 1;
    Table.Add(5) += 1;
    EXPECT_EQ(Table.Size(), 1u);
    ASSERT_NE(Table.Find(5), nullptr);
    EXPECT_EQ(*Table.Find(5), 2);
    Table.Remove(6);
    EXPECT_EQ(Table.Size(), 1u);
    EXPECT_EQ(Table.Add(7), 0) << "a new entry starts from the value type's default";
}
