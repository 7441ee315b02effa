// The engine's only door to the operating system's sockets.
// TheStack is the one process-wide instance; TIdComponent makes and frees it.
// No lock: every operation is one system call on the caller's thread, so
// calls on different sockets do not interfere. Thread safe in that sense.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stack/IdStackConsts.h"

// Four address bytes, first byte of the dotted text first (network order).
struct TIdInAddr {
    uint8_t b[4] = {0, 0, 0, 0};
};

// An address of either family as sixteen bytes (network order): IPv6 as it
// is, IPv4 in its mapped form ::ffff:a.b.c.d, so that a client arriving on a
// dual-stack socket is the same address as over IPv4.
struct TIdIPAddress {
    uint8_t b[16] = {};

    static TIdIPAddress FromV4(const TIdInAddr& AAddress);
    bool IsV4() const;
    // The four bytes of an IPv4 address; meaningful only when IsV4.
    TIdInAddr V4() const;
    bool IsAny() const;      // 0.0.0.0 or ::
    bool IsLoopback() const; // 127.0.0.0/8 or ::1
    bool operator==(const TIdIPAddress& AOther) const;
};

// A pipe's two descriptors, through which bytes move from one socket to
// another inside the kernel. -1 while not open.
struct TIdPipe {
    int ReadEnd = -1;
    int WriteEnd = -1;
    bool IsOpen() const { return ReadEnd >= 0; }
};

// Describes the socket implementation in use.
class TIdStackVersion {
public:
    virtual ~TIdStackVersion() = default;
    int MaxDatagramSize = 0;
    int MaxSocketCount = 0;
    uint16_t HighestVersion = 0;
    uint16_t UsedVersion = 0;
    std::string ImplDescription;
    std::string ImplStatus;
    std::string StackTitle;
};

class TIdStack {
public:
    TIdStack() = default;
    virtual ~TIdStack() = default;
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;

    virtual void SockFillLocalAddresses() = 0;
    virtual std::string SockLocalAddress() = 0;
    virtual const std::vector<std::string>& SockLocalAddresses() = 0;
    virtual TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) = 0;
    virtual int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) = 0;
    virtual int SockCloseSocket(TIdStackSocketHandle ASocket) = 0;
    virtual int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) = 0;
    virtual std::string SockHostByName(const std::string& AHostName) = 0;
    // Every address of a name, of both families, in the order the system
    // prefers, IPv6 texts in their short form, duplicates dropped. Raises
    // as SockHostByName. A stack without IPv6 gives SockHostByName's one.
    virtual std::vector<std::string> SockHostByNameAll(const std::string& AHostName);
    // False where the system has no IPv6 at all.
    virtual bool SockHasIPv6() { return false; }
    virtual std::string SockLocalHostName() = 0;
    virtual std::string SockHostByAddress(const std::string& AAddress) = 0;
    virtual int SockServiceToPort(const std::string& AServiceName) = 0;
    virtual std::vector<std::string> SockPortToServices(int APort) = 0;
    virtual uint16_t SockHToNs(uint16_t AHostShort) = 0;
    virtual int SockListen(TIdStackSocketHandle ASocket, int ABacklog) = 0;
    virtual uint16_t SockNToHs(uint16_t ANetShort) = 0;
    virtual uint32_t SockHToNl(uint32_t AHostLong) = 0;
    virtual uint32_t SockNToHl(uint32_t ANetLong) = 0;
    virtual int SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) = 0;
    virtual int SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                             std::string& AIP, int& APort) = 0;
    // Leaves in each given list only its ready sockets; -2 waits without limit.
    virtual int SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                           int ATimeout) = 0;
    virtual int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) = 0;
    virtual int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                           const std::string& AIP, int APort) = 0;
    virtual int SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                               int AOptLen) = 0;
    virtual TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) = 0;
    virtual int SockShutdown(TIdStackSocketHandle ASocket, int AHow) = 0;
    // The outcome of a non-blocking connect that a wait found finished: 0
    // when it is connected, else -1 with the connect's error set. This
    // version asks for the peer's name and cannot tell the error.
    virtual int SockConnectResult(TIdStackSocketHandle ASocket);
    // True once a connect on ASocket has gone out (its call returned, or
    // it failed), and when that cannot be told: the socket is gone. Must
    // not block. This version asks for the socket's own port, which the
    // connect picks just before it sends.
    virtual bool SockConnectIssued(TIdStackSocketHandle ASocket);
    // Non-blocking mode on or off. In that mode a receive or send that would
    // have to wait fails with 10035 at once. 0, or -1 with the error set.
    virtual int SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking) = 0;
    virtual std::string SockErrorMessage(int AErrorCode);

    // Moving bytes socket to pipe to socket without copying them through
    // user memory. Where SockCanSplice is false every call below fails.
    virtual bool SockCanSplice() { return false; }
    // A non-blocking pipe with room for at least ASize bytes: 0, or -1 with
    // the error set (also when the system refuses that size).
    virtual int SockPipeCreate(int ASize, TIdPipe& APipe);
    // Closes both ends; harmless on a closed pipe.
    virtual void SockPipeClose(TIdPipe& APipe);
    // Without waiting, at most ALength bytes from ASocket into APipe, or
    // from APipe to ASocket. The count; 0 from a socket at its end of data;
    // -1 with the error set, 10035 when the socket or the pipe is not ready.
    // A send to a closed connection raises no signal.
    virtual int SockSpliceIn(TIdStackSocketHandle ASocket, const TIdPipe& APipe, int ALength);
    virtual int SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength);
    // True when the next byte to read from ASocket is urgent data: a splice
    // stops there and never passes it, a plain receive steps over it.
    // False also on a failure.
    virtual bool SockAtUrgentMark(TIdStackSocketHandle) { return false; }
    virtual int SockGetLastError() = 0;
    virtual void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) = 0;
    virtual void SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) = 0;
    virtual std::string SockAddrToText(const TIdInAddr& AAddr) = 0;
    virtual TIdInAddr SockTextToAddr(const std::string& AText) = 0;

    // False for any result but -1 (the error code is then not read);
    // true for -1 with a tolerated code; raises EIdSocketError otherwise.
    bool CheckSockResult(int AResult, std::initializer_list<int> ATolerated = {});
    [[noreturn]] void RaiseSockError(int AErrorCode);
    TIdStackSocketHandle NewSocketChecked(int AStruct, int AProtocol, int AFamily = Id_PF_INET);
    std::string ResolveToAddress(const std::string& AHost);
    // ResolveToAddress's shortcuts alone: false when AHost needs a look-up.
    bool ResolveWithoutLookUp(const std::string& AHost, std::string& AAddress);
    // Every address a host text stands for without a look-up: the shortcuts
    // above, and the numbers-and-dots forms that the system's resolver takes
    // as an address before it looks anything up (127.1, 0, 0x7f000001).
    // False when AHost needs a look-up.
    bool AddressWithoutLookUp(const std::string& AHost, TIdInAddr& AAddress);
    // The resolver's numbers-and-dots forms: one to four parts cut at full
    // stops, each decimal, octal after a leading 0 or hexadecimal after 0x;
    // every part but the last is one byte, the last fills the bytes left.
    // Nothing else may stand in the text. No allocation.
    static bool ParseNumbersAndDots(std::string_view AText, TIdInAddr& AAddress);
    // Plain dotted form only: four decimal numbers from 0 to 255, without
    // sign, space or leading zero (as the stack writes addresses). No
    // allocation.
    static bool ParsePlainDotted(std::string_view AText, TIdInAddr& AAddress);
    bool IsDottedQuad(const std::string& AText);
    // Every address a target host text stands for, in the order to try
    // them: a literal of either family as itself (brackets dropped, an
    // IPv6 zone kept), localhost as both loopbacks (IPv4 first), anything
    // else looked up (SockHostByNameAll).
    std::vector<std::string> ResolveToAddresses(const std::string& AHost);
    // AddressWithoutLookUp for both families: also IPv6 literals, bare or
    // in brackets, with or without a zone (which is dropped).
    bool AddressWithoutLookUp(const std::string& AHost, TIdIPAddress& AAddress);

    // IPv6 text (RFC 4291: hexadecimal groups, one "::", a dotted IPv4
    // tail), without brackets or zone. No allocation.
    static bool ParseIPv6(std::string_view AText, uint8_t (&ABytes)[16]);
    // A plain dotted IPv4 or an IPv6 text as above; an IPv4-mapped IPv6 text
    // is the IPv4 address.
    static bool ParseIP(std::string_view AText, TIdIPAddress& AAddress);
    // Dotted for IPv4 (mapped ones too), the short form of RFC 5952 for
    // IPv6.
    static std::string IPToText(const TIdIPAddress& AAddress);
    // A host text without the brackets around an IPv6 literal, and its zone
    // (after %) apart: "[fe80::1%eth0]" is fe80::1 and eth0. Other texts
    // come back as they are, without zone.
    static void SplitHost(const std::string& AHost, std::string& AAddress, std::string& AZone);
    // True when AHost can stand for a host: a dotted quad as IsDottedQuad
    // takes it, an IPv6 literal as above (a zone after % not empty), or a
    // text of letters, digits, '.', '-' and '_' (bytes above ASCII too),
    // which covers every other IPv4 form and every name.
    // False for texts that no look-up ever finds: empty, spaces, a port
    // after a colon, a URL, brackets around anything but an IPv6 literal.
    static bool IsHostText(const std::string& AHost);
    // Id_PF_INET6 for a text with a colon (an IPv6 one), else Id_PF_INET.
    static int FamilyOfText(std::string_view AText);
    uint32_t ParseAddress(const std::string& AText);

    // The stack of this operating system (Windows Sockets on Windows).
    static TIdStack* CreatePlatformStack();

    std::unique_ptr<TIdStackVersion> StackVersion;

protected:
    // Dotted text and address bytes, as every binding converts them: each
    // byte in decimal; on the way in four parts cut at full stops, anything
    // after the fourth ignored, each part's low eight bits kept. A part the
    // integer conversion rejects raises EConvertError.
    static std::string AddrToDottedText(const TIdInAddr& AAddr);
    static TIdInAddr DottedTextToAddr(const std::string& AText);

    std::unique_ptr<std::vector<std::string>> LocalAddressList;
};

// The one process-wide stack; set while any TIdComponent exists.
extern TIdStack* TheStack;
