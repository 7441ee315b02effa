// Which sources a server accepts connections from: a list of IPv4 and IPv6
// networks, each an address and a prefix length. An empty filter accepts
// every source. A client that arrives as an IPv4-mapped IPv6 address is the
// IPv4 client; an IPv6 network is matched against the sixteen-byte form, so
// ::/0 takes every source and ::ffff:0:0/96 every IPv4 one.
//
// The server asks Allows for every accepted connection on its accepting
// thread, before anything else is done for it: no look-up, no allocation,
// no lock. Set only while the server is inactive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stack/IdStack.h"

struct TIdNetwork {
    // IPv4: host byte order; Address has no bits outside Mask.
    uint32_t Address = 0;
    uint32_t Mask = 0;
    // IPv6 (Address and Mask unused): no bits set past Length6.
    bool IPv6 = false;
    TIdIPAddress Address6;
    int Length6 = 0;
};

class TIdSourceFilter {
public:
    // "a.b.c.d" (one address) or "a.b.c.d/n" with n from 0 to 32, plain
    // decimal only; an IPv6 address, alone or with /n from 0 to 128; bits
    // past the prefix are dropped (192.168.1.7/24 is 192.168.1.0/24). Raises
    // EIdException with a message naming AText.
    static TIdNetwork ParseNetwork(const std::string& AText);

    void Add(const TIdNetwork& ANetwork) { FNetworks.push_back(ANetwork); }
    // Parses and adds; raises as ParseNetwork.
    void Add(const std::string& AText) { Add(ParseNetwork(AText)); }
    void Clear() { FNetworks.clear(); }
    bool Empty() const { return FNetworks.empty(); }
    const std::vector<TIdNetwork>& Networks() const { return FNetworks; }

    bool Allows(const TIdInAddr& AAddress) const;
    bool Allows(const TIdIPAddress& AAddress) const;
    // The peer's address as the stack writes it (either family, an IPv6 zone
    // ignored); any other text is refused, unless the filter is empty.
    bool Allows(std::string_view AAddress) const;

private:
    std::vector<TIdNetwork> FNetworks;
};
