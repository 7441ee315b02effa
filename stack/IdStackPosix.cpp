#include "stack/IdStackPosix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/LightThread.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

// ---------------------------------------------------------------------------
// Handle table

constexpr int KSlotBits = 20;
constexpr uint32_t KSlotCount = 1u << KSlotBits;
constexpr uint32_t KSlotMask = KSlotCount - 1;
constexpr int KChunkBits = 10;
constexpr uint32_t KChunkSize = 1u << KChunkBits;
constexpr uint32_t KChunkCount = KSlotCount >> KChunkBits;
// The handle is (generation << KSlotBits) | slot and stays a positive int.
constexpr uint64_t KGenerationMask = (1u << (31 - KSlotBits)) - 1;
// A freed slot waits in a queue until this many are free, so that a slot
// (and with it a stale handle's slot number) comes back as late as possible.
constexpr uint32_t KReuseAfter = 1024;

// State word: references in the low 32 bits (the open socket itself holds
// one until it is closed), then the flags, then the generation.
constexpr uint64_t KRefMask = 0xFFFFFFFFull;
constexpr uint64_t KOpen = 1ull << 32;
constexpr uint64_t KClosing = 1ull << 33;
constexpr int KGenerationShift = 40;

// Mode bits: the user asked for a non-blocking socket; the descriptor is
// non-blocking (for the user, or underneath a blocking socket used on a
// light thread, whose calls then wait for readiness themselves).
constexpr uint8_t KUserNonBlocking = 1;
constexpr uint8_t KOsNonBlocking = 2;

struct TSocketEntry {
    std::atomic<uint64_t> State{0};
    std::atomic<uint8_t> Mode{0};
    // A connect's call has returned on this socket. Asked for without the
    // socket's lock, which a connect over loopback holds for the whole
    // handshake.
    std::atomic<bool> ConnectIssued{false};
    int Fd = -1;           // set before the entry is published open
    uint64_t Serial = 0;   // likewise: no two sockets ever share it
    uint32_t Slot = 0;     // set once, when the chunk is made
    uint32_t NextFree = 0; // guarded by the table's lock
};

uint64_t GenerationOf(uint64_t AState)
{
    return AState >> KGenerationShift;
}

class TSocketTable {
public:
    constexpr TSocketTable() = default;

    // Publishes AFd under a fresh handle; -1 when the table is full or
    // memory ran out (the caller still owns AFd then).
    TIdStackSocketHandle Insert(int AFd, uint8_t AMode = 0)
    {
        uint32_t Slot;
        TSocketEntry* Entry;
        {
            std::lock_guard<std::mutex> Guard(FLock);
            if (FFreeCount > 0 && (FFreeCount >= KReuseAfter || FHighWater == KSlotCount)) {
                Slot = FFreeHead;
                Entry = EntryOf(Slot);
                FFreeHead = Entry->NextFree;
                --FFreeCount;
            } else if (FHighWater < KSlotCount) {
                Slot = FHighWater;
                const uint32_t Chunk = Slot >> KChunkBits;
                if (FChunks[Chunk].load(std::memory_order_relaxed) == nullptr) {
                    TSocketEntry* Fresh = new (std::nothrow) TSocketEntry[KChunkSize];
                    if (Fresh == nullptr) {
                        return Id_INVALID_SOCKET;
                    }
                    for (uint32_t I = 0; I < KChunkSize; ++I) {
                        Fresh[I].Slot = (Chunk << KChunkBits) | I;
                    }
                    FChunks[Chunk].store(Fresh, std::memory_order_release);
                }
                ++FHighWater;
                Entry = EntryOf(Slot);
            } else {
                return Id_INVALID_SOCKET;
            }
        }
        const uint64_t Generation = GenerationOf(Entry->State.load(std::memory_order_relaxed));
        Entry->Fd = AFd;
        Entry->Serial = FSerial.fetch_add(1, std::memory_order_relaxed);
        Entry->Mode.store(AMode, std::memory_order_relaxed);
        Entry->ConnectIssued.store(false, std::memory_order_relaxed);
        Entry->State.store((Generation << KGenerationShift) | KOpen | 1, std::memory_order_release);
        return static_cast<TIdStackSocketHandle>((Generation << KSlotBits) | Slot);
    }

    // A reference to a live, not closing entry, or nullptr.
    TSocketEntry* Acquire(TIdStackSocketHandle AHandle, int& AFd)
    {
        uint64_t State;
        TSocketEntry* Entry = Claim(
            AHandle, [](uint64_t AState) { return AState + 1; }, std::memory_order_acquire, State);
        if (Entry != nullptr) {
            AFd = Entry->Fd;
        }
        return Entry;
    }

    void Release(TSocketEntry* AEntry)
    {
        const uint64_t Before = AEntry->State.fetch_sub(1, std::memory_order_acq_rel);
        if ((Before & KRefMask) == 1) {
            // Only a close drops the open reference, so the entry is closing
            // and nobody can take a new reference: this is the one real close.
            Finish(AEntry, Before);
        }
    }

    bool IsClosing(const TSocketEntry* AEntry) const
    {
        return (AEntry->State.load(std::memory_order_acquire) & KClosing) != 0;
    }

    // False when the handle is not a live socket (or already closing).
    bool Close(TIdStackSocketHandle AHandle)
    {
        uint64_t State;
        TSocketEntry* Entry = Claim(
            AHandle, [](uint64_t AState) { return AState | KClosing; }, std::memory_order_acq_rel, State);
        if (Entry == nullptr) {
            return false;
        }
        if ((State & KRefMask) > 1) {
            // Others hold it, perhaps blocked in a call. Shutting down wakes
            // them at once; the descriptor stays valid (our open reference)
            // until the last of them lets go. Alone, a plain close keeps the
            // socket's own close semantics (linger, reset on unread data).
            ::shutdown(Entry->Fd, SHUT_RDWR);
        }
        Release(Entry);
        return true;
    }

    int DescriptorOf(TIdStackSocketHandle AHandle)
    {
        int Fd = -1;
        TSocketEntry* Entry = Acquire(AHandle, Fd);
        if (Entry == nullptr) {
            return -1;
        }
        Release(Entry);
        return Fd;
    }

private:
    TSocketEntry* EntryOf(uint32_t ASlot) const
    {
        TSocketEntry* Chunk = FChunks[ASlot >> KChunkBits].load(std::memory_order_acquire);
        return Chunk == nullptr ? nullptr : &Chunk[ASlot & (KChunkSize - 1)];
    }

    TSocketEntry* Find(TIdStackSocketHandle AHandle) const
    {
        if (AHandle < 0) {
            return nullptr;
        }
        return EntryOf(static_cast<uint32_t>(AHandle) & KSlotMask);
    }

    // Moves the entry of a live, not closing handle from its state to
    // ANext(state), atomically; ABefore gets the state it had. nullptr, and
    // nothing changed, for a handle that is stale, closing or never was.
    template <class TNext>
    TSocketEntry* Claim(TIdStackSocketHandle AHandle, TNext ANext, std::memory_order AOrder, uint64_t& ABefore)
    {
        TSocketEntry* Entry = Find(AHandle);
        if (Entry == nullptr) {
            return nullptr;
        }
        const uint64_t Generation = static_cast<uint32_t>(AHandle) >> KSlotBits;
        ABefore = Entry->State.load(std::memory_order_relaxed);
        do {
            if ((ABefore & (KOpen | KClosing)) != KOpen || GenerationOf(ABefore) != Generation) {
                return nullptr;
            }
        } while (!Entry->State.compare_exchange_weak(ABefore, ANext(ABefore), AOrder, std::memory_order_relaxed));
        return Entry;
    }

    void Finish(TSocketEntry* AEntry, uint64_t AState)
    {
        // Not retried on EINTR: on Linux the descriptor is gone either way.
        ::close(AEntry->Fd);
        AEntry->Fd = -1;
        const uint64_t Next = (GenerationOf(AState) + 1) & KGenerationMask;
        AEntry->State.store(Next << KGenerationShift, std::memory_order_release);

        const uint32_t Slot = AEntry->Slot;
        std::lock_guard<std::mutex> Guard(FLock);
        AEntry->NextFree = 0;
        if (FFreeCount == 0) {
            FFreeHead = Slot;
        } else {
            EntryOf(FFreeTail)->NextFree = Slot;
        }
        FFreeTail = Slot;
        ++FFreeCount;
    }

    // Chunks are never freed: a handle lookup must stay valid without a lock.
    std::atomic<TSocketEntry*> FChunks[KChunkCount] = {};
    std::mutex FLock;
    std::atomic<uint64_t> FSerial{1};
    uint32_t FHighWater = 0;
    uint32_t FFreeHead = 0;
    uint32_t FFreeTail = 0;
    uint32_t FFreeCount = 0;
};

// Constant-initialised and never destroyed: threads may still close sockets
// while the process exits.
TSocketTable GTable;

// A reference held for the length of one operation.
class TEntryRef {
public:
    explicit TEntryRef(TIdStackSocketHandle AHandle) : FEntry(GTable.Acquire(AHandle, FFd)) {}
    ~TEntryRef()
    {
        if (FEntry != nullptr) {
            GTable.Release(FEntry);
        }
    }
    TEntryRef(const TEntryRef&) = delete;
    TEntryRef& operator=(const TEntryRef&) = delete;

    bool Valid() const { return FEntry != nullptr; }
    int Fd() const { return FFd; }
    bool Closing() const { return GTable.IsClosing(FEntry); }
    TSocketEntry* Entry() const { return FEntry; }

private:
    int FFd = -1;
    TSocketEntry* FEntry;
};

// ---------------------------------------------------------------------------
// Errors

thread_local int GLastError = 0;

// Other light threads run on this system thread while one is parked: each
// keeps its own.
int& LastError()
{
    return LightLocalError(GLastError);
}

int Fail(int AErrorCode)
{
    LastError() = AErrorCode;
    return Id_SOCKET_ERROR;
}

int FailErrno(int AErrno)
{
    return Fail(TIdStackPosix::ErrorFromErrno(AErrno));
}

// The result of a call that failed while another thread closed the socket.
int FailCall(const TEntryRef& ARef, int AErrno)
{
    return ARef.Closing() ? Fail(Id_WSAEINTR) : FailErrno(AErrno);
}

// ---------------------------------------------------------------------------
// Conversions

void FillRecord(sockaddr_in& ARecord, int AFamily, uint32_t AAddress, int APort)
{
    std::memset(&ARecord, 0, sizeof(ARecord));
    ARecord.sin_family = static_cast<sa_family_t>(AFamily & 0xFFFF);
    ARecord.sin_port = htons(static_cast<uint16_t>(APort & 0xFFFF));
    ARecord.sin_addr.s_addr = AAddress;
}

std::string AddressText(const sockaddr_in& ARecord)
{
    char Text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ARecord.sin_addr, Text, sizeof(Text));
    return Text;
}

// The text of either family's record; a mapped IPv6 address as IPv4, a
// scoped one with its zone.
std::string AddressText(const sockaddr_storage& ARecord)
{
    if (ARecord.ss_family != AF_INET6) {
        return AddressText(reinterpret_cast<const sockaddr_in&>(ARecord));
    }
    const auto& LRecord = reinterpret_cast<const sockaddr_in6&>(ARecord);
    TIdIPAddress LAddress;
    std::memcpy(LAddress.b, &LRecord.sin6_addr, 16);
    std::string LText = TIdStack::IPToText(LAddress);
    if (LRecord.sin6_scope_id != 0 && !LAddress.IsV4()) {
        char LName[IF_NAMESIZE] = {};
        LText += '%';
        LText += ::if_indextoname(LRecord.sin6_scope_id, LName) != nullptr ? std::string(LName)
                                                                          : std::to_string(LRecord.sin6_scope_id);
    }
    return LText;
}

bool KnownFamily(int AFamily)
{
    return AFamily == Id_PF_INET || AFamily == Id_PF_INET6;
}

int OsFamily(int AFamily)
{
    return AFamily == Id_PF_INET6 ? AF_INET6 : AF_INET;
}

void SplitRecord(const sockaddr_storage& ARecord, int& AFamily, std::string& AIP, int& APort)
{
    if (ARecord.ss_family == AF_INET6) {
        const auto& LRecord = reinterpret_cast<const sockaddr_in6&>(ARecord);
        AIP = AddressText(ARecord);
        // A mapped address is an IPv4 peer.
        AFamily = TIdStack::FamilyOfText(AIP) == Id_PF_INET6 ? Id_PF_INET6 : Id_PF_INET;
        APort = ntohs(LRecord.sin6_port);
        return;
    }
    const auto& LRecord = reinterpret_cast<const sockaddr_in&>(ARecord);
    AFamily = LRecord.sin_family == AF_INET ? Id_PF_INET : LRecord.sin_family;
    AIP = AddressText(LRecord);
    APort = ntohs(LRecord.sin_port);
}

bool IsLoopbackRecord(const sockaddr_storage& ARecord)
{
    TIdIPAddress LAddress;
    if (ARecord.ss_family == AF_INET6) {
        std::memcpy(LAddress.b, reinterpret_cast<const sockaddr_in6&>(ARecord).sin6_addr.s6_addr, 16);
    } else if (ARecord.ss_family == AF_INET) {
        TIdInAddr LV4;
        std::memcpy(LV4.b, &reinterpret_cast<const sockaddr_in&>(ARecord).sin_addr, 4);
        LAddress = TIdIPAddress::FromV4(LV4);
    } else {
        return false;
    }
    return LAddress.IsLoopback();
}

// A connection whose peer is a loopback address never leaves this machine:
// there is no network to pace its sends for, and a congestion control that
// paces (the system's default may be one, bbr) then costs the sender for
// nothing: with bbr a relay spent about two and a half times the processor
// time per byte. Reno, built into every kernel and open to every process,
// does not pace. Best effort: a refusal leaves the system's choice.
void LeaveLoopbackUnpaced(int AFd, const sockaddr_storage& APeer)
{
    if (IsLoopbackRecord(APeer)) {
        static const char KReno[] = "reno";
        ::setsockopt(AFd, IPPROTO_TCP, TCP_CONGESTION, KReno, sizeof(KReno) - 1);
    }
}

// An IPv6 record for AIP (IPv6 text with an optional zone, or IPv4, which
// is mapped; empty for any): false when the text is neither.
bool FillRecord6(sockaddr_in6& ARecord, const std::string& AIP, int APort)
{
    std::memset(&ARecord, 0, sizeof(ARecord));
    ARecord.sin6_family = AF_INET6;
    ARecord.sin6_port = htons(static_cast<uint16_t>(APort & 0xFFFF));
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
    std::memcpy(&ARecord.sin6_addr, LParsed.b, 16);
    if (!LZone.empty()) {
        int LIndex = 0;
        if (TryStrToInt(LZone, LIndex) && LIndex > 0) {
            ARecord.sin6_scope_id = static_cast<uint32_t>(LIndex);
        } else if ((ARecord.sin6_scope_id = ::if_nametoindex(LZone.c_str())) == 0) {
            return false;
        }
    }
    return true;
}

// Windows Sockets flags for send and receive share their values with ours.
constexpr int KKnownFlags = MSG_OOB | MSG_PEEK | MSG_DONTROUTE;

// The checks before a send or receive: 0, or the failure result.
int CheckTransfer(const TEntryRef& ARef, int ALength, int AFlags)
{
    if (!ARef.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    if (ALength < 0 || (AFlags & ~KKnownFlags) != 0) {
        return Fail(ALength < 0 ? Id_WSAEINVAL : Id_WSAEOPNOTSUPP);
    }
    return 0;
}

// ACall's result, made again as long as a signal interrupts it.
template <typename TCall>
ssize_t RetriedOnSignal(TCall ACall)
{
    ssize_t Result;
    do {
        Result = ACall();
    } while (Result < 0 && ThreadErrno() == EINTR);
    return Result;
}

int Milliseconds(std::chrono::steady_clock::duration ADuration)
{
    auto Count = std::chrono::duration_cast<std::chrono::milliseconds>(ADuration).count();
    return Count < 0 ? 0 : (Count > INT_MAX ? INT_MAX : static_cast<int>(Count));
}

// poll, retried after a signal with what is left of the time. -1: no limit.
int PollRetrying(pollfd* AFds, nfds_t ACount, int ATimeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout < 0 ? 0 : ATimeout);
    int Timeout = ATimeout;
    for (;;) {
        int Result = ::poll(AFds, ACount, Timeout);
        if (Result >= 0 || ThreadErrno() != EINTR) {
            return Result;
        }
        if (ATimeout >= 0) {
            Timeout = Milliseconds(Deadline - std::chrono::steady_clock::now());
        }
    }
}

// poll for the calling thread: a light thread parks until a socket is ready.
// AKeys: the sockets' serials. AJustRefused: a call has just found the
// socket not ready.
int WaitReady(pollfd* AFds, const uint64_t* AKeys, nfds_t ACount, int ATimeout, bool AJustRefused = false)
{
    if (CurrentLightThread() != nullptr) {
        // A relay whose sockets are always ready would never park.
        LightYieldIfLong();
        return LightPoll(AFds, AKeys, ACount, ATimeout, !AJustRefused);
    }
    return PollRetrying(AFds, ACount, ATimeout);
}

// How a socket made or accepted by the calling thread starts. Close-on-exec:
// a program the tool starts must not inherit its sockets. On a light thread,
// where it will most likely be used, a blocking socket is non-blocking
// underneath from the start, which saves the call that would make it so.
struct TBirth {
    int Flags;
    uint8_t Mode;
};

TBirth BirthHere()
{
    if (CurrentLightThread() != nullptr) {
        return {SOCK_CLOEXEC | SOCK_NONBLOCK, KOsNonBlocking};
    }
    return {SOCK_CLOEXEC, 0};
}

// A handle for a new descriptor; the descriptor is closed when the table
// has no room.
TIdStackSocketHandle Publish(int AFd, TBirth ABirth)
{
    const TIdStackSocketHandle Handle = GTable.Insert(AFd, ABirth.Mode);
    if (Handle == Id_INVALID_SOCKET) {
        ::close(AFd);
        return Fail(Id_WSAEMFILE);
    }
    return Handle;
}

// True when ARef's socket is blocking for its user but non-blocking
// underneath, so that its calls wait themselves. A blocking socket becomes
// so on its first blocking call on a light thread.
bool EmulatesBlocking(const TEntryRef& ARef)
{
    std::atomic<uint8_t>& Mode = ARef.Entry()->Mode;
    uint8_t Now = Mode.load(std::memory_order_acquire);
    if ((Now & KUserNonBlocking) != 0) {
        return false;
    }
    if ((Now & KOsNonBlocking) == 0 && CurrentLightThread() != nullptr) {
        int On = 1;
        if (::ioctl(ARef.Fd(), FIONBIO, &On) == 0) {
            Mode.fetch_or(KOsNonBlocking, std::memory_order_acq_rel);
            Now |= KOsNonBlocking;
        }
    }
    return (Now & KOsNonBlocking) != 0;
}

// A call that blocks until ARef's socket is ready for AEvents, made as
// before; on a socket that only emulates blocking, a call that would block
// waits for readiness and is made again. AOtherEnd: the call also moves
// through a pipe, whose own "would block" is the caller's to see, as it
// always was.
// AEmulated: what EmulatesBlocking(ARef) gave.
template <typename TCall>
ssize_t BlockingAs(const TEntryRef& ARef, bool AEmulated, short AEvents, bool AOtherEnd, TCall ACall)
{
    for (;;) {
        const ssize_t Result = RetriedOnSignal(ACall);
        if (Result >= 0 && AEmulated) {
            LightYieldIfLong();
        }
        if (Result >= 0 || !AEmulated || (ThreadErrno() != EAGAIN && ThreadErrno() != EWOULDBLOCK)) {
            return Result;
        }
        const int Errno = ThreadErrno();
        pollfd Wait{ARef.Fd(), AEvents, 0};
        if (AOtherEnd && ::poll(&Wait, 1, 0) > 0) {
            ThreadErrno() = Errno;
            return Result;
        }
        const uint64_t Key = ARef.Entry()->Serial;
        if (WaitReady(&Wait, &Key, 1, -1, true) < 0) {
            return -1;
        }
    }
}

template <typename TCall>
ssize_t Blocking(const TEntryRef& ARef, short AEvents, bool AOtherEnd, TCall ACall)
{
    return BlockingAs(ARef, EmulatesBlocking(ARef), AEvents, AOtherEnd, ACall);
}

// The result of a call that writes to ARef's socket: the count, or the
// failure result.
template <typename TWrite>
int WriteResult(const TEntryRef& ARef, bool AFromPipe, TWrite AWrite)
{
    const ssize_t Result = Blocking(ARef, POLLOUT, AFromPipe, AWrite);
    if (Result < 0) {
        return FailCall(ARef, ThreadErrno());
    }
    return static_cast<int>(Result);
}

// The result of a call that reads from ARef's socket (recv, splice from it):
// the count, or the failure result. The end of data that a local close
// produced is no peer's close.
template <typename TRead>
int ReadResult(const TEntryRef& ARef, int ALength, bool AToPipe, TRead ARead)
{
    const ssize_t Result = Blocking(ARef, POLLIN, AToPipe, ARead);
    if (Result < 0) {
        return FailCall(ARef, ThreadErrno());
    }
    if (Result == 0 && ALength > 0 && ARef.Closing()) {
        return Fail(Id_WSAEINTR);
    }
    return static_cast<int>(Result);
}

// The checks before a bind or connect, then the address record of AFamily
// for AIP (empty: any): 0, or the failure result. Bad IPv4 text raises
// before anything else, as it always has.
int PrepareAddress(TIdStack& AStack, const TEntryRef& ARef, int AFamily, const std::string& AIP, int APort, bool AEmptyIsAny,
                   sockaddr_storage& ARecord, socklen_t& ALength)
{
    if (AFamily == Id_PF_INET6) {
        if (!ARef.Valid()) {
            return Fail(Id_WSAENOTSOCK);
        }
        ALength = sizeof(sockaddr_in6);
        return FillRecord6(reinterpret_cast<sockaddr_in6&>(ARecord), AIP, APort) ? 0 : Fail(Id_WSAEINVAL);
    }
    const uint32_t Address = AIP.empty() && AEmptyIsAny ? htonl(INADDR_ANY) : AStack.ParseAddress(AIP);
    if (!KnownFamily(AFamily)) {
        return Fail(Id_WSAEAFNOSUPPORT);
    }
    if (!ARef.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    ALength = sizeof(sockaddr_in);
    FillRecord(reinterpret_cast<sockaddr_in&>(ARecord), AF_INET, Address, APort);
    return 0;
}

// getsockname or getpeername on a handle: 0, or the failure result.
template <class TNameCall>
int ReadName(TIdStackSocketHandle ASocket, TNameCall ACall, sockaddr_storage& ARecord)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    socklen_t Length = sizeof(ARecord);
    return ACall(Ref.Fd(), reinterpret_cast<sockaddr*>(&ARecord), &Length) == 0 ? 0 : FailErrno(ThreadErrno());
}

struct TOptionMapping {
    int Level;
    int Option;
    int OsLevel;
    int OsOption;
};

// Plain integer options. Windows Sockets numbers on the left.
const TOptionMapping IntegerOptions[] = {
    {Id_SOL_SOCKET, 0x0004, SOL_SOCKET, SO_REUSEADDR},
    {Id_SOL_SOCKET, 0x0008, SOL_SOCKET, SO_KEEPALIVE},
    {Id_SOL_SOCKET, 0x0010, SOL_SOCKET, SO_DONTROUTE},
    {Id_SOL_SOCKET, 0x0020, SOL_SOCKET, SO_BROADCAST},
    {Id_SOL_SOCKET, 0x0100, SOL_SOCKET, SO_OOBINLINE},
    {Id_SOL_SOCKET, 0x1001, SOL_SOCKET, SO_SNDBUF},
    {Id_SOL_SOCKET, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {Id_IPPROTO_TCP, Id_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {Id_IPPROTO_TCP, Id_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE},
    {Id_IPPROTO_TCP, Id_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT},
    {Id_IPPROTO_TCP, Id_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL},
    {Id_SOL_SOCKET, Id_SO_REUSE_UNICASTPORT, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT},
    {Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY},
};
constexpr int KWsLinger = 0x0080;
constexpr int KWsDontLinger = ~0x0080;
constexpr int KWsSendTimeout = 0x1005;
constexpr int KWsReceiveTimeout = 0x1006;

// getservbyname_r and getservbyport_r with a buffer that grows as needed.
template <class TLookup>
bool LookUpService(TLookup ALookup, std::vector<std::string>& ANames, int& APort)
{
    std::vector<char> Buffer(1024);
    for (;;) {
        servent Entry;
        servent* Found = nullptr;
        int Result = ALookup(&Entry, Buffer.data(), Buffer.size(), &Found);
        if (Result == ERANGE && Buffer.size() < (1u << 20)) {
            Buffer.resize(Buffer.size() * 2);
            continue;
        }
        if (Result != 0 || Found == nullptr) {
            return false;
        }
        ANames.clear();
        ANames.emplace_back(Found->s_name);
        for (char** Alias = Found->s_aliases; Alias != nullptr && *Alias != nullptr; ++Alias) {
            ANames.emplace_back(*Alias);
        }
        APort = ntohs(static_cast<uint16_t>(Found->s_port));
        return true;
    }
}

// getaddrinfo, off the light threads' schedulers when called on one: a slow
// resolver then holds up only its caller. AErrno: errno after the call.
int LookUp(const std::string& AName, const addrinfo& AHints, addrinfo*& AFound, int& AErrno)
{
    int Result = 0;
    // An address literal asks nobody: no need to leave the light thread.
    in6_addr Literal;
    if (::inet_pton(AF_INET, AName.c_str(), &Literal) == 1 || ::inet_pton(AF_INET6, AName.c_str(), &Literal) == 1) {
        Result = ::getaddrinfo(AName.c_str(), nullptr, &AHints, &AFound);
        AErrno = ThreadErrno();
        return Result;
    }
    RunBlocking([&] {
        Result = ::getaddrinfo(AName.c_str(), nullptr, &AHints, &AFound);
        AErrno = ThreadErrno();
    });
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------

TIdStackVersionPosix::TIdStackVersionPosix()
{
    MaxDatagramSize = 65507;
    long Limit = TIdStackPosix::RaiseDescriptorLimit();
    MaxSocketCount = static_cast<int>(Limit < static_cast<long>(KSlotCount) ? Limit : static_cast<long>(KSlotCount));
    // The interface behaviour this stack reproduces.
    HighestVersion = 0x0101;
    UsedVersion = 0x0101;
    ImplDescription = "BSD sockets, IPv4";
    ImplStatus = "Running";
    StackTitle = RSPosixStack;
}

TIdStackPosix::TIdStackPosix()
{
    StackVersion = std::make_unique<TIdStackVersionPosix>();
}

TIdStackPosix::~TIdStackPosix() = default;

long TIdStackPosix::RaiseDescriptorLimit()
{
    rlimit Limit;
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        return 0;
    }
    if (Limit.rlim_cur < Limit.rlim_max) {
        rlimit Raised = Limit;
        Raised.rlim_cur = Limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &Raised) == 0) {
            Limit = Raised;
        }
    }
    return Limit.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(Limit.rlim_cur);
}

int TIdStackPosix::ErrorFromErrno(int AErrno)
{
    switch (AErrno) {
    case EINTR: return Id_WSAEINTR;
    case EBADF: return Id_WSAENOTSOCK;
    case ENOTSOCK: return Id_WSAENOTSOCK;
    case EACCES: return Id_WSAEACCES;
    case EPERM: return Id_WSAEACCES;
    case EFAULT: return Id_WSAEFAULT;
    case EINVAL: return Id_WSAEINVAL;
    case EMFILE: return Id_WSAEMFILE;
    case ENFILE: return Id_WSAEMFILE;
    case EAGAIN: return Id_WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return Id_WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return Id_WSAEINPROGRESS;
    case EALREADY: return Id_WSAEALREADY;
    case EDESTADDRREQ: return Id_WSAEDESTADDRREQ;
    case EMSGSIZE: return Id_WSAEMSGSIZE;
    case EPROTOTYPE: return Id_WSAEPROTOTYPE;
    case ENOPROTOOPT: return Id_WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return Id_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return Id_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return Id_WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return Id_WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return Id_WSAEAFNOSUPPORT;
    case EADDRINUSE: return Id_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return Id_WSAEADDRNOTAVAIL;
    case ENETDOWN: return Id_WSAENETDOWN;
    case ENETUNREACH: return Id_WSAENETUNREACH;
    case ENETRESET: return Id_WSAENETRESET;
    case ECONNABORTED: return Id_WSAECONNABORTED;
    case ECONNRESET: return Id_WSAECONNRESET;
    case ENOBUFS: return Id_WSAENOBUFS;
    case ENOMEM: return Id_WSAENOBUFS;
    case EISCONN: return Id_WSAEISCONN;
    case ENOTCONN: return Id_WSAENOTCONN;
    case EPIPE: return Id_WSAESHUTDOWN;
    case ESHUTDOWN: return Id_WSAESHUTDOWN;
    case ETOOMANYREFS: return Id_WSAETOOMANYREFS;
    case ETIMEDOUT: return Id_WSAETIMEDOUT;
    case ECONNREFUSED: return Id_WSAECONNREFUSED;
    case ELOOP: return Id_WSAELOOP;
    case ENAMETOOLONG: return Id_WSAENAMETOOLONG;
    case EHOSTDOWN: return Id_WSAEHOSTDOWN;
    case EHOSTUNREACH: return Id_WSAEHOSTUNREACH;
    case ENOTEMPTY: return Id_WSAENOTEMPTY;
    case EPROTO: return Id_WSAECONNABORTED;
    default: return Id_WSASYSCALLFAILURE;
    }
}

int TIdStackPosix::ErrorFromAddrInfo(int AResult, int AErrno)
{
    switch (AResult) {
    case EAI_NONAME: return Id_WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return Id_WSATRY_AGAIN;
    case EAI_FAIL: return Id_WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return Id_WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return Id_WSANO_DATA;
#endif
    case EAI_FAMILY: return Id_WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return Id_WSAESOCKTNOSUPPORT;
    case EAI_MEMORY: return Id_WSAENOBUFS;
    case EAI_BADFLAGS: return Id_WSAEINVAL;
    case EAI_SYSTEM: return ErrorFromErrno(AErrno);
    default: return Id_WSANO_RECOVERY;
    }
}

int TIdStackPosix::DescriptorOf(TIdStackSocketHandle ASocket)
{
    return GTable.DescriptorOf(ASocket);
}

void TIdStackPosix::SockFillLocalAddresses()
{
    // The interfaces' own addresses: the host name's look-up gives what
    // /etc/hosts says (127.0.1.1 on Debian) or waits for a name server.
    LocalAddressList->clear();
    ifaddrs* Found = nullptr;
    if (::getifaddrs(&Found) != 0) {
        CheckSockResult(FailErrno(ThreadErrno()));
    }
    try {
        for (ifaddrs* A = Found; A != nullptr; A = A->ifa_next) {
            if (A->ifa_addr != nullptr && A->ifa_addr->sa_family == AF_INET && (A->ifa_flags & IFF_UP) != 0) {
                LocalAddressList->push_back(AddressText(*reinterpret_cast<const sockaddr_in*>(A->ifa_addr)));
            }
        }
        // IPv6 after every IPv4 one, so that the first address stays IPv4.
        for (ifaddrs* A = Found; A != nullptr; A = A->ifa_next) {
            if (A->ifa_addr != nullptr && A->ifa_addr->sa_family == AF_INET6 && (A->ifa_flags & IFF_UP) != 0) {
                sockaddr_storage Record{};
                std::memcpy(&Record, A->ifa_addr, sizeof(sockaddr_in6));
                LocalAddressList->push_back(AddressText(Record));
            }
        }
    } catch (...) {
        ::freeifaddrs(Found);
        throw;
    }
    ::freeifaddrs(Found);
}

std::string TIdStackPosix::SockLocalAddress()
{
    const std::vector<std::string>& List = SockLocalAddresses();
    if (List.empty()) {
        throw EListError("List index out of bounds (0)");
    }
    return List[0];
}

const std::vector<std::string>& TIdStackPosix::SockLocalAddresses()
{
    if (!LocalAddressList) {
        LocalAddressList = std::make_unique<std::vector<std::string>>();
    }
    SockFillLocalAddresses();
    return *LocalAddressList;
}

TIdStackSocketHandle TIdStackPosix::SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort)
{
    sockaddr_storage Record{};
    Record.ss_family = AF_INET;
    int Fd = -1;
    int Errno = 0;
    bool Cut = false;
    const TBirth Birth = BirthHere();
    {
        TEntryRef Ref(ASocket);
        if (!Ref.Valid()) {
            AIP = "0.0.0.0";
            APort = 0;
            return Fail(Id_WSAENOTSOCK);
        }
        socklen_t Length = sizeof(Record);
        Fd = static_cast<int>(Blocking(Ref, POLLIN, false, [&] {
            Length = sizeof(Record);
            return ::accept4(Ref.Fd(), reinterpret_cast<sockaddr*>(&Record), &Length, Birth.Flags);
        }));
        Errno = ThreadErrno();
        Cut = Fd < 0 && Ref.Closing();
    }
    int Family = 0;
    SplitRecord(Record, Family, AIP, APort);
    if (Fd < 0) {
        return Cut ? Fail(Id_WSAEINTR) : FailErrno(Errno);
    }
    LeaveLoopbackUnpaced(Fd, Record);
    return Publish(Fd, Birth);
}

int TIdStackPosix::SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort)
{
    // Parsed before anything else: bad text raises without a system call.
    TEntryRef Ref(ASocket);
    sockaddr_storage Record;
    socklen_t Length = 0;
    if (int Refused = PrepareAddress(*this, Ref, AFamily, AIP, APort, true, Record, Length)) {
        return Refused;
    }
    if (::bind(Ref.Fd(), reinterpret_cast<const sockaddr*>(&Record), Length) != 0) {
        return FailErrno(ThreadErrno());
    }
    return 0;
}

int TIdStackPosix::SockCloseSocket(TIdStackSocketHandle ASocket)
{
    return GTable.Close(ASocket) ? 0 : Fail(Id_WSAENOTSOCK);
}

int TIdStackPosix::SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort)
{
    TEntryRef Ref(ASocket);
    sockaddr_storage Record;
    socklen_t Length = 0;
    if (int Refused = PrepareAddress(*this, Ref, AFamily, AIP, APort, false, Record, Length)) {
        return Refused;
    }
    const bool Emulated = EmulatesBlocking(Ref);
    LeaveLoopbackUnpaced(Ref.Fd(), Record);
    const int Connected = ::connect(Ref.Fd(), reinterpret_cast<const sockaddr*>(&Record), Length);
    Ref.Entry()->ConnectIssued.store(true, std::memory_order_release);
    if (Connected == 0) {
        return 0;
    }
    if (ThreadErrno() != EINTR && !(Emulated && ThreadErrno() == EINPROGRESS)) {
        return FailCall(Ref, ThreadErrno());
    }
    // Interrupted, or under way on a socket that only emulates blocking:
    // the attempt goes on; wait for its outcome instead of starting another.
    // Under way, the connect has just found the socket not ready: no look
    // before the wait.
    const bool JustRefused = ThreadErrno() == EINPROGRESS;
    pollfd Wait{Ref.Fd(), POLLOUT, 0};
    const uint64_t Key = Ref.Entry()->Serial;
    if (WaitReady(&Wait, &Key, 1, -1, JustRefused) < 0) {
        return FailCall(Ref, ThreadErrno());
    }
    int Error = 0;
    socklen_t ErrorLength = sizeof(Error);
    if (::getsockopt(Ref.Fd(), SOL_SOCKET, SO_ERROR, &Error, &ErrorLength) != 0) {
        return FailCall(Ref, ThreadErrno());
    }
    return Error == 0 ? 0 : FailCall(Ref, Error);
}

std::string TIdStackPosix::SockHostByName(const std::string& AHostName)
{
    // As with the Windows look-up, an empty name means this host.
    const std::string Name = AHostName.empty() ? SockLocalHostName() : AHostName;
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    int Errno = 0;
    int Result = LookUp(Name, Hints, Found, Errno);
    if (Result != 0 || Found == nullptr) {
        LastError() = Result != 0 ? ErrorFromAddrInfo(Result, Errno) : Id_WSANO_DATA;
        CheckSockResult(Id_SOCKET_ERROR);
    }
    std::string Text = AddressText(*reinterpret_cast<const sockaddr_in*>(Found->ai_addr));
    ::freeaddrinfo(Found);
    return Text;
}

std::vector<std::string> TIdStackPosix::SockHostByNameAll(const std::string& AHostName)
{
    const std::string Name = AHostName.empty() ? SockLocalHostName() : AHostName;
    addrinfo Hints{};
    Hints.ai_family = SockHasIPv6() ? AF_UNSPEC : AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    int Errno = 0;
    int Result = LookUp(Name, Hints, Found, Errno);
    if (Result != 0 || Found == nullptr) {
        LastError() = Result != 0 ? ErrorFromAddrInfo(Result, Errno) : Id_WSANO_DATA;
        CheckSockResult(Id_SOCKET_ERROR);
    }
    std::vector<std::string> Texts;
    try {
        for (addrinfo* A = Found; A != nullptr; A = A->ai_next) {
            if (A->ai_family != AF_INET && A->ai_family != AF_INET6) {
                continue;
            }
            sockaddr_storage Record{};
            std::memcpy(&Record, A->ai_addr, std::min<size_t>(A->ai_addrlen, sizeof(Record)));
            std::string Text = AddressText(Record);
            if (std::find(Texts.begin(), Texts.end(), Text) == Texts.end()) {
                Texts.push_back(std::move(Text));
            }
        }
    } catch (...) {
        ::freeaddrinfo(Found);
        throw;
    }
    ::freeaddrinfo(Found);
    return Texts;
}

bool TIdStackPosix::SockHasIPv6()
{
    // Asked once: the answer is the kernel's, and does not change.
    static const bool Has = [] {
        const int Fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0) {
            return false;
        }
        ::close(Fd);
        return true;
    }();
    return Has;
}

std::string TIdStackPosix::SockLocalHostName()
{
    char Buffer[250] = {};
    if (::gethostname(Buffer, sizeof(Buffer)) != 0) {
        return std::string();
    }
    // A name that filled the buffer may lack its terminator.
    return std::string(Buffer, strnlen(Buffer, sizeof(Buffer)));
}

std::string TIdStackPosix::SockHostByAddress(const std::string& AAddress)
{
    sockaddr_in Record;
    FillRecord(Record, AF_INET, ::inet_addr(AAddress.c_str()), 0);
    char Host[NI_MAXHOST] = {};
    int Result = 0;
    int Errno = 0;
    RunBlocking([&] {
        Result = ::getnameinfo(reinterpret_cast<const sockaddr*>(&Record), sizeof(Record), Host, sizeof(Host),
                               nullptr, 0, NI_NAMEREQD);
        Errno = ThreadErrno();
    });
    if (Result != 0) {
        LastError() = ErrorFromAddrInfo(Result, Errno);
        CheckSockResult(Id_SOCKET_ERROR);
    }
    return Host;
}

int TIdStackPosix::SockServiceToPort(const std::string& AServiceName)
{
    std::vector<std::string> Names;
    int Port = 0;
    if (LookUpService(
            [&](servent* AEntry, char* ABuffer, size_t ASize, servent** AFound) {
                return ::getservbyname_r(AServiceName.c_str(), nullptr, AEntry, ABuffer, ASize, AFound);
            },
            Names, Port)) {
        return Port;
    }
    try {
        return StrToInt(AServiceName);
    } catch (const EConvertError&) {
        throw EIdInvalidServiceName(Format(RSInvalidServiceName, {AServiceName}));
    }
}

std::vector<std::string> TIdStackPosix::SockPortToServices(int APort)
{
    std::vector<std::string> Names;
    int Port = 0;
    const int NetPort = htons(static_cast<uint16_t>(APort & 0xFFFF));
    if (!LookUpService(
            [&](servent* AEntry, char* ABuffer, size_t ASize, servent** AFound) {
                return ::getservbyport_r(NetPort, nullptr, AEntry, ABuffer, ASize, AFound);
            },
            Names, Port)) {
        Names.clear();
    }
    return Names;
}

uint16_t TIdStackPosix::SockHToNs(uint16_t AHostShort)
{
    return htons(AHostShort);
}

int TIdStackPosix::SockListen(TIdStackSocketHandle ASocket, int ABacklog)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    if (::listen(Ref.Fd(), ABacklog) != 0) {
        return FailErrno(ThreadErrno());
    }
    return 0;
}

uint16_t TIdStackPosix::SockNToHs(uint16_t ANetShort)
{
    return ntohs(ANetShort);
}

uint32_t TIdStackPosix::SockHToNl(uint32_t AHostLong)
{
    return htonl(AHostLong);
}

uint32_t TIdStackPosix::SockNToHl(uint32_t ANetLong)
{
    return ntohl(ANetLong);
}

int TIdStackPosix::SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags)
{
    TEntryRef Ref(ASocket);
    if (int Refused = CheckTransfer(Ref, ABufferLength, AFlags)) {
        return Refused;
    }
    return ReadResult(Ref, ABufferLength, false,
                      [&] { return ::recv(Ref.Fd(), ABuffer, static_cast<size_t>(ABufferLength), AFlags); });
}

int TIdStackPosix::SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                                std::string& AIP, int& APort)
{
    sockaddr_in Record{};
    ssize_t Result = -1;
    int Errno = 0;
    bool Cut = false;
    {
        TEntryRef Ref(ASocket);
        if (!Ref.Valid()) {
            Errno = EBADF;
        } else if (ALength < 0 || (AFlags & ~KKnownFlags) != 0) {
            Errno = ALength < 0 ? EINVAL : EOPNOTSUPP;
        } else {
            socklen_t Length = sizeof(Record);
            Result = RetriedOnSignal([&] {
                return ::recvfrom(Ref.Fd(), ABuffer, static_cast<size_t>(ALength), AFlags,
                                  reinterpret_cast<sockaddr*>(&Record), &Length);
            });
            Errno = ThreadErrno();
            Cut = Result <= 0 && ALength > 0 && Ref.Closing();
        }
    }
    AIP = AddressText(Record);
    APort = ntohs(Record.sin_port);
    if (Cut) {
        return Fail(Id_WSAEINTR);
    }
    return Result < 0 ? FailErrno(Errno) : static_cast<int>(Result);
}

int TIdStackPosix::SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                              int ATimeout)
{
    constexpr size_t KSetSize = 64;
    TIdSocketList* const Lists[3] = {AReadList, AWriteList, AExceptList};
    size_t Total = 0;
    for (TIdSocketList* List : Lists) {
        if (List != nullptr) {
            if (List->size() > KSetSize) {
                throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
            }
            Total += List->size();
        }
    }
    // Windows refuses a wait on no socket at all, and a negative time.
    if (Total == 0 || (ATimeout < 0 && ATimeout != IdTimeoutInfinite)) {
        return Fail(Id_WSAEINVAL);
    }

    constexpr short KWanted[3] = {POLLIN, POLLOUT, POLLPRI};
    // Hang-up and error count as ready in every sense: the caller's next
    // call on the socket tells what happened (a close from another thread
    // shows up this way too).
    constexpr short KAlways = POLLERR | POLLHUP | POLLNVAL;
    // A waiting thread usually watches a few sockets: those fit in small
    // arrays here, so its stack stays small; longer lists go to the heap
    // (allocated before any socket is held).
    constexpr size_t KInline = 12;
    pollfd InlineFds[KInline];
    TSocketEntry* InlineHeld[KInline];
    uint64_t InlineKeys[KInline];
    std::unique_ptr<pollfd[]> HeapFds;
    std::unique_ptr<TSocketEntry*[]> HeapHeld;
    std::unique_ptr<uint64_t[]> HeapKeys;
    pollfd* Fds = InlineFds;
    TSocketEntry** Held = InlineHeld;
    uint64_t* Keys = InlineKeys;
    if (Total > KInline) {
        HeapFds = std::make_unique_for_overwrite<pollfd[]>(Total);
        HeapHeld = std::make_unique_for_overwrite<TSocketEntry*[]>(Total);
        HeapKeys = std::make_unique_for_overwrite<uint64_t[]>(Total);
        Fds = HeapFds.get();
        Held = HeapHeld.get();
        Keys = HeapKeys.get();
    }
    size_t Count = 0;
    auto ReleaseAll = [&] {
        for (size_t I = 0; I < Count; ++I) {
            GTable.Release(Held[I]);
        }
    };
    for (int L = 0; L < 3; ++L) {
        if (Lists[L] == nullptr) {
            continue;
        }
        for (TIdStackSocketHandle Socket : *Lists[L]) {
            int Fd = -1;
            TSocketEntry* Entry = GTable.Acquire(Socket, Fd);
            if (Entry == nullptr) {
                ReleaseAll();
                return Fail(Id_WSAENOTSOCK);
            }
            Held[Count] = Entry;
            Keys[Count] = Entry->Serial;
            Fds[Count] = pollfd{Fd, KWanted[L], 0};
            ++Count;
        }
    }

    int Result = WaitReady(Fds, Keys, Count, ATimeout == IdTimeoutInfinite ? -1 : ATimeout);
    if (Result < 0) {
        const int Errno = ThreadErrno();
        ReleaseAll();
        return FailErrno(Errno);
    }
    int Ready = 0;
    size_t Index = 0;
    for (int L = 0; L < 3; ++L) {
        if (Lists[L] == nullptr) {
            continue;
        }
        TIdSocketList& List = *Lists[L];
        size_t Kept = 0;
        for (size_t I = 0; I < List.size(); ++I, ++Index) {
            if ((Fds[Index].revents & (KWanted[L] | KAlways)) != 0) {
                List[Kept++] = List[I];
            }
        }
        List.resize(Kept);
        Ready += static_cast<int>(Kept);
    }
    ReleaseAll();
    return Ready;
}

int TIdStackPosix::SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags)
{
    TEntryRef Ref(ASocket);
    if (int Refused = CheckTransfer(Ref, ABufferLength, AFlags)) {
        return Refused;
    }
    // A send on a closed connection must not raise SIGPIPE.
    if (ABufferLength == 0 || !EmulatesBlocking(Ref)) {
        return WriteResult(Ref, false, [&] {
            return ::send(Ref.Fd(), ABuffer, static_cast<size_t>(ABufferLength), AFlags | MSG_NOSIGNAL);
        });
    }
    // A blocking send returns once all of it went, or with the part that went
    // before it failed. Emulated, as just found.
    const char* Bytes = static_cast<const char*>(ABuffer);
    int Sent = 0;
    while (Sent < ABufferLength) {
        const ssize_t Result = BlockingAs(Ref, true, POLLOUT, false, [&] {
            return ::send(Ref.Fd(), Bytes + Sent, static_cast<size_t>(ABufferLength - Sent), AFlags | MSG_NOSIGNAL);
        });
        if (Result < 0) {
            return Sent > 0 ? Sent : FailCall(Ref, ThreadErrno());
        }
        Sent += static_cast<int>(Result);
    }
    return Sent;
}

int TIdStackPosix::SockPipeCreate(int ASize, TIdPipe& APipe)
{
    int Ends[2];
    if (::pipe2(Ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return FailErrno(ThreadErrno());
    }
    // Past the user's share of pipe memory the system refuses a larger
    // pipe; one of the default size would move a few KiB per call.
    if (ASize > 0 && ::fcntl(Ends[1], F_SETPIPE_SZ, ASize) < 0) {
        const int LErrno = ThreadErrno();
        ::close(Ends[0]);
        ::close(Ends[1]);
        return FailErrno(LErrno);
    }
    APipe.ReadEnd = Ends[0];
    APipe.WriteEnd = Ends[1];
    return 0;
}

void TIdStackPosix::SockPipeClose(TIdPipe& APipe)
{
    if (APipe.ReadEnd >= 0) {
        ::close(APipe.ReadEnd);
    }
    if (APipe.WriteEnd >= 0) {
        ::close(APipe.WriteEnd);
    }
    APipe = TIdPipe();
}

int TIdStackPosix::SockSpliceIn(TIdStackSocketHandle ASocket, const TIdPipe& APipe, int ALength)
{
    TEntryRef Ref(ASocket);
    if (int Refused = CheckTransfer(Ref, ALength, 0)) {
        return Refused;
    }
    if (!APipe.IsOpen()) {
        return Fail(Id_WSAEINVAL);
    }
    return ReadResult(Ref, ALength, true, [&] {
        return ::splice(Ref.Fd(), nullptr, APipe.WriteEnd, nullptr, static_cast<size_t>(ALength),
                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
}

namespace {

// splice has no MSG_NOSIGNAL: a pipe-to-socket move onto a closed
// connection raises SIGPIPE at the calling thread, which would end the
// process. Blocked here once per thread, it stays pending and is taken back.
sigset_t PipeSignal()
{
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGPIPE);
    return Set;
}

void BlockPipeSignal()
{
    thread_local bool Blocked = false;
    if (!Blocked) {
        const sigset_t Set = PipeSignal();
        pthread_sigmask(SIG_BLOCK, &Set, nullptr);
        Blocked = true;
    }
}

void TakeBackPipeSignal()
{
    const sigset_t Set = PipeSignal();
    const timespec NoWait = {0, 0};
    while (::sigtimedwait(&Set, nullptr, &NoWait) == SIGPIPE) {
    }
}

} // namespace

int TIdStackPosix::SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength)
{
    TEntryRef Ref(ASocket);
    if (int Refused = CheckTransfer(Ref, ALength, 0)) {
        return Refused;
    }
    if (!APipe.IsOpen()) {
        return Fail(Id_WSAEINVAL);
    }
    BlockPipeSignal();
    return WriteResult(Ref, true, [&] {
        const ssize_t Result = ::splice(APipe.ReadEnd, nullptr, Ref.Fd(), nullptr, static_cast<size_t>(ALength),
                                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (Result < 0 && ThreadErrno() == EPIPE) {
            const int LErrno = ThreadErrno();
            TakeBackPipeSignal();
            ThreadErrno() = LErrno;
        }
        return Result;
    });
}

bool TIdStackPosix::SockAtUrgentMark(TIdStackSocketHandle ASocket)
{
    TEntryRef Ref(ASocket);
    return Ref.Valid() && ::sockatmark(Ref.Fd()) == 1;
}

int TIdStackPosix::SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                              const std::string& AIP, int APort)
{
    const uint32_t Address = ParseAddress(AIP);
    TEntryRef Ref(ASocket);
    if (int Refused = CheckTransfer(Ref, ABufferLength, AFlags)) {
        return Refused;
    }
    sockaddr_in Record;
    FillRecord(Record, AF_INET, Address, APort);
    return WriteResult(Ref, false, [&] {
        return ::sendto(Ref.Fd(), ABuffer, static_cast<size_t>(ABufferLength), AFlags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&Record), sizeof(Record));
    });
}

int TIdStackPosix::SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                                  int AOptLen)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    if (AOptVal == nullptr || AOptLen < static_cast<int>(sizeof(int32_t))) {
        return Fail(Id_WSAEFAULT);
    }
    // Every option the interface knows is four bytes wide on Windows.
    int32_t Value;
    std::memcpy(&Value, AOptVal, sizeof(Value));
    int Result = -1;
    if (ALevel == Id_SOL_SOCKET && (AOptName == KWsLinger || AOptName == KWsDontLinger)) {
        linger Linger{};
        if (AOptName == KWsLinger) {
            // Two 16-bit fields: on/off, then seconds.
            uint16_t Fields[2];
            std::memcpy(Fields, AOptVal, sizeof(Fields));
            Linger.l_onoff = Fields[0] != 0;
            Linger.l_linger = Fields[1];
        } else {
            Linger.l_onoff = Value == 0;
        }
        Result = ::setsockopt(Ref.Fd(), SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
    } else if (ALevel == Id_SOL_SOCKET && (AOptName == KWsSendTimeout || AOptName == KWsReceiveTimeout)) {
        // Milliseconds on Windows.
        const uint32_t Ms = static_cast<uint32_t>(Value);
        timeval Time{static_cast<time_t>(Ms / 1000), static_cast<suseconds_t>((Ms % 1000) * 1000)};
        Result = ::setsockopt(Ref.Fd(), SOL_SOCKET, AOptName == KWsSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO, &Time,
                              sizeof(Time));
    } else {
        const TOptionMapping* Mapping = nullptr;
        for (const TOptionMapping& M : IntegerOptions) {
            if (M.Level == ALevel && M.Option == AOptName) {
                Mapping = &M;
                break;
            }
        }
        if (Mapping == nullptr) {
            return Fail(Id_WSAENOPROTOOPT);
        }
        int OsValue = Value;
        Result = ::setsockopt(Ref.Fd(), Mapping->OsLevel, Mapping->OsOption, &OsValue, sizeof(OsValue));
    }
    return Result == 0 ? 0 : FailErrno(ThreadErrno());
}

TIdStackSocketHandle TIdStackPosix::SockCreateSocket(int AFamily, int AStruct, int AProtocol)
{
    if (!KnownFamily(AFamily)) {
        return Fail(Id_WSAEAFNOSUPPORT);
    }
    // Stream, datagram and raw carry the same numbers on both systems.
    if (AStruct < 1 || AStruct > 3) {
        return Fail(Id_WSAESOCKTNOSUPPORT);
    }
    const TBirth Birth = BirthHere();
    int Fd = ::socket(OsFamily(AFamily), AStruct | Birth.Flags, AProtocol);
    if (Fd < 0) {
        return FailErrno(ThreadErrno());
    }
    return Publish(Fd, Birth);
}

int TIdStackPosix::SockShutdown(TIdStackSocketHandle ASocket, int AHow)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    // Receive, send and both: 0, 1 and 2 on both systems.
    if (AHow < 0 || AHow > 2) {
        return Fail(Id_WSAEINVAL);
    }
    return ::shutdown(Ref.Fd(), AHow) == 0 ? 0 : FailErrno(ThreadErrno());
}

int TIdStackPosix::SockConnectResult(TIdStackSocketHandle ASocket)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (::getsockopt(Ref.Fd(), SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) {
        return FailCall(Ref, ThreadErrno());
    }
    if (Error != 0) {
        return FailCall(Ref, Error);
    }
    // No error yet may still mean not connected (a wait cut short).
    sockaddr_storage Record{};
    socklen_t RecordLength = sizeof(Record);
    if (::getpeername(Ref.Fd(), reinterpret_cast<sockaddr*>(&Record), &RecordLength) != 0) {
        return FailCall(Ref, ThreadErrno());
    }
    return 0;
}

bool TIdStackPosix::SockConnectIssued(TIdStackSocketHandle ASocket)
{
    TEntryRef Ref(ASocket);
    return !Ref.Valid() || Ref.Entry()->ConnectIssued.load(std::memory_order_acquire);
}

int TIdStackPosix::SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking)
{
    TEntryRef Ref(ASocket);
    if (!Ref.Valid()) {
        return Fail(Id_WSAENOTSOCK);
    }
    std::atomic<uint8_t>& Mode = Ref.Entry()->Mode;
    const bool OsNonBlocking = (Mode.load(std::memory_order_acquire) & KOsNonBlocking) != 0;
    // A descriptor already non-blocking needs no call: for a non-blocking
    // user as it is, and on a light thread a blocking user's calls wait
    // themselves, as they would after the next blocking call anyway.
    if (OsNonBlocking && (ANonBlocking || CurrentLightThread() != nullptr)) {
        Mode.store(ANonBlocking ? KUserNonBlocking | KOsNonBlocking : KOsNonBlocking, std::memory_order_release);
        return 0;
    }
    // One call, where reading the flags and writing them back takes two.
    int On = ANonBlocking ? 1 : 0;
    if (::ioctl(Ref.Fd(), FIONBIO, &On) != 0) {
        return FailErrno(ThreadErrno());
    }
    Mode.store(ANonBlocking ? KUserNonBlocking | KOsNonBlocking : 0, std::memory_order_release);
    return 0;
}

int TIdStackPosix::SockGetLastError()
{
    return LastError();
}

void TIdStackPosix::SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort)
{
    sockaddr_storage Record{};
    CheckSockResult(ReadName(ASocket, ::getpeername, Record));
    SplitRecord(Record, AFamily, AIP, APort);
}

void TIdStackPosix::SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort)
{
    sockaddr_storage Record{};
    CheckSockResult(ReadName(ASocket, ::getsockname, Record));
    SplitRecord(Record, AFamily, AIP, APort);
}

std::string TIdStackPosix::SockAddrToText(const TIdInAddr& AAddr)
{
    return AddrToDottedText(AAddr);
}

TIdInAddr TIdStackPosix::SockTextToAddr(const std::string& AText)
{
    return DottedTextToAddr(AText);
}

TIdStack* TIdStack::CreatePlatformStack()
{
    return new TIdStackPosix();
}
