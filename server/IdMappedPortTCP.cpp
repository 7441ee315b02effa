#include "server/IdMappedPortTCP.h"

#include <algorithm>
#include <exception>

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

} // namespace

// ---- TIdMappedPortTCPData ----

TIdMappedPortTCPData::TIdMappedPortTCPData() : SelectList(new TIdSocketList())
{
    // Room for both sockets up front: the passes never allocate for it.
    SelectList->reserve(2);
}

TIdMappedPortTCPData::~TIdMappedPortTCPData()
{
    FreeAndClear(SelectList);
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
        // The client is being set up by its thread and must not be torn
        // down under it; shutting the socket down aborts the connect (or
        // whatever comes right after it), and the stack refuses a value
        // whose socket is already gone. The next poll tries again if the
        // socket did not exist yet.
        const TIdStackSocketHandle LSocket = OutboundClient->SocketBinding()->OsSocket();
        if (LSocket != Id_INVALID_SOCKET) {
            TheStack->SockShutdown(LSocket, 2);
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
    auto* LData = new TIdMappedPortTCPData();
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
    // Only texts that need no look-up: a name is resolved once, by the connect.
    std::string LAddress;
    if (!TheStack->ResolveWithoutLookUp(AHost, LAddress)) {
        return false;
    }
    TIdInAddr LTarget;
    try {
        LTarget = TheStack->SockTextToAddr(LAddress);
    } catch (...) {
        return false;
    }
    const bool LLoopback = LTarget.b[0] == 127;
    const bool LAny = LTarget.b[0] == 0 && LTarget.b[1] == 0 && LTarget.b[2] == 0 && LTarget.b[3] == 0;
    const int LPort = APort & 0xFFFF;
    for (const auto& LListening : ListeningEndpoints()) {
        if ((LListening.Port & 0xFFFF) != LPort) {
            continue;
        }
        const std::string& LIP = LListening.IP;
        if (LIP.empty() || LIP == "0.0.0.0") {
            if (LLoopback || LAny) {
                return true;
            }
        } else {
            try {
                const TIdInAddr LBound = TheStack->SockTextToAddr(LIP);
                if (std::equal(LBound.b, LBound.b + 4, LTarget.b) || LAny) {
                    return true;
                }
            } catch (...) {
            }
        }
    }
    return false;
}

bool TIdMappedPortTCP::HandleExecute(TIdPeerThread* AThread)
{
    auto* LData = dynamic_cast<TIdMappedPortTCPData*>(AThread->UserData());
    TIdTCPServerConnection* LAccepted = AThread->PeerConnection();
    if (!LData || !LData->OutboundClient) {
        LAccepted->CloseConnection();
        return true;
    }
    TIdTCPClient* LOutbound = LData->OutboundClient;
    std::exception_ptr LError;
    try {
        TIdSocketList& LList = *LData->SelectList;
        LList.clear();
        const TIdStackSocketHandle LAcceptedSocket = LAccepted->SocketBinding()->OsSocket();
        const TIdStackSocketHandle LOutboundSocket = LOutbound->SocketBinding()->OsSocket();
        LList.push_back(LAcceptedSocket);
        LList.push_back(LOutboundSocket);
        // No time limit: closing either socket from another thread ends the
        // wait, and an idle mapping costs no processor time.
        if (TheStack->SockSelect(&LList, nullptr, nullptr, IdTimeoutInfinite) > 0) {
            if (Listed(LList, LAcceptedSocket)) {
                RelayOnce(LAccepted, LOutbound);
            }
            if (Listed(LList, LOutboundSocket)) {
                RelayOnce(LOutbound, LAccepted);
            }
        }
    } catch (...) {
        LError = std::current_exception();
    }
    try {
        if (!LOutbound->IsConnected()) {
            LAccepted->CloseConnection();
        }
    } catch (...) {
        if (!LError) {
            LError = std::current_exception();
        }
    }
    if (LError) {
        std::rethrow_exception(LError);
    }
    return true;
}

void TIdMappedPortTCP::RelayOnce(TIdTCPConnection* AFrom, TIdTCPConnection* ATo)
{
    // A drain: nothing from a closed connection, else one receive (at once,
    // the wait reported it readable) and everything buffered, sent whole.
    // Sent from the buffer itself, then dropped, also when the send fails,
    // so that nothing is ever sent twice.
    if (!AFrom->IsConnected()) {
        return;
    }
    AFrom->FillInputBuffer(false, IdTimeoutInfinite);
    const int LCount = AFrom->InBufferSize();
    if (LCount == 0) {
        return;
    }
    try {
        ATo->PutBytes(AFrom->InBuffer().Memory(), LCount);
    } catch (...) {
        AFrom->DropFromInBuffer(LCount);
        throw;
    }
    AFrom->DropFromInBuffer(LCount);
}

void TIdMappedPortTCP::WakePeer(TIdPeerThread* AThread)
{
    TIdThread::TUserDataLock L(*AThread);
    if (auto* LData = dynamic_cast<TIdMappedPortTCPData*>(L.Get())) {
        LData->WakeOutbound();
    }
}
