#include "server/IdMappedPortTCP.h"

#include <algorithm>
#include <cstring>

#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

namespace {

bool Listed(const TIdSocketList& AList, TIdStackSocketHandle ASocket)
{
    return std::find(AList.begin(), AList.end(), ASocket) != AList.end();
}

// Room of each pipe of the zero-copy path. 64 pipes of this size stay well
// inside the pipe memory an unprivileged user may hold.
constexpr int KPipeSize = 256 * 1024;

} // namespace

// ---- TIdMappedPortTCPData ----

TIdMappedPortTCPData::TIdMappedPortTCPData(std::shared_ptr<TIdPipePool> APipes)
    : SelectList(new TIdSocketList()), WriteList(new TIdSocketList()), FPipes(std::move(APipes))
{
    // Room for both sockets up front: the passes never allocate for it.
    SelectList->reserve(2);
    WriteList->reserve(2);
}

TIdMappedPortTCPData::~TIdMappedPortTCPData()
{
    FreeAndClear(SelectList);
    FreeAndClear(WriteList);
    FreeAndClear(OutboundClient);
}

void TIdMappedPortTCPData::SetOutboundClient(TIdTCPClient* AClient)
{
    std::lock_guard<std::mutex> G(FWakeLock);
    OutboundClient = AClient;
}

void TIdMappedPortTCPData::ConnectOutbound()
{
    {
        std::lock_guard<std::mutex> G(FWakeLock);
        if (FStopping || !OutboundClient) {
            // Stopped before it began: the first pass finds no outgoing
            // connection and closes the accepted one.
            return;
        }
        FState = TOutboundState::Connecting;
    }
    try {
        OutboundClient->OpenConnection();
    } catch (...) {
        std::lock_guard<std::mutex> G(FWakeLock);
        FState = TOutboundState::Idle;
        throw;
    }
    bool LStopped;
    {
        std::lock_guard<std::mutex> G(FWakeLock);
        FState = TOutboundState::Open;
        LStopped = FStopping;
    }
    if (LStopped) {
        OutboundClient->TearDownSocket();
    }
}

void TIdMappedPortTCPData::WakeOutbound()
{
    std::lock_guard<std::mutex> G(FWakeLock);
    FStopping = true;
    switch (FState) {
    case TOutboundState::Connecting: {
        // The client is being set up by its thread and is not torn down
        // under it at once: shutting the socket down aborts the connect on
        // Linux (or whatever comes right after it). The next poll tries
        // again if the socket did not exist yet.
        const TIdStackSocketHandle LSocket = OutboundClient->SocketBinding()->OsSocket();
        if (LSocket == Id_INVALID_SOCKET) {
            break;
        }
        if (!FConnectShutDown) {
            TheStack->SockShutdown(LSocket, 2);
            FConnectShutDown = true;
        } else {
            // Windows ends a blocking connect only when its socket is
            // closed. Still connecting a poll later, the thread is in the
            // connect (or a slow look-up); the close is claimed once against
            // the thread's own, which then finds the socket gone.
            OutboundClient->TearDownSocket();
        }
        break;
    }
    case TOutboundState::Open:
        // A send to a remote that does not read is not woken by closing the
        // accepted side; this close is claimed exactly once against the
        // peer thread's own.
        OutboundClient->TearDownSocket();
        break;
    case TOutboundState::Idle:
        break;
    }
}

void TIdMappedPortTCPData::RelayPass(TIdTCPConnection* AAccepted)
{
    if (!FUp) {
        // A blocking send to a side that does not read would stop the other
        // direction too; with both sockets non-blocking neither waits.
        AAccepted->SetNonBlocking(true);
        OutboundClient->SetNonBlocking(true);
        FUp = std::make_unique<TIdRelayDirection>(AAccepted, OutboundClient, FPipes.get());
        FDown = std::make_unique<TIdRelayDirection>(OutboundClient, AAccepted, FPipes.get());
    }
    TIdRelayDirection* const LDirections[2] = {FUp.get(), FDown.get()};
    TIdSocketList& LRead = *SelectList;
    TIdSocketList& LWrite = *WriteList;
    LRead.clear();
    LWrite.clear();
    bool LReceiving[2];
    bool LSending[2];
    for (int i = 0; i < 2; ++i) {
        LReceiving[i] = LDirections[i]->WantsReceive();
        LSending[i] = LDirections[i]->WantsSend();
        if (LReceiving[i]) {
            LRead.push_back(LDirections[i]->From()->SocketBinding()->OsSocket());
        }
        if (LSending[i]) {
            LWrite.push_back(LDirections[i]->To()->SocketBinding()->OsSocket());
        }
    }
    if (LRead.empty() && LWrite.empty()) {
        // Both ends were passed on: the pair is done.
        AAccepted->CloseConnection();
        OutboundClient->CloseConnection();
        return;
    }
    // No time limit: closing either socket from another thread ends the
    // wait, and an idle pair costs no processor time.
    if (TheStack->SockSelect(&LRead, LWrite.empty() ? nullptr : &LWrite, nullptr, IdTimeoutInfinite) ==
        Id_SOCKET_ERROR) {
        const int LError = TheStack->SockGetLastError();
        if (!AAccepted->SocketBinding()->HasSocket() || !OutboundClient->SocketBinding()->HasSocket()) {
            // A stop closed a side under the wait.
            AAccepted->CloseConnection();
            OutboundClient->CloseConnection();
            return;
        }
        TheStack->RaiseSockError(LError);
    }
    for (int i = 0; i < 2; ++i) {
        TIdRelayDirection& LDirection = *LDirections[i];
        bool LCame = false;
        if (LReceiving[i] && Listed(LRead, LDirection.From()->SocketBinding()->OsSocket())) {
            LCame = LDirection.Receive();
        }
        // Bytes that just came are offered at once: the destination usually
        // takes them, and a readiness check first would cost a wait more.
        const bool LWritable = LSending[i] && Listed(LWrite, LDirection.To()->SocketBinding()->OsSocket());
        if (LDirection.WantsSend() && (LCame || LWritable)) {
            LDirection.Send();
        }
        LDirection.PassOnTheEnd();
    }
    if (FUp->Ended() && FDown->Ended()) {
        AAccepted->CloseConnection();
        OutboundClient->CloseConnection();
    }
}

// ---- TIdRelayDirection ----

TIdRelayDirection::~TIdRelayDirection()
{
    if (FPipe.IsOpen()) {
        GiveBackPipe();
    }
}

void TIdRelayDirection::GiveBackPipe()
{
    // Leaves FPipe closed in our hands either way.
    FPipes->GiveBack(FPipe, FPiped == 0);
    FPiped = 0;
    FPipeFull = false;
}

bool TIdRelayDirection::Receive()
{
    if (!FBuffer && !FPipe.IsOpen() && FPipes && FFrom->CanSplice() && FTo->CanSplice()) {
        // Idle until now: a pipe, when one is free, carries this burst.
        FPipes->Borrow(FPipe);
    }
    if (FPipe.IsOpen()) {
        return ReceiveIntoPipe();
    }
    if (!FBuffer) {
        FCapacity = FFrom->RecvBufferSize();
        FBuffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(FCapacity));
        FStart = 0;
        FEnd = 0;
    } else if (FStart > 0) {
        // What waits moves to the front, so the room is in one piece.
        std::memmove(FBuffer.get(), FBuffer.get() + FStart, static_cast<std::size_t>(FEnd - FStart));
        FEnd -= FStart;
        FStart = 0;
    }
    const int LCount = FFrom->ReceiveAvailable(FBuffer.get() + FEnd, FCapacity - FEnd);
    if (LCount == 0) {
        FSourceEnded = true;
    }
    if (LCount > 0) {
        FEnd += LCount;
        return true;
    }
    if (FEnd == 0) {
        FBuffer.reset();
    }
    return false;
}

bool TIdRelayDirection::ReceiveIntoPipe()
{
    const int LCount = FFrom->SpliceIn(FPipe, FPipes->PipeSize());
    if (LCount > 0) {
        FPiped += LCount;
        return true;
    }
    if (LCount == 0) {
        FSourceEnded = true;
    }
    if (FPiped == 0) {
        GiveBackPipe();
    } else if (LCount < 0) {
        // No room, or no bytes after all: either way the bytes piped go
        // first, and the destination is watched meanwhile.
        FPipeFull = true;
    }
    return false;
}

void TIdRelayDirection::SendFromPipe()
{
    const int LCount = FTo->SpliceOut(FPipe, FPiped);
    if (LCount > 0) {
        FPiped -= LCount;
        FPipeFull = false;
    }
    if (FPiped == 0) {
        GiveBackPipe();
    }
}

void TIdRelayDirection::Send()
{
    if (FPipe.IsOpen()) {
        SendFromPipe();
        return;
    }
    FStart += FTo->SendAvailable(FBuffer.get() + FStart, FEnd - FStart);
    if (FStart == FEnd) {
        FBuffer.reset();
        FStart = 0;
        FEnd = 0;
    }
}

void TIdRelayDirection::PassOnTheEnd()
{
    if (FSourceEnded && !FEnded && !WantsSend()) {
        FEnded = true;
        FTo->ShutdownSending();
    }
}

// ---- TIdMappedPortTCP ----

TIdMappedPortTCP::TIdMappedPortTCP(TComponent* AOwner) : TIdTCPServer(AOwner)
{
    FMappedPort.store(0);
}

TIdMappedPortTCP::~TIdMappedPortTCP()
{
    // Peer threads call the overrides below until the server is shut down.
    ShutdownServer();
}

std::string TIdMappedPortTCP::MappedHost() const
{
    std::lock_guard<std::mutex> G(FMappedHostLock);
    return FMappedHost;
}

void TIdMappedPortTCP::SetMappedHost(const std::string& AValue)
{
    std::lock_guard<std::mutex> G(FMappedHostLock);
    FMappedHost = AValue;
}

void TIdMappedPortTCP::HandleConnect(TIdPeerThread* AThread)
{
    TIdTCPServer::HandleConnect(AThread);
    std::shared_ptr<TIdPipePool> LPipes;
    {
        std::lock_guard<std::mutex> G(FMappedHostLock);
        LPipes = FPipes;
    }
    auto* LData = new TIdMappedPortTCPData(std::move(LPipes));
    AThread->SetUserData(LData);
    LData->SetOutboundClient(new TIdTCPClient(nullptr));
    TIdTCPClient* LClient = LData->OutboundClient;
    LClient->SetPort(MappedPort());
    LClient->SetHost(MappedHost());
    if (OnBeforeClientConnect) {
        OnBeforeClientConnect(this, AThread, LClient);
    }
    if (PointsAtItself(LClient->Host(), LClient->Port())) {
        // Refused before connecting: the connection would be accepted here
        // again and open the next one, without end.
        throw EIdException(RSMappedOntoItself);
    }
    LData->ConnectOutbound();
}

bool TIdMappedPortTCP::PointsAtItself(const std::string& AHost, int APort)
{
    TIdIPAddress LTarget;
    if (!TheStack->AddressWithoutLookUp(AHost, LTarget)) {
        return false;
    }
    std::shared_ptr<const std::vector<TIdIPAddress>> LOwn;
    {
        std::lock_guard<std::mutex> G(FMappedHostLock);
        LOwn = FOwnAddresses;
    }
    static const std::vector<TIdIPAddress> NoAddresses;
    return ReachesListener(LTarget, APort, ListeningEndpoints(), LOwn ? *LOwn : NoAddresses);
}

void TIdMappedPortTCP::ApplyActive(bool AValue)
{
    const TComponentState LState = ComponentState();
    if (AValue && !Active() && !LState.Contains(csDesigning) && !LState.Contains(csLoading)) {
        // Before the accepting thread starts: its first connection is checked
        // against these already.
        auto LOwn = std::make_shared<std::vector<TIdIPAddress>>();
        try {
            for (const std::string& LText : TheStack->SockLocalAddresses()) {
                TIdIPAddress LAddress;
                std::string LBare;
                std::string LZone;
                TIdStack::SplitHost(LText, LBare, LZone);
                if (TIdStack::ParseIP(LBare, LAddress)) {
                    LOwn->push_back(LAddress);
                }
            }
        } catch (const EIdException&) {
            // Without them loopback and the listening addresses are still
            // checked; a start does not fail for want of them.
        }
        std::shared_ptr<TIdPipePool> LPipes;
        if (TheStack->SockCanSplice() && SplicePipes() > 0) {
            LPipes = std::make_shared<TIdPipePool>(SplicePipes(), KPipeSize);
        }
        std::lock_guard<std::mutex> G(FMappedHostLock);
        FOwnAddresses = std::move(LOwn);
        FPipes = std::move(LPipes);
    }
    const bool LStopping = !AValue && Active();
    TIdTCPServer::ApplyActive(AValue);
    if (LStopping && !Active()) {
        // The pipes go once the last pair of this start lets go of them.
        std::lock_guard<std::mutex> G(FMappedHostLock);
        if (FPipes) {
            FPipesMadeEarlier += FPipes->Made();
            FPipes.reset();
        }
    }
}

int TIdMappedPortTCP::PipesMade() const
{
    std::lock_guard<std::mutex> G(FMappedHostLock);
    return FPipesMadeEarlier + (FPipes ? FPipes->Made() : 0);
}

bool ReachesListener(const TIdIPAddress& ATarget, int APort, const std::vector<TIdEndpoint>& AListening,
                     const std::vector<TIdIPAddress>& AOwnAddresses)
{
    const bool LToAny = ATarget.IsAny();
    const bool LToLoopback = ATarget.IsLoopback();
    const bool LToOwn = std::any_of(AOwnAddresses.begin(), AOwnAddresses.end(),
                                    [&](const TIdIPAddress& AOwn) { return AOwn == ATarget; });
    for (const TIdEndpoint& LListening : AListening) {
        if ((LListening.Port & 0xFFFF) != (APort & 0xFFFF)) {
            continue;
        }
        TIdIPAddress LBound = TIdIPAddress::FromV4(TIdInAddr());
        if (!LListening.IP.empty()) {
            // A zone names the link, not another address.
            const std::string_view LText(LListening.IP);
            if (!TIdStack::ParseIP(LText.substr(0, LText.find('%')), LBound)) {
                // Not an address the stack wrote: assume the worst.
                return true;
            }
        }
        if (LBound.IsAny()) {
            // "::" listens on both families; 0.0.0.0 on IPv4 alone.
            if ((LToAny || LToLoopback || LToOwn) && (!LBound.IsV4() || ATarget.IsV4())) {
                return true;
            }
        } else if (LBound == ATarget || (LToAny && LBound.IsV4() == ATarget.IsV4() &&
                                         (LBound == TIdIPAddress::FromV4(TIdInAddr{{127, 0, 0, 1}}) ||
                                          (!LBound.IsV4() && LBound.IsLoopback())))) {
            return true;
        }
    }
    return false;
}

bool TIdMappedPortTCP::HandleExecute(TIdPeerThread* AThread)
{
    auto* LData = dynamic_cast<TIdMappedPortTCPData*>(AThread->UserData());
    TIdTCPServerConnection* LAccepted = AThread->PeerConnection();
    if (!LData || !LData->OutboundClient || !LData->OutboundClient->IsConnected()) {
        LAccepted->CloseConnection();
        return true;
    }
    try {
        LData->RelayPass(LAccepted);
    } catch (...) {
        // A reset or failure of either side ends the pair at once; the
        // error then goes on to the peer thread's sorting.
        try {
            LAccepted->CloseConnection();
        } catch (...) {
        }
        try {
            LData->OutboundClient->CloseConnection();
        } catch (...) {
        }
        throw;
    }
    return true;
}

void TIdMappedPortTCP::WakePeer(TIdPeerThread* AThread)
{
    TIdThread::TUserDataLock L(*AThread);
    if (auto* LData = dynamic_cast<TIdMappedPortTCPData*>(L.Get())) {
        LData->WakeOutbound();
    }
}
