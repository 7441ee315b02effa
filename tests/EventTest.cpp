// A component's event kept out of line: set, cleared, copied and moved as a
// std::function would be.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/Event.h"

namespace {

using TJoin = std::function<std::string(const std::string&, int)>;

TEST(EventTest, SetCalledAndCleared)
{
    TEvent<TJoin> LEvent;
    EXPECT_FALSE(LEvent);
    LEvent = [](const std::string& AText, int ACount) { return AText + std::to_string(ACount); };
    ASSERT_TRUE(LEvent);
    EXPECT_EQ(LEvent("n", 3), "n3");
    LEvent = nullptr;
    EXPECT_FALSE(LEvent);
    LEvent = [](const std::string&, int) { return std::string("again"); };
    LEvent = TJoin();
    EXPECT_FALSE(LEvent) << "an empty function clears it too";
}

TEST(EventTest, ACopyKeepsItsOwnHandlerAndAMoveTakesIt)
{
    TEvent<TJoin> LFirst;
    LFirst = [](const std::string&, int) { return std::string("first"); };
    TEvent<TJoin> LCopy = LFirst;
    LFirst = [](const std::string&, int) { return std::string("changed"); };
    EXPECT_EQ(LCopy("", 0), "first");
    EXPECT_EQ(LFirst("", 0), "changed");

    // As a handler that wraps the one before it does.
    TEvent<TJoin> LWrapped;
    LWrapped = [LEarlier = std::move(LFirst)](const std::string& AText, int ACount) {
        return "wrapped " + (LEarlier ? LEarlier(AText, ACount) : std::string("none"));
    };
    EXPECT_FALSE(LFirst);
    EXPECT_EQ(LWrapped("", 0), "wrapped changed");
    TEvent<TJoin> LEmpty;
    LCopy = LEmpty;
    EXPECT_FALSE(LCopy);
}

} // namespace
