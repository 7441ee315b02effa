#include "server/IdSourceFilter.h"

#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

namespace {

uint32_t HostOrder(const TIdInAddr& AAddress)
{
    return (uint32_t(AAddress.b[0]) << 24) | (uint32_t(AAddress.b[1]) << 16) | (uint32_t(AAddress.b[2]) << 8) |
           uint32_t(AAddress.b[3]);
}

[[noreturn]] void Invalid(const char* AReason, const std::string& AText)
{
    throw EIdException(std::string(AReason) + " \"" + AText + "\"" + RSNetworkExample);
}

} // namespace

TIdNetwork TIdSourceFilter::ParseNetwork(const std::string& AText)
{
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
    const uint32_t LAddress = HostOrder(AAddress);
    for (const TIdNetwork& LNetwork : FNetworks) {
        if ((LAddress & LNetwork.Mask) == LNetwork.Address) {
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
    TIdInAddr LAddress;
    return TIdStack::ParsePlainDotted(AAddress, LAddress) && Allows(LAddress);
}
