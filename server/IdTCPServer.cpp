#include "server/IdTCPServer.h"

#include <exception>

#include "connection/IdIntercept.h"
#include "platform/Exception.h"
#include "server/IdThreadMgrDefault.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

namespace {

// Each poll of StopAllPeers sleeps this long.
constexpr int StopPollMs = 250;
// Pause after an accept that failed for want of descriptors or buffers:
// the pending connection stays ready, and retrying at once would spin.
constexpr int AcceptBackoffMs = 100;
// A queue of 5 overflows under a burst of clients: the system drops the
// extra handshakes, and those clients wait a second or more to try again.
constexpr int ListenBacklog = Id_SOMAXCONN;

// The server's references to components that others own: read and set
// under its lock, and dropped by Notification when the component goes.
template <class T>
T* ReadReference(TCriticalSection& ALock, T* const& AField)
{
    TCriticalSectionLock L(ALock);
    return AField;
}

template <class T>
void SetReference(TCriticalSection& ALock, T*& AField, T* AValue, TComponent* AWatcher)
{
    {
        TCriticalSectionLock L(ALock);
        AField = AValue;
    }
    // Outside the lock: the platform tells watchers under a lock of its own,
    // and Notification takes this one.
    if (AValue) {
        AValue->FreeNotification(AWatcher);
    }
}

} // namespace

// ---- TIdTCPServerConnection ----

TIdTCPServerConnection::TIdTCPServerConnection(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

TIdTCPServer* TIdTCPServerConnection::Server() const
{
    TComponent* LOwner = Owner();
    if (!LOwner) {
        return nullptr;
    }
    auto* LServer = dynamic_cast<TIdTCPServer*>(LOwner);
    if (!LServer) {
        throw EInvalidCast(SInvalidCast);
    }
    return LServer;
}

// ---- TIdServerLink ----

TIdTCPServer* TIdServerLink::Enter()
{
    std::unique_lock<std::mutex> L(FLock);
    FCut.wait(L, [this] { return !FCutting; });
    if (FServer) {
        ++FCalls;
    }
    return FServer;
}

void TIdServerLink::Leave()
{
    std::lock_guard<std::mutex> G(FLock);
    if (--FCalls == 0) {
        FIdle.notify_all();
    }
}

void TIdServerLink::Cut(const std::function<void()>& AWhileCut)
{
    std::unique_lock<std::mutex> L(FLock);
    FServer = nullptr;
    FCutting = true;
    // Ends the cut (under the lock, which L still holds) even when
    // AWhileCut throws.
    struct TCutDone {
        TIdServerLink* Link;
        ~TCutDone()
        {
            Link->FCutting = false;
            Link->FCut.notify_all();
        }
    } LDone{this};
    FIdle.wait(L, [this] { return FCalls == 0; });
    if (AWhileCut) {
        AWhileCut();
    }
}

namespace {

// Opens ABinding's socket for AIP. Empty (every address) and "::" listen on
// both families: on one IPv6 socket that also takes IPv4 where the system
// allows it (AIP becomes "::"), on IPv4 alone where the system has no IPv6
// (AIP stays empty). True when IPv4 still needs a socket of its own.
bool OpenForListening(TIdSocketHandle* ABinding, std::string& AIP)
{
    const bool LEvery = AIP.empty() || AIP == "::";
    if (!LEvery && TIdStack::FamilyOfText(AIP) != Id_PF_INET6) {
        ABinding->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET);
        return false;
    }
    try {
        ABinding->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET6);
    } catch (const EIdInvalidSocket&) {
        if (!LEvery || AIP == "::") {
            throw;
        }
        ABinding->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET);
        return false;
    }
    // Set either way: the system's default differs between systems.
    int32_t LOnly = LEvery ? 0 : 1;
    if (TheStack->SockSetSockOpt(ABinding->OsSocket(), Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, &LOnly, sizeof(LOnly)) ==
            Id_SOCKET_ERROR &&
        LEvery) {
        LOnly = 1;
        TheStack->SockSetSockOpt(ABinding->OsSocket(), Id_IPPROTO_IPV6, Id_IPV6_V6ONLY, &LOnly, sizeof(LOnly));
        AIP = "::";
        return true;
    }
    if (LEvery) {
        AIP = "::";
    }
    return false;
}

} // namespace

// ---- TIdListenerThread ----

TIdListenerThread::TIdListenerThread(TIdTCPServer* AServer) : TIdThread(true), FListenServer(AServer) {}

TIdListenerThread::~TIdListenerThread()
{
    EndBodyBeforeDestruction();
}

void TIdListenerThread::RunOnce()
{
    TIdSocketHandles* LBindings = FListenServer->Bindings();
    FReadySockets.clear();
    for (int i = 0; i < LBindings->Count(); ++i) {
        FReadySockets.push_back(LBindings->Items(i)->OsSocket());
    }
    const int LReady = TheStack->SockSelect(&FReadySockets, nullptr, nullptr, AcceptWait);
    if (LReady <= 0 || Terminated()) {
        return;
    }
    for (TIdStackSocketHandle LListening : FReadySockets) {
        AcceptOne(LListening);
    }
}

void TIdListenerThread::AcceptOne(TIdStackSocketHandle AListening)
{
    auto* LConnection = new TIdTCPServerConnection(FListenServer);
    try {
        LConnection->SocketBinding()->AcceptInto(AListening);
    } catch (const EIdSocketError& E) {
        // Accepted, but its addresses could not be read back (a peer that
        // reset at once leaves it unconnected): only that connection is lost.
        const bool LAccepted = LConnection->SocketBinding()->HasSocket();
        delete LConnection;
        if (LAccepted) {
            return;
        }
        switch (E.SocketErrorCode()) {
        case Id_WSAEINTR:
        case Id_WSAEBADF:
        case Id_WSAENOTSOCK:
        case Id_WSAEINVAL:
        case Id_WSAEOPNOTSUPP:
        case Id_WSAEFAULT:
            // The listening socket itself is gone (closed under the wait,
            // not listening, not a socket): every further accept would fail
            // the same way.
            throw;
        case Id_WSAECONNABORTED:
        case Id_WSAECONNRESET:
        case Id_WSAECONNREFUSED:
        case Id_WSAENOTCONN:
        case Id_WSAETIMEDOUT:
        case Id_WSAEACCES:
        case Id_WSAEWOULDBLOCK:
        case Id_WSAEPROTOTYPE:
        case Id_WSAENOPROTOOPT:
        case Id_WSAEPROTONOSUPPORT:
        case Id_WSAENETDOWN:
        case Id_WSAENETUNREACH:
        case Id_WSAENETRESET:
        case Id_WSAEHOSTDOWN:
        case Id_WSAEHOSTUNREACH:
            // That one connection failed: the caller or its network gave
            // up, or a firewall or the protocol refused it before we took
            // it. Nothing is wrong with the listening socket.
            return;
        default:
            // Out of descriptors or buffers for now (connections that end
            // meanwhile give them back), or an error we cannot place: only
            // this connection is lost, and the pause keeps an error that
            // repeats from spinning.
            SleepMs(AcceptBackoffMs);
            return;
        }
    } catch (...) {
        delete LConnection;
        throw;
    }

    if (!FListenServer->FAllowedSources.Allows(LConnection->SocketBinding()->RemoteIP())) {
        // Closed before anything is done for it: no outgoing connection, no
        // peer thread.
        if (FListenServer->OnSourceRefused) {
            try {
                FListenServer->OnSourceRefused(LConnection->SocketBinding()->RemoteIP(),
                                               LConnection->SocketBinding()->RemotePort());
            } catch (...) {
                // A watcher's failure must not end the accepting thread.
            }
        }
        delete LConnection;
        return;
    }

    if (TIdServerIntercept* LIntercept = FListenServer->Intercept()) {
        try {
            LConnection->SetIntercept(LIntercept->MakeConnectionIntercept(LConnection->SocketBinding()));
            LConnection->SetInterceptEnabled(true);
        } catch (...) {
            // No hook, no connection: it is closed and never served.
            delete LConnection;
            return;
        }
    }

    try {
        FListenServer->HandOver(LConnection);
    } catch (const EThread&) {
        // No thread to serve it (HandOver closed it); others may end soon.
        SleepMs(AcceptBackoffMs);
    }
}

void TIdListenerThread::AfterLoop()
{
    TIdThread::AfterLoop();
    // Ending on its own (an error) the thread forgets where the bindings
    // listened; asked to stop, it keeps that for the next activation, as the
    // deactivation's own close does.
    bool LOwnEnd;
    {
        TCriticalSectionLock L(FListenServer->FRefLock);
        LOwnEnd = FListenServer->FAccepting;
    }
    TIdSocketHandles* LBindings = FListenServer->Bindings();
    bool LForgot = false;
    for (int i = LBindings->Count() - 1; i >= 0; --i) {
        TIdSocketHandle* LBinding = LBindings->Items(i);
        if (LBinding->HasSocket()) {
            // Deactivation may close the same binding now; the handle lets
            // only one of the two closes through.
            LBinding->CloseOsSocket(LOwnEnd);
            LForgot = LForgot || LOwnEnd;
        }
    }
    if (LForgot) {
        FListenServer->NoteBindingsForgotten();
    }
}

// ---- TIdPeerThread ----

TIdPeerThread::TIdPeerThread(bool ACreateSuspended) : TIdThread(ACreateSuspended) {}

TIdPeerThread::~TIdPeerThread()
{
    EndBodyBeforeDestruction();
    // Still set only when no body ever took the connection over.
    TIdTCPServerConnection* LConnection = FPeerConnection;
    FPeerConnection = nullptr;
    if (LConnection && (!FLink || !FLink->Call([LConnection](TIdTCPServer*) { delete LConnection; }))) {
        delete LConnection;
    }
}

void TIdPeerThread::BeforeLoop()
{
    const bool LServed = FLink && FLink->Call([this](TIdTCPServer* AServer) { AServer->HandleConnect(this); });
    if (!LServed) {
        // The server is gone: nothing to serve this connection with.
        StopThread();
    }
}

void TIdPeerThread::RunOnce()
{
    try {
        bool LExecuted = false;
        const bool LServed = FLink && FLink->Call([this, &LExecuted](TIdTCPServer* AServer) {
            LExecuted = AServer->HandleExecute(this);
        });
        if (!LServed) {
            StopThread();
            return;
        }
        if (!LExecuted) {
            throw EIdNoExecuteSpecified(RSNoExecuteSpecified);
        }
    } catch (const EIdSocketError& E) {
        if (E.SocketErrorCode() == Id_WSAECONNABORTED || E.SocketErrorCode() == Id_WSAECONNRESET) {
            FPeerConnection->CloseConnection();
        }
    } catch (const EIdClosedSocket&) {
    }
    if (!FPeerConnection->IsConnected()) {
        StopThread();
    }
}

void TIdPeerThread::AfterLoop()
{
    std::exception_ptr LFirstError;
    auto LStep = [&LFirstError](auto&& AStep) {
        try {
            AStep();
        } catch (...) {
            if (!LFirstError) {
                LFirstError = std::current_exception();
            }
        }
    };
    // Every step runs whatever the one before did: a thread that skipped its
    // return or its removal would be leaked or left listed.
    LStep([this] {
        if (FLink) {
            FLink->Call([this](TIdTCPServer* AServer) { AServer->HandleDisconnect(this); });
        }
    });
    bool LReturned = false;
    LStep([this, &LReturned] {
        if (FLink) {
            FLink->Call([this, &LReturned](TIdTCPServer* AServer) { LReturned = AServer->ReturnPeerThread(this); });
        }
    });
    if (!LReturned) {
        // No manager takes it back (the server or its manager is gone): the
        // platform frees it when the body returns, as the default manager
        // would have had it. It ends even in parking mode: nobody would
        // ever hand it out again.
        SetFreeOnTerminate(true);
        Terminate();
    }
    LStep([this] {
        if (FLink) {
            FLink->Call([this](TIdTCPServer* AServer) { AServer->PeerThreads().Remove(this); });
        }
    });
    LStep([this] {
        TIdTCPServerConnection* LConnection = FPeerConnection;
        FPeerConnection = nullptr;
        // While the server lives, the free is one of its calls, so that its
        // destructor does not let go of this connection at the same moment;
        // once it is gone, the connection has no owner and is ours alone.
        if (!FLink || !FLink->Call([LConnection](TIdTCPServer*) { delete LConnection; })) {
            delete LConnection;
        }
    });
    // A thread that is kept for reuse holds nothing of this connection.
    FLink.reset();
    if (LFirstError) {
        std::rethrow_exception(LFirstError);
    }
}

// ---- TIdTCPServer ----

TIdTCPServer::TIdTCPServer(TComponent* AOwner)
    : TIdComponent(AOwner),
      FBindings(std::make_unique<TIdSocketHandles>(this)),
      FPeerThreads(std::make_unique<TThreadList<TIdPeerThread*>>()),
      FLink(std::make_shared<TIdServerLink>(this))
{
    AcceptWait = 1000;
    FTerminateWaitTime.store(5000);
    PeerThreadClass = [](bool ACreateSuspended) -> TIdThread* { return new TIdPeerThread(ACreateSuspended); };
}

TIdTCPServer::~TIdTCPServer()
{
    ShutdownServer();
    Destroying();
    DestroyComponents();
    FBindings.reset();
    FPeerThreads.reset();
}

void TIdTCPServer::ShutdownServer()
{
    if (FShutDown) {
        return;
    }
    FShutDown = true;
    try {
        ApplyActive(false);
    } catch (...) {
        // Destruction goes on; deactivation itself raises nothing of its own.
    }
    try {
        StopAllPeers();
    } catch (...) {
    }
    FLink->Cut([this] {
        // Abandoned peer threads still hold their connections; the server
        // must not free them under those threads. Nobody is inside a call
        // now, and none can start one.
        for (TComponent* LComponent : ComponentsSnapshot()) {
            if (dynamic_cast<TIdTCPServerConnection*>(LComponent)) {
                RemoveComponent(LComponent);
            }
        }
    });
    // A peer that ended on its own may still be telling the server about
    // its freed connection; wait for that here, in the most derived
    // destructor, before the base destructors change the object's type.
    Destroying();
}

void TIdTCPServer::SetActive(bool AValue)
{
    ApplyActive(AValue);
}

void TIdTCPServer::ApplyActive(bool AValue)
{
    const TComponentState LState = ComponentState();
    if (LState.Contains(csDesigning) || LState.Contains(csLoading) || AValue == FActive.load()) {
        FActive.store(AValue);
        return;
    }
    if (AValue) {
        Activate();
    } else {
        Deactivate();
    }
    FActive.store(AValue);
}

void TIdTCPServer::Activate()
{
    if (FBindings->Count() == 0) {
        FBindings->Add();
    }
    if (FBindingsForgotten.exchange(false) && static_cast<int>(FListenedAt.size()) == FBindings->Count()) {
        for (int i = 0; i < FBindings->Count(); ++i) {
            TIdSocketHandle* LBinding = FBindings->Items(i);
            if (!LBinding->HasSocket() && LBinding->IP().empty() && LBinding->Port() == 0) {
                LBinding->SetIP(FListenedAt[static_cast<std::size_t>(i)].IP);
                LBinding->SetPort(FListenedAt[static_cast<std::size_t>(i)].Port);
            }
        }
    }

    std::vector<TEndpoint> LListenedAt;
    try {
        for (int i = 0; i < FBindings->Count(); ++i) {
            TIdSocketHandle* LBinding = FBindings->Items(i);
            // Opening closes a socket left over and forgets the address it
            // had; the binding is to listen where it is configured.
            std::string LIP = LBinding->IP();
            const int LPort = LBinding->Port();
            const bool LIPv4Apart = OpenForListening(LBinding, LIP);
            LBinding->SetIP(LIP);
            LBinding->SetPort(LPort);
            const int32_t LReuse = 1;
            LBinding->SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, &LReuse, sizeof(LReuse));
            LBinding->BindToLocal();
            LBinding->StartListening(ListenBacklog);
            if (LIPv4Apart) {
                // Taken up by this same loop, on the port just bound.
                TIdSocketHandle* LIPv4 = FBindings->Add();
                LIPv4->SetIP("0.0.0.0");
                LIPv4->SetPort(LBinding->Port());
            }
            LListenedAt.push_back({LBinding->IP(), LBinding->Port()});
        }
    } catch (...) {
        // Listening sockets that nobody accepts on would take connections
        // and never serve them.
        CloseBindings(false);
        throw;
    }

    TIdThreadMgr* LManager = ThreadMgr();
    FOwnsThreadMgr = (LManager == nullptr);
    if (FOwnsThreadMgr) {
        LManager = new TIdThreadMgrDefault(this);
        LManager->SetThreadKind(ThreadKind());
        SetThreadMgr(LManager);
    }
    LManager->SetWorkerClass(PeerThreadClass);

    FListener = new TIdListenerThread(this);
    FListener->AcceptWait = AcceptWait;
    // On the peers' kind: a light accepting thread hands each connection to
    // a light peer without waking a system thread for it.
    FListener->SetKind(LManager->ThreadKind());
    {
        TCriticalSectionLock L(FRefLock);
        FAccepting = true;
        // Before the accepting thread starts: its first peer may ask.
        FListenedAt = std::move(LListenedAt);
    }
    try {
        FListener->StartThread();
    } catch (...) {
        {
            TCriticalSectionLock L(FRefLock);
            FAccepting = false;
        }
        FreeAndClear(FListener);
        FreeOwnedThreadMgr();
        CloseBindings(false);
        throw;
    }
}

void TIdTCPServer::Deactivate()
{
    {
        // From here on the accepting thread closes what it accepts instead
        // of handing it to a peer thread that StopAllPeers would miss.
        TCriticalSectionLock L(FRefLock);
        FAccepting = false;
    }
    if (FListener) {
        FListener->StopThread();
    }
    CloseBindings(false);
    StopAllPeers();
    // Threads kept for reuse would outlive the stop. Unlocked: ending
    // threads may still return themselves, which takes the server's lock.
    if (TIdThreadMgr* LManager = ThreadMgr()) {
        LManager->EndParkedThreads();
    }
    FreeOwnedThreadMgr();
    if (FListener) {
        FListener->WaitFor();
        FreeAndClear(FListener);
    }
}

void TIdTCPServer::CloseBindings(bool AResetLocal)
{
    for (int i = 0; i < FBindings->Count(); ++i) {
        FBindings->Items(i)->CloseOsSocket(AResetLocal);
    }
}

void TIdTCPServer::FreeOwnedThreadMgr()
{
    if (!FOwnsThreadMgr) {
        return;
    }
    TIdThreadMgr* LOwned;
    {
        // Taken under the lock that the accepting thread and the peer
        // threads hold while they use the manager: none is inside it after
        // this, and none finds it again.
        TCriticalSectionLock L(FRefLock);
        LOwned = FThreadMgr;
        FThreadMgr = nullptr;
    }
    FreeAndClear(LOwned);
    FOwnsThreadMgr = false;
}

std::vector<TIdTCPServer::TEndpoint> TIdTCPServer::ListeningEndpoints() const
{
    TCriticalSectionLock L(FRefLock);
    if (!FAccepting || FBindingsForgotten.load()) {
        return {};
    }
    return FListenedAt;
}

void TIdTCPServer::StopAllPeers()
{
    {
        auto L = FPeerThreads->Lock();
        for (TIdPeerThread* LThread : *L) {
            // A peer leaves this list before it frees its connection, so the
            // connection is alive while the lock is held.
            try {
                if (TIdTCPServerConnection* LConnection = LThread->PeerConnection()) {
                    LConnection->TearDownSocket();
                }
            } catch (...) {
                // A failing status handler must not keep the other
                // connections open; the socket itself is closed anyway.
            }
            try {
                WakePeer(LThread);
            } catch (...) {
            }
        }
    }
    const int LPolls = TerminateWaitTime() / StopPollMs;
    for (int i = 0; i < LPolls; ++i) {
        SleepMs(StopPollMs);
        auto L = FPeerThreads->Lock();
        if (L->empty()) {
            break;
        }
        for (TIdPeerThread* LThread : *L) {
            try {
                WakePeer(LThread);
            } catch (...) {
            }
        }
    }
}

void TIdTCPServer::WakePeer(TIdPeerThread* /*AThread*/) {}

void TIdTCPServer::HandOver(TIdTCPServerConnection* AConnection)
{
    TIdPeerThread* LPeer = nullptr;
    try {
        TCriticalSectionLock L(FRefLock);
        // Deactivation clears FAccepting under this lock before it stops the
        // peers: a connection registered here is one that StopAllPeers sees.
        if (FAccepting && FThreadMgr) {
            TIdThread* LThread = FThreadMgr->AcquireThread();
            LPeer = dynamic_cast<TIdPeerThread*>(LThread);
            if (!LPeer) {
                FThreadMgr->ReturnThread(LThread);
                throw EInvalidCast(SInvalidCast);
            }
            AConnection->FAcceptOrder = ++FHandedOver;
            LPeer->FPeerConnection = AConnection;
            LPeer->FLink = FLink;
            FPeerThreads->Add(LPeer);
        }
    } catch (...) {
        delete AConnection;
        throw;
    }
    if (!LPeer) {
        // Deactivation has begun: the connection is closed, not served.
        delete AConnection;
        return;
    }
    // Started outside the lock: making a thread is the dearest step of an
    // accept, and ending peers take this lock to return themselves. A stop
    // that comes meanwhile finds the thread listed and its connection
    // closed; the thread then ends at its first pass.
    try {
        LPeer->StartThread();
    } catch (...) {
        FPeerThreads->Remove(LPeer);
        LPeer->FPeerConnection = nullptr;
        {
            TCriticalSectionLock L(FRefLock);
            if (FThreadMgr) {
                FThreadMgr->ReturnThread(LPeer);
                LPeer = nullptr;
            }
        }
        // Never started, so nobody else holds it.
        delete LPeer;
        delete AConnection;
        throw;
    }
}

bool TIdTCPServer::ReturnPeerThread(TIdPeerThread* AThread)
{
    TCriticalSectionLock L(FRefLock);
    if (!FThreadMgr) {
        return false;
    }
    FThreadMgr->ReturnThread(AThread);
    return true;
}

void TIdTCPServer::NoteBindingsForgotten()
{
    FBindingsForgotten.store(true);
}

void TIdTCPServer::SetBindings(const TIdSocketHandles* ABindings)
{
    FBindings->Assign(ABindings);
}

int TIdTCPServer::DefaultPort() const
{
    return FBindings->DefaultPort();
}

void TIdTCPServer::SetDefaultPort(int AValue)
{
    FBindings->SetDefaultPort(AValue);
}

TIdServerIntercept* TIdTCPServer::Intercept() const
{
    return ReadReference(FRefLock, FIntercept);
}

void TIdTCPServer::SetIntercept(TIdServerIntercept* AValue)
{
    SetReference(FRefLock, FIntercept, AValue, this);
}

TIdThreadMgr* TIdTCPServer::ThreadMgr() const
{
    return ReadReference(FRefLock, FThreadMgr);
}

void TIdTCPServer::SetThreadMgr(TIdThreadMgr* AValue)
{
    SetReference(FRefLock, FThreadMgr, AValue, this);
}

void TIdTCPServer::SetThreadKind(TThreadKind AValue)
{
    TIdThreadMgr::RequireKind(AValue);
    const TComponentState LState = ComponentState();
    // The manager made at activation has its kind already; a change would
    // reach only the next activation. Loading and design only record it.
    if (AValue != ThreadKind() && Active() && !LState.Contains(csDesigning) && !LState.Contains(csLoading)) {
        throw EIdException(RSThreadKindWhileActive);
    }
    FThreadKind.store(AValue);
}

uint64_t TIdTCPServer::HandedOver() const
{
    TCriticalSectionLock L(FRefLock);
    return FHandedOver;
}

void TIdTCPServer::HandleConnect(TIdPeerThread* AThread)
{
    if (OnConnect) {
        OnConnect(AThread);
    }
}

void TIdTCPServer::HandleDisconnect(TIdPeerThread* AThread)
{
    if (OnDisconnect) {
        OnDisconnect(AThread);
    }
}

bool TIdTCPServer::HandleExecute(TIdPeerThread* AThread)
{
    if (OnExecute) {
        OnExecute(AThread);
        return true;
    }
    return false;
}

void TIdTCPServer::Loaded()
{
    TIdComponent::Loaded();
    if (FActive.load()) {
        FActive.store(false);
        ApplyActive(true);
    }
}

void TIdTCPServer::Notification(TComponent* AComponent, TOperation AOperation)
{
    TIdComponent::Notification(AComponent, AOperation);
    if (AOperation != opRemove) {
        return;
    }
    TCriticalSectionLock L(FRefLock);
    if (AComponent == FThreadMgr) {
        FThreadMgr = nullptr;
    } else if (AComponent == FIntercept) {
        FIntercept = nullptr;
    }
}
