#include "connection/IdTCPClient.h"

#include "connection/IdIntercept.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

TIdTCPClient::TIdTCPClient(TComponent* AOwner)
    : TIdTCPConnection(AOwner), FSocksInfo(std::make_unique<TSocksInfo>())
{
}

TIdTCPClient::~TIdTCPClient()
{
    FSocksInfo.reset();
}

void TIdTCPClient::NotifyConnected()
{
    if (OnConnected) {
        OnConnected(this);
    }
}

void TIdTCPClient::SetSocksInfo(const TSocksInfo* AValue)
{
    FSocksInfo->Assign(AValue);
}

void TIdTCPClient::OpenConnection()
{
    TIdSocketHandle* LBinding = SocketBinding();
    if (LBinding->HasSocket()) {
        throw EIdAlreadyConnected(RSAlreadyConnected);
    }
    ClearConnectionState();
    LBinding->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    try {
        LBinding->SetIP(BoundIP);
        // The port is picked at connect, so a bind cannot take one that is
        // still waiting out an old connection to the same peer. Best effort:
        // a system without the option binds as before.
        const int32_t LDeferPort = 1;
        TheStack->SockSetSockOpt(LBinding->OsSocket(), Id_SOL_SOCKET, Id_SO_REUSE_UNICASTPORT, &LDeferPort,
                                 sizeof(LDeferPort));
        // Port 0: the connect picks the port and reads the local end back;
        // reading it here too would cost every connection a call.
        LBinding->BindToLocal(false);

        if (FSocksInfo->Version != svNoSocks) {
            // Connecting to the proxy without speaking its protocol would
            // hand the caller a connection to the wrong party.
            throw EIdSocksError(RSSocksNotSupported);
        }
        const std::string LHost = FHost;
        const int LPort = FPort;

        if (!TheStack->IsDottedQuad(LHost)) {
            ReportStatus(stResolving, LHost);
        }
        LBinding->SetRemote(TheStack->ResolveToAddress(LHost), LPort);
        if (!UseNagle) {
            const int32_t LNoDelay = 1;
            LBinding->SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &LNoDelay, sizeof(LNoDelay));
        }
        ReportStatus(stConnecting, LBinding->RemoteIP());
        TheStack->CheckSockResult(LBinding->ConnectToPeer(Id_PF_INET));
    } catch (...) {
        try {
            CloseConnection();
        } catch (...) {
            // The first failure is the one the caller needs to see.
        }
        throw;
    }

    if (InterceptEnabled()) {
        if (TIdConnectionIntercept* LIntercept = Intercept()) {
            LIntercept->AttachSocket(LBinding);
        }
    }
    ReportStatus(stConnected, LBinding->RemoteIP());
    NotifyConnected();
}

void TIdTCPClient::ConnectAndReadAll()
{
    OpenConnection();
    try {
        while (IsConnected()) {
            FillInputBuffer(false, IdTimeoutInfinite);
        }
    } catch (...) {
        try {
            CloseConnection();
        } catch (...) {
        }
        throw;
    }
    CloseConnection();
}
