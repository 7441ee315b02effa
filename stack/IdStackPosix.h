// The socket stack on POSIX systems (Linux): every operation of TIdStack
// over the BSD socket calls, IPv4 and IPv6, with Windows Sockets error numbers.
//
// Socket values handed out are not descriptors but handles into a
// process-wide table of reference-counted entries (slot and generation), so
// that a close from another thread is safe:
// - every operation holds a reference for the length of its system call;
//   a handle that was closed, is being closed or never existed fails at once
//   with 10038;
// - SockCloseSocket marks the entry closing and, when another thread holds
//   it, shuts the socket down, which wakes every poll, recv, send, accept and
//   connect blocked on it; a call cut short this way fails with 10004;
// - the last reference closes the descriptor, exactly once, so a descriptor
//   number is never reused while a thread may still use it, and the
//   generation keeps a stale handle from naming a later socket.
// Thread safe: any operation may run on any thread, on any socket.
#pragma once

#include "stack/IdStack.h"

class TIdStackVersionPosix : public TIdStackVersion {
public:
    TIdStackVersionPosix();
};

class TIdStackPosix : public TIdStack {
public:
    // Also raises the process's soft limit of open descriptors to the hard
    // limit, so that thousands of connections fit.
    TIdStackPosix();
    ~TIdStackPosix() override;

    void SockFillLocalAddresses() override;
    std::string SockLocalAddress() override;
    const std::vector<std::string>& SockLocalAddresses() override;
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override;
    int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    int SockCloseSocket(TIdStackSocketHandle ASocket) override;
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override;
    std::string SockHostByName(const std::string& AHostName) override;
    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override;
    bool SockHasIPv6() override;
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
    int SockConnectResult(TIdStackSocketHandle ASocket) override;
    bool SockConnectIssued(TIdStackSocketHandle ASocket) override;
    int SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking) override;
    int SockGetLastError() override;
    void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    void SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override;
    std::string SockAddrToText(const TIdInAddr& AAddr) override;
    bool SockCanSplice() override { return true; }
    int SockPipeCreate(int ASize, TIdPipe& APipe) override;
    void SockPipeClose(TIdPipe& APipe) override;
    int SockSpliceIn(TIdStackSocketHandle ASocket, const TIdPipe& APipe, int ALength) override;
    // The calling thread keeps SIGPIPE blocked from its first call on; a
    // SIGPIPE that the failed call left pending is taken back.
    int SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength) override;
    bool SockAtUrgentMark(TIdStackSocketHandle ASocket) override;
    TIdInAddr SockTextToAddr(const std::string& AText) override;

    // Soft limit of open descriptors := hard limit. Gives the soft limit now
    // in force.
    static long RaiseDescriptorLimit();
    // Windows Sockets number for an errno value, and for a getaddrinfo or
    // getnameinfo result (AErrno is read for EAI_SYSTEM).
    static int ErrorFromErrno(int AErrno);
    static int ErrorFromAddrInfo(int AResult, int AErrno);
    // The descriptor behind a live handle, -1 for any other value. For tests
    // that check what the stack did to the operating system's socket.
    static int DescriptorOf(TIdStackSocketHandle ASocket);
};
