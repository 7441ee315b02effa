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

// Whole milliseconds left until ATime, at least 1 (a wait of 0 would spin).
int MillisecondsUntil(std::chrono::steady_clock::time_point ATime)
{
    const auto LLeft = std::chrono::ceil<std::chrono::milliseconds>(ATime - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(LLeft, 1, 24LL * 3600 * 1000));
}

// Best effort: a system that does not let the timing be set still probes,
// only later.
void TurnOnKeepAlive(TIdTCPConnection* AConnection)
{
    const TIdStackSocketHandle LSocket = AConnection->SocketBinding()->OsSocket();
    const int32_t LOn = 1;
    TheStack->SockSetSockOpt(LSocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, &LOn, sizeof(LOn));
    // The system's default waits two hours before the first probe.
    const int32_t LIdle = 60;
    const int32_t LInterval = 10;
    const int32_t LCount = 6;
    TheStack->SockSetSockOpt(LSocket, Id_IPPROTO_TCP, Id_TCP_KEEPIDLE, &LIdle, sizeof(LIdle));
    TheStack->SockSetSockOpt(LSocket, Id_IPPROTO_TCP, Id_TCP_KEEPINTVL, &LInterval, sizeof(LInterval));
    TheStack->SockSetSockOpt(LSocket, Id_IPPROTO_TCP, Id_TCP_KEEPCNT, &LCount, sizeof(LCount));
}

bool IsLookUpError(int ACode)
{
    return ACode >= Id_WSAHOST_NOT_FOUND && ACode <= Id_WSANO_DATA;
}

// A connect that ends with these reached the remote, which then reset the
// connection before the connect was done with it: the outcome read back
// after the handshake, or the remote's address read back after it.
bool IsResetWhileConnecting(int ACode)
{
    return ACode == Id_WSAECONNRESET || ACode == Id_WSAENOTCONN;
}

// Room of each pipe of the zero-copy path. 64 pipes of this size stay well
// inside the pipe memory an unprivileged user may hold.
constexpr int KPipeSize = 256 * 1024;

// Longest wait of an outgoing connect for the one accepted before it to
// start: well above a thread's start on a busy machine, well below a slow
// name look-up.
constexpr int KConnectTurnMs = 200;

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
    std::lock_guard<TWordLock> G(FWakeLock);
    OutboundClient = AClient;
}

void TIdMappedPortTCPData::ConnectOutbound()
{
    {
        std::lock_guard<TWordLock> G(FWakeLock);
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
        std::lock_guard<TWordLock> G(FWakeLock);
        FState = TOutboundState::Idle;
        throw;
    }
    bool LStopped;
    {
        std::lock_guard<TWordLock> G(FWakeLock);
        FState = TOutboundState::Open;
        LStopped = FStopping;
    }
    if (LStopped) {
        OutboundClient->TearDownSocket();
    }
}

void TIdMappedPortTCPData::WakeOutbound()
{
    std::lock_guard<TWordLock> G(FWakeLock);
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
        FLastByte = std::chrono::steady_clock::now();
    }
    int LWait = IdTimeoutInfinite;
    if (IdleTimeoutMs > 0) {
        const auto LDeadline = FLastByte + std::chrono::milliseconds(IdleTimeoutMs);
        if (std::chrono::steady_clock::now() >= LDeadline) {
            NoteEnd(TIdPairEnd::IdleTimeout);
            AAccepted->AbortConnection();
            OutboundClient->AbortConnection();
            return;
        }
        LWait = MillisecondsUntil(LDeadline);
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
        NoteEnd(TIdPairEnd::Finished);
        AAccepted->CloseConnection();
        OutboundClient->CloseConnection();
        return;
    }
    // No time limit but the idle timeout: closing either socket from another
    // thread ends the wait, and an idle pair costs no processor time.
    const int LReady = TheStack->SockSelect(&LRead, LWrite.empty() ? nullptr : &LWrite, nullptr, LWait);
    if (LReady == 0) {
        // The idle time ran out; the next pass ends the pair.
        return;
    }
    if (LReady == Id_SOCKET_ERROR) {
        const int LError = TheStack->SockGetLastError();
        if (!AAccepted->SocketBinding()->HasSocket() || !OutboundClient->SocketBinding()->HasSocket()) {
            // A stop closed a side under the wait.
            NoteEnd(TIdPairEnd::Stop);
            AAccepted->CloseConnection();
            OutboundClient->CloseConnection();
            return;
        }
        TheStack->RaiseSockError(LError);
    }
    const long long LMovedBefore = FUp->Moved() + FDown->Moved();
    bool LAnyCame = false;
    for (int i = 0; i < 2; ++i) {
        TIdRelayDirection& LDirection = *LDirections[i];
        bool LCame = false;
        FFailing = LDirection.From();
        if (LReceiving[i] && Listed(LRead, LDirection.From()->SocketBinding()->OsSocket())) {
            LCame = LDirection.Receive();
        }
        LAnyCame = LAnyCame || LCame;
        // Bytes that just came are offered at once: the destination usually
        // takes them, and a readiness check first would cost a wait more.
        FFailing = LDirection.To();
        const bool LWritable = LSending[i] && Listed(LWrite, LDirection.To()->SocketBinding()->OsSocket());
        if (LDirection.WantsSend() && (LCame || LWritable)) {
            LDirection.Send();
        }
        LDirection.PassOnTheEnd();
    }
    FFailing = nullptr;
    // The clock is read only for a pair that can time out.
    if (IdleTimeoutMs > 0 && (LAnyCame || FUp->Moved() + FDown->Moved() != LMovedBefore)) {
        FLastByte = std::chrono::steady_clock::now();
    }
    if (FUp->Ended() && FDown->Ended()) {
        NoteEnd(TIdPairEnd::Finished);
        AAccepted->CloseConnection();
        OutboundClient->CloseConnection();
    }
}

bool TIdMappedPortTCPData::Stopping()
{
    std::lock_guard<TWordLock> G(FWakeLock);
    return FStopping;
}

void TIdMappedPortTCPData::NoteFailure(TIdTCPConnection* AAccepted)
{
    if (Stopping()) {
        NoteEnd(TIdPairEnd::Stop);
    } else {
        // A failed wait names no side; the client's is the likelier.
        NoteEnd(FFailing == nullptr || FFailing == AAccepted ? TIdPairEnd::ClientReset : TIdPairEnd::RemoteReset);
    }
    FFailing = nullptr;
}

void TIdMappedPortTCPData::ResetBothSides(TIdTCPConnection* AAccepted)
{
    for (TIdTCPConnection* LSide : {AAccepted, static_cast<TIdTCPConnection*>(OutboundClient)}) {
        try {
            if (LSide != nullptr) {
                LSide->AbortConnection();
            }
        } catch (...) {
        }
    }
}

void TIdMappedPortTCPData::LetGo()
{
    for (TIdRelayDirection* LDirection : {FUp.get(), FDown.get()}) {
        if (LDirection) {
            LDirection->LetGo();
        }
    }
}

void TIdMappedPortTCPData::NoteEnd(TIdPairEnd AEnd)
{
    if (!EndKnown) {
        EndKnown = true;
        Report.End = AEnd;
    }
}

// ---- TIdRelayDirection ----

TIdRelayDirection::~TIdRelayDirection()
{
    LetGo();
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
    if (FStreaming && !FBuffer && !FPipe.IsOpen() && FFrom->CanSplice() && FTo->CanSplice()) {
        // Empty until now: a pipe, when one is free, carries this burst.
        FPipes->Borrow(FPipe);
    }
    if (FPipe.IsOpen()) {
        return ReceiveIntoPipe();
    }
    return ReceiveIntoBuffer();
}

bool TIdRelayDirection::ReceiveIntoBuffer()
{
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
    int LCount = 0;
    try {
        LCount = FFrom->ReceiveAvailable(FBuffer.get() + FEnd, FCapacity - FEnd);
    } catch (...) {
        // A pair that failed keeps no empty buffer while it is taken down:
        // thousands of clients may reset at once.
        if (FEnd == 0) {
            FBuffer.reset();
        }
        throw;
    }
    if (LCount == 0) {
        FSourceEnded = true;
    }
    if (LCount > 0) {
        FEnd += LCount;
        FStreaming = FPipes && LCount >= std::min(FPipes->SpliceFrom(), FCapacity);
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
        // A stream that outruns its source brings less per call; only a
        // trickle goes back to copying.
        FStreaming = LCount >= FPipes->SpliceFrom() / 8;
        return true;
    }
    if (FPiped == 0 && FFrom->AtUrgentMark()) {
        // A splice never moves past the urgent mark (it finds nothing there,
        // or takes it for the end of data) while the socket stays readable;
        // the copying receive steps over the urgent byte.
        GiveBackPipe();
        return ReceiveIntoBuffer();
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
        FMoved += LCount;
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
    const int LSent = FTo->SendAvailable(FBuffer.get() + FStart, FEnd - FStart);
    FStart += LSent;
    FMoved += LSent;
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

void TIdRelayDirection::LetGo()
{
    if (FPipe.IsOpen()) {
        GiveBackPipe();
    }
    FBuffer.reset();
    FStart = 0;
    FEnd = 0;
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

namespace {

// The outgoing client of a pair. With a connect order it gives up its
// connection's turn as soon as its connect starts (a look-up comes before
// that); held in the client, because a handler would cost every pair two
// allocations for as long as it lasts.
class TIdMappedClient final : public TIdTCPClient {
public:
    TIdMappedClient() : TIdTCPClient(nullptr) {}

    void WatchTurn(std::shared_ptr<TIdConnectOrder> AOrder, uint64_t ANumber)
    {
        FOrder = std::move(AOrder);
        FNumber = ANumber;
    }

protected:
    void ConnectStarting() override
    {
        if (FOrder) {
            FOrder->Started(FNumber, [LSocket = SocketBinding()->OsSocket()] {
                return TheStack->SockConnectIssued(LSocket);
            });
        }
    }

private:
    std::shared_ptr<TIdConnectOrder> FOrder;
    uint64_t FNumber = 0;
};

// A connection's turn in the connect order, given up on every way out.
class TConnectTurn {
public:
    TConnectTurn(std::shared_ptr<TIdConnectOrder> AOrder, uint64_t ANumber)
        : FOrder(ANumber > 0 ? std::move(AOrder) : nullptr), FNumber(ANumber)
    {
    }
    ~TConnectTurn()
    {
        if (FOrder) {
            FOrder->Started(FNumber);
        }
    }
    TConnectTurn(const TConnectTurn&) = delete;
    TConnectTurn& operator=(const TConnectTurn&) = delete;

    // Waits for the turn, then lets AClient give it up as its connect
    // starts.
    void WaitAndWatch(TIdMappedClient& AClient)
    {
        if (!FOrder) {
            return;
        }
        FOrder->WaitTurn(FNumber);
        AClient.WatchTurn(FOrder, FNumber);
    }

private:
    std::shared_ptr<TIdConnectOrder> FOrder;
    uint64_t FNumber;
};

void SetNoDelay(TIdTCPConnection& AConnection)
{
    // Best effort: a socket that cannot take it still relays.
    const int32_t LNoDelay = 1;
    TheStack->SockSetSockOpt(AConnection.SocketBinding()->OsSocket(), Id_IPPROTO_TCP, Id_TCP_NODELAY, &LNoDelay,
                             sizeof(LNoDelay));
}

} // namespace

void TIdMappedPortTCP::HandleConnect(TIdPeerThread* AThread)
{
    std::shared_ptr<TIdPipePool> LPipes;
    std::shared_ptr<TIdConnectOrder> LOrder;
    {
        std::lock_guard<std::mutex> G(FMappedHostLock);
        LPipes = FPipes;
        LOrder = FConnectOrder;
    }
    TConnectTurn LTurn(std::move(LOrder), AThread->PeerConnection()->AcceptOrder());
    // A source that writes twice and then reads would otherwise wait for a
    // delayed acknowledgement at each of our sockets.
    SetNoDelay(*AThread->PeerConnection());
    TIdTCPServer::HandleConnect(AThread);
    auto* LData = new TIdMappedPortTCPData(std::move(LPipes));
    AThread->SetUserData(LData);
    LData->Accepted = std::chrono::steady_clock::now();
    LData->IdleTimeoutMs = IdleTimeout() * 1000;
    TIdTCPServerConnection* LAccepted = AThread->PeerConnection();
    LData->Report.Number = ++FConnections;
    LData->Report.ClientIP = LAccepted->SocketBinding()->RemoteIP();
    LData->Report.ClientPort = LAccepted->SocketBinding()->RemotePort();
    if (OnPairAccepted) {
        OnPairAccepted(LData->Report);
    }
    auto* LClient = new TIdMappedClient;
    LData->SetOutboundClient(LClient);
    LClient->SetPort(MappedPort());
    LClient->SetHost(MappedHost());
    LClient->UseNagle = false;
    if (OnBeforeClientConnect) {
        OnBeforeClientConnect(this, AThread, LClient);
    }
    if (PointsAtItself(LClient->Host(), LClient->Port())) {
        // Refused before connecting: the connection would be accepted here
        // again and open the next one, without end.
        LData->NoteEnd(TIdPairEnd::SelfMapping);
        throw EIdException(RSMappedOntoItself);
    }
    LTurn.WaitAndWatch(*LClient);
    try {
        LData->ConnectOutbound();
    } catch (const EIdSocketError& E) {
        if (!LData->Stopping() && IsResetWhileConnecting(E.SocketErrorCode())) {
            // Bytes the remote sent before its reset may be lost: the client
            // gets a reset too, as from the passes. An orderly close would
            // tell it that the remote had nothing to say.
            LData->NoteEnd(TIdPairEnd::RemoteReset);
            LData->ResetBothSides(LAccepted);
            throw;
        }
        LData->NoteEnd(LData->Stopping()                        ? TIdPairEnd::Stop
                       : IsLookUpError(E.SocketErrorCode()) ? TIdPairEnd::LookUpFailed
                                                             : TIdPairEnd::RemoteUnreachable);
        throw;
    } catch (...) {
        LData->NoteEnd(LData->Stopping() ? TIdPairEnd::Stop : TIdPairEnd::RemoteUnreachable);
        throw;
    }
    if (!LClient->IsConnected()) {
        // A stop came before or during the connect.
        LData->NoteEnd(TIdPairEnd::Stop);
        return;
    }
    LData->Report.RemoteIP = LClient->SocketBinding()->RemoteIP();
    LData->Report.RemotePort = LClient->SocketBinding()->RemotePort();
    if (KeepAlive()) {
        TurnOnKeepAlive(LAccepted);
        TurnOnKeepAlive(LClient);
    }
    if (OnPairConnected) {
        OnPairConnected(LData->Report);
    }
}

void TIdMappedPortTCP::HandleDisconnect(TIdPeerThread* AThread)
{
    auto* LData = dynamic_cast<TIdMappedPortTCPData*>(AThread->UserData());
    if (LData) {
        // Before the thread leaves the list: a pair that is no longer listed
        // holds no pipe of the pool.
        LData->LetGo();
    }
    if (LData && LData->Report.Number > 0) {
        // A pair that ended without a failure seen by the passes was closed
        // under them by a stop, or never got going.
        LData->NoteEnd(TIdPairEnd::Stop);
        LData->Report.BytesUp = LData->BytesUp();
        LData->Report.BytesDown = LData->BytesDown();
        LData->Report.Duration = std::chrono::steady_clock::now() - LData->Accepted;
        // Once only, also when a thread is parked and reused.
        const TIdPairReport LReport = LData->Report;
        LData->Report.Number = 0;
        if (OnPairClosed) {
            OnPairClosed(LReport);
        }
    }
    TIdTCPServer::HandleDisconnect(AThread);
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
            LPipes = std::make_shared<TIdPipePool>(SplicePipes(), KPipeSize, SpliceFrom());
        }
        // Numbered from the first connection this start hands over.
        auto LOrder = std::make_shared<TIdConnectOrder>(HandedOver() + 1, KConnectTurnMs);
        std::lock_guard<std::mutex> G(FMappedHostLock);
        FOwnAddresses = std::move(LOwn);
        FPipes = std::move(LPipes);
        FConnectOrder = std::move(LOrder);
    }
    const bool LStopping = !AValue && Active();
    if (LStopping) {
        // Nothing waits for its turn while the peers are being stopped.
        std::lock_guard<std::mutex> G(FMappedHostLock);
        if (FConnectOrder) {
            FConnectOrder->Stop();
        }
    }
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

int TIdMappedPortTCP::PipesLent() const
{
    std::lock_guard<std::mutex> G(FMappedHostLock);
    return FPipes ? FPipes->Lent() : 0;
}

long long TIdMappedPortTCP::PipeLoans() const
{
    std::lock_guard<std::mutex> G(FMappedHostLock);
    return FPipes ? FPipes->Loans() : 0;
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
        // A reset or failure of either side ends the pair at once, and the
        // other side gets a reset too: an orderly close would pass a cut
        // transfer on as a complete one. The error then goes on to the peer
        // thread's sorting.
        LData->NoteFailure(LAccepted);
        LData->ResetBothSides(LAccepted);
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
