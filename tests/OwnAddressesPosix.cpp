/*
 * Walks the interface list of getifaddrs and returns the text of each IPv6 address on an interface
 * that is up, adding "%" and the scope number when it is not zero. If the list cannot be read, the
 * result is empty.
 */
#include "tests/OwnAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<std::string> SystemIPv6Addresses()
{
    std::vector<std::string> LFound;
    ifaddrs* LList = nullptr;
    if (getifaddrs(&LList) != 0) {
        return LFound;
    }
    for (ifaddrs* A = LList; A != nullptr; A = A->ifa_next) {
        // An entry may have no address, so the null test must come before the family is read.
        if (A->ifa_addr == nullptr || A->ifa_addr->sa_family != AF_INET6 || (A->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const auto* LRecord = reinterpret_cast<const sockaddr_in6*>(A->ifa_addr);
        char LText[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &LRecord->sin6_addr, LText, sizeof LText);
        LFound.push_back(std::string(LText) +
                         (LRecord->sin6_scope_id != 0 ? "%" + std::to_string(LRecord->sin6_scope_id) : ""));
    }
    freeifaddrs(LList);
    return LFound;
}
