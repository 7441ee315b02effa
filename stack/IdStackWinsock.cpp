/*
 * Carries out each stack operation by asking WinsockProc for the library's entry point at the
 * moment of the call, so a function that the library does not export makes that one operation fail
 * or fall back instead of stopping the program from loading. Handles pass through ToWinsockSocket
 * and FromWinsockSocket on their way to and from the library, and addresses travel as a 16-byte
 * IPv4 or a 28-byte IPv6 record. Plain operations return Id_SOCKET_ERROR and leave the code for
 * SockGetLastError, while host look-ups and the name queries go through CheckSockResult. The
 * constructor has to load the library before it starts it, and the destructor cleans up before it
 * unloads. IPv6 sockets and the newer look-up are used only when SockHasIPv6 says yes.
 */
#include "stack/IdStackWinsock.h"

#include "stack/IdWinsock.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

namespace {

// The library's functions, as Windows Sockets 1.1 declares them.
using TAcceptProc = SOCKET(WINAPI*)(SOCKET, sockaddr*, int*);
using TBindProc = int(WINAPI*)(SOCKET, const sockaddr*, int);
using TCloseSocketProc = int(WINAPI*)(SOCKET);
using TConnectProc = int(WINAPI*)(SOCKET, const sockaddr*, int);
using TGetNameProc = int(WINAPI*)(SOCKET, sockaddr*, int*);
using THToNlProc = u_long(WINAPI*)(u_long);
using THToNsProc = u_short(WINAPI*)(u_short);
using TInetAddrProc = unsigned long(WINAPI*)(const char*);
using TListenProc = int(WINAPI*)(SOCKET, int);
using TRecvProc = int(WINAPI*)(SOCKET, char*, int, int);
using TRecvFromProc = int(WINAPI*)(SOCKET, char*, int, int, sockaddr*, int*);
using TSelectProc = int(WINAPI*)(int, fd_set*, fd_set*, fd_set*, const timeval*);
using TSendProc = int(WINAPI*)(SOCKET, const char*, int, int);
using TSendToProc = int(WINAPI*)(SOCKET, const char*, int, int, const sockaddr*, int);
using TSetSockOptProc = int(WINAPI*)(SOCKET, int, int, const char*, int);
using TShutdownProc = int(WINAPI*)(SOCKET, int);
using TIoctlSocketProc = int(WINAPI*)(SOCKET, long, u_long*);
using TSocketProc = SOCKET(WINAPI*)(int, int, int);
using TGetHostByAddrProc = hostent*(WINAPI*)(const char*, int, int);
using TGetHostByNameProc = hostent*(WINAPI*)(const char*);
using TGetServByNameProc = servent*(WINAPI*)(const char*, const char*);
using TGetServByPortProc = servent*(WINAPI*)(int, const char*);
using TGetHostNameProc = int(WINAPI*)(char*, int);
using TGetLastErrorProc = int(WINAPI*)();
using TSetLastErrorProc = void(WINAPI*)(int);
using TCancelBlockingCallProc = int(WINAPI*)();
using TStartupProc = int(WINAPI*)(WORD, WSADATA*);
using TCleanupProc = int(WINAPI*)();
using TGetSockOptProc = int(WINAPI*)(SOCKET, int, int, char*, int*);

// The newer library's look-up record and calls, laid out as it declares
// them.
struct TAddrInfo {
    int Flags;
    int Family;
    int SockType;
    int Protocol;
    size_t AddrLen;
    char* CanonName;
    // Points to a sockaddr_in or a TRecord6 depending on Family; check Family and AddrLen before
    // casting.
    sockaddr* Addr;
    TAddrInfo* Next;
};
using TGetAddrInfoProc = int(WINAPI*)(const char*, const char*, const TAddrInfo*, TAddrInfo**);
using TFreeAddrInfoProc = void(WINAPI*)(TAddrInfo*);

// The IPv6 address record.
struct TRecord6 {
    u_short Family;
    // In network byte order, so it goes through Swap16 on the way in and on the way out.
    u_short Port;
    u_long FlowInfo;
    uint8_t Address[16];
    // Zero means no zone; Text6 then leaves the "%" part off.
    u_long ScopeId;
};
// This size is what bind and connect are given as the record length, so padding or a changed field
// would break those calls.
static_assert(sizeof(TRecord6) == 28, "the IPv6 address record is 28 bytes");

// Room for a record of either family, as accept and the name calls give it.
union TAnyRecord {
    // The family is the first field of both records, which is why callers can read V6.Family
    // before they know which record the library filled in.
    sockaddr_in V4;
    TRecord6 V6;
    char Room[128];
};

constexpr int KFamily6 = 23;
// The option name with which SockConnectResult asks for a socket's pending error.
constexpr int KSocketError = 0x1007;

constexpr int KRecordLength = sizeof(sockaddr_in);
static_assert(KRecordLength == 16, "the address record is 16 bytes");

// Used when the library has no WSAGetLastError to ask.
thread_local int GBindingError = 0;

// Stores the code both in the thread's own variable and, where possible, in the library's last
// error, so SockGetLastError finds it whichever of the two it reads. The result is
// Id_SOCKET_ERROR, which lets callers write "return Fail(...)".
int Fail(int AErrorCode)
{
    GBindingError = AErrorCode;
    if (auto SetLastError = WinsockProc<TSetLastErrorProc>(weWSASetLastError)) {
        SetLastError(AErrorCode);
    }
    return Id_SOCKET_ERROR;
}

// The library's exclusive use of an address, asked for instead of reuse.
constexpr int KExclusiveAddressUse = ~Id_SO_REUSEADDR;
// With address reuse numbered 4, the complement is -5, and the check ties that to the header's
// constant.
static_assert(KExclusiveAddressUse == SO_EXCLUSIVEADDRUSE, "the library's number for exclusive use");

// Whether a Boolean option's value asks for "on". Any non-zero byte of the
// given length (up to the 32-bit value) counts, so that no form of "on"
// reaches the library as plain address reuse.
bool IsSwitchedOn(const void* AOptVal, int AOptLen)
{
    // A missing or empty value counts as "off", so SockSetSockOpt passes such a call on unchanged.
    if (AOptVal == nullptr || AOptLen <= 0) {
        return false;
    }
    const auto* Bytes = static_cast<const unsigned char*>(AOptVal);
    // Looking at every byte matters: the 32-bit value 0x100 is stored as 0, 1, 0, 0 and is found
    // at the second byte, where a test of the first byte alone would miss it.
    for (int I = 0; I < AOptLen && I < 4; ++I) {
        if (Bytes[I] != 0) {
            return true;
        }
    }
    return false;
}

// An operation whose entry point the library does not export.
int Unresolved()
{
    return Fail(Id_WSAEOPNOTSUPP);
}

// The search for the zero stops at ASize, so a fixed array that is full to its last byte is still
// read within its bounds.
std::string TextUpToZero(const char* AText, size_t ASize)
{
    return std::string(AText, strnlen(AText, ASize));
}

uint16_t Swap16(uint16_t AValue)
{
    // The operands are widened to int, so the cast has to drop the excess: 0x1F90 (port 8080)
    // gives 0x1F901F before the cast and 0x901F after it.
    return static_cast<uint16_t>((AValue >> 8) | (AValue << 8));
}

// Reverses the four bytes, so 0x01020304 becomes 0x04030201.
uint32_t Swap32(uint32_t AValue)
{
    return (AValue >> 24) | ((AValue >> 8) & 0xFF00u) | ((AValue << 8) & 0xFF0000u) | (AValue << 24);
}

// Copies four bytes in memory order, so an address in network order keeps that order. AAddress
// must point to at least four readable bytes; it needs no alignment, which suits the raw pointers
// of a host entry.
TIdInAddr BytesOf(const void* AAddress)
{
    TIdInAddr Result;
    std::memcpy(Result.b, AAddress, 4);
    return Result;
}

TIdInAddr BytesOf(const sockaddr_in& ARecord)
{
    return BytesOf(&ARecord.sin_addr);
}

// An IPv6 record for AIP (IPv6 text, a numeric zone allowed, or IPv4, which
// is mapped; empty for any): false when the text is neither.
bool FillRecord6(TRecord6& ARecord, const std::string& AIP, int APort)
{
    std::memset(&ARecord, 0, sizeof(ARecord));
    ARecord.Family = KFamily6;
    // Only the low 16 bits of the port are used, so 65616 becomes 80.
    ARecord.Port = Swap16(static_cast<uint16_t>(APort & 0xFFFF));
    // The cleared record already holds the all-zero "any" address and no zone.
    if (AIP.empty()) {
        return true;
    }
    std::string LAddress;
    std::string LZone;
    TIdStack::SplitHost(AIP, LAddress, LZone);
    TIdIPAddress LParsed;
    if (!TIdStack::ParseIP(LAddress, LParsed)) {
        return false;
    }
    std::memcpy(ARecord.Address, LParsed.b, 16);
    int LIndex = 0;
    if (!LZone.empty()) {
        // The zone must be a positive number: "fe80::1%4" sets ScopeId to 4, while an interface
        // name or a zero is refused. The record is partly filled by then, so callers must not use
        // it after false.
        if (!TryStrToInt(LZone, LIndex) || LIndex <= 0) {
            return false;
        }
        ARecord.ScopeId = static_cast<u_long>(LIndex);
    }
    return true;
}

// The text of an IPv6 record: a mapped address as IPv4, a scoped one with
// its zone number.
std::string Text6(const TRecord6& ARecord)
{
    TIdIPAddress LAddress;
    std::memcpy(LAddress.b, ARecord.Address, 16);
    std::string LText = TIdStack::IPToText(LAddress);
    // The zone is appended in the form FillRecord6 reads back, such as "fe80::1%4". A mapped
    // address has become plain IPv4 text, where a zone would have no meaning.
    if (ARecord.ScopeId != 0 && !LAddress.IsV4()) {
        LText += "%" + std::to_string(ARecord.ScopeId);
    }
    return LText;
}

} // namespace

// Copies everything it needs out of AData, so the start-up record can go out of scope afterwards.
TIdStackVersionWinsock::TIdStackVersionWinsock(const WSAData& AData)
{
    MaxDatagramSize = AData.iMaxUdpDg;
    MaxSocketCount = AData.iMaxSockets;
    HighestVersion = AData.wHighVersion;
    UsedVersion = AData.wVersion;
    ImplDescription = TextUpToZero(AData.szDescription, sizeof(AData.szDescription));
    ImplStatus = TextUpToZero(AData.szSystemStatus, sizeof(AData.szSystemStatus));
    StackTitle = RSWSockStack;
}

// Asks for version 1.1: the low byte is the major number and the high byte the minor one.
TIdStackWinsock::TIdStackWinsock() : TIdStackWinsock(WinsockLibraryName, 0x0101) {}

// Loads the library, starts it and keeps its description. The destructor does not run for a
// constructor that throws, so each failure after the load has to undo by hand what has succeeded
// so far.
TIdStackWinsock::TIdStackWinsock(const char* ALibraryName, uint16_t AVersion)
{
    LoadSocketLibraryNamed(ALibraryName);
    WSADATA Data;
    std::memset(&Data, 0, sizeof(Data));
    auto Startup = WinsockProc<TStartupProc>(weWSAStartup);
    if (Startup == nullptr || Startup(AVersion, &Data) != 0) {
        // Not started: nothing to clean up but the load.
        UnloadSocketLibrary();
        throw EIdStackInitializationFailed(RSWinsockInitializationError);
    }
    try {
        StackVersion = std::make_unique<TIdStackVersionWinsock>(Data);
    } catch (...) {
        // Start-up has succeeded at this point, so it must be matched by a cleanup, and that has
        // to happen while the library is still loaded.
        if (auto Cleanup = WinsockProc<TCleanupProc>(weWSACleanup)) {
            Cleanup();
        }
        UnloadSocketLibrary();
        throw;
    }
}

// Cancelling and cleaning up are both calls into the library, so they must come before the unload.
TIdStackWinsock::~TIdStackWinsock()
{
    if (auto Cancel = WinsockProc<TCancelBlockingCallProc>(weWSACancelBlockingCall)) {
        Cancel();
    }
    if (auto Cleanup = WinsockProc<TCleanupProc>(weWSACleanup)) {
        Cleanup();
    }
    UnloadSocketLibrary();
    StackVersion.reset();
}

// Refills the shared list with the IPv4 addresses of this host's name. LocalAddressList must
// already exist; SockLocalAddresses creates it before calling here. The list is cleared first, so
// a failed look-up leaves it empty and not out of date.
void TIdStackWinsock::SockFillLocalAddresses()
{
    LocalAddressList->clear();
    const std::string Name = SockLocalHostName();
    auto GetHostByName = WinsockProc<TGetHostByNameProc>(weGetHostByName);
    hostent* Entry = GetHostByName != nullptr ? GetHostByName(Name.c_str()) : nullptr;
    if (Entry == nullptr) {
        // Without the entry point no library call has set an error, so one is recorded here before
        // CheckSockResult is told of the failure.
        if (GetHostByName == nullptr) {
            Unresolved();
        }
        CheckSockResult(Id_SOCKET_ERROR);
        return;
    }
    // The array ends with a null pointer, and each entry is four raw bytes in network order, as
    // BytesOf expects.
    for (char** Address = Entry->h_addr_list; Address != nullptr && *Address != nullptr; ++Address) {
        LocalAddressList->push_back(SockAddrToText(BytesOf(*Address)));
    }
}

// Looks the addresses up anew on each call and gives the first one; an empty list raises
// EListError.
std::string TIdStackWinsock::SockLocalAddress()
{
    const std::vector<std::string>& List = SockLocalAddresses();
    if (List.empty()) {
        throw EListError("List index out of bounds (0)");
    }
    return List[0];
}

// The reference is to the stack's own list, which the next call clears and fills again; copy it to
// keep the values.
const std::vector<std::string>& TIdStackWinsock::SockLocalAddresses()
{
    if (!LocalAddressList) {
        LocalAddressList = std::make_unique<std::vector<std::string>>();
    }
    SockFillLocalAddresses();
    return *LocalAddressList;
}

TIdStackSocketHandle TIdStackWinsock::SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort)
{
    TAnyRecord Record;
    std::memset(&Record, 0, sizeof(Record));
    // Holds the room available on the way in and the size of the record written on the way out.
    int Length = sizeof(Record);
    auto Accept = WinsockProc<TAcceptProc>(weAccept);
    TIdStackSocketHandle Result = Accept != nullptr
                                      ? FromWinsockSocket(Accept(ToWinsockSocket(ASocket),
                                                                 reinterpret_cast<sockaddr*>(&Record), &Length))
                                      : Unresolved();
    // When the accept entry point is missing, the record is still all zeros, so the IPv4 path
    // below yields a zero address and port 0. Test the result before using AIP or APort.
    if (Record.V6.Family == KFamily6) {
        AIP = Text6(Record.V6);
        APort = Swap16(Record.V6.Port);
        return Result;
    }
    AIP = SockAddrToText(BytesOf(Record.V4));
    APort = SockNToHs(Record.V4.sin_port);
    return Result;
}

int TIdStackWinsock::SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort)
{
    if (AFamily == Id_PF_INET6) {
        TRecord6 Record6;
        auto Bind = WinsockProc<TBindProc>(weBind);
        if (Bind == nullptr) {
            return Unresolved();
        }
        // Text that is not an address fails here with Id_WSAEINVAL, and the library is not called.
        if (!FillRecord6(Record6, AIP, APort)) {
            return Fail(Id_WSAEINVAL);
        }
        return Bind(ToWinsockSocket(ASocket), reinterpret_cast<const sockaddr*>(&Record6), sizeof(Record6));
    }
    sockaddr_in Record;
    std::memset(&Record, 0, sizeof(Record));
    Record.sin_family = static_cast<u_short>(AFamily & 0xFFFF);
    // The mask keeps the low 16 bits, so 70000 would become 4464.
    Record.sin_port = SockHToNs(static_cast<uint16_t>(APort & 0xFFFF));
    // Empty text binds to every local IPv4 address. The value from ParseAddress is stored without
    // a swap, unlike the port.
    Record.sin_addr.s_addr = AIP.empty() ? 0 : ParseAddress(AIP);
    auto Bind = WinsockProc<TBindProc>(weBind);
    if (Bind == nullptr) {
        return Unresolved();
    }
    return Bind(ToWinsockSocket(ASocket), reinterpret_cast<const sockaddr*>(&Record), KRecordLength);
}

int TIdStackWinsock::SockCloseSocket(TIdStackSocketHandle ASocket)
{
    auto Close = WinsockProc<TCloseSocketProc>(weCloseSocket);
    return Close != nullptr ? Close(ToWinsockSocket(ASocket)) : Unresolved();
}

// On a non-blocking socket the library returns an error while the connection is still being made;
// wait with SockSelect and then read the outcome with SockConnectResult.
int TIdStackWinsock::SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort)
{
    if (AFamily == Id_PF_INET6) {
        TRecord6 Record6;
        auto Connect = WinsockProc<TConnectProc>(weConnect);
        if (Connect == nullptr) {
            return Unresolved();
        }
        if (!FillRecord6(Record6, AIP, APort)) {
            return Fail(Id_WSAEINVAL);
        }
        return Connect(ToWinsockSocket(ASocket), reinterpret_cast<const sockaddr*>(&Record6), sizeof(Record6));
    }
    sockaddr_in Record;
    std::memset(&Record, 0, sizeof(Record));
    Record.sin_family = static_cast<u_short>(AFamily & 0xFFFF);
    Record.sin_port = SockHToNs(static_cast<uint16_t>(APort & 0xFFFF));
    // Empty text has no special case here as it does in SockBind; it goes to ParseAddress like any
    // other text.
    Record.sin_addr.s_addr = ParseAddress(AIP);
    auto Connect = WinsockProc<TConnectProc>(weConnect);
    if (Connect == nullptr) {
        return Unresolved();
    }
    return Connect(ToWinsockSocket(ASocket), reinterpret_cast<const sockaddr*>(&Record), KRecordLength);
}

// Gives only the first IPv4 address of the host; SockHostByNameAll gives the whole list. The steps
// below rely on CheckSockResult raising, since they go on to use the pointers just tested.
std::string TIdStackWinsock::SockHostByName(const std::string& AHostName)
{
    auto GetHostByName = WinsockProc<TGetHostByNameProc>(weGetHostByName);
    if (GetHostByName == nullptr) {
        CheckSockResult(Unresolved());
    }
    // The entry is the calling thread's own; copy from it at once.
    hostent* Entry = GetHostByName(AHostName.c_str());
    if (Entry == nullptr) {
        CheckSockResult(Id_SOCKET_ERROR);
    }
    // The look-up itself succeeded, so the library has no error to report and Fail supplies
    // Id_WSANO_DATA.
    if (Entry->h_addr_list == nullptr || Entry->h_addr_list[0] == nullptr) {
        CheckSockResult(Fail(Id_WSANO_DATA));
    }
    return SockAddrToText(BytesOf(Entry->h_addr_list[0]));
}

// Gives the host's IPv4 and IPv6 addresses in the library's order without repeats. The list
// belongs to the library and must be released by its own function, so both entry points have to be
// present; otherwise the inherited look-up answers.
std::vector<std::string> TIdStackWinsock::SockHostByNameAll(const std::string& AHostName)
{
    auto GetAddrInfo = reinterpret_cast<TGetAddrInfoProc>(AddressEntry(aeGetAddrInfo));
    auto FreeAddrInfo = reinterpret_cast<TFreeAddrInfoProc>(AddressEntry(aeFreeAddrInfo));
    if (GetAddrInfo == nullptr || FreeAddrInfo == nullptr || !SockHasIPv6()) {
        return TIdStack::SockHostByNameAll(AHostName);
    }
    TAddrInfo Hints;
    std::memset(&Hints, 0, sizeof(Hints));
    // A zero family asks for both kinds of address. Naming one socket type keeps the library from
    // listing each address once per type.
    Hints.SockType = Id_SOCK_STREAM;
    TAddrInfo* Found = nullptr;
    const int Result = GetAddrInfo(AHostName.c_str(), nullptr, &Hints, &Found);
    // A non-zero result is itself the error code, so it goes to Fail directly; success without a
    // list is reported as Id_WSANO_DATA.
    if (Result != 0 || Found == nullptr) {
        CheckSockResult(Fail(Result != 0 ? Result : Id_WSANO_DATA));
    }
    std::vector<std::string> Texts;
    try {
        for (TAddrInfo* A = Found; A != nullptr; A = A->Next) {
            std::string Text;
            // The length is checked before the cast, so a short record is never read past its end.
            if (A->Family == Id_PF_INET && A->AddrLen >= sizeof(sockaddr_in)) {
                Text = SockAddrToText(BytesOf(*reinterpret_cast<const sockaddr_in*>(A->Addr)));
            } else if (A->Family == KFamily6 && A->AddrLen >= sizeof(TRecord6)) {
                Text = Text6(*reinterpret_cast<const TRecord6*>(A->Addr));
            } else {
                continue;
            }
            // Compares texts and not records, so a mapped IPv6 address and the same plain IPv4
            // address count as one. The first occurrence keeps its place.
            if (std::find(Texts.begin(), Texts.end(), Text) == Texts.end()) {
                Texts.push_back(Text);
            }
        }
    } catch (...) {
        // Building or storing a text can throw, and the library's list would otherwise leak.
        FreeAddrInfo(Found);
        throw;
    }
    FreeAddrInfo(Found);
    return Texts;
}

// Answers from FHasIPv6, where a negative value means not yet probed, 0 means no and 1 means yes.
// Threads that arrive together may each probe, and each stores what it found. A "no" is kept as
// well, so later calls do not try again.
bool TIdStackWinsock::SockHasIPv6()
{
    int Known = FHasIPv6.load();
    if (Known < 0) {
        auto Socket = WinsockProc<TSocketProc>(weSocket);
        auto Close = WinsockProc<TCloseSocketProc>(weCloseSocket);
        Known = 0;
        // Both look-up functions are required too, so a "yes" also means that SockHostByNameAll
        // can resolve IPv6 names.
        if (AddressEntry(aeGetAddrInfo) != nullptr && AddressEntry(aeFreeAddrInfo) != nullptr && Socket != nullptr &&
            Close != nullptr) {
            // Opening a real socket is the test, because exported functions do not show that the
            // system has IPv6 enabled.
            const SOCKET Probe = Socket(KFamily6, Id_SOCK_STREAM, Id_IPPROTO_IP);
            if (Probe != INVALID_SOCKET) {
                Close(Probe);
                Known = 1;
            }
        }
        FHasIPv6.store(Known);
    }
    return Known == 1;
}

// Reads the outcome of a connection attempt from the socket's pending error. If the query itself
// fails, the library already holds the error; otherwise a non-zero pending error goes through Fail
// so that SockGetLastError returns it. Reading the pending error clears it, so ask once per
// attempt and keep the answer.
int TIdStackWinsock::SockConnectResult(TIdStackSocketHandle ASocket)
{
    auto GetSockOpt = WinsockProc<TGetSockOptProc>(weGetSockOpt);
    if (GetSockOpt == nullptr) {
        return Unresolved();
    }
    int Error = 0;
    int Length = sizeof(Error);
    if (GetSockOpt(ToWinsockSocket(ASocket), Id_SOL_SOCKET, KSocketError, reinterpret_cast<char*>(&Error), &Length) !=
        0) {
        return Id_SOCKET_ERROR;
    }
    return Error == 0 ? 0 : Fail(Error);
}

std::string TIdStackWinsock::SockLocalHostName()
{
    char Buffer[250];
    std::memset(Buffer, 0, sizeof(Buffer));
    auto GetHostName = WinsockProc<TGetHostNameProc>(weGetHostName);
    // On failure the buffer's content is not defined: give no name.
    if (GetHostName == nullptr || GetHostName(Buffer, sizeof(Buffer)) != 0) {
        return std::string();
    }
    return TextUpToZero(Buffer, sizeof(Buffer));
}

std::string TIdStackWinsock::SockHostByAddress(const std::string& AAddress)
{
    auto InetAddr = WinsockProc<TInetAddrProc>(weInetAddr);
    auto GetHostByAddr = WinsockProc<TGetHostByAddrProc>(weGetHostByAddr);
    if (InetAddr == nullptr || GetHostByAddr == nullptr) {
        CheckSockResult(Unresolved());
    }
    // The address comes back in network order, so its four bytes go to the look-up as they are.
    // This look-up handles IPv4 only.
    const uint32_t Address = static_cast<uint32_t>(InetAddr(AAddress.c_str()));
    hostent* Entry = GetHostByAddr(reinterpret_cast<const char*>(&Address), 4, Id_PF_INET);
    if (Entry == nullptr) {
        CheckSockResult(Id_SOCKET_ERROR);
    }
    return Entry->h_name != nullptr ? Entry->h_name : "";
}

// Tries the text as a service name first and as a number second: "http" is found with its port
// stored as 0x5000, which swaps to 80, while "8080" is normally no service name and is converted
// by StrToInt. Text that is neither raises EIdInvalidServiceName.
int TIdStackWinsock::SockServiceToPort(const std::string& AServiceName)
{
    auto GetServByName = WinsockProc<TGetServByNameProc>(weGetServByName);
    // The null protocol matches an entry of any protocol.
    servent* Entry = GetServByName != nullptr ? GetServByName(AServiceName.c_str(), nullptr) : nullptr;
    if (Entry != nullptr) {
        return SockNToHs(static_cast<uint16_t>(Entry->s_port));
    }
    try {
        return StrToInt(AServiceName);
    } catch (const EConvertError&) {
        throw EIdInvalidServiceName(Format(RSInvalidServiceName, {AServiceName}));
    }
}

std::vector<std::string> TIdStackWinsock::SockPortToServices(int APort)
{
    std::vector<std::string> Names;
    auto GetServByPort = WinsockProc<TGetServByPortProc>(weGetServByPort);
    servent* Entry =
        GetServByPort != nullptr ? GetServByPort(SockHToNs(static_cast<uint16_t>(APort & 0xFFFF)), nullptr) : nullptr;
    // An unknown port, like a missing entry point, gives an empty list and no error.
    if (Entry == nullptr) {
        return Names;
    }
    // Copied at once: the entry is overwritten by the thread's next look-up.
    Names.emplace_back(Entry->s_name != nullptr ? Entry->s_name : "");
    // The official name comes first and its aliases follow, up to the null pointer.
    for (char** Alias = Entry->s_aliases; Alias != nullptr && *Alias != nullptr; ++Alias) {
        Names.emplace_back(*Alias);
    }
    return Names;
}

uint16_t TIdStackWinsock::SockHToNs(uint16_t AHostShort)
{
    auto HToNs = WinsockProc<THToNsProc>(weHToNs);
    // A conversion has no way to report failure, so a missing entry point is replaced by the local
    // swap and not by Unresolved.
    return HToNs != nullptr ? HToNs(AHostShort) : Swap16(AHostShort);
}

int TIdStackWinsock::SockListen(TIdStackSocketHandle ASocket, int ABacklog)
{
    auto Listen = WinsockProc<TListenProc>(weListen);
    return Listen != nullptr ? Listen(ToWinsockSocket(ASocket), ABacklog) : Unresolved();
}

uint16_t TIdStackWinsock::SockNToHs(uint16_t ANetShort)
{
    // Both directions have the same signature and the same effect, so the type for host-to-network
    // serves here too.
    auto NToHs = WinsockProc<THToNsProc>(weNToHs);
    return NToHs != nullptr ? NToHs(ANetShort) : Swap16(ANetShort);
}

uint32_t TIdStackWinsock::SockHToNl(uint32_t AHostLong)
{
    auto HToNl = WinsockProc<THToNlProc>(weHToNl);
    return HToNl != nullptr ? static_cast<uint32_t>(HToNl(AHostLong)) : Swap32(AHostLong);
}

uint32_t TIdStackWinsock::SockNToHl(uint32_t ANetLong)
{
    auto NToHl = WinsockProc<THToNlProc>(weNToHl);
    return NToHl != nullptr ? static_cast<uint32_t>(NToHl(ANetLong)) : Swap32(ANetLong);
}

// Passes the library's count through: 0 on a stream means that the peer has closed its side, and
// it is not an error.
int TIdStackWinsock::SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags)
{
    auto Recv = WinsockProc<TRecvProc>(weRecv);
    return Recv != nullptr ? Recv(ToWinsockSocket(ASocket), static_cast<char*>(ABuffer), ABufferLength, AFlags)
                           : Unresolved();
}

int TIdStackWinsock::SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                                  std::string& AIP, int& APort)
{
    sockaddr_in Record;
    std::memset(&Record, 0, sizeof(Record));
    // The sender's record has room for an IPv4 address only.
    int Length = KRecordLength;
    auto RecvFrom = WinsockProc<TRecvFromProc>(weRecvFrom);
    int Result = RecvFrom != nullptr ? RecvFrom(ToWinsockSocket(ASocket), static_cast<char*>(ABuffer), ALength,
                                                AFlags, reinterpret_cast<sockaddr*>(&Record), &Length)
                                     : Unresolved();
    // Written whatever the result, so a caller must test the result before trusting the sender's
    // address.
    AIP = SockAddrToText(BytesOf(Record));
    APort = SockNToHs(Record.sin_port);
    return Result;
}

// Turns the three lists into sets, lets the library reduce them to the sockets that are ready, and
// writes the sets back. The caller's lists are thus both input and output and must be refilled
// before the next wait. The two early failures return before any list is changed.
int TIdStackWinsock::SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                                int ATimeout)
{
    fd_set Read;
    fd_set Write;
    fd_set Except;
    std::memset(&Read, 0, sizeof(Read));
    std::memset(&Write, 0, sizeof(Write));
    std::memset(&Except, 0, sizeof(Except));
    // All three first: a list that is too long raises before any changes.
    FdSetFromList(AReadList, Read);
    FdSetFromList(AWriteList, Write);
    FdSetFromList(AExceptList, Except);
    // A negative time record is refused by the library; fail the same way
    // without asking it, whatever the library would make of it.
    if (ATimeout < 0 && ATimeout != IdTimeoutInfinite) {
        return Fail(Id_WSAEINVAL);
    }
    auto Select = WinsockProc<TSelectProc>(weSelect);
    if (Select == nullptr) {
        return Unresolved();
    }
    timeval Time;
    // Windows Sockets ignores the first argument. Time is passed in for SelectTimeout to use and
    // has to stay alive until Select returns.
    int Result = Select(0, &Read, &Write, &Except, SelectTimeout(ATimeout, Time));
    ListFromFdSet(AReadList, Read);
    ListFromFdSet(AWriteList, Write);
    ListFromFdSet(AExceptList, Except);
    return Result;
}

// The count returned can be smaller than ABufferLength on a non-blocking socket; the caller has to
// send the rest.
int TIdStackWinsock::SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags)
{
    auto Send = WinsockProc<TSendProc>(weSend);
    return Send != nullptr
               ? Send(ToWinsockSocket(ASocket), static_cast<const char*>(ABuffer), ABufferLength, AFlags)
               : Unresolved();
}

int TIdStackWinsock::SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                                const std::string& AIP, int APort)
{
    sockaddr_in Record;
    std::memset(&Record, 0, sizeof(Record));
    // The destination is always an IPv4 record, whatever family the socket has.
    Record.sin_family = Id_PF_INET;
    Record.sin_addr.s_addr = ParseAddress(AIP);
    Record.sin_port = SockHToNs(static_cast<uint16_t>(APort & 0xFFFF));
    auto SendTo = WinsockProc<TSendToProc>(weSendTo);
    if (SendTo == nullptr) {
        return Unresolved();
    }
    return SendTo(ToWinsockSocket(ASocket), static_cast<const char*>(ABuffer), ABufferLength, AFlags,
                  reinterpret_cast<const sockaddr*>(&Record), KRecordLength);
}

int TIdStackWinsock::SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                                    int AOptLen)
{
    auto SetSockOpt = WinsockProc<TSetSockOptProc>(weSetSockOpt);
    if (SetSockOpt == nullptr) {
        return Unresolved();
    }
    // Address reuse on Windows lets a socket bind over a port that another
    // program listens on: a server start on a port in use would succeed and
    // share the port. Exclusive use still lets a server come back over its
    // own closed connections, and makes a busy port fail with 10048.
    if (ALevel == Id_SOL_SOCKET && AOptName == Id_SO_REUSEADDR && IsSwitchedOn(AOptVal, AOptLen)) {
        AOptName = KExclusiveAddressUse;
    }
    // Switching reuse off, and every other option, reaches the library as the caller gave it. For
    // exclusive use only the option's name changes, not the value.
    return SetSockOpt(ToWinsockSocket(ASocket), ALevel, AOptName, static_cast<const char*>(AOptVal), AOptLen);
}

TIdStackSocketHandle TIdStackWinsock::SockCreateSocket(int AFamily, int AStruct, int AProtocol)
{
    // Refuses IPv6 before asking the library, so the error is the same whatever part of the
    // support is missing. SockHasIPv6 opens its probe through the library directly, so the two
    // methods do not call each other in a loop.
    if (AFamily == Id_PF_INET6 && !SockHasIPv6()) {
        return Fail(Id_WSAEAFNOSUPPORT);
    }
    auto Socket = WinsockProc<TSocketProc>(weSocket);
    return Socket != nullptr ? FromWinsockSocket(Socket(AFamily, AStruct, AProtocol)) : Unresolved();
}

int TIdStackWinsock::SockShutdown(TIdStackSocketHandle ASocket, int AHow)
{
    auto Shutdown = WinsockProc<TShutdownProc>(weShutdown);
    return Shutdown != nullptr ? Shutdown(ToWinsockSocket(ASocket), AHow) : Unresolved();
}

int TIdStackWinsock::SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking)
{
    auto IoctlSocket = WinsockProc<TIoctlSocketProc>(weIoctlSocket);
    if (IoctlSocket == nullptr) {
        return Unresolved();
    }
    // The library takes the switch by address: non-zero makes calls on the socket return at once
    // instead of waiting.
    u_long Argument = ANonBlocking ? 1 : 0;
    return IoctlSocket(ToWinsockSocket(ASocket), static_cast<long>(FIONBIO), &Argument);
}

// The last error belongs to the calling thread, so read it on the thread that failed and before
// its next socket call. The fallback variable knows only the errors that went through Fail.
int TIdStackWinsock::SockGetLastError()
{
    auto GetLastError = WinsockProc<TGetLastErrorProc>(weWSAGetLastError);
    return GetLastError != nullptr ? GetLastError() : GBindingError;
}

void TIdStackWinsock::SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort)
{
    TAnyRecord Record;
    std::memset(&Record, 0, sizeof(Record));
    int Length = sizeof(Record);
    auto GetPeerName = WinsockProc<TGetNameProc>(weGetPeerName);
    // Checked before anything is assigned, so when this raises, the caller's three variables keep
    // their values.
    CheckSockResult(GetPeerName != nullptr
                        ? GetPeerName(ToWinsockSocket(ASocket), reinterpret_cast<sockaddr*>(&Record), &Length)
                        : Unresolved());
    if (Record.V6.Family == KFamily6) {
        AIP = Text6(Record.V6);
        // A mapped address is an IPv4 peer.
        AFamily = FamilyOfText(AIP) == Id_PF_INET6 ? Id_PF_INET6 : Id_PF_INET;
        APort = Swap16(Record.V6.Port);
        return;
    }
    AFamily = static_cast<uint16_t>(Record.V4.sin_family);
    AIP = SockAddrToText(BytesOf(Record.V4));
    APort = SockNToHs(Record.V4.sin_port);
}

// Works as SockGetPeerName does, but for the socket's own end. After a bind to port 0 this is how
// to learn the port the system chose.
void TIdStackWinsock::SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort)
{
    TAnyRecord Record;
    std::memset(&Record, 0, sizeof(Record));
    int Length = sizeof(Record);
    auto GetSockName = WinsockProc<TGetNameProc>(weGetSockName);
    CheckSockResult(GetSockName != nullptr
                        ? GetSockName(ToWinsockSocket(ASocket), reinterpret_cast<sockaddr*>(&Record), &Length)
                        : Unresolved());
    if (Record.V6.Family == KFamily6) {
        AIP = Text6(Record.V6);
        // A mapped address is an IPv4 peer.
        AFamily = FamilyOfText(AIP) == Id_PF_INET6 ? Id_PF_INET6 : Id_PF_INET;
        APort = Swap16(Record.V6.Port);
        return;
    }
    AFamily = static_cast<uint16_t>(Record.V4.sin_family);
    AIP = SockAddrToText(BytesOf(Record.V4));
    APort = SockNToHs(Record.V4.sin_port);
}

std::string TIdStackWinsock::SockAddrToText(const TIdInAddr& AAddr)
{
    return AddrToDottedText(AAddr);
}

TIdInAddr TIdStackWinsock::SockTextToAddr(const std::string& AText)
{
    return DottedTextToAddr(AText);
}

// The caller receives a new object to own. Construction loads and starts the library, so this can
// raise EIdStackInitializationFailed.
TIdStack* TIdStack::CreatePlatformStack()
{
    return new TIdStackWinsock();
}
