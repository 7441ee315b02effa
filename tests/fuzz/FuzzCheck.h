// A failed property in a fuzz target: report it and stop, so that libFuzzer
// keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// The input as a C string literal would write it, so that a failure can be
// copied into a unit test's table as it is.
inline std::string FuzzQuoted(const std::string& input)
{
    std::string out;
    for (unsigned char c : input) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X\"\"", c);
            out += hex;
        }
    }
    return out;
}

#define FUZZ_CHECK(cond, input)                                                                    \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "property failed: %s (%s:%d)\ninput: \"%s\"\n", #cond, __FILE__, \
                         __LINE__, FuzzQuoted(input).c_str());                                    \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// The text-to-integer rule, written apart from the code under test: leading
// spaces; then an optional sign and decimal digits, or without a sign
// hexadecimal digits after $, x, X, 0x or 0X; nothing after the digits; a
// value within a signed 32-bit integer.
inline bool ReferenceStrToInt(const std::string& text, long long* value)
{
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos)
        return false;
    std::string rest = text.substr(i);
    bool negative = false;
    int base = 10;
    std::string digits;
    if (rest[0] == '+' || rest[0] == '-') {
        negative = rest[0] == '-';
        digits = rest.substr(1);
    } else if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X') {
        base = 16;
        digits = rest.substr(1);
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        digits = rest.substr(2);
    } else {
        digits = rest;
    }
    if (digits.empty())
        return false;
    const std::string allowed = base == 10 ? "0123456789" : "0123456789abcdefABCDEF";
    if (digits.find_first_not_of(allowed) != std::string::npos)
        return false;
    // Leading zeros do not count towards the size.
    size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 10)
        return false;
    long long v = std::stoll(significant, nullptr, base);
    if (negative)
        v = -v;
    if (v < -2147483648LL || v > 2147483647LL)
        return false;
    *value = v;
    return true;
}
