/*
 * Parses network texts into masked addresses and tests source addresses against the list of them.
 * ParseNetwork clears the bits past the prefix once, so the tests mask only the incoming address
 * and compare for equality. The overloads of Allows lead to the sixteen-byte one, which stops at
 * the first network that matches; order in the list does not change the answer.
 */
#include "server/IdSourceFilter.h"

#include <algorithm>

#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

namespace {

uint32_t HostOrder(const TIdInAddr& AAddress)
{
    return (uint32_t(AAddress.b[0]) << 24) | (uint32_t(AAddress.b[1]) << 16) | (uint32_t(AAddress.b[2]) << 8) |
           uint32_t(AAddress.b[3]);
}

// AExample follows the closing quote directly, so any separator must be part of that text.
[[noreturn]] void Invalid(const char* AReason, const std::string& AText, const char* AExample = RSNetworkExample)
{
    throw EIdException(std::string(AReason) + " \"" + AText + "\"" + AExample);
}

TIdNetwork ParseNetwork6(const std::string& AText)
{
    const std::string_view LText(AText);
    // Without a slash this is npos: substr then takes the whole text, and the length stays 128, a
    // single address.
    const size_t LSlash = LText.find('/');
    uint8_t LBytes[16];
    if (!TIdStack::ParseIPv6(LText.substr(0, LSlash), LBytes)) {
        Invalid(RSInvalidNetwork6, AText, RSNetworkExample6);
    }
    int LLength = 128;
    if (LSlash != std::string_view::npos) {
        const std::string_view LPrefix = LText.substr(LSlash + 1);
        LLength = 0;
        // A leading zero is refused unless it is the whole prefix: /0 passes, /064 does not.
        bool LGood = !LPrefix.empty() && LPrefix.size() <= 3 && !(LPrefix.size() > 1 && LPrefix[0] == '0');
        for (char C : LPrefix) {
            LGood = LGood && C >= '0' && C <= '9';
            LLength = LLength * 10 + (C - '0');
        }
        if (!LGood || LLength > 128) {
            Invalid(RSInvalidPrefixLength6, AText, RSNetworkExample6);
        }
    }
    TIdNetwork LNetwork;
    LNetwork.IPv6 = true;
    LNetwork.Length6 = LLength;
    for (int I = 0; I < 16; ++I) {
        // The prefix bits that fall in byte I. For /20 they are 8, 8, 4 and then 0, giving masks
        // FF, FF, F0 and 00.
        const int LBits = std::clamp(LLength - 8 * I, 0, 8);
        const uint8_t LMask = LBits == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - LBits));
        LNetwork.Address6.b[I] = LBytes[I] & LMask;
    }
    return LNetwork;
}

// Relies on Address6 being masked already: a stray bit past Length6 would make the network match
// nothing.
bool Contains(const TIdNetwork& ANetwork, const TIdIPAddress& AAddress)
{
    for (int I = 0; I < 16; ++I) {
        const int LBits = std::clamp(ANetwork.Length6 - 8 * I, 0, 8);
        const uint8_t LMask = LBits == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - LBits));
        if ((AAddress.b[I] & LMask) != ANetwork.Address6.b[I]) {
            return false;
        }
    }
    return true;
}

} // namespace

TIdNetwork TIdSourceFilter::ParseNetwork(const std::string& AText)
{
    if (TIdStack::FamilyOfText(AText) == Id_PF_INET6) {
        return ParseNetwork6(AText);
    }
    const std::string_view LText(AText);
    const size_t LSlash = LText.find('/');
    TIdInAddr LAddress;
    if (!TIdStack::ParsePlainDotted(LText.substr(0, LSlash), LAddress)) {
        Invalid(RSInvalidNetwork, AText);
    }
    int LLength = 32;
    if (LSlash != std::string_view::npos) {
        const std::string_view LPrefix = LText.substr(LSlash + 1);
        LLength = 0;
        bool LGood = !LPrefix.empty() && LPrefix.size() <= 2 && !(LPrefix.size() == 2 && LPrefix[0] == '0');
        for (char C : LPrefix) {
            LGood = LGood && C >= '0' && C <= '9';
            LLength = LLength * 10 + (C - '0');
        }
        if (!LGood || LLength > 32) {
            Invalid(RSInvalidPrefixLength, AText);
        }
    }
    TIdNetwork LNetwork;
    // A shift by 32 is undefined; a prefix of 0 matches everything.
    LNetwork.Mask = LLength == 0 ? 0 : 0xFFFFFFFFu << (32 - LLength);
    LNetwork.Address = HostOrder(LAddress) & LNetwork.Mask;
    return LNetwork;
}

bool TIdSourceFilter::Allows(const TIdInAddr& AAddress) const
{
    if (FNetworks.empty()) {
        return true;
    }
    return Allows(TIdIPAddress::FromV4(AAddress));
}

bool TIdSourceFilter::Allows(const TIdIPAddress& AAddress) const
{
    if (FNetworks.empty()) {
        return true;
    }
    const bool LIPv4 = AAddress.IsV4();
    const uint32_t LAddress = LIPv4 ? HostOrder(AAddress.V4()) : 0;
    for (const TIdNetwork& LNetwork : FNetworks) {
        if (LNetwork.IPv6 ? Contains(LNetwork, AAddress) : LIPv4 && (LAddress & LNetwork.Mask) == LNetwork.Address) {
            return true;
        }
    }
    return false;
}

bool TIdSourceFilter::Allows(std::string_view AAddress) const
{
    if (FNetworks.empty()) {
        return true;
    }
    TIdIPAddress LAddress;
    // Cuts the zone before parsing: fe80::1%eth0 is read as fe80::1.
    return TIdStack::ParseIP(AAddress.substr(0, AAddress.find('%')), LAddress) && Allows(LAddress);
}
