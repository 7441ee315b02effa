// A stack that passes every call to the platform's stack and counts the
// calls a socket handle test needs to see (or not see). Install it through
// SetStackFactory while no TIdComponent exists.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "stack/IdStack.h"

class TCountingStack : public TIdStack {
public:
    TCountingStack() : FInner(TIdStack::CreatePlatformStack()) {
        int Now = Instances.fetch_add(1) + 1;
        int Max = MaxInstances.load();
        while (Now > Max && !MaxInstances.compare_exchange_weak(Max, Now)) {
        }
    }
    ~TCountingStack() override { Instances.fetch_sub(1); }

    static TIdStack* Make() { return new TCountingStack; }
    static TCountingStack& Current() { return *static_cast<TCountingStack*>(TheStack); }

    static inline std::atomic<int> Instances{0};
    static inline std::atomic<int> MaxInstances{0};
    std::atomic<int> Selects{0};
    std::atomic<int> Closes{0};
    std::atomic<int> Shutdowns{0};

    void SockFillLocalAddresses() override { FInner->SockFillLocalAddresses(); }
    std::string SockLocalAddress() override { return FInner->SockLocalAddress(); }
    const std::vector<std::string>& SockLocalAddresses() override { return FInner->SockLocalAddresses(); }
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override {
        return FInner->SockAccept(ASocket, AIP, APort);
    }
    int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override {
        return FInner->SockBind(ASocket, AFamily, AIP, APort);
    }
    int SockCloseSocket(TIdStackSocketHandle ASocket) override {
        Closes.fetch_add(1);
        return FInner->SockCloseSocket(ASocket);
    }
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override {
        return FInner->SockConnect(ASocket, AFamily, AIP, APort);
    }
    std::string SockHostByName(const std::string& AHostName) override { return FInner->SockHostByName(AHostName); }
    std::string SockLocalHostName() override { return FInner->SockLocalHostName(); }
    std::string SockHostByAddress(const std::string& AAddress) override {
        return FInner->SockHostByAddress(AAddress);
    }
    int SockServiceToPort(const std::string& AServiceName) override { return FInner->SockServiceToPort(AServiceName); }
    std::vector<std::string> SockPortToServices(int APort) override { return FInner->SockPortToServices(APort); }
    uint16_t SockHToNs(uint16_t AHostShort) override { return FInner->SockHToNs(AHostShort); }
    int SockListen(TIdStackSocketHandle ASocket, int ABacklog) override { return FInner->SockListen(ASocket, ABacklog); }
    uint16_t SockNToHs(uint16_t ANetShort) override { return FInner->SockNToHs(ANetShort); }
    uint32_t SockHToNl(uint32_t AHostLong) override { return FInner->SockHToNl(AHostLong); }
    uint32_t SockNToHl(uint32_t ANetLong) override { return FInner->SockNToHl(ANetLong); }
    int SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) override {
        return FInner->SockRecv(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& AIP,
                     int& APort) override {
        return FInner->SockRecvFrom(ASocket, ABuffer, ALength, AFlags, AIP, APort);
    }
    int SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                   int ATimeout) override {
        Selects.fetch_add(1);
        return FInner->SockSelect(AReadList, AWriteList, AExceptList, ATimeout);
    }
    int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) override {
        return FInner->SockSend(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                   const std::string& AIP, int APort) override {
        return FInner->SockSendTo(ASocket, ABuffer, ABufferLength, AFlags, AIP, APort);
    }
    int SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                       int AOptLen) override {
        return FInner->SockSetSockOpt(ASocket, ALevel, AOptName, AOptVal, AOptLen);
    }
    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override {
        return FInner->SockCreateSocket(AFamily, AStruct, AProtocol);
    }
    int SockShutdown(TIdStackSocketHandle ASocket, int AHow) override {
        Shutdowns.fetch_add(1);
        return FInner->SockShutdown(ASocket, AHow);
    }
    std::string SockErrorMessage(int AErrorCode) override { return FInner->SockErrorMessage(AErrorCode); }
    int SockGetLastError() override { return FInner->SockGetLastError(); }
    void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override {
        FInner->SockGetPeerName(ASocket, AFamily, AIP, APort);
    }
    void SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override {
        FInner->SockGetSockName(ASocket, AFamily, AIP, APort);
    }
    std::string SockAddrToText(const TIdInAddr& AAddr) override { return FInner->SockAddrToText(AAddr); }
    TIdInAddr SockTextToAddr(const std::string& AText) override { return FInner->SockTextToAddr(AText); }

private:
    std::unique_ptr<TIdStack> FInner;
};
