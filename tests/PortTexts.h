// Texts given as a port, in the window's fields or on the command line, and
// the port each stands for (0: not a port number, refused).
#pragma once

#include <string>
#include <vector>

struct TPortText {
    const char* Title;
    std::string Text;
    int Port;
};

inline const std::vector<TPortText>& PortTexts() {
    static const std::vector<TPortText> Texts{
        {"Eighty", "80", 80},
        {"One", "1", 1},
        {"Highest", "65535", 65535},
        {"LeadingZero", "080", 80},
        {"Zero", "0", 0},
        {"JustAboveHighest", "65536", 0},
        {"Above65535", "70000", 0},
        {"Negative", "-5", 0},
        {"Hexadecimal", "0x50", 0},
        {"TrailingLetters", "80abc", 0},
        {"ServiceName", "http", 0},
        {"Empty", "", 0},
        {"Spaces", "   ", 0},
        {"SpaceAround", " 80 ", 0},
        {"Huge", "99999999999999999999", 0},
    };
    return Texts;
}

// Only the texts that are not port numbers.
inline std::vector<TPortText> RefusedPortTexts() {
    std::vector<TPortText> Texts;
    for (const TPortText& Text : PortTexts())
        if (Text.Port == 0) Texts.push_back(Text);
    return Texts;
}
