/*
 * Turns text into a signed 32-bit integer in one scan from left to right. TryStrToInt does the
 * parsing and reports failure by its result; StrToInt turns that failure into an exception, and
 * StrToIntDef into the caller's default. Nothing is kept between calls.
 */
#include "platform/StrToInt.h"

#include <cstdint>

#include "platform/Exception.h"

int HexDigitValue(char C)
{
    if (C >= '0' && C <= '9') {
        return C - '0';
    }
    if (C >= 'a' && C <= 'f') {
        return C - 'a' + 10;
    }
    if (C >= 'A' && C <= 'F') {
        return C - 'A' + 10;
    }
    return -1;
}

bool TryStrToInt(std::string_view AText, int& AValue)
{
    size_t I = 0;
    const size_t N = AText.size();
    while (I < N && AText[I] == ' ') {
        ++I;
    }
    bool Negative = false;
    int Base = 10;
    if (I < N && (AText[I] == '+' || AText[I] == '-')) {
        Negative = AText[I] == '-';
        ++I;
    } else if (I < N && (AText[I] == '$' || AText[I] == 'x' || AText[I] == 'X')) {
        Base = 16;
        ++I;
    } else if (I + 1 < N && AText[I] == '0' && (AText[I + 1] == 'x' || AText[I + 1] == 'X')) {
        Base = 16;
        I += 2;
    }
    // The magnitude may reach 2^31 only for a negative decimal number.
    const int64_t Limit = Negative ? INT64_C(2147483648) : INT64_C(2147483647);
    const size_t First = I;
    int64_t Magnitude = 0;
    for (; I < N; ++I) {
        int D = HexDigitValue(AText[I]);
        if (D < 0 || D >= Base) {
            return false;
        }
        // The limit is tested after each digit, so the 64-bit value stays below about 16 times
        // 2^31 and cannot overflow, however long the text is.
        Magnitude = Magnitude * Base + D;
        if (Magnitude > Limit) {
            return false;
        }
    }
    // No digit was read: an empty text, a lone sign or a bare "0x" ends here.
    if (I == First) {
        return false;
    }
    AValue = static_cast<int>(Negative ? -Magnitude : Magnitude);
    return true;
}

int StrToInt(std::string_view AText)
{
    int Value = 0;
    if (!TryStrToInt(AText, Value)) {
        throw EConvertError("'" + std::string(AText) + "' is not a valid integer value.");
    }
    return Value;
}

int StrToIntDef(std::string_view AText, int ADefault)
{
    int Value = 0;
    return TryStrToInt(AText, Value) ? Value : ADefault;
}
