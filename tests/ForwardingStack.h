// Stacks for tests that watch or break the engine's socket calls.
// TForwardingStack passes every call to another stack; a test derives from it
// and overrides only what it counts. TFaultStack makes chosen calls fail with
// a chosen Windows Sockets number, as the operating system would: the call
// returns its failure value and the next SockGetLastError on that thread
// gives the number.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "stack/IdStack.h"

// The zero-copy path is off (SockCanSplice false) until PassSplice: the
// relay then receives and sends every byte through the calls a test watches.
class TForwardingStack : public TIdStack {
public:
    // AInner stays the caller's.
    explicit TForwardingStack(TIdStack* AInner) : FInner(AInner) {}
    // The pointer for FInner comes from FOwned, not from AInner, which is already empty after the
    // move. Members are set up in the order they are declared, so this works because FOwned stands
    // before FInner.
    explicit TForwardingStack(std::unique_ptr<TIdStack> AInner) : FOwned(std::move(AInner)), FInner(FOwned.get()) {}

    // Gives a test the wrapped stack back, for instance to restore TheStack once the wrapper is no
    // longer wanted.
    TIdStack* Inner() const { return FInner; }
    // The zero-copy path of the inner stack, where it has one. Read by a
    // mapper at each start.
    void PassSplice(bool AOn) { FSplice.store(AOn); }

    // Needs both the switch and the inner stack's own ability. While the switch is off the inner
    // stack is not even asked.
    bool SockCanSplice() override { return FSplice.load() && FInner->SockCanSplice(); }
    // The pipe and splice calls below go through whatever the switch says; SockCanSplice alone
    // tells a relay whether to use them.
    int SockPipeCreate(int ASize, TIdPipe& APipe) override { return FInner->SockPipeCreate(ASize, APipe); }
    void SockPipeClose(TIdPipe& APipe) override { FInner->SockPipeClose(APipe); }
    int SockSpliceIn(TIdStackSocketHandle ASocket, const TIdPipe& APipe, int ALength) override
    {
        return FInner->SockSpliceIn(ASocket, APipe, ALength);
    }
    int SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength) override
    {
        return FInner->SockSpliceOut(APipe, ASocket, ALength);
    }
    bool SockAtUrgentMark(TIdStackSocketHandle ASocket) override { return FInner->SockAtUrgentMark(ASocket); }

    void SockFillLocalAddresses() override { FInner->SockFillLocalAddresses(); }
    std::string SockLocalAddress() override { return FInner->SockLocalAddress(); }
    // Hands out a reference into the inner stack, not a copy, so it lasts no longer than the inner
    // stack's own list.
    const std::vector<std::string>& SockLocalAddresses() override { return FInner->SockLocalAddresses(); }
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override
    {
        return FInner->SockAccept(ASocket, AIP, APort);
    }
    int SockBind(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override
    {
        return FInner->SockBind(ASocket, AFamily, AIP, APort);
    }
    int SockCloseSocket(TIdStackSocketHandle ASocket) override { return FInner->SockCloseSocket(ASocket); }
    int SockConnectResult(TIdStackSocketHandle ASocket) override { return FInner->SockConnectResult(ASocket); }
    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override
    {
        return FInner->SockHostByNameAll(AHostName);
    }
    bool SockHasIPv6() override { return FInner->SockHasIPv6(); }
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override
    {
        return FInner->SockConnect(ASocket, AFamily, AIP, APort);
    }
    std::string SockHostByName(const std::string& AHostName) override { return FInner->SockHostByName(AHostName); }
    std::string SockLocalHostName() override { return FInner->SockLocalHostName(); }
    std::string SockHostByAddress(const std::string& AAddress) override
    {
        return FInner->SockHostByAddress(AAddress);
    }
    int SockServiceToPort(const std::string& AServiceName) override { return FInner->SockServiceToPort(AServiceName); }
    std::vector<std::string> SockPortToServices(int APort) override { return FInner->SockPortToServices(APort); }
    uint16_t SockHToNs(uint16_t AHostShort) override { return FInner->SockHToNs(AHostShort); }
    int SockListen(TIdStackSocketHandle ASocket, int ABacklog) override { return FInner->SockListen(ASocket, ABacklog); }
    uint16_t SockNToHs(uint16_t ANetShort) override { return FInner->SockNToHs(ANetShort); }
    uint32_t SockHToNl(uint32_t AHostLong) override { return FInner->SockHToNl(AHostLong); }
    uint32_t SockNToHl(uint32_t ANetLong) override { return FInner->SockNToHl(ANetLong); }
    int SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) override
    {
        return FInner->SockRecv(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockRecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& AIP,
                     int& APort) override
    {
        return FInner->SockRecvFrom(ASocket, ABuffer, ALength, AFlags, AIP, APort);
    }
    int SockSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                   int ATimeout) override
    {
        return FInner->SockSelect(AReadList, AWriteList, AExceptList, ATimeout);
    }
    int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) override
    {
        return FInner->SockSend(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                   const std::string& AIP, int APort) override
    {
        return FInner->SockSendTo(ASocket, ABuffer, ABufferLength, AFlags, AIP, APort);
    }
    int SockSetSockOpt(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                       int AOptLen) override
    {
        return FInner->SockSetSockOpt(ASocket, ALevel, AOptName, AOptVal, AOptLen);
    }
    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override
    {
        return FInner->SockCreateSocket(AFamily, AStruct, AProtocol);
    }
    int SockShutdown(TIdStackSocketHandle ASocket, int AHow) override { return FInner->SockShutdown(ASocket, AHow); }
    int SockSetNonBlocking(TIdStackSocketHandle ASocket, bool ANonBlocking) override
    {
        return FInner->SockSetNonBlocking(ASocket, ANonBlocking);
    }
    std::string SockErrorMessage(int AErrorCode) override { return FInner->SockErrorMessage(AErrorCode); }
    int SockGetLastError() override { return FInner->SockGetLastError(); }
    void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override
    {
        FInner->SockGetPeerName(ASocket, AFamily, AIP, APort);
    }
    void SockGetSockName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override
    {
        FInner->SockGetSockName(ASocket, AFamily, AIP, APort);
    }
    std::string SockAddrToText(const TIdInAddr& AAddr) override { return FInner->SockAddrToText(AAddr); }
    TIdInAddr SockTextToAddr(const std::string& AText) override { return FInner->SockTextToAddr(AText); }

private:
    // Empty when the caller keeps the inner stack. It must stay declared above FInner, because the
    // owning constructor reads it to set FInner.
    std::unique_ptr<TIdStack> FOwned;
    // The target of every forwarded call, used without a null check: a wrapper must be given a
    // real stack, and that stack has to outlive it when it is not held by FOwned.
    TIdStack* FInner;
    // Atomic, so a test thread may flip it while another thread asks SockCanSplice.
    std::atomic<bool> FSplice{false};
};

// Fails the next calls of one kind, any thread, with a given number; the
// calls on one socket may be picked out (a receive or send of one side of a
// pair, while other sockets go on working).
class TFaultStack : public TForwardingStack {
public:
    // The values index FFaults and CallCount is the size of that array, so a new kind goes before
    // CallCount. HostByName covers both look-up calls.
    enum TCall { Accept, CreateSocket, Connect, PeerName, HostByName, Receive, Send, SpliceIn, SpliceOut, PipeCreate, CallCount };

    using TForwardingStack::TForwardingStack;

    // The next ACount calls of ACall fail with ACode (a negative count: all
    // of them until Heal); with ASocket only the calls on that socket.
    void Fail(TCall ACall, int ACode, int ACount = 1, TIdStackSocketHandle ASocket = Id_INVALID_SOCKET)
    {
        // The count is stored last because a count other than zero is what arms the fault. A
        // thread that sees the new count then also finds the number and the socket that belong to
        // it.
        FFaults[ACall].Code.store(ACode);
        FFaults[ACall].Socket.store(ASocket);
        FFaults[ACall].Left.store(ACount);
    }
    // Stops further failures but leaves the Injected total as it is. A number already noted for a
    // thread stays there until that thread asks for it.
    void Heal(TCall ACall) { FFaults[ACall].Left.store(0); }
    // After Fail with a count of 3 and two failed calls this is 1. It stays negative for a fault
    // that lasts until Heal.
    int FailuresLeft(TCall ACall) const { return FFaults[ACall].Left.load(); }
    // Calls of ACall that failed on purpose so far.
    int Injected(TCall ACall) const { return FFaults[ACall].Injected.load(); }

    // No socket is handed to Inject here, so a fault armed for one particular socket never
    // matches. The same holds for CreateSocket, Connect, HostByName and PipeCreate: arm those
    // without a socket.
    TIdStackSocketHandle SockAccept(TIdStackSocketHandle ASocket, std::string& AIP, int& APort) override
    {
        // The inner stack is not called on a failure, so a waiting connection stays queued for the
        // next accept, and AIP and APort keep their values.
        if (Inject(Accept)) {
            return Id_INVALID_SOCKET;
        }
        return TForwardingStack::SockAccept(ASocket, AIP, APort);
    }
    TIdStackSocketHandle SockCreateSocket(int AFamily, int AStruct, int AProtocol) override
    {
        if (Inject(CreateSocket)) {
            return Id_INVALID_SOCKET;
        }
        return TForwardingStack::SockCreateSocket(AFamily, AStruct, AProtocol);
    }
    int SockConnect(TIdStackSocketHandle ASocket, int AFamily, const std::string& AIP, int APort) override
    {
        if (Inject(Connect)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockConnect(ASocket, AFamily, AIP, APort);
    }
    // A failed read-back raises, as the real stacks' does.
    void SockGetPeerName(TIdStackSocketHandle ASocket, int& AFamily, std::string& AIP, int& APort) override
    {
        // Inject notes the number for this thread first, so it is in place by the time
        // CheckSockResult deals with the failure.
        if (Inject(PeerName, ASocket)) {
            CheckSockResult(Id_SOCKET_ERROR);
        }
        TForwardingStack::SockGetPeerName(ASocket, AFamily, AIP, APort);
    }
    // A failed look-up raises, as the real stacks' do.
    std::string SockHostByName(const std::string& AHostName) override
    {
        if (Inject(HostByName)) {
            CheckSockResult(Id_SOCKET_ERROR);
        }
        return TForwardingStack::SockHostByName(AHostName);
    }
    // The look-up of every address fails the same way.
    std::vector<std::string> SockHostByNameAll(const std::string& AHostName) override
    {
        // Uses the same count as SockHostByName: with one failure armed, whichever of the two
        // look-ups comes first takes it.
        if (Inject(HostByName)) {
            CheckSockResult(Id_SOCKET_ERROR);
        }
        return TForwardingStack::SockHostByNameAll(AHostName);
    }
    int SockRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) override
    {
        // An injected failure reads nothing: the buffer is untouched and the bytes stay in the
        // socket for a later receive.
        if (Inject(Receive, ASocket)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockRecv(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) override
    {
        // Nothing is handed to the system on an injected failure, so not even part of the buffer
        // has gone out.
        if (Inject(Send, ASocket)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockSend(ASocket, ABuffer, ABufferLength, AFlags);
    }
    int SockSpliceIn(TIdStackSocketHandle ASocket, const TIdPipe& APipe, int ALength) override
    {
        // The socket compared is the one being read from; for SockSpliceOut it is the one written
        // to. One direction of a relay can thus be broken while the other goes on.
        if (Inject(SpliceIn, ASocket)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockSpliceIn(ASocket, APipe, ALength);
    }
    int SockSpliceOut(const TIdPipe& APipe, TIdStackSocketHandle ASocket, int ALength) override
    {
        if (Inject(SpliceOut, ASocket)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockSpliceOut(APipe, ASocket, ALength);
    }
    int SockPipeCreate(int ASize, TIdPipe& APipe) override
    {
        if (Inject(PipeCreate)) {
            return Id_SOCKET_ERROR;
        }
        return TForwardingStack::SockPipeCreate(ASize, APipe);
    }
    int SockGetLastError() override
    {
        // An injected number is given once and then cleared, so a second call gets the inner
        // stack's own answer. With 10054 injected, the first call returns 10054 and the next asks
        // the inner stack. Zero means nothing is pending, so a fault armed with number 0 fails its
        // call but leaves the number to the inner stack.
        if (const int LCode = LastInjected()) {
            LastInjected() = 0;
            return LCode;
        }
        return TForwardingStack::SockGetLastError();
    }

private:
    // The state of one kind of call. The fields are atomic because a test arms and reads them
    // while engine threads use them up.
    struct TFault {
        std::atomic<int> Code{0};
        // Id_INVALID_SOCKET stands for any socket.
        std::atomic<TIdStackSocketHandle> Socket{Id_INVALID_SOCKET};
        // Zero is off, a positive value is the number of failures still to come, and a negative
        // one never runs down.
        std::atomic<int> Left{0};
        std::atomic<int> Injected{0};
    };

    // Decides whether the current call is to fail. If so it uses up one failure, counts it and
    // notes the number for this thread; the caller then returns its failure value without reaching
    // the inner stack.
    bool Inject(TCall ACall, TIdStackSocketHandle ASocket = Id_INVALID_SOCKET)
    {
        TFault& LFault = FFaults[ACall];
        // The usual way out, since most kinds are not armed. The count is read before the socket
        // and the number, the reverse of the order in which Fail stores them.
        if (LFault.Left.load() == 0) {
            return false;
        }
        const TIdStackSocketHandle LOnly = LFault.Socket.load();
        // Checked before the count is touched, so calls on other sockets do not use up failures
        // meant for the chosen one.
        if (LOnly != Id_INVALID_SOCKET && LOnly != ASocket) {
            return false;
        }
        int LLeft = LFault.Left.load();
        // Each failure goes to exactly one call even when threads race. With 2 left and three
        // callers, one moves it from 2 to 1, another from 1 to 0, and the third finds 0 and passes
        // through. A failed exchange reloads LLeft, so the zero test runs again; a negative count
        // leaves the loop without being changed.
        do {
            if (LLeft == 0) {
                return false;
            }
        } while (LLeft > 0 && !LFault.Left.compare_exchange_weak(LLeft, LLeft - 1));
        LFault.Injected.fetch_add(1);
        LastInjected() = LFault.Code.load();
        return true;
    }
    // One number per thread, as with errno, so a failure injected into one thread is not reported
    // to another. Being static, it is shared by all TFaultStack objects used on that thread.
    static int& LastInjected()
    {
        thread_local int LCode = 0;
        return LCode;
    }

    // One entry per TCall value, each starting unarmed.
    TFault FFaults[CallCount];
};
