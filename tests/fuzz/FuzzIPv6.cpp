// The IPv6 address texts of the socket stack: ParseIPv6 against the C
// library's inet_pton, the short form IPToText writes against inet_ntop
// (which writes the same except for the mapped and IPv4-compatible
// addresses), and that every written form reads back as the same address.
// The network texts of --allow ride along: a good address is a good network.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/IdSourceFilter.h"
#include "stack/IdException.h"
#include "stack/IdStack.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t ours[16];
    const bool parsed = TIdStack::ParseIPv6(text, ours);
    in6_addr system{};
    // inet_pton reads up to a NUL; a text with one inside is not an address.
    const bool systemParsed =
        text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &system) == 1;
    FUZZ_CHECK(parsed == systemParsed, text);
    if (parsed) {
        FUZZ_CHECK(std::memcmp(ours, &system, 16) == 0, text);
        TIdIPAddress address;
        std::memcpy(address.b, ours, 16);
        const std::string written = TIdStack::IPToText(address);
        TIdIPAddress again;
        FUZZ_CHECK(TIdStack::ParseIP(written, again) && again == address, text);
        static const uint8_t kZero[12] = {};
        const bool embedsIPv4 = address.IsV4() || (std::memcmp(ours, kZero, 12) == 0 && (ours[12] | ours[13]) != 0);
        if (!embedsIPv4) {
            char systemText[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, &system, systemText, sizeof systemText);
            FUZZ_CHECK(written == systemText, text);
        }
        try {
            TIdSourceFilter::ParseNetwork(text);
            TIdSourceFilter::ParseNetwork(text + "/64");
        } catch (const EIdException&) {
            FUZZ_CHECK(false, text);
        }
    }
    return 0;
}
