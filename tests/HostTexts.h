// Texts given as the remote host, in the window's field or on the command
// line, and whether a mapping to them may start (false: no look-up can ever
// find them, refused).
#pragma once

#include <string>
#include <vector>

struct THostText {
    const char* Title;
    std::string Text;
    bool Host;
};

inline const std::vector<THostText>& HostTexts() {
    static const std::vector<THostText> Texts{
        {"Dotted", "127.0.0.1", true},
        // The integer conversion of a dotted quad's parts takes spaces before each.
        {"DottedWithLeadingSpace", " 127.0.0.1", true},
        {"ShortIPv4", "127.1", true},
        {"HexadecimalIPv4", "0x7f000001", true},
        {"Name", "db.example", true},
        {"NameWithUnderscoreDashAndRootDot", "_pg-1.db.example.", true},
        {"NameBeyondASCII", "b\xc3\xbc" "cher.example", true},
        {"IPv6", "::1", true},
        {"IPv6InBrackets", "[::1]", true},
        {"IPv4MappedIPv6", "::ffff:127.0.0.1", true},
        {"LinkLocalWithZone", "fe80::1%lo", true},
        {"ZoneNumberInBrackets", "[fe80::1%2]", true},
        {"Empty", "", false},
        {"AddressAndPort", "127.0.0.1:5432", false},
        {"NameAndPort", "db.example:5432", false},
        {"IPv6AndPort", "[::1]:5432", false},
        {"OpenBracketOnly", "[::1", false},
        {"CloseBracketOnly", "::1]", false},
        {"NameInBrackets", "[db.example]", false},
        {"BadIPv6", "1::2::3", false},
        {"EmptyZone", "fe80::1%", false},
        {"ZoneWithSpace", "fe80::1%l o", false},
        {"Url", "http://db.example", false},
        {"UserAndHost", "me@db.example", false},
        {"NameWithPath", "db.example/pg", false},
        {"SpaceInside", "db example", false},
        {"TrailingSpace", "127.0.0.1 ", false},
        {"Tab", "\t", false},
    };
    return Texts;
}

// Only the texts that are refused, the empty one left out (an empty host is
// a missing argument, not a wrong one).
inline std::vector<THostText> RefusedHostTexts() {
    std::vector<THostText> Texts;
    for (const THostText& Text : HostTexts())
        if (!Text.Host && !Text.Text.empty()) Texts.push_back(Text);
    return Texts;
}
