#include "stack/IdSocketHandle.h"

#include <typeinfo>

#include "stack/IdAntiFreezeBase.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdStack.h"

// ---- TIdSocketHandle ----

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
    if (auto* Handles = dynamic_cast<TIdSocketHandles*>(ACollection))
        FPort = Handles->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
    try {
        CloseOsSocket(true);
    } catch (...) {
        // Closing never raises; the address reset cannot fail either.
    }
}

void TIdSocketHandle::OpenSocket(int ASocketType, int AProtocol, int AFamily) {
    CloseOsSocket(true);
    FFamily.store(AFamily);
    TakeSocket(TheStack->NewSocketChecked(ASocketType, AProtocol, AFamily));
}

bool TIdSocketHandle::ReplaceSocket(TIdStackSocketHandle AExpected, TIdStackSocketHandle ANew, int AFamily) {
    if (!FHasSocket.load())
        return false;
    // A closer that takes the socket after this exchange closes ANew; one
    // that took it before leaves nothing to exchange.
    if (!FOsSocket.compare_exchange_strong(AExpected, ANew))
        return false;
    FFamily.store(AFamily);
    TheStack->SockCloseSocket(AExpected);
    return true;
}

void TIdSocketHandle::TakeSocket(TIdStackSocketHandle ASocket) {
    FSendingShutDown.store(false);
    FResetOnClose.store(false);
    // The socket first: whoever sees HasSocket true must find it.
    FOsSocket.store(ASocket);
    FHasSocket.store(true);
}

void TIdSocketHandle::CloseOsSocket(bool AResetLocal) {
    // Taking the flag decides who closes: of two closers, one gets true.
    if (!FHasSocket.exchange(false))
        return;
    TIdStackSocketHandle Socket = FOsSocket.exchange(Id_INVALID_SOCKET);
    if (Socket != Id_INVALID_SOCKET && TheStack) {
        // Results ignored: the socket is going either way.
        // A shutdown would send the end of data ahead of the reset, and the
        // peer would take the connection for complete.
        if (!FSendingShutDown.load() && !FResetOnClose.load())
            TheStack->SockShutdown(Socket, Id_SD_SEND);
        TheStack->SockCloseSocket(Socket);
    }
    ResetState(AResetLocal);
}

int TIdSocketHandle::ShutdownSending() {
    const int Result = TheStack->SockShutdown(OsSocket(), Id_SD_SEND);
    if (Result == 0)
        FSendingShutDown.store(true);
    return Result;
}

void TIdSocketHandle::ResetOnClose() {
    // A socket closed meanwhile makes the option fail: nothing left to reset.
    const uint16_t Linger[2] = {1, 0};
    if (HasSocket() && TheStack->SockSetSockOpt(OsSocket(), Id_SOL_SOCKET, Id_SO_LINGER, Linger, sizeof(Linger)) == 0)
        FResetOnClose.store(true);
}

void TIdSocketHandle::ResetState(bool AResetLocal) {
    FHasSocket.store(false);
    FOsSocket.store(Id_INVALID_SOCKET);
    std::lock_guard<TWordLock> G(FAddressLock);
    if (AResetLocal) {
        FIP.clear();
        FPort = 0;
    }
    FRemoteIP.clear();
    FRemotePort = 0;
}

void TIdSocketHandle::BindToLocal(bool AReadBack) {
    std::string LocalIP;
    int LocalPort;
    {
        std::lock_guard<TWordLock> G(FAddressLock);
        LocalIP = FIP;
        LocalPort = FPort;
    }
    int Result = TheStack->SockBind(OsSocket(), FFamily.load(), LocalIP, LocalPort);
    // Raises for every code but "in use", which has its own exception.
    if (TheStack->CheckSockResult(Result, {Id_WSAEADDRINUSE}))
        throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
    if (AReadBack)
        RefreshLocal();
}

void TIdSocketHandle::SetRemote(const std::string& AIP, int APort) {
    std::lock_guard<TWordLock> G(FAddressLock);
    FRemoteIP = AIP;
    FRemotePort = APort;
}

void TIdSocketHandle::StartListening(int ABacklog) {
    TheStack->CheckSockResult(TheStack->SockListen(OsSocket(), ABacklog));
}

void TIdSocketHandle::AcceptInto(TIdStackSocketHandle AListenSocket) {
    std::string PeerIP;
    int PeerPort = 0;
    TIdStackSocketHandle Socket = TheStack->SockAccept(AListenSocket, PeerIP, PeerPort);
    TheStack->CheckSockResult(Socket);
    {
        // The accept has just told who called; asking the system again
        // would cost every connection a call for the same answer.
        std::lock_guard<TWordLock> G(FAddressLock);
        FRemoteIP = PeerIP;
        FRemotePort = PeerPort;
    }
    TakeSocket(Socket);
    RefreshLocal();
}

int TIdSocketHandle::ConnectToPeer(int AFamily) {
    std::string PeerIP;
    int PeerPort;
    {
        std::lock_guard<TWordLock> G(FAddressLock);
        PeerIP = FRemoteIP;
        PeerPort = FRemotePort;
    }
    int Result = TheStack->SockConnect(OsSocket(), AFamily, PeerIP, PeerPort);
    if (Result != Id_SOCKET_ERROR) {
        RefreshLocal();
        RefreshRemote();
    }
    return Result;
}

void TIdSocketHandle::SetOption(int ALevel, int AOptName, const void* AOptVal, int AOptLen) {
    TheStack->CheckSockResult(TheStack->SockSetSockOpt(OsSocket(), ALevel, AOptName, AOptVal, AOptLen));
}

int TIdSocketHandle::RecvRaw(void* ABuffer, int ALength, int AFlags) {
    return TheStack->SockRecv(OsSocket(), ABuffer, ALength, AFlags);
}

int TIdSocketHandle::SendRaw(const void* ABuffer, int ALength, int AFlags) {
    return TheStack->SockSend(OsSocket(), ABuffer, ALength, AFlags);
}

int TIdSocketHandle::RecvDatagram(void* ABuffer, int ALength, int AFlags, std::string& AIP, int& APort) {
    return TheStack->SockRecvFrom(OsSocket(), ABuffer, ALength, AFlags, AIP, APort);
}

bool TIdSocketHandle::WaitReadable(int ATimeout) {
    int Slice;
    if (HasSocket() && TIdAntiFreezeBase::SliceLength(Slice) && Slice > 0) {
        // Cut the wait into slices so that the main thread handles its
        // messages in between; a loop rather than nesting, since an hour's
        // wait would otherwise nest thousands of frames on a small stack.
        if (ATimeout == IdTimeoutInfinite) {
            while (!WaitOnce(Slice)) {
            }
            return true;
        }
        if (ATimeout > Slice) {
            int First = ATimeout - (ATimeout - 1) / Slice * Slice;
            if (WaitOnce(First))
                return true;
            for (int Rest = ATimeout - First; Rest > Slice; Rest -= Slice)
                if (WaitOnce(Slice))
                    return true;
            ATimeout = Slice;
        }
    }
    return WaitOnce(ATimeout);
}

bool TIdSocketHandle::WaitOnce(int ATimeout) {
    if (!HasSocket())
        throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    // A list of its own per call: waits on different handles share nothing.
    // If another thread closes meanwhile, the list holds -1 or a closed
    // socket, and the stack fails the wait at once.
    TIdSocketList ReadList{OsSocket()};
    bool Result = TheStack->SockSelect(&ReadList, nullptr, nullptr, ATimeout) == 1;
    TIdAntiFreezeBase::AntiFreezeHook(!Result, false);
    return Result;
}

void TIdSocketHandle::RefreshLocal() {
    int Family = 0;
    std::string LocalIP;
    int LocalPort = 0;
    TheStack->SockGetSockName(OsSocket(), Family, LocalIP, LocalPort);
    std::lock_guard<TWordLock> G(FAddressLock);
    FIP = LocalIP;
    FPort = LocalPort;
}

void TIdSocketHandle::RefreshRemote() {
    int Family = 0;
    std::string PeerIP;
    int PeerPort = 0;
    TheStack->SockGetPeerName(OsSocket(), Family, PeerIP, PeerPort);
    std::lock_guard<TWordLock> G(FAddressLock);
    FRemoteIP = PeerIP;
    FRemotePort = PeerPort;
}

void TIdSocketHandle::Assign(const TPersistent* ASource) {
    if (ASource && typeid(*ASource) == typeid(*this)) {
        const auto* Source = static_cast<const TIdSocketHandle*>(ASource);
        if (Source == this)
            return;
        // Copy out first: never hold two handles' locks at once.
        std::string SourceIP, SourceRemoteIP;
        int SourcePort, SourceRemotePort;
        {
            std::lock_guard<TWordLock> G(Source->FAddressLock);
            SourceIP = Source->FIP;
            SourcePort = Source->FPort;
            SourceRemoteIP = Source->FRemoteIP;
            SourceRemotePort = Source->FRemotePort;
        }
        std::lock_guard<TWordLock> G(FAddressLock);
        FIP = SourceIP;
        FPort = SourcePort;
        FRemoteIP = SourceRemoteIP;
        FRemotePort = SourceRemotePort;
        return;
    }
    TCollectionItem::Assign(ASource);
}

std::string TIdSocketHandle::IP() const {
    std::lock_guard<TWordLock> G(FAddressLock);
    return FIP;
}

void TIdSocketHandle::SetIP(const std::string& AValue) {
    std::lock_guard<TWordLock> G(FAddressLock);
    FIP = AValue;
}

int TIdSocketHandle::Port() const {
    std::lock_guard<TWordLock> G(FAddressLock);
    return FPort;
}

void TIdSocketHandle::SetPort(int AValue) {
    std::lock_guard<TWordLock> G(FAddressLock);
    FPort = AValue;
}

std::string TIdSocketHandle::RemoteIP() const {
    std::lock_guard<TWordLock> G(FAddressLock);
    return FRemoteIP;
}

int TIdSocketHandle::RemotePort() const {
    std::lock_guard<TWordLock> G(FAddressLock);
    return FRemotePort;
}

// ---- TIdSocketHandles ----

TIdSocketHandles::TIdSocketHandles(TComponent* AOwner)
    : TOwnedCollection(AOwner, CollectionItemClassOf<TIdSocketHandle>()) {}

TIdSocketHandle* TIdSocketHandles::Add() {
    auto* Handle = static_cast<TIdSocketHandle*>(TOwnedCollection::Add());
    Handle->SetPort(FDefaultPort);
    return Handle;
}

TIdSocketHandle* TIdSocketHandles::Items(int AIndex) const {
    return static_cast<TIdSocketHandle*>(TOwnedCollection::Items(AIndex));
}
