// The platform's text-to-integer conversion. Thread safe.
// Accepted: leading spaces (spaces only), then either an optional sign and
// decimal digits, or (without a sign) hexadecimal digits after $, x, X, 0x
// or 0X. Nothing may follow the digits; the value must fit a signed 32-bit
// integer.
#pragma once

#include <string>
#include <string_view>

// False (AValue untouched) when the text is not an integer.
bool TryStrToInt(std::string_view AText, int& AValue);
// Raises EConvertError naming the text when it is not an integer.
int StrToInt(std::string_view AText);
int StrToIntDef(std::string_view AText, int ADefault);
// 0..15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char C);
