// printf-style formatting of the program's message texts.
// Supports %s (text), %d (integer) and %% (a percent sign); an argument of
// the wrong kind, a missing argument or an unknown conversion raises
// EConvertError. Extra arguments are ignored. Thread safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// One argument of Format: an integer or a text. Texts are viewed, not
// copied; they must outlive the call (temporaries in the call do).
class TFormatArg {
public:
    TFormatArg(int AValue) : FIsText(false), FInt(AValue) {}
    TFormatArg(int64_t AValue) : FIsText(false), FInt(AValue) {}
    TFormatArg(const char* AText) : FIsText(true), FText(AText) {}
    TFormatArg(const std::string& AText) : FIsText(true), FText(AText) {}
    TFormatArg(std::string_view AText) : FIsText(true), FText(AText) {}

    bool IsText() const { return FIsText; }
    int64_t AsInteger() const { return FInt; }
    std::string_view AsText() const { return FText; }

private:
    bool FIsText;
    int64_t FInt = 0;
    std::string_view FText;
};

std::string Format(std::string_view AFormat, std::initializer_list<TFormatArg> AArgs);
