// Port mapper: a TCP server that answers every accepted connection with an
// outgoing connection to MappedHost:MappedPort and relays bytes, unchanged
// and in order, both ways until either side closes.
//
// Each mapped connection lives on its own peer thread: the outgoing connect
// (HandleConnect), the relay passes (HandleExecute) and the clean-up. Its
// state, TIdMappedPortTCPData, is kept in the thread's UserData and freed
// with the thread, which closes the outgoing socket.
//
// Threads: MappedHost and MappedPort may be changed while active (only
// later connections see the change); peer threads copy them under a lock.
// OnBeforeClientConnect, OnConnect and OnDisconnect run on peer threads.
// Stopping closes the accepted connections and also the outgoing ones, so a
// peer thread blocked in a send to a remote that does not read, or in a
// connect, wakes too.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "connection/IdTCPClient.h"
#include "server/IdTCPServer.h"

using TBeforeClientConnectEvent =
    std::function<void(TComponent* ASender, TIdPeerThread* AThread, TIdTCPClient* AClient)>;

// One mapped connection's state; made once per connection.
class TIdMappedPortTCPData : public TPersistent {
public:
    TIdMappedPortTCPData();
    // Frees SelectList, then OutboundClient (which closes the outgoing
    // socket).
    ~TIdMappedPortTCPData() override;

    // Owned; the outgoing connection.
    TIdTCPClient* OutboundClient = nullptr;
    // Owned; the two sockets of every wait, reused by each pass.
    TIdSocketList* SelectList = nullptr;

    // Peer thread: keeps AClient as OutboundClient.
    void SetOutboundClient(TIdTCPClient* AClient);
    // Peer thread: opens OutboundClient unless a stop came first; a stop
    // during the connect aborts it.
    void ConnectOutbound();
    // Any thread (the server's stop path): closes the outgoing connection,
    // or cuts short the connect in progress.
    void WakeOutbound();

private:
    enum class TOutboundState { Idle, Connecting, Open };

    std::mutex FWakeLock; // guards the two fields below and OutboundClient
    TOutboundState FState = TOutboundState::Idle;
    bool FStopping = false;
};

class TIdMappedPortTCP : public TIdTCPServer {
public:
    explicit TIdMappedPortTCP(TComponent* AOwner = nullptr);
    ~TIdMappedPortTCP() override;

    std::string MappedHost() const;
    void SetMappedHost(const std::string& AValue);
    int MappedPort() const { return FMappedPort.load(); }
    void SetMappedPort(int AValue) { FMappedPort.store(AValue); }

    // Makes the outgoing connection (after OnConnect).
    void HandleConnect(TIdPeerThread* AThread) override;
    // One relay pass; always true.
    bool HandleExecute(TIdPeerThread* AThread) override;

    TBeforeClientConnectEvent OnBeforeClientConnect;

protected:
    void WakePeer(TIdPeerThread* AThread) override;

private:
    // One direction of a pass: one receive on AFrom, everything buffered
    // written to ATo.
    static void RelayOnce(TIdTCPConnection* AFrom, TIdTCPConnection* ATo);
    // True when AHost:APort is one of this server's own listening endpoints,
    // so that every accepted connection would open another one to itself.
    bool PointsAtItself(const std::string& AHost, int APort);

    std::atomic<int> FMappedPort{0};
    mutable std::mutex FMappedHostLock;
    std::string FMappedHost;
};
