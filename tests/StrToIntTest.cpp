/*
 * Runs texts through the integer conversions and templates through Format, comparing the value or
 * the error with what is expected. Good texts go to both TryStrToInt and StrToInt, bad ones to
 * TryStrToInt and StrToIntDef, so the variants have to agree on what counts as a number.
 */
#include <gtest/gtest.h>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/StrToInt.h"

TEST(StrToInt, AcceptedTexts)
{
    // The lowest int is written as a difference because 2147483648 alone does not fit an int.
    const struct {
        const char* Text;
        int Value;
    } Cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"   12", 12},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"$7F", 127},
        {"$ff", 255},
        {"x1A", 26},
        {"X1a", 26},
        {"0x7f", 127},
        {"0X7F", 127},
        {"  $10", 16},
        {"$7FFFFFFF", 2147483647},
        {"00000000000000000001", 1},
    };
    for (const auto& Case : Cases) {
        int Value = -99;
        EXPECT_TRUE(TryStrToInt(Case.Text, Value)) << Case.Text;
        EXPECT_EQ(Case.Value, Value) << Case.Text;
        EXPECT_EQ(Case.Value, StrToInt(Case.Text)) << Case.Text;
    }
}

TEST(StrToInt, RejectedTexts)
{
    // Trailing spaces, tabs and a sign before a hex prefix are refused. So is $80000000: it is
    // 2147483648, one above the largest int, and must not wrap to a negative value.
    for (const char* Text : {"", " ", "12 ", "1 2", "\t12", "abc", "12a", "+", "-", "$", "x", "0x", "-$5",
                             "+0x5", "-x5", "$g", "2147483648", "-2147483649", "$80000000", "0xFFFFFFFF",
                             "99999999999", "1.5", "--1", "+-1"}) {
        int Value = -99;
        EXPECT_FALSE(TryStrToInt(Text, Value)) << '"' << Text << '"';
        // A failed conversion must leave the caller's variable as it was.
        EXPECT_EQ(-99, Value) << Text;
        EXPECT_EQ(-7, StrToIntDef(Text, -7)) << Text;
    }
}

TEST(StrToInt, TheErrorNamesTheText)
{
    try {
        StrToInt("12x");
        FAIL() << "no exception";
    } catch (const EConvertError& E) {
        EXPECT_NE(std::string::npos, E.Message().find("'12x'")) << E.Message();
    }
}

TEST(Format, TextsAndIntegers)
{
    EXPECT_EQ("Socket Error # 10061\r\nConnection refused.",
              Format("Socket Error # %d\r\n%s", {10061, "Connection refused."}));
    EXPECT_EQ("wsock32.dll could not be loaded.", Format("%s could not be loaded.", {std::string("wsock32.dll")}));
    EXPECT_EQ("-5 and 100%", Format("%d and 100%%", {-5}));
    EXPECT_EQ("no arguments", Format("no arguments", {}));
    // The explicit length 3 keeps the zero byte; without it the string would end after the a.
    EXPECT_EQ(std::string("a\0b", 3), Format("%s", {std::string("a\0b", 3)}));
    EXPECT_EQ("extra ignored", Format("extra %s", {"ignored", 5}));
}

TEST(Format, MismatchesRaiseConvertError)
{
    EXPECT_THROW(Format("%s", {5}), EConvertError);
    EXPECT_THROW(Format("%d", {"five"}), EConvertError);
    EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
    EXPECT_THROW(Format("%x", {5}), EConvertError);
    EXPECT_THROW(Format("trailing %", {}), EConvertError);
}
