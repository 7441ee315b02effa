/*
 * Loads iphlpapi.dll at run time, asks GetAdaptersAddresses for the adapters and returns the text
 * of each IPv6 unicast address on those that are up. A missing library or function, or a failed
 * call, gives an empty list.
 */
#include "tests/OwnAddresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace {

using TGetAdaptersAddressesProc = ULONG(WINAPI*)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);

// Writes all eight groups without shortening runs of zeros, so ::1 becomes 0:0:0:0:0:0:0:1.
std::string Text(const sockaddr_in6& ARecord)
{
    // By hand: the test links no socket library of its own.
    static const char* const KDigits = "0123456789abcdef";
    std::string LText;
    for (int I = 0; I < 16; I += 2) {
        const unsigned LGroup = (ARecord.sin6_addr.s6_addr[I] << 8) | ARecord.sin6_addr.s6_addr[I + 1];
        std::string LHex;
        for (int LShift = 12; LShift >= 0; LShift -= 4) {
            // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
            if ((LGroup >> LShift) != 0 || LShift == 0) {
                LHex += KDigits[(LGroup >> LShift) & 0xF];
            }
        }
        LText += (I == 0 ? "" : ":") + LHex;
    }
    if (ARecord.sin6_scope_id != 0) {
        LText += "%" + std::to_string(ARecord.sin6_scope_id);
    }
    return LText;
}

} // namespace

std::vector<std::string> SystemIPv6Addresses()
{
    std::vector<std::string> LFound;
    const HMODULE LLibrary = LoadLibraryA("iphlpapi.dll");
    if (LLibrary == nullptr) {
        return LFound;
    }
    auto LGetAdaptersAddresses =
        reinterpret_cast<TGetAdaptersAddressesProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(LLibrary, "GetAdaptersAddresses")));
    // The size is tried once: if 64 KiB are too few, the call fails and the list stays empty.
    ULONG LSize = 64 * 1024;
    std::vector<unsigned char> LBuffer(LSize);
    if (LGetAdaptersAddresses != nullptr &&
        LGetAdaptersAddresses(AF_INET6, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(LBuffer.data()), &LSize) == 0) {
        // The records and the addresses they point to lie inside LBuffer, so they are turned into
        // strings while it exists.
        for (auto* A = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(LBuffer.data()); A != nullptr; A = A->Next) {
            if (A->OperStatus != IfOperStatusUp) {
                continue;
            }
            for (const IP_ADAPTER_UNICAST_ADDRESS* U = A->FirstUnicastAddress; U != nullptr; U = U->Next) {
                if (U->Address.lpSockaddr != nullptr && U->Address.lpSockaddr->sa_family == AF_INET6) {
                    LFound.push_back(Text(*reinterpret_cast<const sockaddr_in6*>(U->Address.lpSockaddr)));
                }
            }
        }
    }
    FreeLibrary(LLibrary);
    return LFound;
}
