// The Windows Sockets library, loaded by name and reached only through a
// process-wide table of entry points resolved by name. Windows only.
//
// The table and the library handle are written only while a stack is being
// made or freed (under a lock) and read by every operation without one.
// Loads are counted: each successful LoadSocketLibrary is paired with one
// UnloadSocketLibrary, and the table is emptied when the last one goes, so
// that no call can reach a library that is no longer there.
#pragma once

// Records (sockaddr_in, fd_set, timeval, hostent, servent, WSADATA) come
// from the toolchain's headers; no function of them is linked.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "stack/IdStackConsts.h"

// The library the program uses.
extern const char* const WinsockLibraryName;

// Slots of the entry-point table, in the order they are resolved.
enum TWinsockEntry {
    weAccept,
    weBind,
    weCloseSocket,
    weConnect,
    weGetPeerName,
    weGetSockName,
    weGetSockOpt,
    weHToNl,
    weHToNs,
    weInetAddr,
    weInetNToA,
    weIoctlSocket,
    weListen,
    weNToHl,
    weNToHs,
    weRecv,
    weRecvFrom,
    weSelect,
    weSend,
    weSendTo,
    weSetSockOpt,
    weShutdown,
    weSocket,
    weGetHostByAddr,
    weGetHostByName,
    weGetProtoByName,
    weGetProtoByNumber,
    weGetServByName,
    weGetServByPort,
    weGetHostName,
    weWSAAsyncSelect,
    weWSARecvEx,
    weWSAAsyncGetHostByAddr,
    weWSAAsyncGetHostByName,
    weWSAAsyncGetProtoByNumber,
    weWSAAsyncGetProtoByName,
    weWSAAsyncGetServByPort,
    weWSAAsyncGetServByName,
    weWSACancelAsyncRequest,
    weWSASetBlockingHook,
    weWSAUnhookBlockingHook,
    weWSAGetLastError,
    weWSASetLastError,
    weWSACancelBlockingCall,
    weWSAIsBlocking,
    weWSAStartup,
    weWSACleanup,
    we__WSAFDIsSet,
    weTransmitFile,
    weAcceptEx,
    weGetAcceptExSockaddrs,
    weEntryCount
};

// The exported name of each slot.
extern const char* const WinsockEntryNames[weEntryCount];

using TWinsockProc = void (*)();

// The slot's address, or nullptr when the library does not export it (or
// no library is loaded). A missing entry point is never called.
TWinsockProc WinsockEntry(TWinsockEntry AEntry);

template <class TProc>
TProc WinsockProc(TWinsockEntry AEntry)
{
    return reinterpret_cast<TProc>(WinsockEntry(AEntry));
}

// Loads WinsockLibraryName and fills the table, or raises
// EIdStackCanNotLoadWinsock.
void LoadSocketLibrary();
// The same for another library; lets tests name one that is missing or
// lacks the entry points. While a library is loaded, naming a different one
// raises too: the table serves one library at a time.
void LoadSocketLibraryNamed(const char* ALibraryName);
// Releases one load; the last release frees the library and empties the
// table. Does nothing when nothing is loaded.
void UnloadSocketLibrary();
// The loaded library, or nullptr.
HMODULE SocketLibraryHandle();

// The look-up of both families lives in the newer library beside it; its
// entry points are resolved by name too, and are nullptr where it is missing
// or lacks them (the stack then keeps to IPv4). Loaded and freed with the
// socket library.
extern const char* const AddressLibraryName;
enum TAddressEntry { aeGetAddrInfo, aeFreeAddrInfo, aeEntryCount };
extern const char* const AddressEntryNames[aeEntryCount];
TWinsockProc AddressEntry(TAddressEntry AEntry);

// The system's interfaces with their addresses, and an interface's index by
// its name, come from its network helper library; resolved by name as well,
// nullptr where it is missing or lacks them. Loaded and freed with the
// socket library.
extern const char* const HelperLibraryName;
enum THelperEntry { heGetAdaptersAddresses, heNameToIndex, heEntryCount };
extern const char* const HelperEntryNames[heEntryCount];
TWinsockProc HelperEntry(THelperEntry AEntry);

// The scope of an IPv6 address record for the zone of a host text (what
// follows its %): none (0) for an empty zone, a positive number as itself,
// else the index of the interface the system knows by that name. False for
// anything else, or for a name where the system has no call to look it up.
bool ZoneToScopeId(const std::string& AZone, unsigned long& AScopeId);

// Copies the list into the set (an absent list leaves the set as it is);
// raises EIdStackSetSizeExceeded for more than 64 sockets.
void FdSetFromList(const TIdSocketList* AList, fd_set& ASet);
// Refills the list from the set, in the set's order; skips an absent list.
void ListFromFdSet(TIdSocketList* AList, const fd_set& ASet);
// The time record for a wait of ATimeout milliseconds; nullptr (no limit)
// for IdTimeoutInfinite.
const timeval* SelectTimeout(int ATimeout, timeval& ARecord);

// Socket values: the library's, narrowed to the stack's 32-bit value (the
// no-socket value stays -1 both ways).
inline SOCKET ToWinsockSocket(TIdStackSocketHandle ASocket)
{
    return static_cast<SOCKET>(static_cast<intptr_t>(ASocket));
}
inline TIdStackSocketHandle FromWinsockSocket(SOCKET ASocket)
{
    return static_cast<TIdStackSocketHandle>(ASocket);
}
