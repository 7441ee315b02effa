#include "connection/IdTCPClient.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "connection/IdIntercept.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

TIdTCPClient::TIdTCPClient(TComponent* AOwner)
    : TIdTCPConnection(AOwner)
{
}

TIdTCPClient::~TIdTCPClient()
{
    delete FSocksInfo.exchange(nullptr);
}

TSocksInfo* TIdTCPClient::SocksInfo() const
{
    TSocksInfo* LInfo = FSocksInfo.load(std::memory_order_acquire);
    if (LInfo == nullptr) {
        auto LMade = std::make_unique<TSocksInfo>();
        if (FSocksInfo.compare_exchange_strong(LInfo, LMade.get(), std::memory_order_acq_rel)) {
            LInfo = LMade.release();
        }
    }
    return LInfo;
}

void TIdTCPClient::NotifyConnected()
{
    if (OnConnected) {
        OnConnected(this);
    }
}

void TIdTCPClient::SetSocksInfo(const TSocksInfo* AValue)
{
    SocksInfo()->Assign(AValue);
}

namespace {

// Both families by turns, the first address's family first, each family
// in the order given: a dead family costs one stagger, not one per address.
std::vector<std::string> AlternateFamilies(const std::vector<std::string>& AAddresses)
{
    if (AAddresses.empty()) {
        return {};
    }
    const int LFirst = TIdStack::FamilyOfText(AAddresses.front());
    std::vector<std::string> LSame;
    std::vector<std::string> LOther;
    for (const std::string& LAddress : AAddresses) {
        (TIdStack::FamilyOfText(LAddress) == LFirst ? LSame : LOther).push_back(LAddress);
    }
    std::vector<std::string> LResult;
    for (size_t I = 0; I < LSame.size() || I < LOther.size(); ++I) {
        if (I < LSame.size()) {
            LResult.push_back(LSame[I]);
        }
        if (I < LOther.size()) {
            LResult.push_back(LOther[I]);
        }
    }
    return LResult;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point AWhen)
{
    const auto LLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(AWhen - std::chrono::steady_clock::now()).count();
    return LLeft < 0 ? 0 : static_cast<int>(LLeft);
}

// Before a bind to port 0: the port is picked at connect, so the bind
// cannot take one that is still waiting out an old connection to the same
// peer. Best effort: a system without the option binds as before. Without
// a bind there is nothing to defer.
void DeferPortToConnect(TIdStackSocketHandle ASocket)
{
    const int32_t LDeferPort = 1;
    TheStack->SockSetSockOpt(ASocket, Id_SOL_SOCKET, Id_SO_REUSE_UNICASTPORT, &LDeferPort, sizeof(LDeferPort));
}

} // namespace

TIdStackSocketHandle TIdTCPClient::NewAttemptSocket(int AFamily)
{
    const TIdStackSocketHandle LSocket = TheStack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP, AFamily);
    if (!BoundIP.empty() || AFamily != Id_PF_INET) {
        DeferPortToConnect(LSocket);
        if (TheStack->SockBind(LSocket, AFamily, BoundIP, 0) == Id_SOCKET_ERROR) {
            const int LError = TheStack->SockGetLastError();
            TheStack->SockCloseSocket(LSocket);
            TheStack->RaiseSockError(LError);
        }
    }
    if (!UseNagle) {
        const int32_t LNoDelay = 1;
        TheStack->SockSetSockOpt(LSocket, Id_IPPROTO_TCP, Id_TCP_NODELAY, &LNoDelay, sizeof(LNoDelay));
    }
    return LSocket;
}

void TIdTCPClient::ConnectToFirstThatAnswers(const std::vector<std::string>& AAddresses, int APort)
{
    TIdSocketHandle* LBinding = SocketBinding();
    struct TAttempt {
        TIdStackSocketHandle Socket;
        std::string Address;
    };
    // The binding always holds one of the attempts under way, so that a
    // stop that shuts it down or closes it wakes the wait below.
    std::vector<TAttempt> LAttempts;
    std::vector<TIdStackSocketHandle> LOwned; // attempts the binding does not hold
    auto LCloseOwned = [&] {
        for (TIdStackSocketHandle LSocket : LOwned) {
            TheStack->SockCloseSocket(LSocket);
        }
        LOwned.clear();
    };
    auto LForget = [&](TIdStackSocketHandle ASocket) {
        LOwned.erase(std::remove(LOwned.begin(), LOwned.end(), ASocket), LOwned.end());
        LAttempts.erase(std::remove_if(LAttempts.begin(), LAttempts.end(),
                                       [&](const TAttempt& A) { return A.Socket == ASocket; }),
                        LAttempts.end());
    };
    // Starts a non-blocking connect; false when it failed at once.
    auto LStart = [&](TIdStackSocketHandle ASocket, const std::string& AAddress) {
        TheStack->CheckSockResult(TheStack->SockSetNonBlocking(ASocket, true));
        if (TheStack->SockConnect(ASocket, TIdStack::FamilyOfText(AAddress), AAddress, APort) == Id_SOCKET_ERROR) {
            const int LError = TheStack->SockGetLastError();
            if (LError != Id_WSAEWOULDBLOCK && LError != Id_WSAEINPROGRESS) {
                return LError;
            }
        }
        LAttempts.push_back({ASocket, AAddress});
        return 0;
    };
    int LLastError = Id_WSAECONNREFUSED;
    size_t LNext = 0;
    auto LNextStart = std::chrono::steady_clock::now();
    try {
        for (;;) {
            if (!LBinding->HasSocket()) {
                TheStack->RaiseSockError(Id_WSAEINTR);
            }
            // The binding's own attempt failed: it takes over a live one, or
            // the next address starts on a fresh socket now.
            const TIdStackSocketHandle LHeld = LBinding->OsSocket();
            const bool LHeldLive = std::any_of(LAttempts.begin(), LAttempts.end(),
                                               [&](const TAttempt& A) { return A.Socket == LHeld; });
            if (!LHeldLive && !LAttempts.empty()) {
                const TAttempt LTaken = LAttempts.front();
                if (!LBinding->ReplaceSocket(LHeld, LTaken.Socket, TIdStack::FamilyOfText(LTaken.Address))) {
                    TheStack->RaiseSockError(Id_WSAEINTR);
                }
                LOwned.erase(std::remove(LOwned.begin(), LOwned.end(), LTaken.Socket), LOwned.end());
                continue;
            }
            if (LAttempts.empty() || (LNext < AAddresses.size() &&
                                      std::chrono::steady_clock::now() >= LNextStart)) {
                if (LNext >= AAddresses.size()) {
                    TheStack->RaiseSockError(LLastError);
                }
                const std::string& LAddress = AAddresses[LNext++];
                const int LFamily = TIdStack::FamilyOfText(LAddress);
                TIdStackSocketHandle LSocket = LHeld;
                if (LHeldLive || LFamily != LBinding->Family() || LNext > 1) {
                    LSocket = NewAttemptSocket(LFamily);
                    LOwned.push_back(LSocket);
                }
                LNextStart = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectStagger);
                if (const int LError = LStart(LSocket, LAddress)) {
                    LLastError = LError;
                    if (LSocket != LHeld) {
                        TheStack->SockCloseSocket(LSocket);
                        LForget(LSocket);
                    }
                    LNextStart = std::chrono::steady_clock::now();
                }
                continue;
            }
            TIdSocketList LWrite;
            for (const TAttempt& A : LAttempts) {
                LWrite.push_back(A.Socket);
            }
            TIdSocketList LExcept = LWrite;
            const int LTimeout = LNext < AAddresses.size() ? MillisecondsUntil(LNextStart) : IdTimeoutInfinite;
            if (TheStack->SockSelect(nullptr, &LWrite, &LExcept, LTimeout) == Id_SOCKET_ERROR) {
                if (!LBinding->HasSocket()) {
                    continue;
                }
                TheStack->CheckSockResult(Id_SOCKET_ERROR);
            }
            LWrite.insert(LWrite.end(), LExcept.begin(), LExcept.end());
            for (TIdStackSocketHandle LReady : LWrite) {
                auto LFound = std::find_if(LAttempts.begin(), LAttempts.end(),
                                           [&](const TAttempt& A) { return A.Socket == LReady; });
                if (LFound == LAttempts.end()) {
                    continue; // in both lists, already seen
                }
                const TAttempt LAttempt = *LFound;
                if (TheStack->SockConnectResult(LReady) == 0) {
                    if (LReady != LBinding->OsSocket()) {
                        if (!LBinding->ReplaceSocket(LBinding->OsSocket(), LReady,
                                                     TIdStack::FamilyOfText(LAttempt.Address))) {
                            TheStack->RaiseSockError(Id_WSAEINTR);
                        }
                        LOwned.erase(std::remove(LOwned.begin(), LOwned.end(), LReady), LOwned.end());
                    }
                    LCloseOwned();
                    TheStack->CheckSockResult(TheStack->SockSetNonBlocking(LReady, false));
                    LBinding->SetRemote(LAttempt.Address, APort);
                    LBinding->RefreshLocal();
                    LBinding->RefreshRemote();
                    return;
                }
                LLastError = TheStack->SockGetLastError();
                if (LReady != LBinding->OsSocket()) {
                    TheStack->SockCloseSocket(LReady);
                }
                LForget(LReady);
                if (LNext < AAddresses.size()) {
                    // A refusal needs no waiting out: the next one starts now.
                    LNextStart = std::chrono::steady_clock::now();
                }
            }
        }
    } catch (...) {
        LCloseOwned();
        throw;
    }
}

void TIdTCPClient::OpenConnection()
{
    TIdSocketHandle* LBinding = SocketBinding();
    if (LBinding->HasSocket()) {
        throw EIdAlreadyConnected(RSAlreadyConnected);
    }
    ClearConnectionState();
    // Opened before the look-up, so that a stop meanwhile finds a socket to
    // close; replaced when the address is of the other family.
    LBinding->OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    try {
        LBinding->SetIP(BoundIP);
        // Without an address to bind, the connect binds just as a bind to
        // the wildcard would: two calls per connection saved.
        if (!BoundIP.empty()) {
            DeferPortToConnect(LBinding->OsSocket());
            // Port 0: the connect picks the port and reads the local end
            // back; reading it here too would cost every connection a call.
            LBinding->BindToLocal(false);
        }

        const TSocksInfo* LSocks = FSocksInfo.load(std::memory_order_acquire);
        if (LSocks != nullptr && LSocks->Version != svNoSocks) {
            // Connecting to the proxy without speaking its protocol would
            // hand the caller a connection to the wrong party.
            throw EIdSocksError(RSSocksNotSupported);
        }
        const std::string LHost = FHost;
        const int LPort = FPort;

        if (!TheStack->IsDottedQuad(LHost)) {
            ReportStatus(stResolving, LHost);
        }
        std::vector<std::string> LAddresses = AlternateFamilies(TheStack->ResolveToAddresses(LHost));
        if (!BoundIP.empty()) {
            // A socket bound to an address of one family reaches only that
            // family.
            const int LFamily = TIdStack::FamilyOfText(BoundIP);
            std::vector<std::string> LReachable;
            std::copy_if(LAddresses.begin(), LAddresses.end(), std::back_inserter(LReachable),
                         [&](const std::string& A) { return TIdStack::FamilyOfText(A) == LFamily; });
            if (!LReachable.empty()) {
                LAddresses = std::move(LReachable);
            }
        }
        if (LAddresses.empty()) {
            TheStack->RaiseSockError(Id_WSANO_DATA);
        }
        const int LFamily = TIdStack::FamilyOfText(LAddresses.front());
        if (LFamily != LBinding->Family()) {
            const TIdStackSocketHandle LSocket = NewAttemptSocket(LFamily);
            if (!LBinding->ReplaceSocket(LBinding->OsSocket(), LSocket, LFamily)) {
                // Stopped meanwhile; the connect below fails as it would.
                TheStack->SockCloseSocket(LSocket);
            }
        }
        LBinding->SetRemote(LAddresses.front(), LPort);
        if (!UseNagle) {
            const int32_t LNoDelay = 1;
            LBinding->SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &LNoDelay, sizeof(LNoDelay));
        }
        ConnectStarting();
        ReportStatus(stConnecting, LBinding->RemoteIP());
        if (LAddresses.size() == 1) {
            TheStack->CheckSockResult(LBinding->ConnectToPeer(LFamily));
        } else {
            ConnectToFirstThatAnswers(LAddresses, LPort);
        }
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
