/*
 * Binds the socket library and two optional helper libraries at run time, and converts between the
 * stack's own values and the records the socket calls take. A load fills three tables of addresses
 * by walking the name arrays in step with the slot enums, and callers then fetch an address by
 * slot and cast it to its real type. The tables, handles and load count are process-wide, so a
 * load must come before any look-up, and the last release clears them all.
 */
#include "stack/IdWinsock.h"

#include <mutex>

#include "platform/Format.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

const char* const WinsockLibraryName = "wsock32.dll";

// The position of a name is its slot number, so this order must match TWinsockEntry exactly. A
// swapped pair would still resolve, but calls would go to the wrong function through a mismatched
// type.
const char* const WinsockEntryNames[weEntryCount] = {
    "accept",
    "bind",
    "closesocket",
    "connect",
    "getpeername",
    "getsockname",
    "getsockopt",
    "htonl",
    "htons",
    "inet_addr",
    "inet_ntoa",
    "ioctlsocket",
    "listen",
    "ntohl",
    "ntohs",
    "recv",
    "recvfrom",
    "select",
    "send",
    "sendto",
    "setsockopt",
    "shutdown",
    "socket",
    "gethostbyaddr",
    "gethostbyname",
    "getprotobyname",
    "getprotobynumber",
    "getservbyname",
    "getservbyport",
    "gethostname",
    "WSAAsyncSelect",
    "WSARecvEx",
    "WSAAsyncGetHostByAddr",
    "WSAAsyncGetHostByName",
    "WSAAsyncGetProtoByNumber",
    "WSAAsyncGetProtoByName",
    "WSAAsyncGetServByPort",
    "WSAAsyncGetServByName",
    "WSACancelAsyncRequest",
    "WSASetBlockingHook",
    "WSAUnhookBlockingHook",
    "WSAGetLastError",
    "WSASetLastError",
    "WSACancelBlockingCall",
    "WSAIsBlocking",
    "WSAStartup",
    "WSACleanup",
    "__WSAFDIsSet",
    "TransmitFile",
    "AcceptEx",
    "GetAcceptExSockaddrs",
};

const char* const AddressLibraryName = "ws2_32.dll";

const char* const AddressEntryNames[aeEntryCount] = {
    "getaddrinfo",
    "freeaddrinfo",
};

const char* const HelperLibraryName = "iphlpapi.dll";

const char* const HelperEntryNames[heEntryCount] = {
    "GetAdaptersAddresses",
    "if_nametoindex",
};

namespace {

using TNameToIndexProc = unsigned long(WINAPI*)(const char*);

constexpr size_t KSetSize = 64;
// FdSetFromList and ListFromFdSet index fd_array directly with KSetSize as their bound, so a
// toolchain with another FD_SETSIZE must stop the build here.
static_assert(sizeof(fd_set::fd_array) / sizeof(SOCKET) == KSetSize, "a socket set holds 64 sockets");

std::mutex GLoadLock;
HMODULE GLibrary = nullptr;
int GLoadCount = 0;
TWinsockProc GEntries[weEntryCount] = {};
HMODULE GAddressLibrary = nullptr;
TWinsockProc GAddressEntries[aeEntryCount] = {};
HMODULE GHelperLibrary = nullptr;
TWinsockProc GHelperEntries[heEntryCount] = {};

} // namespace

TWinsockProc WinsockEntry(TWinsockEntry AEntry)
{
    return GEntries[AEntry];
}

TWinsockProc AddressEntry(TAddressEntry AEntry)
{
    return GAddressEntries[AEntry];
}

TWinsockProc HelperEntry(THelperEntry AEntry)
{
    return GHelperEntries[AEntry];
}

// Tries the zone as a number first and as an interface name second: "12" gives scope 12, while "0"
// and "-3" are refused without a name look-up. AScopeId may already hold a refused number, so use
// it only when the result is true.
bool ZoneToScopeId(const std::string& AZone, unsigned long& AScopeId)
{
    AScopeId = 0;
    if (AZone.empty()) {
        return true;
    }
    int LNumber = 0;
    if (TryStrToInt(AZone, LNumber)) {
        AScopeId = static_cast<unsigned long>(LNumber);
        return LNumber > 0;
    }
    auto NameToIndex = reinterpret_cast<TNameToIndexProc>(HelperEntry(heNameToIndex));
    if (NameToIndex == nullptr) {
        return false;
    }
    AScopeId = NameToIndex(AZone.c_str());
    // The system's look-up returns 0 for a name it does not know; real interface indexes start at
    // 1.
    return AScopeId != 0;
}

void LoadSocketLibrary()
{
    LoadSocketLibraryNamed(WinsockLibraryName);
}

void LoadSocketLibraryNamed(const char* ALibraryName)
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    // Done even when the library is already loaded: Windows counts each LoadLibraryA, and each
    // counted release in UnloadSocketLibrary gives one back with FreeLibrary.
    HMODULE Library = LoadLibraryA(ALibraryName);
    if (Library == nullptr) {
        throw EIdStackCanNotLoadWinsock(Format(RSWinsockLoadError, {ALibraryName}));
    }
    if (GLoadCount > 0) {
        // The same module yields the same handle, so comparing handles detects a different
        // library. Its fresh reference is given back before raising, which leaves the current
        // table and count untouched.
        if (Library != GLibrary) {
            FreeLibrary(Library);
            throw EIdStackCanNotLoadWinsock(Format(RSWinsockLoadError, {ALibraryName}));
        }
        ++GLoadCount;
        return;
    }
    GLibrary = Library;
    GLoadCount = 1;
    for (int I = 0; I < weEntryCount; ++I) {
        // FARPROC to the "any function" type; the typed call casts back.
        GEntries[I] = reinterpret_cast<TWinsockProc>(GetProcAddress(Library, WinsockEntryNames[I]));
    }
    // Failing to load this library or the helper library raises nothing; their slots simply stay
    // nullptr, which callers must check for.
    GAddressLibrary = LoadLibraryA(AddressLibraryName);
    if (GAddressLibrary != nullptr) {
        for (int I = 0; I < aeEntryCount; ++I) {
            GAddressEntries[I] =
                reinterpret_cast<TWinsockProc>(GetProcAddress(GAddressLibrary, AddressEntryNames[I]));
        }
    }
    GHelperLibrary = LoadLibraryA(HelperLibraryName);
    if (GHelperLibrary != nullptr) {
        for (int I = 0; I < heEntryCount; ++I) {
            GHelperEntries[I] = reinterpret_cast<TWinsockProc>(GetProcAddress(GHelperLibrary, HelperEntryNames[I]));
        }
    }
}

void UnloadSocketLibrary()
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    if (GLoadCount == 0) {
        return;
    }
    // Kept in a local because GLibrary is cleared on the last release, before the final
    // FreeLibrary. That call runs on every counted release, not just the last.
    HMODULE Library = GLibrary;
    if (--GLoadCount == 0) {
        // Slots are emptied before their library is freed, so the table does not keep addresses
        // into an unmapped module.
        for (TWinsockProc& Entry : GEntries) {
            Entry = nullptr;
        }
        GLibrary = nullptr;
        for (TWinsockProc& Entry : GAddressEntries) {
            Entry = nullptr;
        }
        if (GAddressLibrary != nullptr) {
            FreeLibrary(GAddressLibrary);
            GAddressLibrary = nullptr;
        }
        for (TWinsockProc& Entry : GHelperEntries) {
            Entry = nullptr;
        }
        if (GHelperLibrary != nullptr) {
            FreeLibrary(GHelperLibrary);
            GHelperLibrary = nullptr;
        }
    }
    FreeLibrary(Library);
}

HMODULE SocketLibraryHandle()
{
    std::lock_guard<std::mutex> Guard(GLoadLock);
    // Adds no reference: the handle stays good only while the caller's own load is held.
    return GLibrary;
}

void FdSetFromList(const TIdSocketList* AList, fd_set& ASet)
{
    if (AList == nullptr) {
        return;
    }
    // Checked before anything is written, so the set is unchanged when this raises. Exactly 64
    // sockets still fit.
    if (AList->size() > KSetSize) {
        throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
    }
    ASet.fd_count = static_cast<u_int>(AList->size());
    for (size_t I = 0; I < AList->size(); ++I) {
        ASet.fd_array[I] = ToWinsockSocket((*AList)[I]);
    }
}

void ListFromFdSet(TIdSocketList* AList, const fd_set& ASet)
{
    if (AList == nullptr) {
        return;
    }
    AList->clear();
    // Caps the count at the array's size so that the loop cannot read past fd_array.
    const size_t Count = ASet.fd_count < KSetSize ? ASet.fd_count : KSetSize;
    AList->reserve(Count);
    for (size_t I = 0; I < Count; ++I) {
        AList->push_back(FromWinsockSocket(ASet.fd_array[I]));
    }
}

const timeval* SelectTimeout(int ATimeout, timeval& ARecord)
{
    if (ATimeout == IdTimeoutInfinite) {
        return nullptr;
    }
    // Splits milliseconds into whole seconds and the rest in microseconds: 2500 becomes 2 s and
    // 500000 us. A timeout of 0 gives a zero record, which makes select poll without waiting. The
    // result points at ARecord, so that must outlive the call using it.
    ARecord.tv_sec = ATimeout / 1000;
    ARecord.tv_usec = (ATimeout % 1000) * 1000;
    return &ARecord;
}
