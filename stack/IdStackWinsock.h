// The socket stack over Windows Sockets 1.1 (wsock32.dll, loaded by name),
// with IPv6 where the system's newer socket library offers its look-up.
// Making the stack loads and starts the library; freeing it stops and
// unloads it. Every operation is one or two library calls on the caller's
// thread; an entry point the library lacks is never called (the operation
// fails with 10045 instead). Address reuse switched on at socket level is
// asked of the library as exclusive use of the address, so that a bind over
// another program's listening port fails with 10048. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/IdStack.h"

struct WSAData;

class TIdStackVersionWinsock : public TIdStackVersion {
public:
    explicit TIdStackVersionWinsock(const WSAData& AData);
};

class TIdStackWinsock : public TIdStack {
public:
    // Raises EIdStackCanNotLoadWinsock or EIdStackInitializationFailed; a
    // failed construction leaves nothing loaded or started.
    TIdStackWinsock();
    ~TIdStackWinsock() override;

    void SockFillLocalAddresses() override;
    std::string SockLocalAddress() override;
    const std::vector<std::string>& SockLocalAddresses() override;
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override;
    int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    int SockCloseSocket(TIdStackSocketHandle ASocket) override;
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    std::string SockHostByName(const std::string& AHostName) override;
    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override;
    // True when the newer library's look-up is there and an IPv6 socket can
    // be made; asked once per stack.
    bool SockHasIPv6() override;
    int SockConnectResult(TIdStackSocketHandle ASocket) override;
    std::string SockLocalHostName() override;
    std::string SockHostByAddress(const std::string& AAddress) override;
    int SockServiceToPort(const std::string& AServiceName) override;
    std::vector<std::string> SockPortToServices(int APort) override;
    uint16_t SockHToNs(uint16_t AHostShort) override;
    int SockListen(TIdStackSocketHandle ASocket, int ABacklog) override;
    uint16_t SockNToHs(uint16_t ANetShort) override;
    uint32_t SockHToNl(uint32_t AHostLong) override;
    uint32_t SockNToHl(uint32_t ANetLong) override;
    int SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) override;
    int SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& AIP,
                     int& APort) override;
    int SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                   int ATimeout) override;
    int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) override;
    int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                   const std::string& AIP, int APort) override;
    int SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                       int AOptLen) override;
    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override;
    int SockShutdown(TIdStackSocketHandle ASocket, int AHow) override;
    int SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking) override;
    int SockGetLastError() override;
    void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    void SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    std::string SockAddrToText(const TIdInAddr& AAddr) override;
    TIdInAddr SockTextToAddr(const std::string& AText) override;

protected:
    // For tests: another library, or another interface version to ask for.
    // The program always uses the public constructor.
    TIdStackWinsock(const char* ALibraryName, uint16_t AVersion);

private:
    // -1: not asked yet; else 0 or 1.
    std::atomic<int> FHasIPv6{-1};
};
