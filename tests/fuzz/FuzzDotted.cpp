// The dotted-address routines of the socket stack: IsDottedQuad,
// SockTextToAddr, ParseAddress, ResolveToAddress's two shortcuts
// (LOCALHOST, a dotted address), the resolver's numbers-and-dots forms
// (against the C library's own inet_aton) and the plain dotted form. Name look-ups are replaced by a stand-in,
// so no input ever reaches the system's resolver.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "stack/IdStackPosix.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

class LookupFreeStack : public TIdStackPosix {
public:
    std::string SockHostByName(const std::string& AHostName) override
    {
        ++lookups;
        looked = AHostName;
        return "203.0.113.9";
    }
    int lookups = 0;
    std::string looked;
};

// Three parts cut at full stops, the fourth is what is left.
std::vector<std::string> Parts(const std::string& text, bool fourthStopsAtDot)
{
    std::vector<std::string> parts;
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        size_t dot = rest.find('.');
        if (i == 3 && !fourthStopsAtDot) {
            parts.push_back(rest);
            break;
        }
        parts.push_back(dot == std::string::npos ? rest : rest.substr(0, dot));
        rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    }
    return parts;
}

bool IsLocalhost(const std::string& text)
{
    if (text.size() != 9)
        return false;
    for (size_t i = 0; i < 9; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != "LOCALHOST"[i])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LookupFreeStack stack;
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool dotted = true;
    std::vector<long long> quad;
    for (const std::string& part : Parts(text, false)) {
        long long v = 0;
        dotted = dotted && ReferenceStrToInt(part, &v) && v >= 0 && v <= 255;
        quad.push_back(v);
    }
    FUZZ_CHECK(stack.IsDottedQuad(text) == dotted, text);

    // Four parts, whatever follows ignored; any 32-bit value, low 8 bits kept.
    bool convertible = true;
    uint8_t bytes[4] = {};
    std::vector<std::string> parts = Parts(text, true);
    for (size_t i = 0; i < 4; ++i) {
        long long v = 0;
        convertible = convertible && ReferenceStrToInt(parts[i], &v);
        bytes[i] = static_cast<uint8_t>(v & 0xFF);
    }
    if (dotted)
        FUZZ_CHECK(convertible, text);
    try {
        TIdInAddr addr = stack.SockTextToAddr(text);
        FUZZ_CHECK(convertible, text);
        FUZZ_CHECK(std::memcmp(addr.b, bytes, 4) == 0, text);
        uint32_t packed = stack.ParseAddress(text);
        FUZZ_CHECK(std::memcmp(&packed, bytes, 4) == 0, text);
    } catch (const EConvertError&) {
        FUZZ_CHECK(!convertible, text);
    }

    // The C library's reading, where it cannot differ: it also takes
    // trailing white space, and stops at a zero byte.
    if (text.find_first_of(std::string(" \t\n\v\f\r\0", 7)) == std::string::npos) {
        in_addr system{};
        TIdInAddr ours;
        const bool parsed = TIdStack::ParseNumbersAndDots(text, ours);
        FUZZ_CHECK(parsed == (inet_aton(text.c_str(), &system) != 0), text);
        if (parsed)
            FUZZ_CHECK(std::memcmp(ours.b, &system.s_addr, 4) == 0, text);
    }
    // The plain form reads back as the text it came from.
    TIdInAddr plain;
    if (TIdStack::ParsePlainDotted(text, plain)) {
        FUZZ_CHECK(stack.SockAddrToText(plain) == text, text);
    }

    stack.lookups = 0;
    const std::string resolved = stack.ResolveToAddress(text);
    if (IsLocalhost(text)) {
        FUZZ_CHECK(resolved == "127.0.0.1" && stack.lookups == 0, text);
    } else if (dotted) {
        FUZZ_CHECK(resolved == text && stack.lookups == 0, text);
    } else {
        FUZZ_CHECK(stack.lookups == 1 && stack.looked == text && resolved == "203.0.113.9", text);
    }
    return 0;
}
